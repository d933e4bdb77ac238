#pragma once
// Inside Skorrin.dll: the loaded package (Root), the skinned windows and their elements.
//
// Threads: a window is skinned, painted and fed input on its own thread; its elements may be
// changed from any thread. Each window has one lock around its elements' state; a change only
// invalidates, and painting happens on the window's thread. The registries of roots, windows and
// elements have one global lock, never held while a message may be sent.

#define SKORRIN_BUILD
#include "updater/ui_engine.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "skorrin/package.h"
#include "skorrin/text_layout.h"

namespace skorrin {

class Window;

struct Font {
    UniqueFont handle;
    int lineHeight = 0;
};

struct Image {
    UniqueBitmap bitmap;  // 32-bit top-down DIB, premultiplied when it has alpha
    int width = 0, height = 0;
    bool hasAlpha = false;
};

class Root final : public IUIRoot {
  public:
    Root(std::wstring folder, int language, Texts texts, Skin skin)
        : folder_(std::move(folder)),
          language_(language),
          texts_(std::move(texts)),
          skin_(std::move(skin)) {}

    bool LoadResources(std::wstring& error);
    const Skin& skin() const { return skin_; }
    const Font* FontNamed(const std::wstring& name) const;
    const Image* ImageNamed(const std::wstring& name) const;
    std::vector<std::unique_ptr<Window>>& windows() { return windows_; }  // under the global lock

    int GetLanguage() override;
    void Reserved1() override {}
    void Reserved2() override {}
    void Reserved3() override {}
    void Reserved4() override {}
    void Reserved5() override {}
    void Reserved6() override {}
    void Unload() override;
    void Reserved8() override {}
    void Reserved9() override {}
    void Reserved10() override {}
    void Reserved11() override {}
    void Reserved12() override {}
    void Reserved13() override {}
    void Reserved14() override {}
    void Reserved15() override {}
    void Reserved16() override {}
    void Reserved17() override {}
    void Reserved18() override {}
    void Reserved19() override {}
    void Reserved20() override {}
    void Reserved21() override {}
    void Reserved22() override {}
    void Reserved23() override {}
    void Reserved24() override {}
    void Reserved25() override {}
    void Reserved26() override {}
    void Reserved27() override {}
    void Reserved28() override {}
    void Reserved29() override {}
    const wchar_t* GetText(const wchar_t* key) override;

  private:
    std::wstring folder_;
    int language_;
    Texts texts_;
    Skin skin_;
    std::map<std::wstring, Font> fonts_;
    std::map<std::wstring, Image> images_;
    // Every window ever attached: a destroyed window's elements stay valid until Unload, so a
    // late call through a kept pointer is harmless.
    std::vector<std::unique_ptr<Window>> windows_;
};

#define SKORRIN_SLOT(n) \
    void Reserved##n() override {}

class Element final : public IUIPlugin {
  public:
    Element(Window& window, const ElementSpec& spec);

    Window& window() { return window_; }
    const ElementSpec& state() const { return state_; }  // under the window's lock
    bool Clickable() const;
    // Laid-out lines of the text (under the window's lock); measured with the element's font.
    const std::vector<TextLine>& Lines();
    const Font* TextFont() const;
    const RichText& rich() const { return rich_; }

    SKORRIN_SLOT(0)
    SKORRIN_SLOT(1)
    SKORRIN_SLOT(2)
    SKORRIN_SLOT(3)
    SKORRIN_SLOT(4)
    SKORRIN_SLOT(5)
    SKORRIN_SLOT(6)
    SKORRIN_SLOT(7)
    SKORRIN_SLOT(8)
    SKORRIN_SLOT(9)
    const wchar_t* GetName() override;
    SKORRIN_SLOT(11)
    SKORRIN_SLOT(12)
    SKORRIN_SLOT(13)
    SKORRIN_SLOT(14)
    SKORRIN_SLOT(15)
    SKORRIN_SLOT(16)
    SKORRIN_SLOT(17)
    SKORRIN_SLOT(18)
    SKORRIN_SLOT(19)
    SKORRIN_SLOT(20)
    SKORRIN_SLOT(21)
    SKORRIN_SLOT(22)
    SKORRIN_SLOT(23)
    SKORRIN_SLOT(24)
    SKORRIN_SLOT(25)
    SKORRIN_SLOT(26)
    SKORRIN_SLOT(27)
    SKORRIN_SLOT(28)
    SKORRIN_SLOT(29)
    SKORRIN_SLOT(30)
    SKORRIN_SLOT(31)
    SKORRIN_SLOT(32)
    SKORRIN_SLOT(33)
    SKORRIN_SLOT(34)
    SKORRIN_SLOT(35)
    SKORRIN_SLOT(36)
    SKORRIN_SLOT(37)
    SKORRIN_SLOT(38)
    SKORRIN_SLOT(39)
    SKORRIN_SLOT(40)
    SKORRIN_SLOT(41)
    SKORRIN_SLOT(42)
    SKORRIN_SLOT(43)
    int GetText(wchar_t* buffer, int capacity) override;
    SKORRIN_SLOT(45)
    void SetText(const wchar_t* text) override;
    SKORRIN_SLOT(47)
    SKORRIN_SLOT(48)
    int IsVisible() override;
    void SetVisible(int visible) override;
    int IsDisabled() override;
    void SetDisabled(int disabled) override;
    SKORRIN_SLOT(53)
    SKORRIN_SLOT(54)
    int GetLeft() override;
    int GetTop() override;
    int GetWidth() override;
    int GetHeight() override;
    void SetTop(int top) override;
    void SetLeft(int left) override;
    void SetWidth(int width) override;
    SKORRIN_SLOT(62)
    void GetRect(RECT* rect) override;
    SKORRIN_SLOT(64)
    SKORRIN_SLOT(65)
    void SetHeight(int height) override;
    SKORRIN_SLOT(67)
    SKORRIN_SLOT(68)
    SKORRIN_SLOT(69)
    SKORRIN_SLOT(70)
    SKORRIN_SLOT(71)
    SKORRIN_SLOT(72)
    SKORRIN_SLOT(73)
    SKORRIN_SLOT(74)
    SKORRIN_SLOT(75)
    SKORRIN_SLOT(76)
    SKORRIN_SLOT(77)
    SKORRIN_SLOT(78)
    SKORRIN_SLOT(79)
    SKORRIN_SLOT(80)
    SKORRIN_SLOT(81)
    SKORRIN_SLOT(82)
    SKORRIN_SLOT(83)
    SKORRIN_SLOT(84)
    SKORRIN_SLOT(85)
    SKORRIN_SLOT(86)
    SKORRIN_SLOT(87)
    SKORRIN_SLOT(88)
    SKORRIN_SLOT(89)
    SKORRIN_SLOT(90)
    SKORRIN_SLOT(91)
    SKORRIN_SLOT(92)
    SKORRIN_SLOT(93)
    SKORRIN_SLOT(94)
    SKORRIN_SLOT(95)
    SKORRIN_SLOT(96)
    SKORRIN_SLOT(97)
    SKORRIN_SLOT(98)
    SKORRIN_SLOT(99)
    SKORRIN_SLOT(100)
    SKORRIN_SLOT(101)
    SKORRIN_SLOT(102)
    SKORRIN_SLOT(103)
    SKORRIN_SLOT(104)
    SKORRIN_SLOT(105)
    SKORRIN_SLOT(106)
    SKORRIN_SLOT(107)
    void SetRichText(const wchar_t* markup, int flags) override;
    void SetProgressValue(int percent) override;
    int GetLineCount() override;
    int GetProgressValue() override;
    int IsFocused() override;
    SKORRIN_SLOT(113)
    SKORRIN_SLOT(114)
    SKORRIN_SLOT(115)
    SKORRIN_SLOT(116)
    SKORRIN_SLOT(117)
    SKORRIN_SLOT(118)
    SKORRIN_SLOT(119)
    SKORRIN_SLOT(120)
    SKORRIN_SLOT(121)
    int GetImage(wchar_t* buffer, int capacity) override;
    void SetImage(const wchar_t* imageName) override;

  private:
    // Runs `change` on the state under the lock, then invalidates the old and new areas.
    template <typename Change>
    void Update(Change&& change);

    Window& window_;
    const std::wstring name_;  // never changes, so GetName needs no lock
    ElementSpec state_;
    RichText rich_;
    bool wrap_ = false;
    std::vector<TextLine> lines_;
    bool linesValid_ = false;
};

#undef SKORRIN_SLOT

class Window {
  public:
    Window(Root& root, HWND hwnd, const WindowSpec& spec);

    Root& root() { return root_; }
    HWND hwnd() const { return hwnd_; }
    const WindowSpec& spec() const { return spec_; }
    std::mutex& lock() { return lock_; }
    bool alive() const { return alive_; }
    void MarkGone() { alive_ = false; }
    bool OnOwnThread() const;

    Element* Find(std::wstring_view name);
    const std::vector<std::unique_ptr<Element>>& elements() const { return elements_; }
    Element& self() { return *self_; }

    // Client rectangle of an element's state, anchors resolved.
    RECT Resolve(const ElementSpec& state) const;
    void Invalidate(const RECT& area);
    void Focus(Element* element, bool showCues);  // under the lock
    bool IsFocused(const Element* element) const { return focus_ == element; }

    // On the window's thread.
    void Paint();
    void PaintTo(HDC dc);
    LRESULT HitTest(POINT client);
    void OnMouseMove(POINT client);
    void OnMouseLeave();
    void OnButtonDown(POINT client);
    void OnButtonUp(POINT client);
    void OnCaptureLost();
    bool OnKey(WPARAM key, LPARAM flags);

  private:
    Element* ElementAt(POINT client);  // topmost clickable, visible element; under the lock
    void Click(Element* element);      // raises UIN_CLICK unless hidden or disabled
    void DrawElement(HDC dc, Element& element);

    Root& root_;
    const HWND hwnd_;
    const WindowSpec& spec_;
    const DWORD thread_;
    std::atomic<bool> alive_{true};
    std::mutex lock_;
    std::unique_ptr<Element> self_;
    std::vector<std::unique_ptr<Element>> elements_;
    // Input state, under the lock.
    Element* hover_ = nullptr;
    Element* pressed_ = nullptr;
    Element* focus_ = nullptr;
    bool focusCues_ = false;
    bool trackingLeave_ = false;
};

}  // namespace skorrin
