#pragma once
// The UI package files of the engine: language texts and skins, read from UTF-8 text. No Win32
// here, so the parsers also run in the native build under the sanitizers.
//
// The format is described for publishers in package/LuAutoUpdate/README.txt.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skorrin {

// The one package format this engine reads; LoadUI's caller names the version it expects.
inline constexpr int kPackageFormat = 1;

// A colour as GDI takes it (0x00BBGGRR), or kNoColor for "nothing drawn".
using Color = std::uint32_t;
inline constexpr Color kNoColor = 0xFFFFFFFFu;
constexpr Color Rgb(int r, int g, int b) {
    return static_cast<Color>(r) | (static_cast<Color>(g) << 8) | (static_cast<Color>(b) << 16);
}

using Texts = std::map<std::wstring, std::wstring, std::less<>>;

enum class ElementKind { Window, Text, RichText, Progress, Button, Image, Minimize, Close };
enum class Align { Left, Center, Right };

struct FontSpec {
    std::wstring name;
    std::vector<std::wstring> faces;  // the first one installed is used
    int size = 12;                    // character height in pixels
    bool bold = false;
};

struct ImageSpec {
    std::wstring name;
    std::wstring file;  // relative to the package folder, '/' or '\' between parts
};

// An element as the skin describes it. Negative left/top count from the window's right/bottom
// edge, so elements can be anchored there.
struct ElementSpec {
    std::wstring name;
    ElementKind kind = ElementKind::Text;
    int left = 0, top = 0, width = 0, height = 0;
    std::wstring text;
    std::wstring font;  // name of a [font] section; empty: the window's font
    std::wstring image;
    Color color = Rgb(0, 0, 0);
    Color background = kNoColor;
    Color border = kNoColor;
    Color hoverColor = kNoColor;  // kNoColor: as `color`
    Color hoverBackground = kNoColor;
    Color pressedBackground = kNoColor;
    Color disabledColor = kNoColor;
    Color disabledBackground = kNoColor;
    Color focusBorder = kNoColor;
    Color bar = Rgb(47, 111, 181);  // the filled part of a progress bar
    Align align = Align::Left;
    bool visible = true;
    bool disabled = false;
    int value = 0;  // progress, 0 to 100
};

struct WindowSpec {
    std::wstring name;
    int width = 0, height = 0;
    int caption = 0;  // height of the strip at the top that drags the window
    Color background = Rgb(255, 255, 255);
    Color border = kNoColor;
    Color captionBackground = kNoColor;
    std::wstring font;
    // The window's own element (kind Window, the window's name): its text is the title,
    // drawn in the caption strip.
    ElementSpec self;
    std::vector<ElementSpec> elements;  // in drawing order: later ones lie on top
};

struct Skin {
    int format = 0;
    std::vector<FontSpec> fonts;
    std::vector<ImageSpec> images;
    std::vector<WindowSpec> windows;

    const WindowSpec* WindowNamed(std::wstring_view name) const;
    const FontSpec* FontNamed(std::wstring_view name) const;
    const ImageSpec* ImageNamed(std::wstring_view name) const;
};

// `error` gets "line N: what is wrong" on failure.
std::optional<Texts> ParseTexts(std::string_view utf8, std::string& error);
// Element texts of the form "@key" are looked up in `texts`; a key it lacks is an error.
std::optional<Skin> ParseSkin(std::string_view utf8, const Texts& texts, std::string& error);

// Package names and suffixes become parts of file names: letters, digits, '_' and '-' only.
bool IsPlainName(std::wstring_view name, bool allowEmpty);

}  // namespace skorrin
