// What a screen reader gets from a window, asked for from a process of its own through oleacc:
//
//   skorrin_accessible_reader [--desktop NAME] tree HWND OUT
//       the client area's object and its children, a line each: role, name, states, value
//   skorrin_accessible_reader [--desktop NAME] events PID OUT
//       "ready", then a line per win event of that process's windows (out of context) with the
//       object it names, until it is ended (or after two minutes)
//   skorrin_accessible_reader [--desktop NAME] hold HWND OUT
//       the tree, "held", then, once the window is gone, what the kept object answers
//   skorrin_accessible_reader [--desktop NAME] press HWND:CHILD OUT
//       the default action of a child of the client area's object, and what it answered
//
// HWND, CHILD and PID are decimal. OUT gets UTF-8 lines. Win event hooks see only their own
// desktop:
// --desktop joins the one the windows are on. Exit code 0, or 1 when the window has no object.

#include <windows.h>
#include <ole2.h>
#include <oleacc.h>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/unique_handle.h"
#include "skorrin/accessible_values.h"

namespace {

using skorrin_test::ChildVariant;
using skorrin_test::TakeBstr;
using UniqueDesktop = UniqueAny<HDESK, &::CloseDesktop>;

constexpr DWORD kEventsLimitMs = 120000;
constexpr DWORD kHoldLimitMs = 60000;

class Output {
  public:
    explicit Output(const wchar_t* path)
        : file_(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    bool ok() const { return file_.is_valid(); }
    // Whole lines, each in one write, so that a reader of the file never sees half of one.
    void Line(const std::string& text) {
        const std::string line = text + "\n";
        DWORD written = 0;
        WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

  private:
    UniqueFile file_;
};

std::string Quoted(const std::wstring& text) {
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\n') {
            escaped += L"\\n";
        } else if (c == L'"' || c == L'\\') {
            escaped += L'\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    std::string quoted = "\"";
    quoted += WideToUtf8(escaped);
    quoted += '"';
    return quoted;
}

// role "name" (state, state) value "v": the system's own texts for roles and states.
std::string Describe(IAccessible* object, long id) {
    const VARIANT child = ChildVariant(id);
    std::string line;
    VARIANT role;
    VariantInit(&role);
    if (SUCCEEDED(object->get_accRole(child, &role)) && role.vt == VT_I4) {
        wchar_t text[128] = {};
        GetRoleTextW(static_cast<DWORD>(role.lVal), text, 128);
        line = WideToUtf8(text);
    } else {
        line = "(no role)";
    }
    VariantClear(&role);
    BSTR name = nullptr;
    const HRESULT named = object->get_accName(child, &name);
    line += ' ';
    line += SUCCEEDED(named) ? Quoted(TakeBstr(name)) : std::string("(no name)");
    VARIANT state;
    VariantInit(&state);
    if (SUCCEEDED(object->get_accState(child, &state)) && state.vt == VT_I4) {
        std::string states;
        for (int bit = 0; bit < 31; ++bit) {
            const DWORD flag = DWORD{1} << bit;
            if (!(static_cast<DWORD>(state.lVal) & flag)) continue;
            wchar_t text[128] = {};
            GetStateTextW(flag, text, 128);
            states += (states.empty() ? "" : ", ") + WideToUtf8(text);
        }
        line += " (" + (states.empty() ? std::string("normal") : states) + ")";
    }
    VariantClear(&state);
    BSTR value = nullptr;
    if (object->get_accValue(child, &value) == S_OK) line += " value " + Quoted(TakeBstr(value));
    return line;
}

void DumpTree(Output& out, IAccessible* object, int depth) {
    out.Line(std::string(depth * 2, ' ') + Describe(object, CHILDID_SELF));
    long count = 0;
    if (FAILED(object->get_accChildCount(&count)) || count <= 0) return;
    std::vector<VARIANT> children(static_cast<std::size_t>(count));
    long obtained = 0;
    if (FAILED(AccessibleChildren(object, 0, count, children.data(), &obtained))) return;
    for (long i = 0; i < obtained; ++i) {
        VARIANT& child = children[static_cast<std::size_t>(i)];
        if (child.vt == VT_I4) {
            out.Line(std::string((depth + 1) * 2, ' ') + Describe(object, child.lVal));
        } else if (child.vt == VT_DISPATCH && child.pdispVal) {
            IAccessible* inner = nullptr;
            if (SUCCEEDED(child.pdispVal->QueryInterface(IID_IAccessible,
                                                         reinterpret_cast<void**>(&inner)))) {
                DumpTree(out, inner, depth + 1);
                inner->Release();
            }
        }
        VariantClear(&child);
    }
}

IAccessible* ClientObjectOf(HWND window) {
    IAccessible* object = nullptr;
    if (FAILED(AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                          reinterpret_cast<void**>(&object)))) {
        return nullptr;
    }
    return object;
}

HWND WindowArgument(const wchar_t* text) {
    return reinterpret_cast<HWND>(static_cast<INT_PTR>(std::wcstoll(text, nullptr, 10)));
}

std::string Hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

int Tree(HWND window, Output& out) {
    IAccessible* object = ClientObjectOf(window);
    if (!object) return 1;
    DumpTree(out, object, 0);
    object->Release();
    return 0;
}

// What the kept object answers once the window has gone.
int Hold(HWND window, Output& out) {
    IAccessible* object = ClientObjectOf(window);
    if (!object) return 1;
    DumpTree(out, object, 0);
    out.Line("held");
    const DWORD start = GetTickCount();
    while (IsWindow(window) && GetTickCount() - start < kHoldLimitMs) Sleep(10);
    BSTR name = nullptr;
    out.Line("name " + Hex(object->get_accName(ChildVariant(CHILDID_SELF), &name)));
    SysFreeString(name);
    long count = 0;
    out.Line("childCount " + Hex(object->get_accChildCount(&count)));
    long x = 0, y = 0, w = 0, h = 0;
    out.Line("location " + Hex(object->accLocation(&x, &y, &w, &h, ChildVariant(1))));
    out.Line("defaultAction " + Hex(object->accDoDefaultAction(ChildVariant(1))));
    object->Release();
    out.Line("released");
    return 0;
}

int Press(const wchar_t* target, Output& out) {
    wchar_t* rest = nullptr;
    const HWND window =
        reinterpret_cast<HWND>(static_cast<INT_PTR>(std::wcstoll(target, &rest, 10)));
    if (!rest || *rest != L':') return 2;
    const long child = std::wcstol(rest + 1, nullptr, 10);
    IAccessible* object = ClientObjectOf(window);
    if (!object) return 1;
    out.Line("press " + Hex(object->accDoDefaultAction(ChildVariant(child))));
    object->Release();
    return 0;
}

// --- events ------------------------------------------------------------------------------------

struct Event {
    DWORD event;
    HWND window;
    LONG object;
    LONG child;
};

std::deque<Event> g_events;
Output* g_out = nullptr;

const char* EventName(DWORD event) {
    switch (event) {
        case EVENT_SYSTEM_DIALOGSTART:
            return "dialogstart";
        case EVENT_SYSTEM_DIALOGEND:
            return "dialogend";
        case EVENT_OBJECT_SHOW:
            return "show";
        case EVENT_OBJECT_HIDE:
            return "hide";
        case EVENT_OBJECT_FOCUS:
            return "focus";
        case EVENT_OBJECT_STATECHANGE:
            return "state";
        case EVENT_OBJECT_NAMECHANGE:
            return "name";
        case EVENT_OBJECT_VALUECHANGE:
            return "value";
        default:
            return nullptr;
    }
}

// Only queued here: reading the object makes calls that may deliver further events meanwhile.
void CALLBACK OnEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD,
                      DWORD) {
    if (!EventName(event)) return;
    const bool client = object == OBJID_CLIENT;
    const bool dialog = object == OBJID_WINDOW &&
                        (event == EVENT_SYSTEM_DIALOGSTART || event == EVENT_SYSTEM_DIALOGEND);
    if (client || dialog) g_events.push_back({event, window, object, child});
}

void Report(const Event& e) {
    std::string line = std::string(EventName(e.event)) + " " + std::to_string(e.child) + ": ";
    if (e.object == OBJID_WINDOW) {
        // The dialog as a whole: its client area's object.
        IAccessible* object = ClientObjectOf(e.window);
        line += object ? Describe(object, CHILDID_SELF) : "(gone)";
        if (object) object->Release();
    } else {
        IAccessible* object = nullptr;
        VARIANT child;
        VariantInit(&child);
        if (SUCCEEDED(AccessibleObjectFromEvent(e.window, static_cast<DWORD>(e.object),
                                                static_cast<DWORD>(e.child), &object, &child)) &&
            object && child.vt == VT_I4) {
            line += Describe(object, child.lVal);
        } else {
            line += "(gone)";
        }
        if (object) object->Release();
        VariantClear(&child);
    }
    g_out->Line(line);
}

int Events(DWORD process, Output& out) {
    g_out = &out;
    const HWINEVENTHOOK system =
        SetWinEventHook(EVENT_SYSTEM_DIALOGSTART, EVENT_SYSTEM_DIALOGEND, nullptr, &OnEvent,
                        process, 0, WINEVENT_OUTOFCONTEXT);
    const HWINEVENTHOOK objects =
        SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_VALUECHANGE, nullptr, &OnEvent, process, 0,
                        WINEVENT_OUTOFCONTEXT);
    if (!system || !objects) return 1;
    out.Line("ready");
    bool reporting = false;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kEventsLimitMs) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (reporting) continue;
        reporting = true;
        while (!g_events.empty()) {
            const Event e = g_events.front();
            g_events.pop_front();
            Report(e);
        }
        reporting = false;
    }
    UnhookWinEvent(system);
    UnhookWinEvent(objects);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int at = 1;
    UniqueDesktop desktop;
    if (argc > at + 1 && std::wcscmp(argv[at], L"--desktop") == 0) {
        desktop.reset(OpenDesktopW(argv[at + 1], 0, FALSE, GENERIC_ALL));
        if (!desktop || !SetThreadDesktop(desktop.get())) return 3;
        at += 2;
    }
    if (argc != at + 3) return 2;
    const std::wstring mode = argv[at];
    Output out(argv[at + 2]);
    if (!out.ok()) return 3;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    int result = 2;
    if (mode == L"tree") {
        result = Tree(WindowArgument(argv[at + 1]), out);
    } else if (mode == L"press") {
        result = Press(argv[at + 1], out);
    } else if (mode == L"hold") {
        result = Hold(WindowArgument(argv[at + 1]), out);
    } else if (mode == L"events") {
        result = Events(static_cast<DWORD>(std::wcstoul(argv[at + 1], nullptr, 10)), out);
    }
    CoUninitialize();
    return result;
}
