/*
 * Exercises the two parsers and IsPlainName on small files held as string literals. One
 * well-formed skin serves twice: it is read and its fields are compared, then it is altered at a
 * single place per case to see the parse fail with the expected message. SampleTexts supplies the
 * keys that this skin refers to.
 */
#include "skorrin/package.h"

#include <gtest/gtest.h>

namespace skorrin {
namespace {

const char kSkin[] = R"(format = 1
[font body]
face = Missing Face, Tahoma
size = 12
[image icon]
file = images/icon.bmp
[window box]
size = 300 200
caption = 30
font = body
title = @title
[element ok]
kind = button
rect = -95 150 80 28
text = @ok
background = #2F6FB5
[element pic]
kind = image
rect = 10 40 32 32
image = icon
)";

// The result is dereferenced unchecked, so this literal has to stay a valid texts file.
Texts SampleTexts() {
    std::string error;
    return *ParseTexts("title = Title\nok = 确定\n", error);
}

TEST(Package, ReadsTextsWithEscapesQuotesAndComments) {
    std::string error;
    const auto texts = ParseTexts(
        "\xEF\xBB\xBF# comment\r\n; also a comment\r\na = one\\ntwo \\\\ \r\nb = \"Done: \"\n",
        error);
    ASSERT_TRUE(texts) << error;
    EXPECT_EQ(texts->at(L"a"), L"one\ntwo \\");
    EXPECT_EQ(texts->at(L"b"), L"Done: ");
    EXPECT_EQ(texts->size(), 2u);
}

TEST(Package, ReadsASkin) {
    std::string error;
    // The temporary texts are gone after this statement; the skin can still be examined because it
    // holds copies.
    const auto skin = ParseSkin(kSkin, SampleTexts(), error);
    ASSERT_TRUE(skin) << error;
    const WindowSpec* box = skin->WindowNamed(L"box");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->width, 300);
    EXPECT_EQ(box->caption, 30);
    EXPECT_EQ(box->self.name, L"box");
    EXPECT_EQ(box->self.text, L"Title");
    ASSERT_EQ(box->elements.size(), 2u);
    const ElementSpec& ok = box->elements[0];
    EXPECT_EQ(ok.kind, ElementKind::Button);
    EXPECT_EQ(ok.left, -95);
    EXPECT_EQ(ok.text, L"确定");
    EXPECT_EQ(ok.font, L"body");  // the window's
    EXPECT_EQ(ok.background, Rgb(0x2F, 0x6F, 0xB5));
    EXPECT_EQ(box->elements[1].image, L"icon");
    ASSERT_EQ(skin->fonts.size(), 1u);
    EXPECT_EQ(skin->fonts[0].faces, (std::vector<std::wstring>{L"Missing Face", L"Tahoma"}));
}

// Each fault is named with its line, and nothing is returned.
TEST(Package, RejectsMalformedFilesWithTheLine) {
    // The first occurrence of `find` is replaced, and `message` need be just a part of the error.
    // An empty `replace` removes the setting.
    struct Case {
        const char* find;
        const char* replace;
        const char* message;
    };
    const Case cases[] = {
        {"format = 1", "format = x", "line 1: bad value for 'format'"},
        {"format = 1\n", "", "format = 1"},
        {"size = 300 200", "size = 300", "line 8: bad value for 'size'"},
        {"kind = button", "kind = slider", "line 13: unknown kind 'slider'"},
        {"text = @ok", "text = @nokey", "line 15: the texts have no key 'nokey'"},
        {"image = icon", "image = other", "no [image other]"},
        {"background = #2F6FB5", "background = blue", "bad value for 'background'"},
        {"background = #2F6FB5", "colour = #2F6FB5", "unknown setting 'colour'"},
        {"[element pic]", "[element ok]", "'ok' is defined twice"},
        {"[element pic]", "[element]", "a section header is [kind name]"},
        {"[element pic]", "[element pic", "ends with ']'"},
        {"rect = 10 40 32 32", "", "needs 'rect'"},
        {"file = images/icon.bmp", "file = ../../secret.bmp", "bad value for 'file'"},
        {"file = images/icon.bmp", "file = C:/icon.bmp", "bad value for 'file'"},
        {"caption = 30", "caption", "expected 'name = value'"},
        {"font = body", "font = nofont", "no [font nofont]"},
    };
    for (const Case& c : cases) {
        std::string text = kSkin;
        const std::size_t at = text.find(c.find);
        // Stops a case whose search text no longer occurs in kSkin, which would otherwise test the
        // unaltered skin.
        ASSERT_NE(at, std::string::npos) << c.find;
        text.replace(at, std::string(c.find).size(), c.replace);
        std::string error;
        EXPECT_FALSE(ParseSkin(text, SampleTexts(), error)) << c.replace;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.replace << " gave: " << error;
    }
    std::string error;
    // A format alone is not enough: a skin needs a window.
    EXPECT_FALSE(ParseSkin("format = 1\n", SampleTexts(), error));
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
    EXPECT_FALSE(ParseSkin(std::string(kSkin) + "title = \xC3\x28\n", SampleTexts(), error));
    EXPECT_FALSE(ParseTexts("a = 1\na = 2\n", error));
    // Looks at the message of the duplicate key just above, which names the second definition.
    EXPECT_NE(error.find("line 2"), std::string::npos);
    EXPECT_FALSE(ParseTexts("a = bad \\t escape\n", error));
    EXPECT_FALSE(ParseTexts("just words\n", error));
}

TEST(Package, PlainNames) {
    EXPECT_TRUE(IsPlainName(L"LuAutoUpdate", false));
    EXPECT_TRUE(IsPlainName(L"_en", true));
    EXPECT_TRUE(IsPlainName(L"", true));
    EXPECT_FALSE(IsPlainName(L"", false));
    // Empty names are allowed here, so each refusal is due to the characters.
    for (const wchar_t* bad : {L"..", L"a\\b", L"a/b", L"c:", L"a.b", L"a b"}) {
        EXPECT_FALSE(IsPlainName(bad, true)) << bad;
    }
}

}  // namespace
}  // namespace skorrin
