#pragma once
// Skorrin.dll, the skinned UI engine: the interface its callers (the updater) compile against.
//
// The root and its elements are reached through tables of operations. Programs built apart from
// the engine (the updater, built against one release of this header and run with the DLL of
// another) call these operations by their position in the table, not by name: a position never
// moves, an operation keeps its arguments, and the engine uses only the reserved positions for
// anything new. The number before each operation is its position, counted from 0; a reserved
// position does nothing.
//
// No operation and no export lets an exception out: each is fenced inside the engine, answers
// its fallback (0, null, an empty text) and leaves a line for the debugger.

#include <windows.h>

#include <cstddef>

// The engine's own build defines SKORRIN_BUILD (a private definition of its target).
#ifdef SKORRIN_BUILD
#define SKORRIN_API __declspec(dllexport)
#else
#define SKORRIN_API __declspec(dllimport)
#endif

// A reserved position: keeps the ones after it in place; the engine's is an empty operation.
#define SKORRIN_RESERVED_SLOT(position) \
    virtual void Reserved##position() noexcept {}

class IUIRoot {
  public:
    // The language id LoadUI was given.
    /*   0 */ virtual int GetLanguage() noexcept = 0;
    SKORRIN_RESERVED_SLOT(1)
    SKORRIN_RESERVED_SLOT(2)
    SKORRIN_RESERVED_SLOT(3)
    SKORRIN_RESERVED_SLOT(4)
    SKORRIN_RESERVED_SLOT(5)
    SKORRIN_RESERVED_SLOT(6)
    /*   7 */ virtual void Unload() noexcept = 0;
    SKORRIN_RESERVED_SLOT(8)
    SKORRIN_RESERVED_SLOT(9)
    SKORRIN_RESERVED_SLOT(10)
    SKORRIN_RESERVED_SLOT(11)
    SKORRIN_RESERVED_SLOT(12)
    SKORRIN_RESERVED_SLOT(13)
    SKORRIN_RESERVED_SLOT(14)
    SKORRIN_RESERVED_SLOT(15)
    SKORRIN_RESERVED_SLOT(16)
    SKORRIN_RESERVED_SLOT(17)
    SKORRIN_RESERVED_SLOT(18)
    SKORRIN_RESERVED_SLOT(19)
    SKORRIN_RESERVED_SLOT(20)
    SKORRIN_RESERVED_SLOT(21)
    SKORRIN_RESERVED_SLOT(22)
    SKORRIN_RESERVED_SLOT(23)
    SKORRIN_RESERVED_SLOT(24)
    SKORRIN_RESERVED_SLOT(25)
    SKORRIN_RESERVED_SLOT(26)
    SKORRIN_RESERVED_SLOT(27)
    SKORRIN_RESERVED_SLOT(28)
    SKORRIN_RESERVED_SLOT(29)
    // Display text of a language key; never null (empty for a missing key), valid until Unload.
    /*  30 */ virtual const wchar_t* GetText(const wchar_t* key) noexcept = 0;

  protected:
    ~IUIRoot() = default;
};

class IUIPlugin {
  public:
    SKORRIN_RESERVED_SLOT(0)
    SKORRIN_RESERVED_SLOT(1)
    SKORRIN_RESERVED_SLOT(2)
    SKORRIN_RESERVED_SLOT(3)
    SKORRIN_RESERVED_SLOT(4)
    SKORRIN_RESERVED_SLOT(5)
    SKORRIN_RESERVED_SLOT(6)
    SKORRIN_RESERVED_SLOT(7)
    SKORRIN_RESERVED_SLOT(8)
    SKORRIN_RESERVED_SLOT(9)
    /*  10 */ virtual const wchar_t* GetName() noexcept = 0;
    SKORRIN_RESERVED_SLOT(11)
    SKORRIN_RESERVED_SLOT(12)
    SKORRIN_RESERVED_SLOT(13)
    SKORRIN_RESERVED_SLOT(14)
    SKORRIN_RESERVED_SLOT(15)
    SKORRIN_RESERVED_SLOT(16)
    SKORRIN_RESERVED_SLOT(17)
    SKORRIN_RESERVED_SLOT(18)
    SKORRIN_RESERVED_SLOT(19)
    SKORRIN_RESERVED_SLOT(20)
    SKORRIN_RESERVED_SLOT(21)
    SKORRIN_RESERVED_SLOT(22)
    SKORRIN_RESERVED_SLOT(23)
    SKORRIN_RESERVED_SLOT(24)
    SKORRIN_RESERVED_SLOT(25)
    SKORRIN_RESERVED_SLOT(26)
    SKORRIN_RESERVED_SLOT(27)
    SKORRIN_RESERVED_SLOT(28)
    SKORRIN_RESERVED_SLOT(29)
    SKORRIN_RESERVED_SLOT(30)
    SKORRIN_RESERVED_SLOT(31)
    SKORRIN_RESERVED_SLOT(32)
    SKORRIN_RESERVED_SLOT(33)
    SKORRIN_RESERVED_SLOT(34)
    SKORRIN_RESERVED_SLOT(35)
    SKORRIN_RESERVED_SLOT(36)
    SKORRIN_RESERVED_SLOT(37)
    SKORRIN_RESERVED_SLOT(38)
    SKORRIN_RESERVED_SLOT(39)
    SKORRIN_RESERVED_SLOT(40)
    SKORRIN_RESERVED_SLOT(41)
    SKORRIN_RESERVED_SLOT(42)
    SKORRIN_RESERVED_SLOT(43)
    // Copies the element's text (at most capacity - 1 characters and a terminator); returns the
    // count copied.
    /*  44 */ virtual int GetText(wchar_t* buffer, int capacity) noexcept = 0;
    SKORRIN_RESERVED_SLOT(45)
    /*  46 */ virtual void SetText(const wchar_t* text) noexcept = 0;
    SKORRIN_RESERVED_SLOT(47)
    SKORRIN_RESERVED_SLOT(48)
    /*  49 */ virtual int IsVisible() noexcept = 0;
    /*  50 */ virtual void SetVisible(int visible) noexcept = 0;
    /*  51 */ virtual int IsDisabled() noexcept = 0;
    /*  52 */ virtual void SetDisabled(int disabled) noexcept = 0;
    SKORRIN_RESERVED_SLOT(53)
    SKORRIN_RESERVED_SLOT(54)
    // Position and size as set (negative left/top count from the right/bottom edge).
    /*  55 */ virtual int GetLeft() noexcept = 0;
    /*  56 */ virtual int GetTop() noexcept = 0;
    /*  57 */ virtual int GetWidth() noexcept = 0;
    /*  58 */ virtual int GetHeight() noexcept = 0;
    /*  59 */ virtual void SetTop(int top) noexcept = 0;
    /*  60 */ virtual void SetLeft(int left) noexcept = 0;
    /*  61 */ virtual void SetWidth(int width) noexcept = 0;
    SKORRIN_RESERVED_SLOT(62)
    // The element's rectangle in the window's client coordinates, anchors resolved.
    /*  63 */ virtual void GetRect(RECT* rect) noexcept = 0;
    SKORRIN_RESERVED_SLOT(64)
    SKORRIN_RESERVED_SLOT(65)
    /*  66 */ virtual void SetHeight(int height) noexcept = 0;
    SKORRIN_RESERVED_SLOT(67)
    SKORRIN_RESERVED_SLOT(68)
    SKORRIN_RESERVED_SLOT(69)
    SKORRIN_RESERVED_SLOT(70)
    SKORRIN_RESERVED_SLOT(71)
    SKORRIN_RESERVED_SLOT(72)
    SKORRIN_RESERVED_SLOT(73)
    SKORRIN_RESERVED_SLOT(74)
    SKORRIN_RESERVED_SLOT(75)
    SKORRIN_RESERVED_SLOT(76)
    SKORRIN_RESERVED_SLOT(77)
    SKORRIN_RESERVED_SLOT(78)
    SKORRIN_RESERVED_SLOT(79)
    SKORRIN_RESERVED_SLOT(80)
    SKORRIN_RESERVED_SLOT(81)
    SKORRIN_RESERVED_SLOT(82)
    SKORRIN_RESERVED_SLOT(83)
    SKORRIN_RESERVED_SLOT(84)
    SKORRIN_RESERVED_SLOT(85)
    SKORRIN_RESERVED_SLOT(86)
    SKORRIN_RESERVED_SLOT(87)
    SKORRIN_RESERVED_SLOT(88)
    SKORRIN_RESERVED_SLOT(89)
    SKORRIN_RESERVED_SLOT(90)
    SKORRIN_RESERVED_SLOT(91)
    SKORRIN_RESERVED_SLOT(92)
    SKORRIN_RESERVED_SLOT(93)
    SKORRIN_RESERVED_SLOT(94)
    SKORRIN_RESERVED_SLOT(95)
    SKORRIN_RESERVED_SLOT(96)
    SKORRIN_RESERVED_SLOT(97)
    SKORRIN_RESERVED_SLOT(98)
    SKORRIN_RESERVED_SLOT(99)
    SKORRIN_RESERVED_SLOT(100)
    SKORRIN_RESERVED_SLOT(101)
    SKORRIN_RESERVED_SLOT(102)
    SKORRIN_RESERVED_SLOT(103)
    SKORRIN_RESERVED_SLOT(104)
    SKORRIN_RESERVED_SLOT(105)
    SKORRIN_RESERVED_SLOT(106)
    SKORRIN_RESERVED_SLOT(107)
    // Markup as <text ParagraphSpace="7" Font="font_default" Color="RGB(0,0,0)">body; flag 1 wraps
    // the body to the element's width, else only its line breaks count.
    /* 108 */ virtual void SetRichText(const wchar_t* markup, int flags) noexcept = 0;
    /* 109 */ virtual void SetProgressValue(int percent) noexcept = 0;
    // Lines of the element's text as laid out at its width.
    /* 110 */ virtual int GetLineCount() noexcept = 0;
    /* 111 */ virtual int GetProgressValue() noexcept = 0;
    // Non-zero when the element has the keyboard focus of its window.
    /* 112 */ virtual int IsFocused() noexcept = 0;
    // The widest line and the height of the element's text as laid out (line heights and
    // paragraph spaces), in pixels: what it needs to show without clipping.
    /* 113 */ virtual void GetTextExtent(SIZE* extent) noexcept = 0;
    SKORRIN_RESERVED_SLOT(114)
    SKORRIN_RESERVED_SLOT(115)
    SKORRIN_RESERVED_SLOT(116)
    SKORRIN_RESERVED_SLOT(117)
    SKORRIN_RESERVED_SLOT(118)
    SKORRIN_RESERVED_SLOT(119)
    SKORRIN_RESERVED_SLOT(120)
    SKORRIN_RESERVED_SLOT(121)
    // Copies the name of the image shown, as GetText does.
    /* 122 */ virtual int GetImage(wchar_t* buffer, int capacity) noexcept = 0;
    // An image of the package by name; an unknown name shows none.
    /* 123 */ virtual void SetImage(const wchar_t* imageName) noexcept = 0;

  protected:
    ~IUIPlugin() = default;
};

#undef SKORRIN_RESERVED_SLOT

// Sent by the engine to the host window of an element: wParam = the IUIPlugin that raised the
// event, lParam = a UINotifyInfo*.
inline constexpr UINT WM_UINOTIFY = 0x588;
inline constexpr int UIN_CLICK = 13;

struct UINotifyInfo {
    int code;
    int value1;
    int value2;
};

// Binds element events to handlers of Host; the first row whose name matches the element's
// and whose code equals the event's handles it.
template <typename Host>
struct NotifyMapEntry {
    const wchar_t* elementName;
    int code;
    LRESULT (Host::*handler)(IUIPlugin* element, int value1, int value2);
};

extern "C" {
// Loads the UI package `package`: the folder of that name beside Skorrin.dll, with the files
// skin<suffix>.txt and text<suffix>.txt ("" or "_en"). `flags` is the package format the caller
// understands (1); a package of another format does not load. `language` is kept (GetLanguage).
// Null when the package is missing or malformed; GetLoadError then says why.
SKORRIN_API IUIRoot* LoadUI(const wchar_t* package, int language, int flags,
                            const wchar_t* suffix) noexcept;
// Why the last LoadUI of this process failed (empty after a success); copies as GetText does.
SKORRIN_API int GetLoadError(wchar_t* buffer, int capacity) noexcept;
// Non-zero when `window` is now drawn by the skin window `skinName` of the package. Called on
// the window's own thread; the window takes the skin's size and is centred on its screen. From
// then on it answers screen readers (WM_GETOBJECT) with its elements, in the package's
// language, and tells them of changes (package/LuAutoUpdate/README.txt, "Screen readers").
SKORRIN_API int WindowManager_Attach(IUIRoot* root, HWND window, const wchar_t* skinName) noexcept;
// The element of that name on a skinned window, null when there is none. The skin window's own
// element has the skin window's name; its text is the title.
SKORRIN_API IUIPlugin* GetPluginByName(HWND window, const wchar_t* name) noexcept;
// Repaints the element. Flag 1: at once when called on the window's thread; from any other
// thread, and with flag 0, the window's thread repaints it with its next paint.
SKORRIN_API void Plugin_Redraw(IUIPlugin* element, int flags) noexcept;
// Repaints the element after a change of position or size (the Set operations take effect at
// once); flags as for Plugin_Redraw.
SKORRIN_API void Plugin_Resize(IUIPlugin* element, int flags) noexcept;
// Gives the element the keyboard focus of its window (Enter and Space click it, Tab moves on
// from it). Flag 1 shows the focus mark at once; otherwise it shows with the first key.
SKORRIN_API void SetFocusPlugin(HWND window, IUIPlugin* element, int flags) noexcept;
// Non-zero when a name in a notification table matches an element's name: equal names, case
// counted.
SKORRIN_API int MatchString(const wchar_t* tableName, const wchar_t* elementName) noexcept;
}

// Runs the first matching row of `map` for a WM_UINOTIFY message; 0 when none matches.
template <typename Host, std::size_t N>
LRESULT DispatchUINotify(Host& host, const NotifyMapEntry<Host> (&map)[N], WPARAM wParam,
                         LPARAM lParam) {
    auto* element = reinterpret_cast<IUIPlugin*>(wParam);
    const auto* info = reinterpret_cast<const UINotifyInfo*>(lParam);
    if (!element || !info) return 0;
    const wchar_t* name = element->GetName();
    for (const NotifyMapEntry<Host>& row : map) {
        if (row.code == info->code && MatchString(row.elementName, name)) {
            return (host.*row.handler)(element, info->value1, info->value2);
        }
    }
    return 0;
}
