/*
 * Gives tests a private scratch tree, helpers for files and folders, child processes, window
 * lookups, Unix links and a hook for imported functions. InitScratch has to run first, since it
 * points TMP, TEMP and LUAU_APPDATA into g_scratch and started programs inherit that environment.
 * CopyFolder and ReadTree share the walk in ForEachFile, ChildProcess holds the programs that
 * tests start, and waits for outside effects poll through WaitUntil. Set-up steps that fail throw
 * std::runtime_error, while lookups answer with an empty value, null or 0.
 */
#include "testing/test_support.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/fixed_buffer.h"
#include "common/link_guard.h"
#include "common/path_text.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/process_start.h"
#include "common/remove_tree.h"

namespace luau_test {

namespace {
// Empty until InitScratch sets it, then ends in a backslash; RemoveScratch relies on both.
std::wstring g_scratch;
}

// TempDir is read before TMP and TEMP are redirected, so the scratch folder lies in the temporary
// folder the process was started with.
void InitScratch() {
    // Called once by main before any test, so the folders exist before anything reads them.
    const std::wstring base = TempDir();
    const std::wstring exe = ReadModulePath().value();
    // Cuts off the folder, then the extension: "C:\out\core_tests.exe" becomes "core_tests.exe"
    // and then "core_tests".
    std::wstring name = exe.substr(exe.rfind(L'\\') + 1);
    name = name.substr(0, name.rfind(L'.'));
    // The process id keeps test programs that run at the same time apart; the tick count helps
    // when an id is used again and an earlier run left its folder behind.
    g_scratch = base + L"luau-tests\\" + name + L"-" + std::to_wstring(::GetCurrentProcessId()) +
                L"-" + std::to_wstring(::GetTickCount()) + L"\\";
    MakeFolders(g_scratch + L"tmp");
    MakeFolders(g_scratch + L"appdata");
    ::SetEnvironmentVariableW(L"TMP", (g_scratch + L"tmp").c_str());
    ::SetEnvironmentVariableW(L"TEMP", (g_scratch + L"tmp").c_str());
    // The test prefix names its roaming application data by this variable.
    ::SetEnvironmentVariableW(L"LUAU_APPDATA", (g_scratch + L"appdata").c_str());
}

void RemoveScratch() {
    // An empty g_scratch means there is nothing to remove. The last character is cut off to name
    // the folder without its trailing backslash.
    if (!g_scratch.empty()) RemoveFolder(g_scratch.substr(0, g_scratch.size() - 1));
}

const std::wstring& ScratchDir() { return g_scratch; }

// The lambda swaps buffer and size into the order GetTempPathW takes; value() throws when there is
// no result.
std::wstring TempDir() {
    return ReadFixedBuffer<kPathChars>(
               [](wchar_t* buffer, DWORD size) { return ::GetTempPathW(size, buffer); })
        .value();
}

std::wstring AppDataDir() {
    wchar_t path[MAX_PATH] = {};
    ::SHGetSpecialFolderPathW(nullptr, path, CSIDL_APPDATA, FALSE);
    return path;
}

std::wstring BinDir() { return GetModuleDir(); }

// Makes missing parent folders too and accepts a folder that is already there, so callers may ask
// for the same path repeatedly. SHCreateDirectoryExW needs a full path, not a relative one.
void MakeFolders(const std::wstring& path) {
    const int result = ::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS && result != ERROR_FILE_EXISTS) {
        throw std::runtime_error("cannot create folder " + Narrow(path));
    }
}

// Makes the parent folder, replaces an existing file and throws unless the full byte count was
// written. With a share mode of 0 the open fails while another program has the file open for
// reading or writing.
void WriteFileBytes(const std::wstring& path, std::string_view bytes) {
    const std::size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) MakeFolders(path.substr(0, slash));
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file ||
        !::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) ||
        written != bytes.size()) {
        throw std::runtime_error("cannot write " + Narrow(path));
    }
}

// Shares reading, writing and deletion, so a log can be read while the program that writes it
// still has it open. An empty file gives an empty string, and only a file that cannot be opened
// gives nullopt.
std::optional<std::string> ReadFileBytes(const std::wstring& path) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    // A read of 0 bytes marks the end: a file of 100000 bytes takes reads of 65536 and 34464, then
    // one of 0.
    while (::ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

void RemoveFolder(const std::wstring& path) { RemoveTreeNoFollow(path); }

namespace {

// Lists `folder` and goes down into its subfolders, while `relative` grows alongside as the same
// place seen from the starting folder. Only files are passed to `visit`, so an empty folder leaves
// no trace. A folder that cannot be opened or listed is passed over without an error, which makes
// a missing tree look like an empty one.
template <typename Visit>
void ForEachFile(const std::wstring& folder, const std::wstring& relative, Visit&& visit) {
    // Through a link too: a test's tree is whatever its name leads to.
    const UniqueFile handle(::CreateFileW(
        folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<std::vector<FolderEntry>> entries =
        handle ? ListFolder(handle.get()) : std::nullopt;
    if (!entries) return;
    for (const FolderEntry& entry : *entries) {
        const std::wstring path = JoinPath(relative, entry.name);
        if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            ForEachFile(JoinPath(folder, entry.name), path, visit);
        } else {
            visit(path);
        }
    }
}

}  // namespace

// Makes `to` even when there is nothing to copy. ForEachFile reports no folders, so the parent of
// each file is made just before its copy; files already at the target are overwritten.
void CopyFolder(const std::wstring& from, const std::wstring& to) {
    MakeFolders(to);
    ForEachFile(from, L"", [&](const std::wstring& relative) {
        const std::wstring target = to + L"\\" + relative;
        MakeFolders(target.substr(0, target.rfind(L'\\')));
        if (!::CopyFileW((from + L"\\" + relative).c_str(), target.c_str(), FALSE)) {
            throw std::runtime_error("cannot copy " + Narrow(from + L"\\" + relative));
        }
    });
}

std::map<std::wstring, std::string> ReadTree(const std::wstring& folder) {
    std::map<std::wstring, std::string> tree;
    ForEachFile(folder, L"", [&](const std::wstring& relative) {
        // A file that cannot be read still gets an entry, so it does not silently drop out of a
        // comparison of trees.
        tree[relative] = ReadFileBytes(folder + L"\\" + relative).value_or("(unreadable)");
    });
    return tree;
}

// Relies on BinDir ending in a backslash; the fixtures lie in a folder beside it.
std::wstring SignedFixtures() { return BinDir() + L"..\\signed-packages\\"; }

// Overwrites what it copies but removes nothing, so other files already in `folder` stay,
// including an earlier trust file when `trustFile` is empty.
void LayOutInstallation(const std::wstring& folder, std::string_view version,
                        const std::wstring& trustFile) {
    for (const wchar_t* program : {L"LuAutoUpdate.exe", L"LuAutoUpdateAssist.exe",
                                   L"Velquist-Dureza.exe", L"Skorrin.dll", L"Pandrel.dll"}) {
        CopyProgram(program, folder);
    }
    CopyFolder(BinDir() + L"LuAutoUpdate", folder + L"\\LuAutoUpdate");
    WriteFileBytes(folder + L"\\version.txt", std::string(version) + "\n");
    if (!trustFile.empty() &&
        !::CopyFileW(trustFile.c_str(), (folder + L"\\LuAutoUpdate.trust").c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + Narrow(trustFile));
    }
}

std::wstring PlaceDownloadedPackage(const std::wstring& packageFile, std::wstring_view version) {
    const std::wstring path = GetPackagePath(version);
    // CopyFileW makes no folders, and in a fresh temporary folder the work directory may not exist
    // yet.
    MakeFolders(GetWorkDir());
    if (!::CopyFileW(packageFile.c_str(), path.c_str(), FALSE)) {
        throw std::runtime_error("cannot place " + Narrow(packageFile));
    }
    return path;
}

// True for folders as well as files. Asking for the attributes does not open the file for reading,
// so this also answers for a file that another program holds without sharing.
bool PathExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CopyProgram(const std::wstring& name, const std::wstring& toFolder,
                 const std::wstring& asName) {
    MakeFolders(toFolder);
    const std::wstring target = toFolder + L"\\" + (asName.empty() ? name : asName);
    if (!::CopyFileW((BinDir() + name).c_str(), target.c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + Narrow(name) + " to " + Narrow(target));
    }
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
// With a timeout of 50 and a step of 20 it runs at about 0, 20, 40 and 60 ms before giving up, so
// a call can last a step longer than asked, plus the time the condition itself takes.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs, DWORD stepMs) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition()) return true;
        if (::GetTickCount64() >= end) return false;
        ::Sleep(stepMs);
    }
}

ChildProcess::~ChildProcess() {
    // A wait of 0 only asks for the state: WAIT_TIMEOUT means the program still runs. An empty
    // holder has nothing to end.
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) Terminate();
}

ChildProcess ChildProcess::Start(const std::wstring& exe, const std::wstring& arguments,
                                 const std::wstring& workingDir) {
    std::optional<StartedProcess> started = StartProcess(exe, arguments, workingDir);
    if (!started) {
        throw std::runtime_error("cannot start " + Narrow(exe) + ": error " +
                                 std::to_string(::GetLastError()));
    }
    return Adopt(std::move(*started));
}

// Takes over the process handle, so the destructor ends an adopted program just as it ends one
// from Start.
ChildProcess ChildProcess::Adopt(StartedProcess started) {
    ChildProcess child;
    child.process_ = std::move(started.process);
    child.id_ = started.id;
    return child;
}

std::optional<DWORD> ChildProcess::Wait(DWORD timeoutMs) {
    // Nullopt stands for an empty holder as well as for a timeout. The exit code is read only
    // after the wait succeeded, because a running process reports STILL_ACTIVE instead.
    if (!process_ || ::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
}

// TerminateProcess returns before the process is gone, so the wait of up to 5 seconds gives it
// time to end and let go of its files. A program ended here reports 99 from Wait.
void ChildProcess::Terminate() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 99);
    ::WaitForSingleObject(process_.get(), 5000);
}

namespace {

// Passed through EnumWindows as its LPARAM: the first three fields are the question, and `window`
// is the answer, null until a window matches.
struct WindowSearch {
    DWORD processId;
    const wchar_t* className;
    const wchar_t* property;
    HWND window;
};

// TRUE asks EnumWindows for the next window, FALSE stops it at the first match. A class name takes
// precedence: the property is then ignored and the window must be visible. A search by property
// accepts hidden windows too, and with neither given nothing matches.
BOOL CALLBACK TakeProcessWindow(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId) return TRUE;
    if (search->className) {
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (std::wstring(name) != search->className || !::IsWindowVisible(window)) return TRUE;
    } else if (!search->property || !::GetPropW(window, search->property)) {
        return TRUE;
    }
    search->window = window;
    return FALSE;
}

BOOL CALLBACK CollectText(HWND child, LPARAM parameter) {
    *reinterpret_cast<std::wstring*>(parameter) += WindowTextOf(child) + L"\n";
    return TRUE;
}

}  // namespace

HWND FindProcessWindow(const ChildProcess& process, const wchar_t* className,
                       const wchar_t* property) {
    WindowSearch search{process.id(), className, property, nullptr};
    ::EnumWindows(&TakeProcessWindow, reinterpret_cast<LPARAM>(&search));
    return search.window;
}

HWND WaitForProcessWindow(const ChildProcess& process, const wchar_t* className, DWORD timeoutMs,
                          const wchar_t* property) {
    HWND window = nullptr;
    // The assignment inside the condition keeps the handle from the latest poll, so after a
    // timeout the result is null.
    WaitUntil([&] { return (window = FindProcessWindow(process, className, property)) != nullptr; },
              timeoutMs);
    return window;
}

// GetWindowTextW does not fetch the text of a control in another process, so the message is sent
// directly. The text is cut at 255 characters, and a window that hangs leaves the zeroed buffer,
// which gives an empty string.
std::wstring WindowTextOf(HWND window) {
    wchar_t text[256] = {};
    DWORD_PTR copied = 0;
    ::SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                          5000, &copied);
    return text;
}

// EnumChildWindows also visits the children of children. A control without text adds an empty
// line, and each control may take up to the 5 seconds that WindowTextOf allows.
std::wstring ControlTextsOf(HWND window) {
    std::wstring texts;
    ::EnumChildWindows(window, &CollectText, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

std::uint32_t ShellProcessId() {
    HWND shell = ::GetShellWindow();
    if (!shell) shell = ::GetDesktopWindow();
    // Stays 0 when the window has no owner to report; OpenProcess then fails and the function
    // returns 0.
    DWORD id = 0;
    ::GetWindowThreadProcessId(shell, &id);
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!process || !::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return 0;
    const std::wstring name(image, size);
    const std::wstring explorer = L"\\explorer.exe";
    // The length check keeps the pointer inside the name, and the backslash in the suffix keeps
    // "myexplorer.exe" from matching. The comparison ignores case.
    if (name.size() < explorer.size() ||
        ::lstrcmpiW(name.c_str() + name.size() - explorer.size(), explorer.c_str()) != 0) {
        return 0;
    }
    return id;
}

std::uint32_t StartedParent(const std::string& startLine) {
    const std::size_t at = startLine.find(" parent ");
    if (startLine.rfind("start ", 0) != 0 || at == std::string::npos) return 0;
    // " parent " is 8 characters long. In "start 120 parent 84 x" it is found at 9, so the number
    // is read from 17, and strtoul stops at the blank after 84.
    return static_cast<std::uint32_t>(std::strtoul(startLine.c_str() + at + 8, nullptr, 10));
}

// Each round finds one process by its path and waits for its end, so that the next lookup does not
// meet it again. Ten rounds bound the loop should programs keep being started, and a process that
// cannot be opened ends the call, since another lookup could return the same one.
void StopEveryProcessOf(const std::wstring& exePath) {
    std::uint32_t id = 0;
    for (int i = 0; i < 10 && FindProcessByPath(exePath, id) == PROC_FOUND; ++i) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (!process) return;
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 5000);
    }
}

std::string UnixPath(const std::wstring& windowsPath) {
    using ToUnixFn = char*(__cdecl*)(const wchar_t*);
    // Looked up at run time because Wine's kernel32.dll exports this function and the one of
    // Windows does not.
    const auto toUnix = reinterpret_cast<ToUnixFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) throw std::runtime_error("not running under Wine");
    char* unixPath = toUnix(windowsPath.c_str());
    if (!unixPath) throw std::runtime_error("no Unix path for " + Narrow(windowsPath));
    // The string comes from the process heap and is the caller's to free, so it is copied before
    // HeapFree.
    std::string result = unixPath;
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return result;
}

namespace {

// The paths are quoted because they may hold blanks. `linkPath` should be free beforehand: the
// wait is met at once by anything already there and then says nothing about the new link.
void RunUnixLn(const wchar_t* options, const std::wstring& targetPath,
               const std::wstring& linkPath) {
    // Wine starts Unix programs too (CreateSymbolicLinkW there reports success but makes
    // nothing); their handles cannot be waited on, so the link itself is awaited.
    ChildProcess ln = ChildProcess::Start(L"/bin/ln", options + std::wstring(L" \"") +
                                                          Widen(UnixPath(targetPath)) + L"\" \"" +
                                                          Widen(UnixPath(linkPath)) + L"\"");
    if (!WaitUntil([&] { return PathExists(linkPath); }, 10000)) {
        throw std::runtime_error("cannot plant a link at " + Narrow(linkPath));
    }
}

}  // namespace

void PlantUnixLink(const std::wstring& targetPath, const std::wstring& linkPath) {
    RunUnixLn(L"-s", targetPath, linkPath);
}

// Without -s, ln makes a hard link, which needs both paths on one file system; -f replaces a file
// already at `linkPath`.
void PlantUnixHardLink(const std::wstring& targetPath, const std::wstring& linkPath) {
    RunUnixLn(L"-f", targetPath, linkPath);
}

// Takes both kinds of line end and keeps empty lines: "a\r\n\nb" gives "a", "" and "b". A line end
// at the very end of the file adds no further line.
std::vector<std::string> ReadLines(const std::wstring& path) {
    std::vector<std::string> lines;
    const std::optional<std::string> text = ReadFileBytes(path);
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string ReadFeedValue(const std::wstring& feedPath, std::string_view key) {
    // With "=" in the prefix, the key "size" does not match a line "size2=7". The first matching
    // line wins.
    const std::string prefix = std::string(key) + "=";
    for (const std::string& line : ReadLines(feedPath)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // For the last field `tab` is npos, and the huge count makes substr take the rest.
        // "a\t\tb" gives "a", "" and "b", and a tab at the end gives a final empty field.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Walks the import table of the loaded module, from the headers to the descriptor of the DLL and
// on to the slot holding the function's address, then saves that address and writes `replacement`
// there. Other modules, and addresses obtained through GetProcAddress, are not affected. When no
// slot is found it throws before changing anything.
ImportHook::ImportHook(const char* dll, const char* function, void* replacement, HMODULE module) {
    auto* base = reinterpret_cast<BYTE*>(module ? module : ::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; descriptor->Name != 0; ++descriptor) {
        if (::lstrcmpiA(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0) continue;
        // The loader has filled FirstThunk with addresses, while OriginalFirstThunk still leads to
        // the names. Entries at the same index belong together, so both are walked in step.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal holds a number instead of the offset of a name, so it must not
            // be followed as one.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            slot_ = reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    if (slot_ == nullptr) throw std::runtime_error(std::string("no import of ") + function);
    // The slot may lie in read-only memory, so it is made writable for the change and its former
    // protection is put back.
    DWORD protection = 0;
    ::VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &protection);
    original_ = *slot_;
    *slot_ = replacement;
    ::VirtualProtect(slot_, sizeof(void*), protection, &protection);
}

// Writes back the address saved at construction, so several hooks on one slot must go in the
// reverse order of their making, and the module must still be loaded.
ImportHook::~ImportHook() {
    DWORD protection = 0;
    ::VirtualProtect(slot_, sizeof(void*), PAGE_READWRITE, &protection);
    *slot_ = original_;
    ::VirtualProtect(slot_, sizeof(void*), protection, &protection);
}

}  // namespace luau_test
