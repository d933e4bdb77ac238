// The root of a loaded package: its files, fonts and images.
#include "skorrin/engine.h"

#include <algorithm>
#include <cwchar>

#include "skorrin/bitmap_file.h"

namespace skorrin {

namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

int CALLBACK FaceFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

bool FaceInstalled(HDC dc, const std::wstring& face) {
    LOGFONTW query{};
    query.lfCharSet = DEFAULT_CHARSET;
    wcsncpy(query.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    bool found = false;
    EnumFontFamiliesExW(dc, &query, FaceFound, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::wstring& path, std::wstring& error) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = L"cannot open " + path;
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > LONGLONG{kMaxFileBytes}) {
        error = path + L" is too large";
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!bytes.empty() &&
        (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
         read != bytes.size())) {
        error = L"cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

bool Root::LoadResources(std::wstring& error) {
    UniqueDc dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        error = L"no device context for fonts";
        return false;
    }
    for (const FontSpec& spec : skin_.fonts) {
        // The first face the system has; the last named one when none is installed.
        std::wstring face = spec.faces.back();
        for (const std::wstring& candidate : spec.faces) {
            if (FaceInstalled(dc.get(), candidate)) {
                face = candidate;
                break;
            }
        }
        Font font;
        font.handle.reset(CreateFontW(-spec.size, 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL, 0, 0, 0,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                      CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                      face.c_str()));
        if (!font.handle) {
            error = L"cannot create the font " + spec.name;
            return false;
        }
        UniqueSelectObject selected(dc.get(), font.handle.get());
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc.get(), &metrics);
        font.lineHeight = std::max<int>(metrics.tmHeight, spec.size);
        fonts_.emplace(spec.name, std::move(font));
    }
    for (const ImageSpec& spec : skin_.images) {
        std::wstring file = spec.file;
        std::replace(file.begin(), file.end(), L'/', L'\\');
        const auto bytes = ReadWholeFile(folder_ + file, error);
        if (!bytes) return false;
        std::string why;
        const auto bitmap = DecodeBmp(*bytes, why);
        if (!bitmap) {
            error = folder_ + file + L": " + Widen(why);
            return false;
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = bitmap->width;
        info.bmiHeader.biHeight = -bitmap->height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        Image image;
        image.bitmap.reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!image.bitmap || !bits) {
            error = L"cannot make a bitmap for " + spec.name;
            return false;
        }
        auto* out = static_cast<std::uint8_t*>(bits);
        const std::vector<std::uint8_t>& in = bitmap->pixels;
        for (std::size_t i = 0; i < in.size(); i += 4) {
            // AlphaBlend takes premultiplied colours.
            const unsigned a = bitmap->hasAlpha ? in[i + 3] : 255;
            out[i] = static_cast<std::uint8_t>(in[i] * a / 255);
            out[i + 1] = static_cast<std::uint8_t>(in[i + 1] * a / 255);
            out[i + 2] = static_cast<std::uint8_t>(in[i + 2] * a / 255);
            out[i + 3] = static_cast<std::uint8_t>(a);
        }
        GdiFlush();
        image.width = bitmap->width;
        image.height = bitmap->height;
        image.hasAlpha = bitmap->hasAlpha;
        images_.emplace(spec.name, std::move(image));
    }
    return true;
}

const Font* Root::FontNamed(const std::wstring& name) const {
    const auto found = fonts_.find(name);
    return found == fonts_.end() ? nullptr : &found->second;
}

const Image* Root::ImageNamed(const std::wstring& name) const {
    const auto found = images_.find(name);
    return found == images_.end() ? nullptr : &found->second;
}

int Root::GetLanguage() noexcept { return language_; }

const wchar_t* Root::GetText(const wchar_t* key) noexcept {
    return Guarded(__func__, L"", [&]() -> const wchar_t* {
        if (!key) return L"";
        const auto found = texts_.find(std::wstring_view(key));
        return found == texts_.end() ? L"" : found->second.c_str();
    });
}

}  // namespace skorrin
