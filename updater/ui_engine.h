#pragma once
// The skinned UI engine Skorrin.dll as the updater uses it. Its objects are reached through
// tables of operations whose positions are fixed (the number before each entry); the engine
// may use the other positions for its own purposes, but never moves these.

#include <windows.h>

#include <cstddef>

#ifdef SKORRIN_BUILD
#define SKORRIN_API __declspec(dllexport)
#else
#define SKORRIN_API __declspec(dllimport)
#endif

class IUIRoot {
  public:
    /*   0 */  // The language id LoadUI was given.
    virtual int GetLanguage() = 0;
    /*   1 */ virtual void Reserved1() = 0;
    /*   2 */ virtual void Reserved2() = 0;
    /*   3 */ virtual void Reserved3() = 0;
    /*   4 */ virtual void Reserved4() = 0;
    /*   5 */ virtual void Reserved5() = 0;
    /*   6 */ virtual void Reserved6() = 0;
    /*   7 */ virtual void Unload() = 0;
    /*   8 */ virtual void Reserved8() = 0;
    /*   9 */ virtual void Reserved9() = 0;
    /*  10 */ virtual void Reserved10() = 0;
    /*  11 */ virtual void Reserved11() = 0;
    /*  12 */ virtual void Reserved12() = 0;
    /*  13 */ virtual void Reserved13() = 0;
    /*  14 */ virtual void Reserved14() = 0;
    /*  15 */ virtual void Reserved15() = 0;
    /*  16 */ virtual void Reserved16() = 0;
    /*  17 */ virtual void Reserved17() = 0;
    /*  18 */ virtual void Reserved18() = 0;
    /*  19 */ virtual void Reserved19() = 0;
    /*  20 */ virtual void Reserved20() = 0;
    /*  21 */ virtual void Reserved21() = 0;
    /*  22 */ virtual void Reserved22() = 0;
    /*  23 */ virtual void Reserved23() = 0;
    /*  24 */ virtual void Reserved24() = 0;
    /*  25 */ virtual void Reserved25() = 0;
    /*  26 */ virtual void Reserved26() = 0;
    /*  27 */ virtual void Reserved27() = 0;
    /*  28 */ virtual void Reserved28() = 0;
    /*  29 */ virtual void Reserved29() = 0;
    /*  30 */  // Display text of a language key; never null (empty for a missing key), valid until
               // Unload.
    virtual const wchar_t* GetText(const wchar_t* key) = 0;

  protected:
    ~IUIRoot() = default;
};

class IUIPlugin {
  public:
    /*   0 */ virtual void Reserved0() = 0;
    /*   1 */ virtual void Reserved1() = 0;
    /*   2 */ virtual void Reserved2() = 0;
    /*   3 */ virtual void Reserved3() = 0;
    /*   4 */ virtual void Reserved4() = 0;
    /*   5 */ virtual void Reserved5() = 0;
    /*   6 */ virtual void Reserved6() = 0;
    /*   7 */ virtual void Reserved7() = 0;
    /*   8 */ virtual void Reserved8() = 0;
    /*   9 */ virtual void Reserved9() = 0;
    /*  10 */ virtual const wchar_t* GetName() = 0;
    /*  11 */ virtual void Reserved11() = 0;
    /*  12 */ virtual void Reserved12() = 0;
    /*  13 */ virtual void Reserved13() = 0;
    /*  14 */ virtual void Reserved14() = 0;
    /*  15 */ virtual void Reserved15() = 0;
    /*  16 */ virtual void Reserved16() = 0;
    /*  17 */ virtual void Reserved17() = 0;
    /*  18 */ virtual void Reserved18() = 0;
    /*  19 */ virtual void Reserved19() = 0;
    /*  20 */ virtual void Reserved20() = 0;
    /*  21 */ virtual void Reserved21() = 0;
    /*  22 */ virtual void Reserved22() = 0;
    /*  23 */ virtual void Reserved23() = 0;
    /*  24 */ virtual void Reserved24() = 0;
    /*  25 */ virtual void Reserved25() = 0;
    /*  26 */ virtual void Reserved26() = 0;
    /*  27 */ virtual void Reserved27() = 0;
    /*  28 */ virtual void Reserved28() = 0;
    /*  29 */ virtual void Reserved29() = 0;
    /*  30 */ virtual void Reserved30() = 0;
    /*  31 */ virtual void Reserved31() = 0;
    /*  32 */ virtual void Reserved32() = 0;
    /*  33 */ virtual void Reserved33() = 0;
    /*  34 */ virtual void Reserved34() = 0;
    /*  35 */ virtual void Reserved35() = 0;
    /*  36 */ virtual void Reserved36() = 0;
    /*  37 */ virtual void Reserved37() = 0;
    /*  38 */ virtual void Reserved38() = 0;
    /*  39 */ virtual void Reserved39() = 0;
    /*  40 */ virtual void Reserved40() = 0;
    /*  41 */ virtual void Reserved41() = 0;
    /*  42 */ virtual void Reserved42() = 0;
    /*  43 */ virtual void Reserved43() = 0;
    /*  44 */  // Copies the element's text (at most capacity - 1 characters and a terminator);
               // returns
    // the count copied.
    virtual int GetText(wchar_t* buffer, int capacity) = 0;
    /*  45 */ virtual void Reserved45() = 0;
    /*  46 */ virtual void SetText(const wchar_t* text) = 0;
    /*  47 */ virtual void Reserved47() = 0;
    /*  48 */ virtual void Reserved48() = 0;
    /*  49 */ virtual int IsVisible() = 0;
    /*  50 */ virtual void SetVisible(int visible) = 0;
    /*  51 */ virtual int IsDisabled() = 0;
    /*  52 */ virtual void SetDisabled(int disabled) = 0;
    /*  53 */ virtual void Reserved53() = 0;
    /*  54 */ virtual void Reserved54() = 0;
    /*  55 */  // Position and size as set (negative left/top count from the right/bottom edge).
    virtual int GetLeft() = 0;
    /*  56 */ virtual int GetTop() = 0;
    /*  57 */ virtual int GetWidth() = 0;
    /*  58 */ virtual int GetHeight() = 0;
    /*  59 */ virtual void SetTop(int top) = 0;
    /*  60 */ virtual void SetLeft(int left) = 0;
    /*  61 */ virtual void SetWidth(int width) = 0;
    /*  62 */ virtual void Reserved62() = 0;
    /*  63 */  // The element's rectangle in the window's client coordinates, anchors resolved.
    virtual void GetRect(RECT* rect) = 0;
    /*  64 */ virtual void Reserved64() = 0;
    /*  65 */ virtual void Reserved65() = 0;
    /*  66 */ virtual void SetHeight(int height) = 0;
    /*  67 */ virtual void Reserved67() = 0;
    /*  68 */ virtual void Reserved68() = 0;
    /*  69 */ virtual void Reserved69() = 0;
    /*  70 */ virtual void Reserved70() = 0;
    /*  71 */ virtual void Reserved71() = 0;
    /*  72 */ virtual void Reserved72() = 0;
    /*  73 */ virtual void Reserved73() = 0;
    /*  74 */ virtual void Reserved74() = 0;
    /*  75 */ virtual void Reserved75() = 0;
    /*  76 */ virtual void Reserved76() = 0;
    /*  77 */ virtual void Reserved77() = 0;
    /*  78 */ virtual void Reserved78() = 0;
    /*  79 */ virtual void Reserved79() = 0;
    /*  80 */ virtual void Reserved80() = 0;
    /*  81 */ virtual void Reserved81() = 0;
    /*  82 */ virtual void Reserved82() = 0;
    /*  83 */ virtual void Reserved83() = 0;
    /*  84 */ virtual void Reserved84() = 0;
    /*  85 */ virtual void Reserved85() = 0;
    /*  86 */ virtual void Reserved86() = 0;
    /*  87 */ virtual void Reserved87() = 0;
    /*  88 */ virtual void Reserved88() = 0;
    /*  89 */ virtual void Reserved89() = 0;
    /*  90 */ virtual void Reserved90() = 0;
    /*  91 */ virtual void Reserved91() = 0;
    /*  92 */ virtual void Reserved92() = 0;
    /*  93 */ virtual void Reserved93() = 0;
    /*  94 */ virtual void Reserved94() = 0;
    /*  95 */ virtual void Reserved95() = 0;
    /*  96 */ virtual void Reserved96() = 0;
    /*  97 */ virtual void Reserved97() = 0;
    /*  98 */ virtual void Reserved98() = 0;
    /*  99 */ virtual void Reserved99() = 0;
    /* 100 */ virtual void Reserved100() = 0;
    /* 101 */ virtual void Reserved101() = 0;
    /* 102 */ virtual void Reserved102() = 0;
    /* 103 */ virtual void Reserved103() = 0;
    /* 104 */ virtual void Reserved104() = 0;
    /* 105 */ virtual void Reserved105() = 0;
    /* 106 */ virtual void Reserved106() = 0;
    /* 107 */ virtual void Reserved107() = 0;
    /* 108 */  // Markup as <text ParagraphSpace="7" Font="font_default" Color="RGB(0,0,0)">body;
    // flag 1 wraps the body to the element's width, else only its line breaks count.
    virtual void SetRichText(const wchar_t* markup, int flags) = 0;
    /* 109 */ virtual void SetProgressValue(int percent) = 0;
    /* 110 */  // Lines of the element's text as laid out at its width.
    virtual int GetLineCount() = 0;
    /* 111 */ virtual int GetProgressValue() = 0;
    /* 112 */  // Non-zero when the element has the keyboard focus of its window.
    virtual int IsFocused() = 0;
    /* 113 */ virtual void Reserved113() = 0;
    /* 114 */ virtual void Reserved114() = 0;
    /* 115 */ virtual void Reserved115() = 0;
    /* 116 */ virtual void Reserved116() = 0;
    /* 117 */ virtual void Reserved117() = 0;
    /* 118 */ virtual void Reserved118() = 0;
    /* 119 */ virtual void Reserved119() = 0;
    /* 120 */ virtual void Reserved120() = 0;
    /* 121 */ virtual void Reserved121() = 0;
    /* 122 */  // Copies the name of the image shown, as GetText does.
    virtual int GetImage(wchar_t* buffer, int capacity) = 0;
    /* 123 */  // An image of the package by name; an unknown name shows none.
    virtual void SetImage(const wchar_t* imageName) = 0;

  protected:
    ~IUIPlugin() = default;
};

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
SKORRIN_API IUIRoot* LoadUI(const wchar_t* package, int language, int flags, const wchar_t* suffix);
// Why the last LoadUI of this process failed (empty after a success); copies as GetText does.
SKORRIN_API int GetLoadError(wchar_t* buffer, int capacity);
// Non-zero when `window` is now drawn by the skin window `skinName` of the package. Called on
// the window's own thread; the window takes the skin's size and is centred on its screen.
SKORRIN_API int WindowManager_Attach(IUIRoot* root, HWND window, const wchar_t* skinName);
// The element of that name on a skinned window, null when there is none. The skin window's own
// element has the skin window's name; its text is the title.
SKORRIN_API IUIPlugin* GetPluginByName(HWND window, const wchar_t* name);
// Repaints the element. Flag 1: at once when called on the window's thread; from any other
// thread, and with flag 0, the window's thread repaints it with its next paint.
SKORRIN_API void Plugin_Redraw(IUIPlugin* element, int flags);
// Repaints the element after a change of position or size (the Set operations take effect at
// once); flags as for Plugin_Redraw.
SKORRIN_API void Plugin_Resize(IUIPlugin* element, int flags);
// Gives the element the keyboard focus of its window (Enter and Space click it, Tab moves on
// from it). Flag 1 shows the focus mark at once; otherwise it shows with the first key.
SKORRIN_API void SetFocusPlugin(HWND window, IUIPlugin* element, int flags);
// Non-zero when a name in a notification table matches an element's name: equal names, case
// counted.
SKORRIN_API int MatchString(const wchar_t* tableName, const wchar_t* elementName);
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
