#pragma once
// Paths both programs derive, and the start of the client. A path that cannot be known whole
// (a module path or temporary folder longer than a path buffer) comes back empty, and so does
// every path derived from it: a cut path would name another folder.

#include <optional>
#include <string>
#include <string_view>

// Full path of a loaded module's file (null: the running program); nullopt when it cannot be
// read or does not fit in a path buffer.
std::optional<std::wstring> ReadModulePath(void* module = nullptr);

// Folder of the running program, with its trailing backslash.
std::wstring GetModuleDir();

// The user's temporary folder as GetTempPathW gives it, with its trailing backslash.
std::wstring GetTempDir();

// The user's temporary folder + "LuAutoUpdate\"; nothing is created.
std::wstring GetWorkDir();

// The package's file name before its version.
inline constexpr wchar_t kPackageNamePrefix[] = L"LuAutoUpdate_";
// What the package path gains for the delta package downloaded in its place.
inline constexpr wchar_t kDeltaPackageSuffix[] = L".delta";

// Work directory + kPackageNamePrefix + version, without extension. Callers pass only versions
// that IsUsableVersion accepts.
std::wstring GetPackagePath(std::wstring_view version);

// Module directory + the client's file name.
std::wstring GetClientPath();

// Parent of the module directory, without a trailing backslash: the package's top level maps
// onto it. Empty for a program at a drive root.
std::wstring GetInstallRoot();
// The installation folder's own name (the module directory's last name), which a release's
// manifest names as its folder.
std::wstring InstallFolderName();

// The text before the last backslash; empty when there is none.
std::wstring CutAtLastBackslash(std::wstring_view path);

// Starts the client with the "open" verb, no parameters and SW_SHOW, through the shell of this
// desktop when there is one (with the user's rights, not ours), else itself; returns without
// waiting for the client. The outcome is logged, not returned.
void StartClient();
