// Velquist-Dureza.exe, a small stand-in of the program the updater keeps up to date. It keeps
// the client's side of the contract: it holds the running-marker semaphore, marks its window
// with the property of the same name, and restarts itself on the restart request. It shows the
// version written in version.txt beside it and logs each event to client.log beside it (its start
// as "start PID parent PARENT-PID version V COMMAND LINE").
//
// It is also the example of the update check a publisher's program makes (CheckForUpdate):
//
//   Velquist-Dureza.exe /CHECK=https://updates.example.com/Velquist-Dureza-2.0.0.0.zip.txt
//                       [/REPORT=https://updates.example.com/downloaded]
//                       [/RESULT=https://updates.example.com/installed]
//                       [/DOWNLOAD_TYPE=1] [/INSTALL_TYPE=1]
//
// reads the feed the publisher tool writes beside a package and, when it names a newer version,
// starts LuAutoUpdate.exe from the client's own folder with the whole job on its command line,
// the package's size and SHA-256 from the feed included, so that the updater stops a transfer
// that goes past the size and refuses a file that is not the package. When the feed offers a
// delta from the client's own version (a line delta=FROM FILE SIZE SHA256), its URL, size and
// SHA-256 go along too.
// REPORT becomes the updater's UPGRADE_COMPLETE_URL (a POST once the package is downloaded),
// RESULT its UPGRADE_RESULT_URL (a POST once the install ends, "?result=...&version=V" added).
// For a silent install (INSTALL_TYPE 2) it ends once the package is downloaded, so that its files
// can be replaced.

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/client_contract.h"
#include "common/params.h"
#include "common/paths.h"
#include "common/process_start.h"
#include "common/settings.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/unique_handle.h"
#include "common/update_types.h"
#include "http/http_client.h"

namespace {

constexpr wchar_t kWindowClass[] = L"VelquistDurezaClient";
constexpr std::size_t kVersionFileBytes = 64 * 1024;
std::wstring g_version;

// One write per line, appended, so that two instances never interleave within a line.
void AppendLog(const std::wstring& line) {
    UniqueFile log(::CreateFileW((GetModuleDir() + L"client.log").c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log) return;
    const std::string bytes = WideToUtf8(line) + "\r\n";
    DWORD written = 0;
    ::WriteFile(log.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The process that started this one (0 when unknown): the log shows who restarted the client.
DWORD ReadParentProcessId() {
    // A snapshot handle is invalid as INVALID_HANDLE_VALUE, as a file's is.
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId()) return entry.th32ParentProcessID;
    }
    return 0;
}

// The first line of version.txt, read whole: a version cut short would compare as another one.
std::wstring ReadVersion() {
    const std::optional<std::string> text =
        ReadSmallFile(GetModuleDir() + L"version.txt", kVersionFileBytes);
    if (!text) return L"(unknown)";
    const std::wstring version = Utf8ToWide(text->substr(0, text->find_first_of("\r\n")));
    return version.empty() ? L"(unknown)" : version;
}

// ---- The update check ---------------------------------------------------------------------

// "2.0.10.1" as numbers; empty when a part is not a number.
std::vector<unsigned long> VersionParts(const std::wstring& version) {
    std::vector<unsigned long> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find(L'.', start);
        const std::wstring part = version.substr(start, dot - start);
        const std::optional<std::uint64_t> number =
            part.size() > 9 ? std::nullopt : ParseDecimal(part);
        if (!number) return {};
        parts.push_back(static_cast<unsigned long>(*number));
        if (dot == std::wstring::npos) return parts;
        start = dot + 1;
    }
}

bool IsNewer(const std::wstring& offered, const std::wstring& installed) {
    std::vector<unsigned long> a = VersionParts(offered);
    std::vector<unsigned long> b = VersionParts(installed);
    if (a.empty()) return false;
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a > b;
}

// The value of "key=" in the feed's lines.
std::wstring FeedValue(std::wstring_view feed, const std::wstring& key) {
    for (const LineSpan& line : SplitLines(feed, LineBreaks::kLfOrCr)) {
        const std::wstring_view text = line.TextIn(feed);
        if (text.starts_with(key + L"=")) return std::wstring(text.substr(key.size() + 1));
    }
    return {};
}

// A value the updater's command line carries: no blank (a blank and a slash end a value).
bool IsPlainValue(const std::wstring& value) {
    return !value.empty() && value.find_first_of(L" \t\r\n\"") == std::wstring::npos;
}

// A file beside the feed: a plain file name.
bool IsPlainFileName(const std::wstring& name) {
    return IsPlainValue(name) && name.find_first_of(L"/\\?#%") == std::wstring::npos;
}

struct FeedDelta {
    std::wstring file;
    std::wstring size;
    std::wstring sha256;
};

// The feed's "delta=FROM FILE SIZE SHA256" line for the installed version, when it has one.
std::optional<FeedDelta> FindDelta(std::wstring_view feed, const std::wstring& installed) {
    const std::vector<unsigned long> mine = VersionParts(installed);
    for (const LineSpan& line : SplitLines(feed, LineBreaks::kLfOrCr)) {
        std::wstring_view text = line.TextIn(feed);
        if (!text.starts_with(L"delta=")) continue;
        text.remove_prefix(6);
        std::vector<std::wstring> words;
        for (std::size_t blank; (blank = text.find(L' ')) != std::wstring_view::npos;) {
            words.emplace_back(text.substr(0, blank));
            text.remove_prefix(blank + 1);
        }
        words.emplace_back(text);
        if (words.size() != 4 || !IsPlainFileName(words[1]) || !IsPlainValue(words[2]) ||
            !IsPlainValue(words[3])) {
            continue;
        }
        std::vector<unsigned long> from = VersionParts(words[0]);
        std::vector<unsigned long> own = mine;
        if (from.empty() || own.empty()) continue;
        from.resize(std::max(from.size(), own.size()));
        own.resize(from.size());
        if (from == own) return FeedDelta{words[1], words[2], words[3]};
    }
    return std::nullopt;
}

// Whether the updater has recorded the package of `version` as complete in its work directory
// (its settings file, Upgrade.ini), and the package is there.
// The install renames the package to ".zip" as soon as it begins, to check it before it looks
// for the client: either name is the downloaded package, and so is a delta fetched in its place.
bool IsPackageDownloaded(const std::wstring& version) {
    std::wstring recorded;
    std::int32_t downloadType = 0;
    const std::wstring package = GetPackagePath(version);
    return ReadSettingVersion(recorded) && recorded == version &&
           ReadSettingInt(L"DOWNLOAD_TYPE", downloadType) &&
           downloadType == download_type::kPackageComplete &&
           (::GetFileAttributesW(package.c_str()) != INVALID_FILE_ATTRIBUTES ||
            ::GetFileAttributesW((package + L".zip").c_str()) != INVALID_FILE_ATTRIBUTES ||
            ::GetFileAttributesW((package + kDeltaPackageSuffix).c_str()) !=
                INVALID_FILE_ATTRIBUTES);
}

// True when the client is to make way for a silent install that it started.
bool CheckForUpdate(const std::wstring& commandLine, const std::wstring& installed) {
    const std::wstring feedUrl = GetParamString(commandLine, L"CHECK");
    CHttpClient http(feedUrl);
    if (!IsPlainValue(feedUrl) || !http.SendRequest(L"GET") || http.statusCode != L"200") {
        AppendLog(L"update-check failed: " + http.statusCode + L" error " +
                  std::to_wstring(http.lastError));
        return false;
    }
    const std::wstring version = FeedValue(http.responseContent, L"version");
    const std::wstring file = FeedValue(http.responseContent, L"file");
    // An older feed may lack them; the updater checks what they say.
    const std::wstring size = FeedValue(http.responseContent, L"size");
    const std::wstring sha256 = FeedValue(http.responseContent, L"sha256");
    // The package lies beside the feed; its name is a plain file name.
    const std::wstring base = feedUrl.substr(0, feedUrl.find_first_of(L"?#"));
    if (!IsUsableVersion(version) || !IsPlainFileName(file) ||
        base.rfind(L'/') == std::wstring::npos || (!size.empty() && !IsPlainValue(size)) ||
        (!sha256.empty() && !IsPlainValue(sha256))) {
        AppendLog(L"update-check: the feed names no usable version and package");
        return false;
    }
    if (!IsNewer(version, installed)) {
        AppendLog(L"update-check: " + version + L" is not newer than " + installed);
        return false;
    }
    // Download with the tray icon and install at once, interactively, unless told otherwise.
    const auto typeOr = [&](const wchar_t* key, std::int32_t absent) {
        return GetParamString(commandLine, key).empty() ? absent : GetParamInt(commandLine, key);
    };
    const std::int32_t downloadType = typeOr(L"DOWNLOAD_TYPE", download_type::kWithIcon);
    const std::int32_t installType = typeOr(L"INSTALL_TYPE", install_type::kInteractive);
    std::wstring job = FormatParam(L"VERSION", version) +
                       FormatParam(L"DOWNLOAD_TYPE", std::to_wstring(downloadType)) +
                       FormatParam(L"INSTALL_TYPE", std::to_wstring(installType)) +
                       FormatParam(L"DOWNLOAD_MODE", std::to_wstring(download_mode::kZipPackage)) +
                       FormatParam(L"UPGRADE_URL", base.substr(0, base.rfind(L'/') + 1) + file);
    if (!size.empty()) job += FormatParam(L"UPGRADE_SIZE", size);
    if (!sha256.empty()) job += FormatParam(L"UPGRADE_SHA256", sha256);
    // The delta from this version, when the feed has one: the updater tries it first.
    if (const std::optional<FeedDelta> delta = FindDelta(http.responseContent, installed)) {
        job +=
            FormatParam(L"UPGRADE_DELTA_URL", base.substr(0, base.rfind(L'/') + 1) + delta->file) +
            FormatParam(L"UPGRADE_DELTA_SIZE", delta->size) +
            FormatParam(L"UPGRADE_DELTA_SHA256", delta->sha256);
    }
    const std::wstring report = GetParamString(commandLine, L"REPORT");
    if (IsPlainValue(report)) job += FormatParam(L"UPGRADE_COMPLETE_URL", report);
    const std::wstring result = GetParamString(commandLine, L"RESULT");
    if (IsPlainValue(result)) job += FormatParam(L"UPGRADE_RESULT_URL", result);
    // The last value runs to the end of the line: without this, its URL would end in a blank.
    job.pop_back();
    // The shell, not CreateProcessW: the updater asks for administrator rights, and the shell is
    // what asks the user for them.
    const std::wstring updater = GetModuleDir() + kUpdaterExeName;
    const std::wstring folder = GetModuleDir();
    SHELLEXECUTEINFOW start{};
    start.cbSize = sizeof(start);
    start.fMask = SEE_MASK_NOCLOSEPROCESS;
    start.lpVerb = L"open";
    start.lpFile = updater.c_str();
    start.lpParameters = job.c_str();
    start.lpDirectory = folder.c_str();
    start.nShow = SW_SHOWNORMAL;
    const bool started = ::ShellExecuteExW(&start) != FALSE;
    UniqueHandle updaterProcess(start.hProcess);
    AppendLog(L"update-check: " + version +
              (started ? L" offered, started " : L" offered, cannot start ") + updater + L" " +
              job);
    // A silent install gives up while the client runs (an interactive one asks the user to
    // close it). So once the package lies downloaded, the client ends, and the updater starts it
    // again when the files are replaced; when the updater ends first, the client stays.
    if (!updaterProcess || installType != install_type::kSilent) return false;
    while (::WaitForSingleObject(updaterProcess.get(), 200) == WAIT_TIMEOUT) {
        if (IsPackageDownloaded(version)) return true;
    }
    // The check's last word: whoever reads the log knows the client stays.
    AppendLog(L"update-check: the updater ended without the package: the client stays");
    return false;
}

void StartNewInstance() {
    if (const std::optional<std::wstring> self = ReadModulePath()) StartProcess(*self);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            const UniquePaintDc dc(window);
            RECT area;
            ::GetClientRect(window, &area);
            const std::wstring text = L"Velquist-Dureza " + g_version;
            ::DrawTextW(dc.get(), text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            return 0;
        }
        case kClientRestartMessage:
            AppendLog(L"restart-request " + std::to_wstring(::GetCurrentProcessId()));
            StartNewInstance();
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            ::RemovePropW(window, kClientRunningName);
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int showCommand) {
    UniqueHandle running(::CreateSemaphoreW(nullptr, 1, 1, kClientRunningName));
    g_version = ReadVersion();
    AppendLog(L"start " + std::to_wstring(::GetCurrentProcessId()) + L" parent " +
              std::to_wstring(ReadParentProcessId()) + L" version " + g_version + L" " +
              ::GetCommandLineW());

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);
    const std::wstring title = L"Velquist-Dureza " + g_version;
    HWND window =
        ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                          CW_USEDEFAULT, 360, 160, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ::SetPropW(window, kClientRunningName, reinterpret_cast<HANDLE>(1));
    ::ShowWindow(window, showCommand);

    // The check runs beside the window, which stays responsive meanwhile.
    const std::wstring arguments = commandLine ? commandLine : L"";
    if (!GetParamString(arguments, L"CHECK").empty()) {
        std::thread([arguments, version = g_version, window] {
            try {
                if (CheckForUpdate(arguments, version)) {
                    AppendLog(L"end " + std::to_wstring(::GetCurrentProcessId()) +
                              L": making way for the update");
                    ::PostMessageW(window, WM_CLOSE, 0, 0);
                }
            } catch (...) {
                AppendLog(L"update-check stopped on an exception");
            }
        }).detach();
    }

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
