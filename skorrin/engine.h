#pragma once
// Inside Skorrin.dll: the loaded package (Root), the skinned windows and their elements.
//
// Threads: a window is skinned, painted and fed input on its own thread; its elements may be
// changed from any thread. Each window has one lock around its elements' state; a change only
// invalidates, and painting happens on the window's thread. The registries of roots, windows and
// elements have one global lock, never held while a message may be sent; an export that uses an
// element holds it throughout (Unload deletes elements under it), and takes a window's lock only
// after it.
//
// The files: engine.cpp (loading, the registries, the subclass procedure, the exports), root.cpp
// (the package's files, fonts and images), element.cpp (the operations of the elements),
// window.cpp (layout, input and focus), paint.cpp and accessible.cpp (what screen readers see).

#include "skorrin/skorrin.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/debug_trace.h"
#include "common/unique_handle.h"
#include "skorrin/bitmap_file.h"
#include "skorrin/package.h"
#include "skorrin/text_layout.h"

namespace skorrin {

class Window;

// A font of the skin at one DPI.
struct Font {
    UniqueFont handle;
    int lineHeight = 0;  // pixels
};

// An image of the skin at one DPI.
struct Image {
    UniqueBitmap bitmap;        // 32-bit top-down DIB, premultiplied
    int width = 0, height = 0;  // pixels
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
    // Made at first use for each DPI, kept until Unload; null for a name the skin lacks.
    const Font* FontNamed(const std::wstring& name, int dpi);
    const Image* ImageNamed(const std::wstring& name, int dpi);
    std::vector<std::unique_ptr<Window>>& windows() { return windows_; }  // under the global lock

    int GetLanguage() noexcept override;
    void Unload() noexcept override;
    const wchar_t* GetText(const wchar_t* key) noexcept override;

  private:
    std::wstring folder_;
    int language_;
    Texts texts_;
    Skin skin_;
    struct FontFace {
        std::wstring face;  // the first of the skin's faces that is installed
        const FontSpec* spec;
    };
    // The decoded files of an image: the plain one, and the 2x variant when the package has it.
    struct ImageFiles {
        Bitmap plain;
        std::optional<Bitmap> twice;
    };
    std::map<std::wstring, FontFace> faces_;
    std::map<std::wstring, ImageFiles> imageFiles_;
    // Windows on several threads, at several DPIs, share the made fonts and images.
    std::mutex cacheLock_;
    std::map<std::pair<std::wstring, int>, Font> fonts_;
    std::map<std::pair<std::wstring, int>, Image> images_;
    // Every window ever attached: a destroyed window's elements stay valid until Unload, so a
    // late call through a kept pointer is harmless.
    std::vector<std::unique_ptr<Window>> windows_;
};

class Element final : public IUIPlugin {
  public:
    Element(Window& window, const ElementSpec& spec);

    Window& window() { return window_; }
    const ElementSpec& state() const { return state_; }  // under the window's lock
    bool Clickable() const;
    // Laid-out lines of the text (under the window's lock), at the window's scale: measured with
    // the element's font at that DPI and wrapped at the element's width in pixels. Laid out
    // again when the text, that width or the DPI changes.
    const std::vector<TextLine>& Lines();
    const Font* TextFont() const;  // at the window's DPI
    const RichText& rich() const { return rich_; }
    int ParagraphSpace() const;              // pixels
    int LineHeight(const Font* font) const;  // pixels, of TextFont()

    const wchar_t* GetName() noexcept override;
    int GetText(wchar_t* buffer, int capacity) noexcept override;
    void SetText(const wchar_t* text) noexcept override;
    int IsVisible() noexcept override;
    void SetVisible(int visible) noexcept override;
    int IsDisabled() noexcept override;
    void SetDisabled(int disabled) noexcept override;
    int GetLeft() noexcept override;
    int GetTop() noexcept override;
    int GetWidth() noexcept override;
    int GetHeight() noexcept override;
    void SetTop(int top) noexcept override;
    void SetLeft(int left) noexcept override;
    void SetWidth(int width) noexcept override;
    void GetRect(RECT* rect) noexcept override;
    void SetHeight(int height) noexcept override;
    void SetRichText(const wchar_t* markup, int flags) noexcept override;
    void SetProgressValue(int percent) noexcept override;
    int GetLineCount() noexcept override;
    int GetProgressValue() noexcept override;
    int IsFocused() noexcept override;
    void GetTextExtent(SIZE* extent) noexcept override;
    int GetImage(wchar_t* buffer, int capacity) noexcept override;
    void SetImage(const wchar_t* imageName) noexcept override;

  private:
    // Runs `change` on the state under the lock, then invalidates the old and new areas.
    template <typename Change>
    void Update(Change&& change);
    // `read` of the state under the lock; 0 when that fails.
    template <typename Read>
    int ReadState(const char* where, Read&& read) noexcept;

    Window& window_;
    const std::wstring name_;  // never changes, so GetName needs no lock
    ElementSpec state_;
    RichText rich_;
    bool wrap_ = false;
    std::vector<TextLine> lines_;
    bool linesValid_ = false;
    int linesWidth_ = 0, linesDpi_ = 0;  // what lines_ was laid out for
};

class Window {
  public:
    Window(Root& root, HWND hwnd, const WindowSpec& spec, int dpi);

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

    // The skin's units at the window's DPI, and the client size in pixels; under the lock.
    int dpi() const { return dpi_; }
    int Scale(int units) const;
    int Stroke(int units) const;  // a line's width: scaled, at least one pixel
    SIZE ClientSize() const { return size_; }
    // A new DPI (WM_DPICHANGED); false when it is the one in use.
    bool SetDpi(int dpi);
    void SetClientSize(SIZE size);

    // Client rectangle of an element's state in pixels, anchors resolved.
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
    void OnSize(SIZE client);
    // Takes the suggested rectangle and lays the window out at the new DPI.
    void OnDpiChanged(int dpi, const RECT* suggested);
    void Click(Element* element);  // raises UIN_CLICK unless hidden or disabled

  private:
    Element* ElementAt(POINT client);  // topmost clickable, visible element; under the lock
    void DrawElement(HDC dc, Element& element);

    Root& root_;
    const HWND hwnd_;
    const WindowSpec& spec_;
    const DWORD thread_;
    std::atomic<bool> alive_{true};
    std::mutex lock_;
    std::unique_ptr<Element> self_;
    std::vector<std::unique_ptr<Element>> elements_;
    int dpi_;
    SIZE size_;
    // Input state, under the lock.
    Element* hover_ = nullptr;
    Element* pressed_ = nullptr;
    Element* focus_ = nullptr;
    bool focusCues_ = false;
    bool trackingLeave_ = false;
};

// --- shared by the engine's files -------------------------------------------------------------

// The fence of every operation and export: an exception ends the call with `fallback` and
// leaves a line for the debugger; `where` names the operation.
template <typename R, typename F>
R Guarded(const char* where, R fallback, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        TraceDroppedException("Skorrin", where);
        return fallback;
    }
}

template <typename F>
void Guarded(const char* where, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        TraceDroppedException("Skorrin", where);
    }
}

// Copies as the GetText operations do: at most capacity - 1 characters and a terminator.
int CopyOut(std::wstring_view text, wchar_t* buffer, int capacity);

// A file of the package, whole; `error` says why when there is none.
std::optional<std::string> ReadWholeFile(const std::wstring& path, std::wstring& error);

}  // namespace skorrin
