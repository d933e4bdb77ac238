#include "common/shell_start.h"

#include <windows.h>
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "common/log_text.h"
#include "common/run_log.h"
#include "common/unique_handle.h"

namespace {

// Where the request stands. The caller that gives up waiting and the thread that is about to
// ask the shell decide by one exchange, so the program is either asked for or started otherwise.
enum class Stage { kPreparing, kAsked, kAbandoned };

// What the asking thread and its caller share. The caller may give up waiting and go: the
// thread keeps the request alive until it is done with it.
struct ShellRequest {
    std::wstring exe;
    std::wstring workingDir;
    HWND desktop = nullptr;  // the caller's: a new thread need not be on it (Wine's are not)
    std::atomic<Stage> stage{Stage::kPreparing};
    std::atomic<std::uint32_t> shellProcessId{0};
    std::promise<ShellStartResult> answer;
};

// With the code of a failed call; S_FALSE ("nothing found") says no more than `why`.
ShellStartResult NoShell(std::wstring_view why, HRESULT code = S_OK) {
    ShellStartResult result;
    result.failure = SUCCEEDED(code)
                         ? std::wstring(why)
                         : FormatFailure(why, static_cast<std::uint32_t>(code),
                                         SystemMessage(static_cast<std::uint32_t>(code)));
    return result;
}

// A single-threaded apartment for the asking thread, for as long as it asks.
class ComApartment {
  public:
    ComApartment()
        : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

// A desktop window the shell names is ours when it is our desktop's window or one of its
// top-level windows: the shell of another desktop or session would start the program there.
bool IsOnDesktop(HWND window, HWND desktop) {
    return window && (window == desktop || ::GetAncestor(window, GA_PARENT) == desktop);
}

// Through the shell's list of its windows to its desktop, and from the desktop's view to the
// shell's own automation object, whose ShellExecute runs in the shell's process.
ShellStartResult AskShell(ShellRequest& request) {
    const ComApartment apartment;
    if (FAILED(apartment.result())) return NoShell(L"COM is not available", apartment.result());

    UniqueCom<IShellWindows> windows;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                    IID_IShellWindows, reinterpret_cast<void**>(windows.put()));
    if (FAILED(hr)) return NoShell(L"no shell's window list", hr);

    VARIANT desktopLocation;
    ::VariantInit(&desktopLocation);
    desktopLocation.vt = VT_I4;
    desktopLocation.lVal = CSIDL_DESKTOP;
    VARIANT none;
    ::VariantInit(&none);
    long desktopHandle = 0;
    UniqueCom<IDispatch> desktop;
    hr = windows.get()->FindWindowSW(&desktopLocation, &none, SWC_DESKTOP, &desktopHandle,
                                     SWFO_NEEDDISPATCH, desktop.put());
    if (hr != S_OK || !desktop) return NoShell(L"the shell shows no desktop", hr);
    const HWND desktopWindow = reinterpret_cast<HWND>(static_cast<LONG_PTR>(desktopHandle));
    if (!IsOnDesktop(desktopWindow, request.desktop))
        return NoShell(L"the shell's desktop is not this one");
    DWORD shellProcessId = 0;
    ::GetWindowThreadProcessId(desktopWindow, &shellProcessId);
    request.shellProcessId = shellProcessId;

    UniqueCom<IServiceProvider> services;
    hr = desktop.get()->QueryInterface(IID_IServiceProvider,
                                       reinterpret_cast<void**>(services.put()));
    if (FAILED(hr)) return NoShell(L"the shell's desktop offers no services", hr);
    UniqueCom<IShellBrowser> browser;
    hr = services.get()->QueryService(SID_STopLevelBrowser, IID_IShellBrowser,
                                      reinterpret_cast<void**>(browser.put()));
    if (FAILED(hr)) return NoShell(L"the shell's desktop has no browser", hr);
    UniqueCom<IShellView> view;
    hr = browser.get()->QueryActiveShellView(view.put());
    if (FAILED(hr) || !view) return NoShell(L"the shell's desktop has no view", hr);
    UniqueCom<IDispatch> background;
    hr = view.get()->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch,
                                   reinterpret_cast<void**>(background.put()));
    if (FAILED(hr) || !background) return NoShell(L"the shell's desktop view has no object", hr);
    UniqueCom<IShellFolderViewDual> folderView;
    hr = background.get()->QueryInterface(IID_IShellFolderViewDual,
                                          reinterpret_cast<void**>(folderView.put()));
    if (FAILED(hr)) return NoShell(L"the shell's desktop view is no folder view", hr);
    UniqueCom<IDispatch> application;
    hr = folderView.get()->get_Application(application.put());
    if (FAILED(hr) || !application) return NoShell(L"the shell's folder view has no shell", hr);
    UniqueCom<IShellDispatch2> shell;
    hr = application.get()->QueryInterface(IID_IShellDispatch2,
                                           reinterpret_cast<void**>(shell.put()));
    if (FAILED(hr)) return NoShell(L"the shell cannot be asked to start programs", hr);

    UniqueBstr file(::SysAllocString(request.exe.c_str()));
    UniqueBstr folder(::SysAllocString(request.workingDir.c_str()));
    UniqueBstr verb(::SysAllocString(L"open"));
    if (!file || !folder || !verb) return NoShell(L"no memory for the request");
    VARIANT directory;
    ::VariantInit(&directory);
    if (!request.workingDir.empty()) {
        directory.vt = VT_BSTR;
        directory.bstrVal = folder.get();
    }
    VARIANT operation;
    ::VariantInit(&operation);
    operation.vt = VT_BSTR;
    operation.bstrVal = verb.get();
    VARIANT show;
    ::VariantInit(&show);
    show.vt = VT_I4;
    show.lVal = SW_SHOW;
    // From here on the program may start, even when the answer comes too late.
    Stage preparing = Stage::kPreparing;
    if (!request.stage.compare_exchange_strong(preparing, Stage::kAsked)) {
        return NoShell(L"given up before the shell was asked");
    }
    hr = shell.get()->ShellExecute(file.get(), none, directory, operation, show);
    // S_FALSE too: the shell found nothing to start.
    if (hr != S_OK) return NoShell(L"the shell did not start it", hr);
    ShellStartResult result;
    result.outcome = ShellStartResult::Outcome::kStarted;
    result.shellProcessId = shellProcessId;
    return result;
}

}  // namespace

ShellStartResult StartThroughShell(const std::wstring& exe, const std::wstring& workingDir) {
    std::shared_ptr<ShellRequest> request;
    std::future<ShellStartResult> answer;
    try {
        request = std::make_shared<ShellRequest>();
        request->exe = exe;
        request->workingDir = workingDir;
        request->desktop = ::GetDesktopWindow();
        answer = request->answer.get_future();
        // A thread of its own: its apartment is its own, and a hung shell holds only it.
        std::thread([request] {
            ShellStartResult result;
            try {
                result = AskShell(*request);
            } catch (...) {
                result = NoShell(L"out of memory while asking");
            }
            try {
                request->answer.set_value(std::move(result));
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        return NoShell(L"no thread to ask it from");
    }
    if (answer.wait_for(std::chrono::seconds(kShellAnswerSeconds)) == std::future_status::ready) {
        return answer.get();
    }
    ShellStartResult late;
    late.shellProcessId = request->shellProcessId;
    const std::wstring waited = L" within " + std::to_wstring(kShellAnswerSeconds) + L" s";
    Stage preparing = Stage::kPreparing;
    if (request->stage.compare_exchange_strong(preparing, Stage::kAbandoned)) {
        late.failure = L"the shell did not answer" + waited;
    } else {
        late.outcome = ShellStartResult::Outcome::kUnanswered;
        late.failure = L"asked, no answer" + waited;
    }
    return late;
}
