/*
 * Carries the program from its command line to its exit code. RunUpdater opens the log, and
 * PrepareInstance claims the single-instance name, picks the language and loads the UI package;
 * then the main window is made and messages run until the quit message, whose code is returned.
 * The UI root is shared through SetUiRoot and GetUiRoot, so it is cleared before it is unloaded.
 * It may be null for the whole run, and a worker still running when the loop ends rules out the
 * orderly unload.
 */
#include "updater/startup.h"

#include <commctrl.h>

#include <cstring>
#include <vector>

#include "common/client_contract.h"
#include "common/fixed_buffer.h"
#include "common/params.h"
#include "common/property_windows.h"
#include "common/run_log.h"
#include "skorrin/skorrin.h"
#include "ui/ui_root.h"
#include "updater/main_frame.h"
#include "updater/resources.h"

namespace {

constexpr int kDefaultLanguage = 2052;
constexpr int kEnglishLanguage = 1033;
// Room for 100 UTF-16 units. A longer value makes the query fail instead of being cut, and the
// default language is used.
constexpr DWORD kLanguageValueBytes = 200;
constexpr DWORD kResourceTextChars = 100;

// A string of the program's resources; `fallback` when it is missing.
std::wstring ResourceText(HINSTANCE instance, UINT id, const wchar_t* fallback) {
    const std::wstring text =
        ReadFixedBuffer<kResourceTextChars>([&](wchar_t* buffer, DWORD size) {
            return ::LoadStringW(instance, id, buffer, static_cast<int>(size));
        }).value_or(L"");
    // A resource that is present but empty takes the fallback too.
    return text.empty() ? fallback : text;
}

void ActivateUpdaterWindow() {
    const HWND window = FindUpdaterWindow();
    if (!window) {
        LogEvent(L"another updater or the assistant runs: this one ends");
        return;
    }
    LogEvent(L"another updater runs: its window is brought forward and this one ends");
    // A minimized window has to be restored first, as bringing it to the foreground does not
    // restore it. The last active popup follows, so that an open message box ends up in front;
    // without one, that call gives the window itself.
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
    ::SetForegroundWindow(::GetLastActivePopup(window));
}

}  // namespace

bool CRegistry::OpenClientUninstallKey() {
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientUninstallKey, 0,
                           KEY_QUERY_VALUE | KEY_WOW64_32KEY, key_.put()) == ERROR_SUCCESS;
}

int CRegistry::ReadInstallLanguage(std::wstring& destination) {
    if (!key_) return 0;
    BYTE data[kLanguageValueBytes] = {};
    DWORD size = sizeof(data);
    if (::RegQueryValueExW(key_.get(), kInstallLanguageValue, nullptr, nullptr, data, &size) !=
        ERROR_SUCCESS) {
        return 0;
    }
    // The size is in bytes, and the division drops an odd last byte. Stored data may or may not
    // include its terminator, so the text is cut at the first null: "1033" with its terminator is
    // 10 bytes, 5 units, cut to 4.
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    const std::size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    destination = std::move(text);
    return 1;
}

// The default stands in only for a failed read; text that was read goes to ParseLeadingInt
// whatever it holds.
int GetUiLanguage() {
    CRegistry registry;
    if (!registry.OpenClientUninstallKey()) return kDefaultLanguage;
    std::wstring text;
    if (!registry.ReadInstallLanguage(text)) return kDefaultLanguage;
    return ParseLeadingInt(text);
}

const wchar_t* UiSuffixFor(int language) { return language == kEnglishLanguage ? L"_en" : L""; }

HWND FindUpdaterWindow() {
    const std::vector<HWND> windows = FindPropertyWindows(kUpdaterInstanceName);
    return windows.empty() ? nullptr : windows.front();
}

int PrepareInstance() {
    // Held until the process ends; the name has no namespace prefix: one updater per session.
    static UniqueHandle instance;
    instance.reset(::CreateSemaphoreW(nullptr, 1, 1, kUpdaterInstanceName));
    // When the name is taken the call still succeeds, with a handle to the existing semaphore, so
    // only the last error tells the two cases apart. A call added in between could overwrite it.
    // Nobody waits on the semaphore: its existence is the lock.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        // Closed at once, since a second handle would keep the name taken even after its first
        // holder has ended.
        instance.reset();
        ActivateUpdaterWindow();
        return 0;
    }
    ::InitCommonControls();
    const int language = GetUiLanguage();
    IUIRoot* root = LoadUI(L"LuAutoUpdate", language, 1, UiSuffixFor(language));
    SetUiRoot(root);
    LogEvent(L"language " + std::to_wstring(language) + L", UI package " +
             (root ? L"loaded" : L"not loaded: built-in texts and system message boxes"));
    // Only 0 makes RunUpdater end; 1 and -1 both let it go on.
    return root ? 1 : -1;
}

bool CreateMainWindow(CMainFrame& frame, HINSTANCE instance) {
    const std::wstring title = ResourceText(instance, IDS_LUAUTOUPDATE_TITLE, L"LuAutoUpdate");
    const std::wstring className = ResourceText(instance, IDS_LUAUTOUPDATE_CLASS, L"LUAUTOUPDATE");
    // The system owns a shared icon, so nothing here may destroy it.
    const auto icon =
        static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_LUAUTOUPDATE), IMAGE_ICON, 0,
                                        0, LR_DEFAULTSIZE | LR_SHARED));
    // Fails harmlessly when the class exists already.
    frame.RegisterWindowClass(className.c_str(), instance, icon);
    return frame.Create(WS_EX_TOOLWINDOW, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                        CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr, instance) != FALSE;
}

int RunMessageLoop() {
    MSG message{};
    BOOL got = FALSE;
    // GetMessageW returns -1 on an error, which a plain truth test would take for a message.
    while ((got = ::GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1) return 0;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

int RunUpdater(HINSTANCE instance, const wchar_t* commandLine) {
    const std::wstring line = commandLine ? commandLine : L"";
    // Started without instructions: nothing at all, not even the single-instance name.
    if (line.empty()) return 0;
    OpenRunLog(L"updater");
    LogRunStart(line);
    if (PrepareInstance() == 0) return 0;

    // Lives until the process ends.
    auto* frame = new CMainFrame(line);
    if (!CreateMainWindow(*frame, instance)) {
        LogFailure(L"the main window cannot be made", ::GetLastError());
        if (IUIRoot* root = GetUiRoot()) {
            SetUiRoot(nullptr);
            root->Unload();
        }
        return kExitNoMainWindow;
    }
    const int code = RunMessageLoop();
    if (!frame->worker_ended()) {
        // The worker still runs: it may use the UI package and anything the program's exit
        // would destroy. Ending the process ends it first.
        ::ExitProcess(static_cast<UINT>(code));
    }
    // The worker has ended here, so no text pointer from the package is still in use on its side
    // when Unload makes those pointers invalid.
    if (IUIRoot* root = GetUiRoot()) {
        SetUiRoot(nullptr);
        root->Unload();
    }
    LogEvent(L"end, exit code " + std::to_wstring(code));
    return code;
}
