// The IAccessible of a skinned window's client area, made by hand (IUnknown, IDispatch without
// type information, IAccessible, IOleWindow), and the win events of its elements.
#include "skorrin/accessible.h"

#include <ole2.h>
#include <oleacc.h>

#include <atomic>
#include <map>
#include <optional>

namespace skorrin {

namespace {

// What a screen reader sees of an element: its role, or nothing for the pictures (they carry no
// text, and the message they go with is read aloud anyway).
std::optional<long> RoleOf(ElementKind kind) {
    // Having a role also decides whether an element is a child at all: ChildOf, ChildById and
    // ChildCount skip the kinds without one. Giving a role to another kind therefore shifts the
    // ids of the elements after it. Window gives nothing because the window is answered apart, as
    // CHILDID_SELF.
    switch (kind) {
        case ElementKind::Text:
        case ElementKind::RichText:
            return ROLE_SYSTEM_STATICTEXT;
        case ElementKind::Progress:
            return ROLE_SYSTEM_PROGRESSBAR;
        case ElementKind::Button:
        case ElementKind::Minimize:
        case ElementKind::Close:
            return ROLE_SYSTEM_PUSHBUTTON;
        case ElementKind::Window:
        case ElementKind::Image:
            return std::nullopt;
    }
    return std::nullopt;
}

// This one test decides the read-only state, the default action and whether a posted click is
// carried out, so the three agree for each kind.
bool IsClickable(ElementKind kind) {
    return kind == ElementKind::Button || kind == ElementKind::Minimize ||
           kind == ElementKind::Close;
}

// The caption controls draw a glyph, not a text: their names when the package gives none.
struct BuiltInTexts {
    const wchar_t* minimize;
    const wchar_t* close;
    const wchar_t* press;  // the default action of the buttons
};

// PRIMARYLANGID drops the sublanguage: 0x0804 and 0x0404 both come down to 0x04, LANG_CHINESE, and
// share the Chinese texts. Any other language gets the English ones. The statics live as long as
// the program, so the pointers may be handed on.
const BuiltInTexts& BuiltInFor(int language) {
    static const BuiltInTexts chinese{L"最小化", L"关闭", L"按下"};
    static const BuiltInTexts english{L"Minimize", L"Close", L"Press"};
    return PRIMARYLANGID(static_cast<LANGID>(language)) == LANG_CHINESE ? chinese : english;
}

// A child of the window's object: the window's own element (CHILDID_SELF) or one of the elements
// a screen reader sees, numbered from 1 in the skin's order. The kinds come from the skin,
// which never changes, so finding a child takes no lock.
struct Child {
    // Not owned: the window's list keeps the element, so a Child must not be kept longer than the
    // window.
    Element* element = nullptr;
    long id = CHILDID_SELF;
    ElementKind kind = ElementKind::Window;
};

// Counts only the elements with a role, so for Text, Image, Button the button has id 2 and the
// picture gives nothing. It relies on elements() and spec().elements having the same order, since
// one index is used for both.
std::optional<Child> ChildOf(Window& window, const Element* element) {
    if (element == &window.self()) return Child{&window.self(), CHILDID_SELF, ElementKind::Window};
    const auto& elements = window.elements();
    long id = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const ElementKind kind = window.spec().elements[i].kind;
        if (!RoleOf(kind)) continue;
        ++id;
        if (elements[i].get() == element) return Child{elements[i].get(), id, kind};
    }
    return std::nullopt;
}

// The reverse of ChildOf, and it must count in the same way, or events would name other elements
// than the calls do. A negative id or one past the last matches nothing in the loop and gives
// nullopt.
std::optional<Child> ChildById(Window& window, long id) {
    if (id == CHILDID_SELF) return Child{&window.self(), CHILDID_SELF, ElementKind::Window};
    const auto& elements = window.elements();
    long at = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const ElementKind kind = window.spec().elements[i].kind;
        if (!RoleOf(kind)) continue;
        if (++at == id) return Child{elements[i].get(), id, kind};
    }
    return std::nullopt;
}

// Since ids run from 1 without gaps, this count is also the highest valid id; accNavigate and
// accHitTest use it as such.
long ChildCount(const Window& window) {
    long count = 0;
    for (const ElementSpec& e : window.spec().elements) {
        if (RoleOf(e.kind)) ++count;
    }
    return count;
}

// Only VT_I4 is taken as an id. An empty VARIANT is not read as the window itself; the callers
// answer it with E_INVALIDARG.
std::optional<Child> ChildIn(Window& window, const VARIANT& child) {
    if (child.vt != VT_I4) return std::nullopt;
    return ChildById(window, child.lVal);
}

// The keyboard focus of the window's thread, asked for from any thread.
bool HasKeyboardFocus(HWND hwnd) {
    // GetFocus would only tell of the calling thread's own queue, hence the query by thread.
    // cbSize must be set beforehand or the call fails, and a failure counts as not focused.
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    return GetGUIThreadInfo(GetWindowThreadProcessId(hwnd, nullptr), &info) &&
           info.hwndFocus == hwnd;
}

// Narrower than IsClickable: the caption controls can be pressed but not focused. StateOf and
// accSelect share this test, so an element shown as focusable is one that accSelect accepts.
bool Focusable(const ElementSpec& s) {
    return s.kind == ElementKind::Button && s.visible && !s.disabled;
}

// Under the window's lock.
std::wstring NameOf(Window& window, const Child& child) {
    const ElementSpec& s = child.element->state();
    if (child.id == CHILDID_SELF) {
        if (!s.text.empty()) return s.text;
        // InternalGetWindowText reads the title without sending WM_GETTEXT, which matters because
        // locks are held here. The buffer holds 255 characters and the closing zero; a longer
        // title is cut, and a failed read leaves an empty name.
        wchar_t title[256] = {};
        InternalGetWindowText(window.hwnd(), title, 256);
        return title;
    }
    // A name of the package's own first: "<element>_accname".
    const std::wstring key = std::wstring(child.element->GetName()) + L"_accname";
    // An element called "ok" is looked up as "ok_accname". An empty entry counts as none, so the
    // search goes on to the element's own text and then to the built-in names.
    if (const wchar_t* named = window.root().GetText(key.c_str()); named && *named) return named;
    if (!s.text.empty()) return s.text;
    const BuiltInTexts& builtIn = BuiltInFor(window.root().GetLanguage());
    if (s.kind == ElementKind::Minimize) return builtIn.minimize;
    if (s.kind == ElementKind::Close) return builtIn.close;
    return L"";
}

// Under the window's lock.
long StateOf(Window& window, const Child& child, bool windowFocused) {
    // The keyboard focus comes in as a parameter so that get_accState can ask the system for it
    // before taking the window's lock.
    const ElementSpec& s = child.element->state();
    long state = 0;
    if (child.id == CHILDID_SELF) {
        state |= STATE_SYSTEM_FOCUSABLE;
        if (!IsWindowVisible(window.hwnd())) state |= STATE_SYSTEM_INVISIBLE;
        if (windowFocused) {
            // Only one object should report the focus: if an element holds it, the window leaves
            // out STATE_SYSTEM_FOCUSED and that element's own state carries it.
            bool inner = false;
            for (const auto& e : window.elements()) inner = inner || window.IsFocused(e.get());
            if (!inner) state |= STATE_SYSTEM_FOCUSED;
        }
        return state;
    }
    // An element's own visible flag is not enough: when the whole window is hidden, each of its
    // children is reported invisible too.
    if (!s.visible || !IsWindowVisible(window.hwnd())) state |= STATE_SYSTEM_INVISIBLE;
    if (s.disabled) state |= STATE_SYSTEM_UNAVAILABLE;
    if (Focusable(s)) state |= STATE_SYSTEM_FOCUSABLE;
    if (windowFocused && window.IsFocused(child.element)) state |= STATE_SYSTEM_FOCUSED;
    if (!IsClickable(child.kind)) state |= STATE_SYSTEM_READONLY;
    return state;
}

// An empty text leaves `out` as it was, so callers must set it to null first; S_FALSE then means
// there is nothing to read. On S_OK the string belongs to the reader, who frees it with
// SysFreeString.
HRESULT GiveText(const std::wstring& text, BSTR* out) {
    if (text.empty()) return S_FALSE;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Carries roles and state bits as well as child ids, all of them as VT_I4.
void GiveChild(long id, VARIANT* out) {
    out->vt = VT_I4;
    out->lVal = id;
}

// Asks the window's thread to click an element, outside the caller's call: a click may run a
// modal loop or end the window.
UINT ClickMessage() {
    // Registered once and then kept. A failed registration gives 0, which is why
    // HandleAccessibleMessage tests for 0 before comparing.
    static const UINT message = RegisterWindowMessageW(L"Skorrin.AccessibleClick");
    return message;
}

// Asks the window's thread to tell of the focus element.
UINT FocusMessage() {
    static const UINT message = RegisterWindowMessageW(L"Skorrin.AccessibleFocus");
    return message;
}

class AccessibleWindow;

// The objects of the windows that a reader asked for, and each object's window: one lock, taken
// before a window's lock and never while a message is sent.
std::mutex g_accessLock;
std::map<const Window*, AccessibleWindow*> g_objects;  // each holds a reference

// Readers hold references, so an object may outlive its window. Disconnect then clears window_,
// and the methods that go through Call answer CO_E_OBJNOTCONNECTED. The private destructor leaves
// Release as the way to end an object.
class AccessibleWindow final : public IAccessible, public IOleWindow {
  public:
    explicit AccessibleWindow(Window& window) : window_(&window), hwnd_(window.hwnd()) {}
    AccessibleWindow(const AccessibleWindow&) = delete;
    AccessibleWindow& operator=(const AccessibleWindow&) = delete;

    void Disconnect() { window_ = nullptr; }  // under g_accessLock

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Both bases contain an IUnknown. It is given out through the IAccessible side whichever
        // interface the caller asks from, because COM compares IUnknown pointers to tell whether
        // two interfaces belong to one object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
            IsEqualIID(iid, IID_IAccessible)) {
            *out = static_cast<IAccessible*>(this);
        } else if (IsEqualIID(iid, IID_IOleWindow)) {
            *out = static_cast<IOleWindow*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object, with references_ in it, may be gone by
        // the time it is returned.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // IDispatch: no type information; readers call IAccessible directly.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

    // IAccessible
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
        if (!parent) return E_POINTER;
        *parent = nullptr;
        // An empty body, only to learn whether the window is still there. The lock is let go again
        // before the system's object is made; that step needs just hwnd_, which is constant.
        const HRESULT connected = Call(__func__, [](Window&) { return S_OK; });
        if (connected != S_OK) return connected;
        // The system's object of the whole window, frame included, as for any client area.
        return Guarded<HRESULT>(__func__, E_FAIL, [&] {
            return CreateStdAccessibleObject(hwnd_, OBJID_WINDOW, IID_IDispatch,
                                             reinterpret_cast<void**>(parent));
        });
    }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return Call(__func__, [&](Window& window) {
            *count = ChildCount(window);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            // The window is not a child of itself, so CHILDID_SELF is refused like an unknown id.
            if (!found || found->id == CHILDID_SELF) return E_INVALIDARG;
            return S_FALSE;  // a simple child: no object of its own
        });
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            std::wstring text;
            {
                // The second lock in the fixed order: Call already holds g_accessLock. The name is
                // copied out here, and the string for the reader is allocated after the window's
                // lock is released.
                std::lock_guard guard(window.lock());
                text = NameOf(window, *found);
            }
            return GiveText(text, name);
        });
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            // Only a progress bar has a value; a known child of another kind gets "member not
            // found" rather than "invalid argument". NotifyElementChange filters the value events
            // by the same rule.
            if (found->kind != ElementKind::Progress) return DISP_E_MEMBERNOTFOUND;
            int percent = 0;
            {
                std::lock_guard guard(window.lock());
                percent = found->element->state().value;
            }
            // A value of 42 is read as "42%". The text is not empty even at 0, so S_FALSE does not
            // occur here.
            return GiveText(std::to_wstring(percent) + L"%", value);
        });
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
        return Unsupported(__func__, child, out);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        if (!role) return E_POINTER;
        VariantInit(role);
        return Call(__func__, [&](Window& window) -> HRESULT {
            // ChildIn finds only the window or kinds with a role, so the RoleOf result below can
            // be dereferenced without a test.
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            // The skinned windows are the program's dialogs: a progress window, a message box.
            GiveChild(found->id == CHILDID_SELF ? ROLE_SYSTEM_DIALOG : *RoleOf(found->kind), role);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        if (!state) return E_POINTER;
        VariantInit(state);
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            const bool focused = HasKeyboardFocus(hwnd_);
            std::lock_guard guard(window.lock());
            GiveChild(StateOf(window, *found, focused), state);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override {
        return Unsupported(__func__, child, out);
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
        if (file) *file = nullptr;
        if (topic) *topic = 0;
        // The child is not checked here, unlike in Unsupported, so even an unknown id gets "member
        // not found" while the window is there.
        return Call(__func__, [](Window&) { return DISP_E_MEMBERNOTFOUND; });
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override {
        return Unsupported(__func__, child, out);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
        if (!focus) return E_POINTER;
        VariantInit(focus);
        return Call(__func__, [&](Window& window) -> HRESULT {
            // With the keyboard elsewhere, S_FALSE goes with the VARIANT left empty by
            // VariantInit, although the window may still remember a focused element.
            if (!HasKeyboardFocus(hwnd_)) return S_FALSE;
            // Stays on the window itself when no element has the focus, or when the focused one
            // has no role and so no id.
            long id = CHILDID_SELF;
            {
                std::lock_guard guard(window.lock());
                for (const auto& e : window.elements()) {
                    if (!window.IsFocused(e.get())) continue;
                    if (const auto found = ChildOf(window, e.get())) id = found->id;
                }
            }
            GiveChild(id, focus);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
        if (!selection) return E_POINTER;
        VariantInit(selection);
        return Call(__func__, [](Window&) { return DISP_E_MEMBERNOTFOUND; });
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
        if (!action) return E_POINTER;
        *action = nullptr;
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            if (!IsClickable(found->kind)) return DISP_E_MEMBERNOTFOUND;
            return GiveText(BuiltInFor(window.root().GetLanguage()).press, action);
        });
    }
    HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            // Compared as a whole, not bit by bit: SELFLAG_TAKEFOCUS joined with a selection flag
            // is refused as well.
            if (flags != SELFLAG_TAKEFOCUS) return DISP_E_MEMBERNOTFOUND;
            // Held over both the test and the Focus call, so that the element cannot be disabled
            // or hidden between them by code that takes the same lock.
            std::lock_guard guard(window.lock());
            if (found->id == CHILDID_SELF || !Focusable(found->element->state())) {
                return DISP_E_MEMBERNOTFOUND;
            }
            window.Focus(found->element, true);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                          VARIANT child) override {
        if (!left || !top || !width || !height) return E_POINTER;
        *left = *top = *width = *height = 0;
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            RECT area{};
            if (found->id == CHILDID_SELF) {
                if (!GetClientRect(hwnd_, &area)) return E_FAIL;
            } else {
                std::lock_guard guard(window.lock());
                area = window.Resolve(found->element->state());
            }
            // Both corners are converted and the size is their difference. With the client area's
            // origin at (200, 100) on the screen, an element from (10, 20) to (110, 50) gives left
            // 210, top 120, width 100, height 30.
            POINT corners[2] = {{area.left, area.top}, {area.right, area.bottom}};
            if (!ClientToScreen(hwnd_, &corners[0]) || !ClientToScreen(hwnd_, &corners[1])) {
                return E_FAIL;
            }
            *left = corners[0].x;
            *top = corners[0].y;
            *width = corners[1].x - corners[0].x;
            *height = corners[1].y - corners[0].y;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
        if (!end) return E_POINTER;
        VariantInit(end);
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto from = ChildIn(window, start);
            if (!from) return E_INVALIDARG;
            const long count = ChildCount(window);
            long to = 0;
            switch (direction) {
                case NAVDIR_FIRSTCHILD:
                case NAVDIR_LASTCHILD:
                    if (from->id != CHILDID_SELF) return E_INVALIDARG;
                    // With no children, the first is 1 and the last is 0; both fall outside 1 to
                    // count and end in S_FALSE below.
                    to = direction == NAVDIR_FIRSTCHILD ? 1 : count;
                    break;
                case NAVDIR_NEXT:
                case NAVDIR_PREVIOUS:
                    // The window's siblings are the system's to tell.
                    if (from->id == CHILDID_SELF) return DISP_E_MEMBERNOTFOUND;
                    to = from->id + (direction == NAVDIR_NEXT ? 1 : -1);
                    break;
                default:
                    return DISP_E_MEMBERNOTFOUND;
            }
            // Stepping off either end is no error. With three children, next from 3 gives 4 and
            // previous from 1 gives 0, and both answer S_FALSE with an empty VARIANT.
            if (to < 1 || to > count) return S_FALSE;
            GiveChild(to, end);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* hit) override {
        if (!hit) return E_POINTER;
        VariantInit(hit);
        return Call(__func__, [&](Window& window) -> HRESULT {
            POINT p{x, y};
            RECT client{};
            if (!ScreenToClient(hwnd_, &p) || !GetClientRect(hwnd_, &client)) return E_FAIL;
            // PtInRect leaves out the right and bottom edges, so a point at x equal to the client
            // width is already outside.
            if (!PtInRect(&client, p)) return S_FALSE;
            long id = CHILDID_SELF;
            std::lock_guard guard(window.lock());
            // Later elements lie on top.
            for (long at = ChildCount(window); at >= 1 && id == CHILDID_SELF; --at) {
                // Present for each `at` from 1 to the count, so it needs no test. If children 1
                // and 3 both cover the point, 3 is met first and ends the loop. Hidden elements
                // let the point through, and pictures are not in the numbering.
                const auto found = ChildById(window, at);
                const ElementSpec& s = found->element->state();
                const RECT area = window.Resolve(s);
                if (s.visible && PtInRect(&area, p)) id = at;
            }
            GiveChild(id, hit);
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
        return Call(__func__, [&](Window& window) -> HRESULT {
            const auto found = ChildIn(window, child);
            if (!found) return E_INVALIDARG;
            if (!IsClickable(found->kind)) return DISP_E_MEMBERNOTFOUND;
            {
                // Refuses at once what could not be pressed now. The lock ends with this block,
                // before the message is posted.
                std::lock_guard guard(window.lock());
                const ElementSpec& s = found->element->state();
                if (!s.visible || s.disabled) return E_FAIL;
            }
            // S_OK means that the click is queued, not that it has happened. Only the id travels,
            // and HandleAccessibleMessage looks the element up again.
            return PostMessageW(hwnd_, ClickMessage(), static_cast<WPARAM>(found->id), 0) ? S_OK
                                                                                          : E_FAIL;
        });
    }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

    // IOleWindow: how a reader finds the window of the object.
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
        if (!hwnd) return E_POINTER;
        *hwnd = nullptr;
        return Call(__func__, [&](Window&) {
            *hwnd = hwnd_;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  private:
    ~AccessibleWindow() = default;

    // Runs `body` with the window while it is there; CO_E_OBJNOTCONNECTED once it has gone.
    template <typename Body>
    HRESULT Call(const char* where, Body&& body) noexcept {
        return Guarded<HRESULT>(where, E_FAIL, [&]() -> HRESULT {
            // Held for the whole body, so DisconnectAccessible waits and the window stays
            // connected until the body is done. The mutex is not recursive: a body must not call
            // Call, ObjectOf or DisconnectAccessible.
            std::lock_guard hold(g_accessLock);
            if (!window_) return CO_E_OBJNOTCONNECTED;
            return body(*window_);
        });
    }

    // Shared by the text properties that no element has. The id is still checked, so a reader can
    // tell a missing property from a wrong child.
    HRESULT Unsupported(const char* where, const VARIANT& child, BSTR* out) noexcept {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Call(where, [&](Window& window) -> HRESULT {
            return ChildIn(window, child) ? DISP_E_MEMBERNOTFOUND : E_INVALIDARG;
        });
    }

    // Starts at 1 for the reference that g_objects holds.
    std::atomic<ULONG> references_{1};
    Window* window_;  // null once the window has gone; under g_accessLock
    // Copied at construction and constant, so it can be read without the lock and after window_ is
    // cleared.
    const HWND hwnd_;
};

// The window's object with a reference for the caller, made at the first request.
AccessibleWindow* ObjectOf(Window& window) {
    std::lock_guard hold(g_accessLock);
    // A reference to the map's slot, which a first request creates as null; assigning to it stores
    // the new object. After that request the count is 2, one for the map and one for the caller,
    // who must release it.
    AccessibleWindow*& object = g_objects[&window];
    if (!object) object = new AccessibleWindow(window);
    object->AddRef();
    return object;
}

void RaiseFocusEvent(Window& window) {
    // GetFocus sees only the calling thread's focus, so this has to run on the window's thread.
    // The posted FocusMessage brings it there.
    if (!window.alive() || GetFocus() != window.hwnd()) return;
    std::optional<Child> focused;
    {
        std::lock_guard guard(window.lock());
        for (const auto& e : window.elements()) {
            if (window.IsFocused(e.get())) focused = ChildOf(window, e.get());
        }
    }
    // Sent after the lock is released, as hooks may run inside this call and ask the object for
    // details. With no focused element nothing is sent, and the system's event for the window
    // stands.
    if (focused) NotifyWinEvent(EVENT_OBJECT_FOCUS, window.hwnd(), OBJID_CLIENT, focused->id);
}

}  // namespace

bool HandleAccessibleMessage(Window& window, UINT message, WPARAM wParam, LPARAM lParam,
                             LRESULT& result) noexcept {
    // True goes with a filled `result`. The focus and position messages are only observed: they
    // return false so that their usual handling goes on.
    return Guarded(__func__, false, [&] {
        const HWND hwnd = window.hwnd();
        if (message == WM_GETOBJECT) {
            // Only the low 32 bits count: OBJID_CLIENT is negative, and in a 64-bit process lParam
            // may arrive with or without its sign extended.
            if (static_cast<DWORD>(lParam) != static_cast<DWORD>(OBJID_CLIENT)) return false;
            AccessibleWindow* object = ObjectOf(window);
            auto* accessible = static_cast<IAccessible*>(object);
            LRESULT answer = LresultFromObject(IID_IAccessible, wParam, accessible);
            // LresultFromObject puts a failure code into the same value as its answer, hence the
            // casts to HRESULT here and below.
            if (static_cast<HRESULT>(answer) == CO_E_NOTINITIALIZED &&
                SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
                // Windows marshals only from a thread with an apartment (Wine needs none): this
                // one gets a single-threaded one, kept as long as the thread lives, and the
                // readers' calls come through its messages.
                answer = LresultFromObject(IID_IAccessible, wParam, accessible);
            }
            // Gives back the reference from ObjectOf. The map still holds its own, so the next
            // request finds the same object.
            object->Release();
            // Without an answer of ours the system's default object answers.
            if (FAILED(static_cast<HRESULT>(answer))) return false;
            result = answer;
            return true;
        }
        if (message == WM_SETFOCUS) {
            // After the system's own focus event for the window.
            PostMessageW(hwnd, FocusMessage(), 0, 0);
            return false;
        }
        if (message == WM_WINDOWPOSCHANGED) {
            // Only a change of visibility counts. A plain move or resize carries neither flag and
            // raises no event.
            const auto* position = reinterpret_cast<const WINDOWPOS*>(lParam);
            if (position && (position->flags & SWP_SHOWWINDOW)) {
                NotifyWinEvent(EVENT_SYSTEM_DIALOGSTART, hwnd, OBJID_WINDOW, CHILDID_SELF);
            } else if (position && (position->flags & SWP_HIDEWINDOW)) {
                NotifyWinEvent(EVENT_SYSTEM_DIALOGEND, hwnd, OBJID_WINDOW, CHILDID_SELF);
            }
            return false;
        }
        // The test for 0 matters because WM_NULL is 0: after a failed registration, each WM_NULL
        // would otherwise be taken for a click.
        if (message != 0 && message == ClickMessage()) {
            // Checked again by the click: the element may have been disabled meanwhile.
            if (const auto found = ChildById(window, static_cast<long>(wParam));
                found && IsClickable(found->kind)) {
                // No lock is held here, since the click may end the window and
                // DisconnectAccessible needs g_accessLock. For the same reason nothing after this
                // line touches the window.
                window.Click(found->element);
            }
            result = 0;
            return true;
        }
        if (message != 0 && message == FocusMessage()) {
            RaiseFocusEvent(window);
            result = 0;
            return true;
        }
        return false;
    });
}

void DisconnectAccessible(Window& window) noexcept {
    Guarded(__func__, [&] {
        AccessibleWindow* object = nullptr;
        {
            // Must run while the Window still exists: the map is keyed by its address, and a later
            // window at that address would otherwise be given the old object. A window no reader
            // asked about has no entry, and nothing is done.
            std::lock_guard hold(g_accessLock);
            const auto found = g_objects.find(&window);
            if (found == g_objects.end()) return;
            object = found->second;
            object->Disconnect();
            g_objects.erase(found);
        }
        // Drops the map's reference outside the lock. If no reader holds another, this deletes the
        // object; otherwise it lives on, disconnected, until the last reader lets go.
        object->Release();
    });
}

void NotifyElementChange(Element& element, DWORD event) noexcept {
    Guarded(__func__, [&] {
        Window& window = element.window();
        if (!window.alive()) return;
        // Elements without a role have no id to report, so their changes raise nothing. In a skin
        // of Text, Image, Progress, a change of the bar is reported with id 2.
        const auto child = ChildOf(window, &element);
        if (!child) return;
        if (event == EVENT_OBJECT_VALUECHANGE && child->kind != ElementKind::Progress) return;
        NotifyWinEvent(event, window.hwnd(), OBJID_CLIENT, child->id);
    });
}

void NotifyFocusMoved(Window& window) noexcept {
    // Posted rather than raised here, so it may be called from another thread. The focus is read
    // when the message is handled, so after several quick moves each event names the element
    // focused at that moment.
    if (window.alive()) PostMessageW(window.hwnd(), FocusMessage(), 0, 0);
}

}  // namespace skorrin
