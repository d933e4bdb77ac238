#pragma once
// Helpers for tests that run real programs on real files under Wine.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_start.h"
#include "common/text.h"
#include "common/unique_handle.h"

namespace luau_test {

// Every test process has its own scratch folder; its temporary folder (TMP, TEMP) and its
// roaming application data lie inside it and are inherited by the programs it starts.
const std::wstring& ScratchDir();  // with a trailing backslash
std::wstring TempDir();            // as GetTempPathW reports it
std::wstring AppDataDir();         // as the shell reports CSIDL_APPDATA

// Folder of the test executable, where every program and DLL of the build lies.
std::wstring BinDir();

// UTF-8 and UTF-16, the one conversion of the tree.
inline std::wstring Widen(std::string_view utf8) { return Utf8ToWide(utf8); }
inline std::string Narrow(std::wstring_view wide) { return WideToUtf8(wide); }

void MakeFolders(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, std::string_view bytes);
std::optional<std::string> ReadFileBytes(const std::wstring& path);
bool PathExists(const std::wstring& path);
void RemoveFolder(const std::wstring& path);  // with everything in it
void CopyProgram(const std::wstring& name, const std::wstring& toFolder,
                 const std::wstring& asName = L"");

// Copies a folder with everything below it (the target folders are made as needed).
void CopyFolder(const std::wstring& from, const std::wstring& to);

// Every file below `folder`, by its path relative to it ("sub\name"), with its bytes.
std::map<std::wstring, std::string> ReadTree(const std::wstring& folder);

// What the signed-packages fixture (testing/make_signed_packages.py) made: the folders keys-a,
// trust\NAME, packages (*.zip), setup (*.exe) and install\Velquist-Dureza (the tree the
// packages hold).
std::wstring SignedFixtures();  // with a trailing backslash

// An installation folder as `./run dist` lays it out: the updater, the assistant, the sample
// client, the UI engine and its UI package, the download library from the build, and
// version.txt holding `version`;
// with `trustFile`, a copy of it as the trust file beside the updater.
void LayOutInstallation(const std::wstring& folder, std::string_view version,
                        const std::wstring& trustFile = L"");

// Puts `packageFile` where the download phase leaves a complete package of `version` (the
// package path in the work directory of this process's temporary folder), and returns that path.
std::wstring PlaceDownloadedPackage(const std::wstring& packageFile, std::wstring_view version);

// Polls until the condition holds or the time is up; true when it held.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs, DWORD stepMs = 20);

// A started program; terminated when the holder goes unless it has ended.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;
    ~ChildProcess();

    // `exe` is a full path; `arguments` follows it on the command line after one blank.
    static ChildProcess Start(const std::wstring& exe, const std::wstring& arguments = L"",
                              const std::wstring& workingDir = L"");
    // One started otherwise (common/process_start.h).
    static ChildProcess Adopt(StartedProcess started);

    bool started() const { return process_.is_valid(); }
    std::uint32_t id() const { return id_; }
    HANDLE handle() const { return process_.get(); }
    // The exit code once it ended within the time, else nullopt.
    std::optional<DWORD> Wait(DWORD timeoutMs);
    void Terminate();

  private:
    UniqueHandle process_;
    std::uint32_t id_ = 0;
};

// A top-level window of the process: one carrying the window property `property`, or (with a
// class name) a visible one of that class; null when there is none (yet).
HWND FindProcessWindow(const ChildProcess& process, const wchar_t* className,
                       const wchar_t* property = nullptr);
HWND WaitForProcessWindow(const ChildProcess& process, const wchar_t* className, DWORD timeoutMs,
                          const wchar_t* property = nullptr);

// A window's text, asked for as another process would (WM_GETTEXT, bounded wait).
std::wstring WindowTextOf(HWND window);
// The texts of a window's controls, a line each (the system message box shows its text in one).
std::wstring ControlTextsOf(HWND window);

// The process of this desktop's shell: the owner of the shell window, or, under Wine, which names
// none, of the desktop window, which Wine's shell (explorer.exe /desktop) keeps. 0 when that
// process is no explorer.exe.
std::uint32_t ShellProcessId();

// The parent process id in one of the sample client's start lines ("start PID parent PID ...");
// 0 when the line names none.
std::uint32_t StartedParent(const std::string& startLine);

// Ends every process that runs from the executable `exePath`, as programs and tests leave them.
void StopEveryProcessOf(const std::wstring& exePath);

// The Unix path of a Windows path (Wine's wine_get_unix_file_name); throws outside Wine.
std::string UnixPath(const std::wstring& windowsPath);

// Plants a Unix symbolic link at `linkPath` pointing to `targetPath` (both Windows paths),
// as someone could do in the user's temporary folder; Windows programs see it as a reparse point.
void PlantUnixLink(const std::wstring& targetPath, const std::wstring& linkPath);

// Gives the file at `targetPath` a second name `linkPath` (a hard link), from the Unix side.
void PlantUnixHardLink(const std::wstring& targetPath, const std::wstring& linkPath);

// The lines of a text file, without their line ends; empty when the file is missing.
std::vector<std::string> ReadLines(const std::wstring& path);
// The value of "key=" in a feed the publisher tool wrote (one key=value a line); empty when
// the feed has none.
std::string ReadFeedValue(const std::wstring& feedPath, std::string_view key);

// The fields of a line between tabs (an empty line is one empty field).
std::vector<std::string> SplitTabs(const std::string& line);

// Replaces a function that `module` (the test program when null) imports by name while the
// holder lives: a call through that module's import table then reaches `replacement`.
class ImportHook {
  public:
    ImportHook(const char* dll, const char* function, void* replacement, HMODULE module = nullptr);
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;
    ~ImportHook();
    void* original() const { return original_; }

  private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// Calls the operation at position `slot` of an object's table of virtual operations, as a caller
// compiled apart from the object does.
template <typename R, typename... A>
R CallSlot(void* object, int slot, A... args) {
    using Fn = R(__attribute__((thiscall))*)(void*, A...);
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<Fn>(table[slot])(object, args...);
}

}  // namespace luau_test
