/*
 * Checks markup parsing and line breaking against a made-up font of 10 pixels a character, so a
 * width of 50 holds five characters and expected lines can be counted by hand. Break turns the
 * offsets from BreakLines into strings for comparison, while the paragraph test also reads
 * startsParagraph from the lines themselves. The last test counts the characters handed to the
 * measuring callback, which bounds the work without depending on a clock.
 */
#include "skorrin/text_layout.h"

#include <gtest/gtest.h>

namespace skorrin {
namespace {

// Every character is 10 pixels wide.
int Fixed(std::wstring_view s) { return static_cast<int>(s.size()) * 10; }

std::vector<std::wstring> Break(std::wstring_view text, int width, bool wrap = true) {
    std::vector<std::wstring> out;
    for (const TextLine& line : BreakLines(text, width, wrap, Fixed)) {
        out.emplace_back(text.substr(line.begin, line.length));
    }
    return out;
}

using Lines = std::vector<std::wstring>;

TEST(TextLayout, ParsesTheOpeningTagAndKeepsTheRestAsItStands) {
    const RichText rich = ParseRichText(
        L"<text ParagraphSpace=\"7\" Font=\"font_default\" Color=\"RGB(12,34,56)\">a <b> & "
        L"c</text>");
    EXPECT_EQ(rich.body, L"a <b> & c</text>");
    EXPECT_EQ(rich.paragraphSpace, 7);
    EXPECT_EQ(rich.font, L"font_default");
    EXPECT_EQ(rich.color, Rgb(12, 34, 56));

    EXPECT_EQ(ParseRichText(L"<text>").body, L"");
    EXPECT_EQ(ParseRichText(L"plain <text> text").body, L"plain <text> text");
    // The tag name has to end after "<text"; a longer word with the same start leaves the markup
    // as plain text.
    EXPECT_EQ(ParseRichText(L"<textual>x").body, L"<textual>x");
    EXPECT_EQ(ParseRichText(L"<text Color=\"RGB(1,2)\">x").color, std::nullopt);
    EXPECT_EQ(ParseRichText(L"<text Color=\"#0A0B0C\">x").color, Rgb(10, 11, 12));
    // Without a closing '>' there is no tag, so the whole markup is the body.
    EXPECT_EQ(ParseRichText(L"<text ParagraphSpace=\"7").body, L"<text ParagraphSpace=\"7");
}

TEST(TextLayout, BreaksBetweenWordsAndDropsTheBlanksAtTheBreak) {
    // "aaa bbb" is 7 characters, 70 pixels: a line may fill the width exactly.
    EXPECT_EQ(Break(L"aaa bbb ccc", 70), (Lines{L"aaa bbb", L"ccc"}));
    EXPECT_EQ(Break(L"aaa bbb ccc", 110), (Lines{L"aaa bbb ccc"}));
    EXPECT_EQ(Break(L"aaa   bbb", 50), (Lines{L"aaa", L"bbb"}));
    EXPECT_EQ(Break(L"Velquist-Dureza is", 100), (Lines{L"Velquist-", L"Dureza is"}));
    // A word longer than the line is cut between characters.
    EXPECT_EQ(Break(L"abcdefghij xy", 40), (Lines{L"abcd", L"efgh", L"ij", L"xy"}));
}

TEST(TextLayout, BreaksCjkBetweenCharactersButNotBeforeClosingPunctuation) {
    EXPECT_EQ(Break(L"更新已安装完成", 30), (Lines{L"更新已", L"安装完", L"成"}));
    // 更新 would fit in 20 pixels but leave the comma to open the next line, so 新 moves down with
    // it.
    EXPECT_EQ(Break(L"更新，完成。", 20), (Lines{L"更", L"新，", L"完", L"成。"}));
    EXPECT_EQ(Break(L"运行Velquist", 60), (Lines{L"运行", L"Velqui", L"st"}));
}

TEST(TextLayout, LineBreaksMakeParagraphs) {
    const std::wstring text = L"one\ntwo three\r\n\nfour";
    const auto lines = BreakLines(text, 50, true, Fixed);
    // "two three" needs 90 pixels and wraps at 50; "\r\n" counts as one break, and the "\n" after
    // it makes the empty line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Break(text, 50), (Lines{L"one", L"two", L"three", L"", L"four"}));
    EXPECT_FALSE(lines[0].startsParagraph);
    EXPECT_TRUE(lines[1].startsParagraph);
    EXPECT_FALSE(lines[2].startsParagraph);
    EXPECT_TRUE(lines[3].startsParagraph);
    EXPECT_EQ(Break(text, 50, false), (Lines{L"one", L"two three", L"", L"four"}));
    EXPECT_TRUE(Break(L"", 50).empty());
    EXPECT_EQ(Break(L" ", 50), (Lines{L""}));
    // Even at width 0 a line takes one character, so breaking moves forward.
    EXPECT_EQ(Break(L"abc", 0), (Lines{L"a", L"b", L"c"}));
}

// A publisher's text may be as long as its file allows: each line is measured about once, not the
// rest of the paragraph again for every line.
TEST(TextLayout, LongTextsAreMeasuredInProportionToTheirLength) {
    const struct {
        const char* name;
        std::wstring text;
    } cases[] = {
        {"prose",
         [] {
             std::wstring text;
             while (text.size() < 200000) text += L"Velquist-Dureza cannot be updated now. ";
             return text;
         }()},
        {"one word", std::wstring(200000, L'x')},
        {"CJK", std::wstring(200000, L'\u66f4')},
    };
    for (const auto& c : cases) {
        std::size_t measured = 0;
        const auto lines = BreakLines(c.text, 254, true, [&](std::wstring_view piece) {
            measured += piece.size();
            return Fixed(piece);
        });
        // 254 pixels hold 25 characters, so the single word gives 8000 lines, above the bound of
        // 6666.
        EXPECT_GT(lines.size(), c.text.size() / 30) << c.name;
        // Measuring the whole rest for every line would come to about 800 million characters for
        // that word; the bound is 8 million.
        EXPECT_LT(measured, c.text.size() * 40) << c.name;
    }
}

}  // namespace
}  // namespace skorrin
