// The engine's entry: loading a package, the registries of roots, windows and elements, the
// subclass procedure that draws a skinned window, and the exports.
#include "skorrin/engine.h"

#include <commctrl.h>

#include <algorithm>
#include <cwchar>
#include <set>

#include "common/fixed_buffer.h"
#include "common/text.h"
#include "skorrin/accessible.h"
#include "skorrin/layout.h"

namespace skorrin {

namespace {

// SkinProc and this id together name the subclass on a window, so attaching and both removals must
// pass the same value.
constexpr UINT_PTR kSubclassId = 0x536B6F72;  // "Skor"

// WM_GETDPISCALEDSIZE, sent from Windows 10 1703 on: newer than the headers' Windows 7 level.
constexpr UINT kGetDpiScaledSize = 0x02E4;

// The registries. Never held while a message may be sent (SetWindowPos, SendMessage, ...); may
// be taken before a window's lock, never while one is held.
std::mutex g_lock;
// Roots that Load has finished and Unload has not yet claimed. A pointer is looked up here before
// anything is read through it.
std::set<Root*> g_roots;
// Windows that carry a skin now: WindowManager_Attach adds them and Forget takes them out. The
// Window objects belong to their Root, so nothing is freed through this map.
std::map<HWND, Window*> g_windows;
// The elements an export may still use. They stay here after their window is destroyed and leave
// just before their Root is deleted.
std::set<IUIPlugin*> g_elements;
// Why the latest LoadUI failed, empty after a success. It is shared by all threads, so another
// thread's load can replace it before it is read.
std::wstring g_loadError;

// Asks a window of another thread to drop its skin (Unload).
UINT DetachMessage() {
    // Windows gives the same number for this name throughout the session, so one registration is
    // enough. It gives 0 when that fails, which SkinProc has to tell apart from a real request.
    static const UINT message = RegisterWindowMessageW(L"Skorrin.Detach");
    return message;
}

// Ends with a separator, or is empty when the folder can't be found. The address of a function of
// this module leads to the DLL rather than to the program that loaded it, and the reference count
// is left alone, so there is nothing to free.
std::wstring DllFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&DetachMessage), &self)) {
        return L"";
    }
    const std::wstring path = ReadFixedBuffer<kPathChars>([&](wchar_t* buffer, DWORD size) {
                                  return GetModuleFileNameW(self, buffer, size);
                              }).value_or(L"");
    // GetModuleFileNameW cuts a path that doesn't fit, so one that fills the buffer counts as
    // unknown rather than as a wrong folder.
    if (path.empty() || path.size() >= kPathChars - 1) return L"";
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

// The caller holds g_lock, for the lookup and for as long as it uses the result. Null means that
// the window carries no skin.
Window* WindowOf(HWND hwnd) {
    const auto found = g_windows.find(hwnd);
    return found == g_windows.end() ? nullptr : found->second;
}

// Under g_lock, which the caller holds for as long as it uses the element: Unload deletes
// elements under it too.
Element* LiveElement(IUIPlugin* element) {
    // The pointer is compared before it is cast or followed, so a null or outdated one that is not
    // in the set yields null.
    return g_elements.count(element) ? static_cast<Element*>(element) : nullptr;
}

}  // namespace

// The result leaves out the terminator. With capacity 4 and the text "Skorrin", min(7, 3) copies
// "Sko", the terminator goes to index 3 and 3 is returned; a text of exactly three characters
// returns 3 as well.
int CopyOut(std::wstring_view text, wchar_t* buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    const std::size_t count = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), count, buffer);
    buffer[count] = L'\0';
    return static_cast<int>(count);
}

// Works in three steps: claim the root and list its live windows under g_lock, ask them to detach
// without it, then take it again and delete, provided that no window is still alive.
void Root::Unload() noexcept {
    Guarded(__func__, [&] {
        std::vector<Window*> live;
        {
            std::lock_guard guard(g_lock);
            // Erasing is the claim: when two threads unload the same root, one finds it and goes
            // on, the other returns here.
            if (!g_roots.erase(this)) return;
            for (auto& window : windows_) {
                if (window->alive()) live.push_back(window.get());
            }
        }
        // g_lock must be free by now. The answer to the message is Forget, which takes it, so
        // sending while holding it would block both sides.
        for (Window* window : live) {
            if (window->OnOwnThread()) {
                SendMessageW(window->hwnd(), DetachMessage(), 0, 0);
            } else {
                DWORD_PTR ignored = 0;
                // Waits up to two seconds for each window, less if its thread hangs. The result
                // isn't needed, since alive() tells afterwards whether the window let go.
                SendMessageTimeoutW(window->hwnd(), DetachMessage(), 0, 0,
                                    SMTO_BLOCK | SMTO_ABORTIFHUNG, 2000, &ignored);
            }
        }
        // This also waits for an export that is still using an element, because those hold g_lock
        // until they are done.
        std::lock_guard guard(g_lock);
        const bool anyLeft =
            std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->alive(); });
        // A window that could not be reached still runs our code: keep everything it uses.
        if (anyLeft) return;
        // The elements leave the registry before they are freed, so LiveElement can't match a
        // deleted one. The windows need no such step: Forget took each out of g_windows when it
        // marked it gone.
        for (auto& window : windows_) {
            g_elements.erase(&window->self());
            for (const auto& element : window->elements()) g_elements.erase(element.get());
        }
        // Nothing of the root may be touched after this. The guard still releases properly because
        // g_lock is global and not a member.
        delete this;
    });
}

namespace {

// Ends the link between a window and its skin, but frees nothing. The map entry and the alive flag
// change under one hold of g_lock, so when Unload sees a window as gone, its entry is gone too.
void Forget(Window* window) {
    DisconnectAccessible(*window);
    std::lock_guard guard(g_lock);
    const auto found = g_windows.find(window->hwnd());
    if (found != g_windows.end() && found->second == window) g_windows.erase(found);
    window->MarkGone();
}

// Coordinates are signed: left of the primary monitor the low word may be 0xFFF6, which must read
// as -10 and not as 65526.
POINT PointOf(LPARAM lParam) {
    return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

// A case that returns has answered the message; one that breaks has only watched it, and the rest
// of the subclass chain still sees it. The Window travels as the subclass's data, so no registry
// lookup or lock is needed here.
LRESULT CALLBACK SkinProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                          DWORD_PTR data) noexcept {
    auto* window = reinterpret_cast<Window*>(data);
    try {
        LRESULT answered = 0;
        if (HandleAccessibleMessage(*window, message, wParam, lParam, answered)) return answered;
        switch (message) {
            case WM_ERASEBKGND:
                // Claims the background as erased, so no class brush flashes up before Paint draws
                // the whole area.
                return 1;
            case WM_PAINT:
                window->Paint();
                return 0;
            case WM_PRINTCLIENT:
                window->PaintTo(reinterpret_cast<HDC>(wParam));
                return 0;
            case WM_NCHITTEST: {
                // The default answer comes first and stands unless it is HTCLIENT. The skin then
                // decides within the client area, for which the point, given in screen
                // coordinates, has to be converted.
                const LRESULT hit = DefSubclassProc(hwnd, message, wParam, lParam);
                if (hit != HTCLIENT) return hit;
                POINT p = PointOf(lParam);
                ScreenToClient(hwnd, &p);
                return window->HitTest(p);
            }
            case WM_MOUSEMOVE:
                window->OnMouseMove(PointOf(lParam));
                break;
            case WM_MOUSELEAVE:
                window->OnMouseLeave();
                break;
            case WM_LBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
                window->OnButtonDown(PointOf(lParam));
                break;
            case WM_LBUTTONUP:
                window->OnButtonUp(PointOf(lParam));
                // The click may have closed the window.
                if (!window->alive()) return 0;
                break;
            case WM_CAPTURECHANGED:
                window->OnCaptureLost();
                break;
            case WM_KEYDOWN:
                if (window->OnKey(wParam, lParam)) return 0;
                break;
            case WM_SIZE:
                // Minimizing is passed over, so the layout of the last shown size is kept.
                if (wParam != SIZE_MINIMIZED) {
                    window->OnSize(SIZE{LOWORD(lParam), HIWORD(lParam)});
                }
                break;
            case kGetDpiScaledSize:
                // The skin's size at the new DPI, so that the suggested rectangle fits it exactly.
                if (auto* size = reinterpret_cast<SIZE*>(lParam)) {
                    const int dpi = static_cast<int>(wParam);
                    *size = SIZE{ScaleUnits(window->spec().width, dpi),
                                 ScaleUnits(window->spec().height, dpi)};
                    // TRUE makes Windows use the size written above instead of scaling the current
                    // one itself.
                    return TRUE;
                }
                break;
            case WM_DPICHANGED:
                window->OnDpiChanged(LOWORD(wParam), reinterpret_cast<const RECT*>(lParam));
                return 0;
            case WM_NCDESTROY:
                // This is the last message a window gets. The subclass has to be off before the
                // window is gone, and the message must still travel on to the procedures below.
                Forget(window);
                RemoveWindowSubclass(hwnd, SkinProc, kSubclassId);
                return DefSubclassProc(hwnd, message, wParam, lParam);
            default:
                // The number is known only at run time, so it can't be a case label. Without the
                // test for 0, a failed registration would turn every WM_NULL into a request to
                // detach.
                if (message == DetachMessage() && message != 0) {
                    Forget(window);
                    RemoveWindowSubclass(hwnd, SkinProc, kSubclassId);
                    // Has the window's own procedure erase and draw over what the skin left
                    // behind.
                    InvalidateRect(hwnd, nullptr, TRUE);
                    return 0;
                }
                break;
        }
    } catch (...) {
        // The exception ends here and the message falls through to the default handling.
        TraceDroppedException("Skorrin", "the skinned window's procedure");
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// The DPI a window is shown at: its monitor's where the system says (GetDpiForWindow, from
// Windows 10 1607 on), else the system's (Windows 7 has only that).
int DpiOf(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    // Looked up by name and just once. Importing it directly would keep the DLL from loading on
    // systems whose user32.dll lacks it.
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow) {
        if (const UINT dpi = getDpiForWindow(hwnd)) return static_cast<int>(dpi);
    }
    const UniqueWindowDc screen(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
    return dpi > 0 ? dpi : kUnitDpi;
}

// Centred on a visible owner (a message box over the progress window), else on the work area of
// the owner's monitor or its own: the same place, in proportion, at every scale.
void Place(HWND hwnd, HWND owner, SIZE size) {
    // Starting with the window's own size gives a defined result if no monitor answers: the
    // differences below become 0 and the window lands at 0, 0.
    RECT around{0, 0, size.cx, size.cy};
    if (!owner || !IsWindowVisible(owner) || !GetWindowRect(owner, &around)) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        if (GetMonitorInfoW(MonitorFromWindow(owner ? owner : hwnd, MONITOR_DEFAULTTOPRIMARY),
                            &monitor)) {
            around = monitor.rcWork;
        }
    }
    // An owner from 100 to 700 and a width of 400 give 100 + (600 - 400) / 2 = 200. A window
    // larger than the area sticks out equally on both sides.
    const int x = around.left + (around.right - around.left - size.cx) / 2;
    const int y = around.top + (around.bottom - around.top - size.cy) / 2;
    // SWP_FRAMECHANGED makes Windows work out the frame anew after the style changes in
    // WindowManager_Attach. The call sends messages to the window, so no lock may be held.
    SetWindowPos(hwnd, nullptr, x, y, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// Returns a registered root that lives until its Unload, or null with the reason in `error`. The
// texts are read before the skin because ParseSkin needs them.
IUIRoot* Load(const wchar_t* package, int language, int flags, const wchar_t* suffix,
              std::wstring& error) {
    // Without dots and separators, the names can't lead out of the engine's folder.
    if (!package || !IsPlainName(package, false) || !suffix || !IsPlainName(suffix, true)) {
        error = L"a package name and suffix are letters, digits, '_' and '-'";
        return nullptr;
    }
    if (flags != kPackageFormat) {
        error = L"this engine reads package format " + std::to_wstring(kPackageFormat);
        return nullptr;
    }
    const std::wstring dll = DllFolder();
    if (dll.empty()) {
        error = L"the engine's own folder is unknown";
        return nullptr;
    }
    const std::wstring folder = dll + package + L"\\";
    // "LuAutoUpdate" with the suffix "_en" reads LuAutoUpdate\text_en.txt and skin_en.txt.
    const std::wstring textPath = folder + L"text" + suffix + L".txt";
    const std::wstring skinPath = folder + L"skin" + suffix + L".txt";
    const auto textBytes = ReadWholeFile(textPath, error);
    if (!textBytes) return nullptr;
    std::string why;
    auto texts = ParseTexts(*textBytes, why);
    if (!texts) {
        error = textPath + L" " + Utf8ToWide(why);
        return nullptr;
    }
    const auto skinBytes = ReadWholeFile(skinPath, error);
    if (!skinBytes) return nullptr;
    auto skin = ParseSkin(*skinBytes, *texts, why);
    if (!skin) {
        error = skinPath + L" " + Utf8ToWide(why);
        return nullptr;
    }
    // The caller's format was checked above; the file has to state the same one.
    if (skin->format != flags) {
        error = skinPath + L" is of format " + std::to_wstring(skin->format);
        return nullptr;
    }
    auto root = std::make_unique<Root>(folder, language, std::move(*texts), std::move(*skin));
    if (!root->LoadResources(error)) return nullptr;
    std::lock_guard guard(g_lock);
    // Registered only when complete. Until release() the unique_ptr still owns the root, so a
    // failure before that frees it.
    g_roots.insert(root.get());
    return root.release();
}

}  // namespace

}  // namespace skorrin

using namespace skorrin;

extern "C" {

SKORRIN_API IUIRoot* LoadUI(const wchar_t* package, int language, int flags,
                            const wchar_t* suffix) noexcept {
    return Guarded<IUIRoot*>(__func__, nullptr, [&]() -> IUIRoot* {
        std::wstring error;
        IUIRoot* root = Load(package, language, flags, suffix, error);
        if (!root) OutputDebugStringW((L"Skorrin: " + error + L"\n").c_str());
        // Load has let go of g_lock by now, which matters because a std::mutex can't be taken
        // twice by one thread.
        std::lock_guard guard(g_lock);
        g_loadError = root ? L"" : error;
        return root;
    });
}

SKORRIN_API int GetLoadError(wchar_t* buffer, int capacity) noexcept {
    return Guarded(__func__, 0, [&] {
        std::lock_guard guard(g_lock);
        return CopyOut(g_loadError, buffer, capacity);
    });
}

// Returns 1 when the window carries the skin and 0 when it was refused. The Window is registered
// before the subclass goes on, so a failure there has to be undone with Forget.
SKORRIN_API int WindowManager_Attach(IUIRoot* rootInterface, HWND hwnd,
                                     const wchar_t* skinName) noexcept {
    return Guarded(__func__, 0, [&] {
        if (!rootInterface || !skinName || !IsWindow(hwnd)) return 0;
        // A subclass can be set only from the thread that owns the window.
        if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return 0;
        // Laid out for the monitor it will show on: its owner's, when it has one.
        const HWND owner = GetWindow(hwnd, GW_OWNER);
        const int dpi = DpiOf(owner ? owner : hwnd);
        Window* window = nullptr;
        {
            std::lock_guard guard(g_lock);
            auto* root = static_cast<Root*>(rootInterface);
            // The root is looked up before it is used, and a window takes one skin at a time.
            if (!g_roots.count(root) || g_windows.count(hwnd)) return 0;
            const WindowSpec* spec = root->skin().WindowNamed(skinName);
            if (!spec) return 0;
            auto made = std::make_unique<Window>(*root, hwnd, *spec, dpi);
            window = made.get();
            root->windows().push_back(std::move(made));
            g_windows[hwnd] = window;
            g_elements.insert(&window->self());
            for (const auto& e : window->elements()) g_elements.insert(e.get());
        }
        if (!SetWindowSubclass(hwnd, SkinProc, kSubclassId, reinterpret_cast<DWORD_PTR>(window))) {
            // The Window and its elements stay with the root until Unload; only the link to the
            // HWND is undone.
            Forget(window);
            return 0;
        }
        // The skin draws the whole window: no system frame or caption.
        const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
        // Clearing WS_CHILD and setting WS_POPUP makes it a top-level window. Bits not named here,
        // such as WS_VISIBLE, stay as the host set them.
        SetWindowLongPtrW(hwnd, GWL_STYLE,
                          (style & ~static_cast<LONG_PTR>(WS_CAPTION | WS_THICKFRAME |
                                                          WS_MAXIMIZEBOX | WS_CHILD)) |
                              WS_POPUP | WS_SYSMENU);
        const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
        SetWindowLongPtrW(hwnd, GWL_EXSTYLE,
                          exStyle & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE | WS_EX_WINDOWEDGE |
                                                           WS_EX_DLGMODALFRAME));
        SIZE size;
        {
            // The lock covers just the copy: Place sends messages that come back into SkinProc.
            std::lock_guard guard(window->lock());
            size = window->ClientSize();
        }
        Place(hwnd, owner, size);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    });
}

// The pointer isn't the caller's to free and is good until the root's Unload, even if the window
// is destroyed first.
SKORRIN_API IUIPlugin* GetPluginByName(HWND hwnd, const wchar_t* name) noexcept {
    return Guarded<IUIPlugin*>(__func__, nullptr, [&]() -> IUIPlugin* {
        if (!name) return nullptr;
        std::lock_guard guard(g_lock);
        Window* window = WindowOf(hwnd);
        return window ? window->Find(name) : nullptr;
    });
}

// Bit 0 of `flags` asks for painting at once. That is done only on the window's own thread; from
// another one the area is just marked and painted with the next WM_PAINT.
SKORRIN_API void Plugin_Redraw(IUIPlugin* plugin, int flags) noexcept {
    Guarded(__func__, [&] {
        HWND paintNow = nullptr;
        {
            std::lock_guard registry(g_lock);
            Element* element = LiveElement(plugin);
            if (!element) return;
            Window& window = element->window();
            RECT area;
            element->GetRect(&area);
            window.Invalidate(area);
            if ((flags & 1) && window.alive() && window.OnOwnThread()) paintNow = window.hwnd();
        }
        // Painting sends WM_PAINT, so it runs after the registry lock; on the window's own
        // thread, which is the one that would have to handle an Unload's detach meanwhile.
        if (paintNow) UpdateWindow(paintNow);
    });
}

SKORRIN_API void Plugin_Resize(IUIPlugin* plugin, int flags) noexcept {
    Plugin_Redraw(plugin, flags);
}

SKORRIN_API void SetFocusPlugin(HWND hwnd, IUIPlugin* plugin, int flags) noexcept {
    Guarded(__func__, [&] {
        std::lock_guard registry(g_lock);
        Element* element = LiveElement(plugin);
        // An element of another window, or one that can't be clicked, leaves the focus where it
        // is.
        if (!element || element->window().hwnd() != hwnd || !element->Clickable()) return;
        std::lock_guard guard(element->window().lock());
        element->window().Focus(element, (flags & 1) != 0);
    });
}

SKORRIN_API int MatchString(const wchar_t* tableName, const wchar_t* elementName) noexcept {
    // Null matches nothing, not even another null. The comparison below respects case.
    if (!tableName || !elementName) return 0;
    return std::wcscmp(tableName, elementName) == 0 ? 1 : 0;
}

}  // extern "C"
