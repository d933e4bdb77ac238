// The root of a loaded package: its files, fonts and images.
#include "skorrin/engine.h"

#include <algorithm>
#include <cwchar>

#include "common/small_file.h"
#include "common/text.h"
#include "skorrin/layout.h"

namespace skorrin {

namespace {

// 1,048,576 bytes per file. Images pass through ReadWholeFile too, so they share the limit: an
// uncompressed 512 x 512 image at 32 bits has exactly that many bytes of pixels, and its headers
// take it over.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Being called at all is the answer, since GDI calls this only for a font that matches the query.
// Returning 0 ends the enumeration at the first match.
int CALLBACK FaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

bool FaceInstalled(HDC dc, const std::wstring& face) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    // LF_FACESIZE counts the terminator. The zeroed struct supplies it, so a longer name is cut to
    // 31 characters and stays terminated.
    wcsncpy(query.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(dc, &query, FaceFound, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

}  // namespace

// Writes `error` only on failure; after a success it keeps whatever the caller had in it.
std::optional<std::string> ReadWholeFile(const std::wstring& path, std::wstring& error) {
    SmallFileFailure failure = SmallFileFailure::kNone;
    std::optional<std::string> bytes = ReadSmallFile(path, kMaxFileBytes, &failure);
    if (failure == SmallFileFailure::kCannotOpen) error = L"cannot open " + path;
    if (failure == SmallFileFailure::kTooLarge) error = path + L" is too large";
    if (failure == SmallFileFailure::kCannotRead) error = L"cannot read " + path;
    return bytes;
}

namespace {

// The 2x variant of an image file lies beside it: "images/info.bmp" has "images/info@2x.bmp".
std::wstring DoubleVariantOf(const std::wstring& file) {
    // Looking for backslashes alone is enough because LoadResources has already turned every '/'
    // of the name into one.
    const std::size_t slash = file.find_last_of(L"\\");
    const std::size_t dot = file.find_last_of(L'.');
    // A dot before the last backslash belongs to a folder, not to an extension: "v1.2\info"
    // becomes "v1.2\info@2x".
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
        return file + L"@2x";
    }
    return file.substr(0, dot) + L"@2x" + file.substr(dot);
}

std::optional<Bitmap> ReadImage(const std::wstring& path, std::wstring& error) {
    const auto bytes = ReadWholeFile(path, error);
    if (!bytes) return std::nullopt;
    std::string why;
    auto bitmap = DecodeBmp(*bytes, why);
    if (!bitmap) {
        error = path + L": " + Utf8ToWide(why);
        return std::nullopt;
    }
    // Done once at load, so that ImageNamed can resample and copy the pixels for any DPI without
    // touching their alpha again.
    Premultiply(*bitmap);
    return bitmap;
}

std::optional<Font> MakeFont(const std::wstring& face, const FontSpec& spec, int dpi) {
    Font font;
    const int size = ScaleUnits(spec.size, dpi);
    // The negative height asks GDI for the character height; a positive one would mean the cell
    // height, internal leading included, and give smaller letters.
    font.handle.reset(CreateFontW(-size, 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL, 0, 0, 0,
                                  DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                  CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str()));
    if (!font.handle) return std::nullopt;
    UniqueDc dc(CreateCompatibleDC(nullptr));
    // Text metrics describe the font selected into a DC. Declared after `dc`, this is destroyed
    // before it, while the DC still exists.
    UniqueSelectObject selected(dc.get(), font.handle.get());
    TEXTMETRICW metrics{};
    if (!dc || !GetTextMetricsW(dc.get(), &metrics)) return std::nullopt;
    font.lineHeight = std::max<int>(metrics.tmHeight, size);
    return font;
}

std::optional<Image> MakeImage(const Bitmap& premultiplied) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = premultiplied.width;
    // A negative height makes the bitmap top-down, so the rows of `pixels` are taken from the top
    // of the image in the order they are stored.
    info.bmiHeader.biHeight = -premultiplied.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    Image image;
    // The memory behind `bits` belongs to the bitmap handle and goes away with it; it is not freed
    // separately.
    image.bitmap.reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!image.bitmap || !bits) return std::nullopt;
    // One copy does for all rows: at 4 bytes a pixel each row is already a multiple of 4 bytes (3
    // pixels take 12), so GDI adds no padding.
    std::copy(premultiplied.pixels.begin(), premultiplied.pixels.end(),
              static_cast<std::uint8_t*>(bits));
    GdiFlush();
    image.width = premultiplied.width;
    image.height = premultiplied.height;
    image.hasAlpha = premultiplied.hasAlpha;
    return image;
}

}  // namespace

// Fills the maps that FontNamed and ImageNamed read, without taking cacheLock_, so it must finish
// before another thread can call them. It stops at the first failure, and what was added by then
// stays in the maps.
bool Root::LoadResources(std::wstring& error) {
    UniqueDc dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        error = L"no device context for fonts";
        return false;
    }
    // Each spec must name at least one face, as the fallback is taken from the end of its list.
    for (const FontSpec& spec : skin_.fonts) {
        // The first face the system has; the last named one when none is installed.
        std::wstring face = spec.faces.back();
        for (const std::wstring& candidate : spec.faces) {
            if (FaceInstalled(dc.get(), candidate)) {
                face = candidate;
                break;
            }
        }
        // Made once at 100 %, so that a font the system cannot make fails the load.
        auto font = MakeFont(face, spec, kUnitDpi);
        if (!font) {
            error = L"cannot create the font " + spec.name;
            return false;
        }
        fonts_.emplace(std::pair{spec.name, kUnitDpi}, std::move(*font));
        // The entry points into skin_.fonts, which must not be changed or moved while faces_ is in
        // use. When two specs share a name, both maps keep the first.
        faces_.emplace(spec.name, FontFace{face, &spec});
    }
    for (const ImageSpec& spec : skin_.images) {
        std::wstring file = spec.file;
        std::replace(file.begin(), file.end(), L'/', L'\\');
        ImageFiles files;
        auto plain = ReadImage(folder_ + file, error);
        if (!plain) return false;
        files.plain = std::move(*plain);
        const std::wstring twice = folder_ + DoubleVariantOf(file);
        // A missing 2x file is no error, but one that exists and cannot be read or decoded fails
        // the whole load.
        if (GetFileAttributesW(twice.c_str()) != INVALID_FILE_ATTRIBUTES) {
            files.twice = ReadImage(twice, error);
            if (!files.twice) return false;
        }
        // Only decoded pixels are kept here; the GDI bitmaps are made by ImageNamed, per DPI.
        imageFiles_.emplace(spec.name, std::move(files));
    }
    return true;
}

namespace {

// What `made` holds for the name at that DPI, made by `make` (an optional) at first use.
template <typename Made, typename Make>
const Made* MadeFor(std::map<std::pair<std::wstring, int>, Made>& made, const std::wstring& name,
                    int dpi, Make&& make) {
    // The caller holds cacheLock_. Pointers handed out earlier stay valid as the map grows,
    // because std::map does not move its entries.
    auto key = std::pair{name, dpi};
    if (const auto found = made.find(key); found != made.end()) return &found->second;
    std::optional<Made> one = make();
    // A failure is not remembered: the next call for the same name and DPI tries again.
    if (!one) return nullptr;
    return &made.emplace(std::move(key), std::move(*one)).first->second;
}

}  // namespace

const Font* Root::FontNamed(const std::wstring& name, int dpi) {
    // Held while the font is made as well, so two threads asking for the same name and DPI cannot
    // both make it.
    std::lock_guard guard(cacheLock_);
    const auto face = faces_.find(name);
    if (face == faces_.end()) return nullptr;
    return MadeFor(fonts_, name, dpi,
                   [&] { return MakeFont(face->second.face, *face->second.spec, dpi); });
}

const Image* Root::ImageNamed(const std::wstring& name, int dpi) {
    std::lock_guard guard(cacheLock_);
    const auto files = imageFiles_.find(name);
    if (files == imageFiles_.end()) return nullptr;
    return MadeFor(images_, name, dpi, [&] {
        // The plain file's size in units is the image's size at every scale.
        const Bitmap& plain = files->second.plain;
        // The target size comes from the plain file even when the 2x file supplies the pixels. If
        // a 16 pixel wide plain file scales to 32, a 2x file of that size is used as it is, while
        // one 30 wide is resampled to 32.
        const int width = ScaleUnits(plain.width, dpi);
        const int height = ScaleUnits(plain.height, dpi);
        const Bitmap& nearest =
            files->second.twice && PrefersDoubleImage(dpi) ? *files->second.twice : plain;
        return nearest.width == width && nearest.height == height
                   ? MakeImage(nearest)
                   : MakeImage(Resample(nearest, width, height));
    });
}

int Root::GetLanguage() noexcept { return language_; }

const wchar_t* Root::GetText(const wchar_t* key) noexcept {
    return Guarded(__func__, L"", [&]() -> const wchar_t* {
        if (!key) return L"";
        const auto found = texts_.find(std::wstring_view(key));
        // The pointer leads into texts_, so the entry must stay unchanged for as long as callers
        // may use the text.
        return found == texts_.end() ? L"" : found->second.c_str();
    });
}

}  // namespace skorrin
