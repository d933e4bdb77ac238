// libFuzzer target for the UI package's text and skin files, which come from publishers: no
// crash, no sanitizer report, and a failure names its line while what is accepted keeps the
// format's rules: names defined once, every font and image named exists, sizes, colours and
// numbers in their ranges, image files inside the package folder.
//
// Input: the text file, a zero byte, the skin file (no zero byte: the whole input is the skin,
// with no texts).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "skorrin/package.h"
#include "testing/fuzz_input.h"

namespace {

using namespace skorrin;

using luau_fuzz::Require;

// "line N: ..." with N within the file, or a fault of the whole file.
void CheckError(const std::string& error, std::string_view file) {
    if (error == "the skin is not UTF-8") return;
    Require(error.rfind("line ", 0) == 0);
    const std::size_t lines =
        1 + static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n'));
    Require(std::stoul(error.substr(5)) <= lines);
}

bool Unique(std::set<std::wstring>& names, const std::wstring& name) {
    return !name.empty() && names.insert(name).second;
}

void CheckElement(const ElementSpec& e, const Skin& skin) {
    Require(e.kind != ElementKind::Window);
    Require(e.width >= 0 && e.height >= 0);
    Require(e.left > -100000 && e.left < 100000 && e.top > -100000 && e.top < 100000);
    Require(e.width < 100000 && e.height < 100000);
    Require(skin.FontNamed(e.font) != nullptr);
    Require(e.image.empty() || skin.ImageNamed(e.image) != nullptr);
    Require(e.value >= 0 && e.value <= 100);
}

void CheckSkin(const Skin& skin) {
    Require(skin.format >= 1 && !skin.windows.empty());
    std::set<std::wstring> fonts, images, windows;
    for (const FontSpec& font : skin.fonts) {
        Require(Unique(fonts, font.name));
        Require(!font.faces.empty() && font.size >= 6 && font.size <= 72);
        for (const std::wstring& face : font.faces) {
            Require(!face.empty() && face.size() < 32);
        }
    }
    for (const ImageSpec& image : skin.images) {
        Require(Unique(images, image.name));
        const std::wstring& file = image.file;
        Require(!file.empty() && file.find(L':') == std::wstring::npos &&
                file.find(L"..") == std::wstring::npos && file.front() != L'/' &&
                file.front() != L'\\');
    }
    for (const WindowSpec& window : skin.windows) {
        Require(Unique(windows, window.name) && skin.WindowNamed(window.name) == &window);
        Require(window.width >= 16 && window.width <= 4000 && window.height >= 16 &&
                window.height <= 4000 && window.caption >= 0);
        Require(skin.FontNamed(window.font) != nullptr);
        Require(window.self.kind == ElementKind::Window && window.self.name == window.name);
        Require(skin.FontNamed(window.self.font) != nullptr && window.self.left >= 0);
        std::set<std::wstring> elements{window.name};
        for (const ElementSpec& e : window.elements) {
            Require(Unique(elements, e.name));
            CheckElement(e, skin);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    const std::string_view textFile = zero == std::string_view::npos ? "" : input.substr(0, zero);
    const std::string_view skinFile =
        zero == std::string_view::npos ? input : input.substr(zero + 1);

    std::string error;
    auto texts = ParseTexts(textFile, error);
    if (!texts) {
        CheckError(error, textFile);
        texts.emplace();
    } else {
        Require(error.empty());
        for (const auto& [key, text] : *texts) {
            Require(!key.empty() && WideToUtf8(text).size() <= textFile.size());
        }
    }

    error.clear();
    const auto skin = ParseSkin(skinFile, *texts, error);
    if (!skin) {
        Require(!error.empty());
        CheckError(error, skinFile);
        return 0;
    }
    Require(error.empty());
    CheckSkin(*skin);
    return 0;
}
