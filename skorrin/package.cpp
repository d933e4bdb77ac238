/*
 * Turns the text of a language file or a skin file into the structures declared in package.h, or
 * into one message about the first fault met. Both parsers number the lines, skip blanks and
 * comments and split the rest at '='. ParseTexts fills its map directly, while ParseSkin hands
 * over to SkinReader, which first gathers the lines into sections and then reads fonts and images
 * before windows and elements. ParseTexts runs first, because ParseSkin resolves '@key' texts
 * against its result. Sections keep views into the input, whereas the finished Skin owns its wide
 * strings.
 */
#include "skorrin/package.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "common/text.h"

namespace skorrin {

namespace {

// The text is a view into the buffer given to NumberedLines, so that buffer has to outlive the
// line.
struct Line {
    int number;
    std::string_view text;
};

// The lines of a package file, numbered from 1, after a byte-order mark.
std::vector<Line> NumberedLines(std::string_view utf8) {
    // An editor's mark would otherwise become part of the first key or header, and IsKeyChar
    // accepts none of its three bytes.
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::vector<Line> lines;
    int number = 0;
    // Blank and comment lines are counted too, so the numbers in messages match what an editor
    // shows.
    for (const LineSpan& line : SplitLines(utf8)) lines.push_back({++number, line.TextIn(utf8)});
    return lines;
}

// Blank lines count as comments. Callers rely on that: after this test they may use front() and
// back() of the line.
bool IsComment(std::string_view trimmed) {
    return trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';';
}

bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// Keys and section names are ASCII, so a name passes through the wide conversion unchanged and two
// different names stay different.
bool IsKey(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsKeyChar); }

std::string At(int line, std::string_view what) {
    return "line " + std::to_string(line) + ": " + std::string(what);
}

// "key = value" with a valid key; the value trimmed.
bool SplitAssignment(std::string_view text, std::string_view& key, std::string_view& value) {
    // The first '=' splits the line, so a value may hold more of them: "a = b = c" gives the key
    // "a" and the value "b = c". An empty value passes here and is judged by whoever reads the
    // key.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    key = TrimBlanks(text.substr(0, eq));
    value = TrimBlanks(text.substr(eq + 1));
    return IsKey(key);
}

// --- values -------------------------------------------------------------------------------

bool ParseInt(std::string_view s, int& out) {
    // Reads a whole decimal number between -99999 and 99999. `out` may already be changed when the
    // range test fails, so callers give up the object they were filling.
    s = TrimBlanks(s);
    if (s.empty()) return false;
    const char* begin = s.data();
    // from_chars takes a minus sign but no plus sign, so the plus is stepped over by hand. A lone
    // "+" then leaves no digits and fails.
    if (*begin == '+') ++begin;
    const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
    // The end test refuses trailing characters such as the "px" in "12px". The narrow range leaves
    // room for later sums and scaling of coordinates in an int.
    return ec == std::errc() && end == s.data() + s.size() && out > -100000 && out < 100000;
}

// The count must match exactly: "300" or "300 200 1" both fail where two numbers are wanted.
bool ParseInts(std::string_view s, int* out, std::size_t count) {
    const auto words = SplitWords(s);
    if (words.size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!ParseInt(words[i], out[i])) return false;
    }
    return true;
}

// "#RRGGBB" or "none".
bool ParseColor(std::string_view s, Color& out) {
    if (s == "none") {
        out = kNoColor;
        return true;
    }
    // With the length fixed at seven, the six digit reads below stay inside the view.
    if (s.size() != 7 || s[0] != '#') return false;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = HexDigitValue(s[1 + i]);
        if (v[i] < 0) return false;
    }
    // "#2F6FB5" gives the digits 2, 15, 6, 15, 11, 5 and so 47, 111, 181. Rgb stores red in the
    // lowest byte, which makes the result 0x00B56F2F.
    out = Rgb(v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]);
    return true;
}

// The words are matched exactly, so "Yes" or "TRUE" is refused and `out` keeps its value.
bool ParseBool(std::string_view s, bool& out) {
    if (s == "yes" || s == "true" || s == "1") {
        out = true;
        return true;
    }
    if (s == "no" || s == "false" || s == "0") {
        out = false;
        return true;
    }
    return false;
}

// --- sections -----------------------------------------------------------------------------

struct Property {
    int line;
    std::string_view key;
    std::string_view value;
};

// One header with the settings below it, still uninterpreted. The views point into the skin text,
// and the line is the header's, used for faults of the section as a whole.
struct Section {
    int line = 0;
    std::string_view type;  // empty for the lines before the first section
    std::string_view name;
    std::vector<Property> properties;
};

// Reads one skin. The name sets are not reset between calls to Read, and they hold views into the
// text given to it, so a reader serves a single parse.
class SkinReader {
  public:
    SkinReader(const Texts& texts, std::string& error) : texts_(texts), error_(error) {}

    std::optional<Skin> Read(std::string_view utf8) {
        // The first section has no header and collects the settings above the first '['. It also
        // means sections.back() is valid from the start.
        std::vector<Section> sections(1);
        for (const Line& line : NumberedLines(utf8)) {
            const std::string_view text = TrimBlanks(line.text);
            if (IsComment(text)) continue;
            if (text.front() == '[') {
                // A lone "[" fails here, so the text has at least two characters when both
                // brackets are cut off below.
                if (text.back() != ']') return Fail(line.number, "a section header ends with ']'");
                // "[font body]" gives the words "font" and "body". "[]" gives none and is refused
                // by the count.
                const auto words = SplitWords(text.substr(1, text.size() - 2));
                if (words.size() != 2 || !IsKey(words[1])) {
                    return Fail(line.number, "a section header is [kind name]");
                }
                // The kind is stored unchecked here. All lines are split before any section is
                // read, so a malformed line far down is reported ahead of a bad value near the
                // top.
                sections.push_back({line.number, words[0], words[1], {}});
                continue;
            }
            std::string_view key, value;
            if (!SplitAssignment(text, key, value)) {
                return Fail(line.number, "expected 'name = value' or a [section]");
            }
            sections.back().properties.push_back({line.number, key, value});
        }

        Skin skin;
        if (!ReadHeader(sections.front(), skin)) return std::nullopt;
        // Fonts and images first, so windows may refer to ones defined further down.
        for (std::size_t i = 1; i < sections.size(); ++i) {
            const Section& s = sections[i];
            if (s.type == "font") {
                if (!ReadFont(s, skin)) return std::nullopt;
            } else if (s.type == "image") {
                if (!ReadImage(s, skin)) return std::nullopt;
            } else if (s.type != "window" && s.type != "element") {
                // Unknown kinds are refused in this pass, which is why the next loop needs no
                // final else.
                return Fail(s.line, "unknown section kind '" + std::string(s.type) +
                                        "' (font, image, window or element)");
            }
        }
        // Windows and elements share one pass in file order, because an element belongs to the
        // nearest [window] above it. A [font] or [image] in between does not break that tie.
        for (std::size_t i = 1; i < sections.size(); ++i) {
            const Section& s = sections[i];
            if (s.type == "window") {
                if (!ReadWindow(s, skin)) return std::nullopt;
            } else if (s.type == "element") {
                // ReadElement takes windows.back(), which is undefined on an empty vector.
                if (skin.windows.empty()) return Fail(s.line, "an element before any [window]");
                if (!ReadElement(s, skin)) return std::nullopt;
            }
        }
        if (skin.windows.empty()) return Fail(1, "the skin has no [window]");
        return skin;
    }

  private:
    // The same as Error, but for Read: nullopt_t converts to its optional result, so message and
    // return fit in one statement.
    std::nullopt_t Fail(int line, std::string_view what) {
        error_ = At(line, what);
        return std::nullopt;
    }

    bool Error(int line, std::string_view what) {
        error_ = At(line, what);
        return false;
    }

    bool Bad(const Property& p) {
        return Error(p.line,
                     "bad value for '" + std::string(p.key) + "': '" + std::string(p.value) + "'");
    }

    bool Unknown(const Property& p) {
        return Error(p.line, "unknown setting '" + std::string(p.key) + "'");
    }

    // 'format' is the one setting allowed above the first section. Any version from 1 up is
    // stored; comparing it with kPackageFormat is not done here.
    bool ReadHeader(const Section& header, Skin& skin) {
        for (const Property& p : header.properties) {
            if (p.key != "format") return Unknown(p);
            if (!ParseInt(p.value, skin.format) || skin.format < 1) return Bad(p);
        }
        // Skin::format starts at 0 and a written value below 1 is refused, so 0 means the setting
        // was absent.
        if (skin.format == 0) return Error(1, "the skin starts with 'format = 1'");
        return true;
    }

    // Records the section's name in the given set and fails if it was there already. Fonts, images
    // and windows have separate sets, so [font main] and [window main] can coexist.
    bool NewName(const Section& s, std::set<std::string_view>& names) {
        if (!names.insert(s.name).second) {
            // Built by appending: GCC 12 misreads "literal" + std::string&& as an overlap.
            std::string message = "'";
            message.append(s.name).append("' is defined twice");
            return Error(s.line, message);
        }
        return true;
    }

    bool ReadFont(const Section& s, Skin& skin) {
        if (!NewName(s, fontNames_)) return false;
        FontSpec font;
        font.name = Utf8ToWide(s.name);
        for (const Property& p : s.properties) {
            if (p.key == "face") {
                std::string_view rest = p.value;
                // "Missing Face, Tahoma" gives two faces in order of preference. A comma at the
                // very end leaves `rest` empty and ends the loop, while an empty entry before or
                // between commas is refused. Another 'face' line adds to the list.
                while (!rest.empty()) {
                    const std::size_t comma = rest.find(',');
                    const std::string_view face = TrimBlanks(rest.substr(0, comma));
                    const auto wide = Utf8ToWideStrict(face);
                    // GDI face names hold 31 characters and a terminator. The size here is in
                    // UTF-8 bytes, which are at least as many as the UTF-16 units, so the wide
                    // name fits as well.
                    if (face.empty() || face.size() >= 32 || !wide) return Bad(p);
                    font.faces.push_back(*wide);
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
            } else if (p.key == "size") {
                if (!ParseInt(p.value, font.size) || font.size < 6 || font.size > 72) return Bad(p);
            } else if (p.key == "bold") {
                if (!ParseBool(p.value, font.bold)) return Bad(p);
            } else {
                return Unknown(p);
            }
        }
        // Also reached by "face =" with nothing after it, since the loop above then does not run.
        if (font.faces.empty()) return Error(s.line, "a [font] needs 'face'");
        skin.fonts.push_back(std::move(font));
        return true;
    }

    bool ReadImage(const Section& s, Skin& skin) {
        if (!NewName(s, imageNames_)) return false;
        ImageSpec image;
        image.name = Utf8ToWide(s.name);
        for (const Property& p : s.properties) {
            if (p.key != "file") return Unknown(p);
            // Inside the package folder only: no drive, no root, no way up.
            const auto file = Utf8ToWideStrict(p.value);
            // Emptiness is tested before front() is used. The colon and the two dots are refused
            // anywhere in the path, so "a..b.bmp" fails too.
            if (!file || file->empty() || file->find(L':') != std::wstring::npos ||
                file->front() == L'/' || file->front() == L'\\' ||
                file->find(L"..") != std::wstring::npos) {
                return Bad(p);
            }
            image.file = *file;
        }
        if (image.file.empty()) return Error(s.line, "an [image] needs 'file'");
        skin.images.push_back(std::move(image));
        return true;
    }

    bool ReadText(const Property& p, std::wstring& out) {
        // A leading '@' makes the rest a key, so a literal text cannot begin with that character.
        // "@" alone looks up an empty key, which ParseTexts does not produce.
        if (!p.value.empty() && p.value.front() == '@') {
            const auto found = texts_.find(Utf8ToWide(p.value.substr(1)));
            if (found == texts_.end()) {
                return Error(p.line,
                             "the texts have no key '" + std::string(p.value.substr(1)) + "'");
            }
            out = found->second;
            return true;
        }
        // A literal is taken as written: escapes are resolved in ParseTexts, so "\n" in a skin
        // stays two characters.
        const auto text = Utf8ToWideStrict(p.value);
        if (!text) return Bad(p);
        out = *text;
        return true;
    }

    // Names are looked up in the sets of names read, not by walking the skin: a skin of many
    // fonts and many references would take quadratic time.
    bool ReadFontRef(const Property& p, std::wstring& out) {
        if (!fontNames_.contains(p.value)) {
            return Error(p.line, "no [font " + std::string(p.value) + "]");
        }
        out = Utf8ToWide(p.value);
        return true;
    }

    bool ReadWindow(const Section& s, Skin& skin) {
        if (!NewName(s, windowNames_)) return false;
        // Element names are unique within a window, so two windows may each have an element "ok".
        elementNames_.clear();
        // The window's own element carries this name, so no other element may take it.
        elementNames_.insert(s.name);
        WindowSpec window;
        window.name = Utf8ToWide(s.name);
        window.self.name = window.name;
        window.self.kind = ElementKind::Window;
        // The title starts out white, where ElementSpec would give black.
        window.self.color = Rgb(255, 255, 255);
        int titleLeft = 12;
        for (const Property& p : s.properties) {
            if (p.key == "size") {
                int v[2];
                // The lower bound also keeps 0 free to mean "no size given" in the check after the
                // loop.
                if (!ParseInts(p.value, v, 2) || v[0] < 16 || v[1] < 16 || v[0] > 4000 ||
                    v[1] > 4000) {
                    return Bad(p);
                }
                window.width = v[0];
                window.height = v[1];
            } else if (p.key == "caption") {
                if (!ParseInt(p.value, window.caption) || window.caption < 0) return Bad(p);
            } else if (p.key == "background") {
                if (!ParseColor(p.value, window.background)) return Bad(p);
            } else if (p.key == "border") {
                if (!ParseColor(p.value, window.border)) return Bad(p);
            } else if (p.key == "caption_background") {
                if (!ParseColor(p.value, window.captionBackground)) return Bad(p);
            } else if (p.key == "font") {
                if (!ReadFontRef(p, window.font)) return false;
            } else if (p.key == "title") {
                if (!ReadText(p, window.self.text)) return false;
            } else if (p.key == "title_color") {
                if (!ParseColor(p.value, window.self.color)) return Bad(p);
            } else if (p.key == "title_font") {
                if (!ReadFontRef(p, window.self.font)) return false;
            } else if (p.key == "title_left") {
                if (!ParseInt(p.value, titleLeft) || titleLeft < 0) return Bad(p);
            } else {
                return Unknown(p);
            }
        }
        if (window.width == 0) return Error(s.line, "a [window] needs 'size'");
        if (window.font.empty()) return Error(s.line, "a [window] needs 'font'");
        // Fallbacks and the title's rectangle are worked out after the loop because settings may
        // come in any order.
        if (window.self.font.empty()) window.self.font = window.font;
        window.self.left = titleLeft;
        // The title runs from its left edge to the window's right edge, as high as the caption: a
        // width of 300 and the default left of 12 give 288.
        window.self.width = window.width - titleLeft;
        window.self.height = window.caption;
        skin.windows.push_back(std::move(window));
        return true;
    }

    bool ReadKind(const Property& p, ElementSpec& e) {
        // There is no word for ElementKind::Window, so a skin cannot declare a second window
        // element inside a window. The message below repeats this list and has to be kept in step.
        static const std::pair<std::string_view, ElementKind> kinds[] = {
            {"text", ElementKind::Text},         {"richtext", ElementKind::RichText},
            {"progress", ElementKind::Progress}, {"button", ElementKind::Button},
            {"image", ElementKind::Image},       {"minimize", ElementKind::Minimize},
            {"close", ElementKind::Close},
        };
        for (const auto& [word, kind] : kinds) {
            if (p.value == word) {
                e.kind = kind;
                return true;
            }
        }
        return Error(p.line, "unknown kind '" + std::string(p.value) +
                                 "' (text, richtext, progress, button, image, minimize, close)");
    }

    bool ReadElement(const Section& s, Skin& skin) {
        // The reference stays valid because nothing is added to skin.windows while an element is
        // read.
        WindowSpec& window = skin.windows.back();
        if (!NewName(s, elementNames_)) return false;
        ElementSpec e;
        e.name = Utf8ToWide(s.name);
        // The kind decides the defaults, so it comes first.
        if (s.properties.empty() || s.properties.front().key != "kind") {
            return Error(s.line, "an [element] starts with 'kind'");
        }
        if (!ReadKind(s.properties.front(), e)) return false;
        bool hasRect = false;
        // Starts after 'kind', which has been consumed. A second 'kind' matches no branch and is
        // reported as an unknown setting.
        for (std::size_t i = 1; i < s.properties.size(); ++i) {
            const Property& p = s.properties[i];
            // Colour settings differ just in the field they fill, so the key picks a pointer and
            // one parse below serves them all. A new colour needs one more line here.
            Color* color = nullptr;
            if (p.key == "color") color = &e.color;
            if (p.key == "background") color = &e.background;
            if (p.key == "border") color = &e.border;
            if (p.key == "hover_color") color = &e.hoverColor;
            if (p.key == "hover_background") color = &e.hoverBackground;
            if (p.key == "pressed_background") color = &e.pressedBackground;
            if (p.key == "disabled_color") color = &e.disabledColor;
            if (p.key == "disabled_background") color = &e.disabledBackground;
            if (p.key == "focus_border") color = &e.focusBorder;
            if (p.key == "bar") color = &e.bar;
            if (color) {
                if (!ParseColor(p.value, *color)) return Bad(p);
            } else if (p.key == "rect") {
                int v[4];
                // Left and top may be negative, as they then count from the right or bottom edge:
                // -95 in a window 300 wide starts at 205. Width and height may be 0 but not less.
                if (!ParseInts(p.value, v, 4) || v[2] < 0 || v[3] < 0) return Bad(p);
                e.left = v[0];
                e.top = v[1];
                e.width = v[2];
                e.height = v[3];
                // A flag is needed because "0 0 0 0" is a valid rect and equals the defaults.
                hasRect = true;
            } else if (p.key == "text") {
                if (!ReadText(p, e.text)) return false;
            } else if (p.key == "font") {
                if (!ReadFontRef(p, e.font)) return false;
            } else if (p.key == "image") {
                // Image names are collected in the first pass, so the [image] may stand below this
                // element. An image element without this setting is accepted and keeps an empty
                // name.
                if (!imageNames_.contains(p.value)) {
                    return Error(p.line, "no [image " + std::string(p.value) + "]");
                }
                e.image = Utf8ToWide(p.value);
            } else if (p.key == "align") {
                if (p.value == "left") {
                    e.align = Align::Left;
                } else if (p.value == "center") {
                    e.align = Align::Center;
                } else if (p.value == "right") {
                    e.align = Align::Right;
                } else {
                    return Bad(p);
                }
            } else if (p.key == "visible") {
                if (!ParseBool(p.value, e.visible)) return Bad(p);
            } else if (p.key == "disabled") {
                if (!ParseBool(p.value, e.disabled)) return Bad(p);
            } else if (p.key == "value") {
                // Painting divides by 100 to get the bar's length, so this range keeps the bar
                // inside its element.
                if (!ParseInt(p.value, e.value) || e.value < 0 || e.value > 100) return Bad(p);
            } else {
                return Unknown(p);
            }
        }
        if (!hasRect) return Error(s.line, "an [element] needs 'rect'");
        // The window's font is already settled, since its section was read in full before its
        // elements. As a result, no stored element has an empty font name.
        if (e.font.empty()) e.font = window.font;
        window.elements.push_back(std::move(e));
        return true;
    }

    const Texts& texts_;
    std::string& error_;
    // The sets hold views, not copies, so the skin text must stay alive until Read returns.
    std::set<std::string_view> fontNames_, imageNames_, windowNames_, elementNames_;
};

// Texts may hold line breaks and backslashes as \n and \\.
bool Unescape(std::wstring& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\') {
            out += text[i];
            continue;
        }
        // Steps to the character after the backslash; a backslash at the very end has none and
        // fails.
        if (++i == text.size()) return false;
        if (text[i] == L'n') {
            out += L'\n';
        } else if (text[i] == L'\\') {
            out += L'\\';
        } else {
            return false;
        }
    }
    text = std::move(out);
    return true;
}

}  // namespace

// Finds the name by exact comparison, case included, and returns null if there is none. The
// pointer leads into the vector, so it is lost when the skin is destroyed or the vector grows. The
// two lookups below work the same way.
const WindowSpec* Skin::WindowNamed(std::wstring_view name) const {
    for (const WindowSpec& w : windows) {
        if (w.name == name) return &w;
    }
    return nullptr;
}

const FontSpec* Skin::FontNamed(std::wstring_view name) const {
    for (const FontSpec& f : fonts) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const ImageSpec* Skin::ImageNamed(std::wstring_view name) const {
    for (const ImageSpec& i : images) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

std::optional<Texts> ParseTexts(std::string_view utf8, std::string& error) {
    Texts texts;
    for (const Line& line : NumberedLines(utf8)) {
        const std::string_view text = TrimBlanks(line.text);
        if (IsComment(text)) continue;
        std::string_view key, value;
        if (!SplitAssignment(text, key, value)) {
            error = At(line.number, "expected 'key = text'");
            return std::nullopt;
        }
        // Quotes keep blanks at either end ("Downloaded: ").
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            // Quotes go after trimming, so the blanks inside them survive. A single quote
            // character is shorter than two and stays as text, and "\"\"" gives an empty text.
            value = value.substr(1, value.size() - 2);
        }
        // The value is the one part that needs the strict check, since a valid key is ASCII. Stray
        // bytes in a comment line therefore do no harm in a texts file.
        auto wide = Utf8ToWideStrict(value);
        if (!wide) {
            error = At(line.number, "the text is not UTF-8");
            return std::nullopt;
        }
        // Unescaping follows the removal of quotes and the split into lines, so a break made from
        // "\n" cannot start a new entry.
        if (!Unescape(*wide)) {
            error = At(line.number, "only \\n and \\\\ may follow a backslash");
            return std::nullopt;
        }
        // emplace does not replace an existing entry, and its flag reveals the duplicate. The
        // message uses `key`, as the text may have been moved from.
        if (!texts.emplace(Utf8ToWide(key), std::move(*wide)).second) {
            error = At(line.number, "the key '" + std::string(key) + "' is defined twice");
            return std::nullopt;
        }
    }
    return texts;
}

std::optional<Skin> ParseSkin(std::string_view utf8, const Texts& texts, std::string& error) {
    // Checks the whole file at once, comments included, so names and keys can be converted later
    // without a strict check. This is the one message without a line number.
    if (!Utf8ToWideStrict(utf8)) {
        error = "the skin is not UTF-8";
        return std::nullopt;
    }
    return SkinReader(texts, error).Read(utf8);
}

// The empty name is for optional parts such as a suffix, and the caller decides whether it will
// do.
bool IsPlainName(std::wstring_view name, bool allowEmpty) {
    if (name.empty()) return allowEmpty;
    if (name.size() > 64) return false;
    // The ranges are spelled out, so the answer does not depend on the locale. Without a dot or a
    // separator, a name can form neither ".." nor a path.
    return std::all_of(name.begin(), name.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
               c == L'_' || c == L'-';
    });
}

}  // namespace skorrin
