// LuAutoUpdate.exe as a process, given hostile input it reads before any package: a corrupted
// settings file, a hostile UI package, command lines near the system's limit. Each run ends with
// exit code 0 within the usual time, shows a box the user can read and answer where it shows
// one, and changes nothing outside the work directory: the folders around it (the installation,
// the rest of the temporary folder, a folder elsewhere that hostile paths name) are compared file
// by file before and after.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/run_log.h"
#include "common/settings.h"
#include "common/unique_handle.h"
#include "common/work_dir.h"
#include "testing/test_support.h"
#include "ui/window_base.h"
#include "updater/ui_texts.h"

namespace {

using luau_test::ChildProcess;
using luau_test::Narrow;
using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::WriteFileBytes;

// This bounds the wait for a box to appear and, separately, the wait for the process to end, so
// one case can take up to about twice this before it fails.
constexpr DWORD kRunLimitMs = 20000;
// Expected where the package's texts still load. The cases that expect the built-in English title
// are those in which the package's texts are not used.
const wchar_t* const kChineseTitle = L"Velquist-Dureza \u66f4\u65b0";

// Every file and folder below `root` (not through links) with its attributes and contents.
using Tree = std::map<std::wstring, std::string>;

// Recurses with `relative` either empty or ending in a backslash, since it is joined directly to
// names. `skipped` holds paths relative to `root` without a trailing backslash, and skipping a
// folder leaves out everything below it.
void AddTree(const std::wstring& root, const std::wstring& relative,
             const std::set<std::wstring>& skipped, Tree& tree) {
    WIN32_FIND_DATAW found{};
    const UniqueFindFile search(::FindFirstFileW((root + relative + L"*").c_str(), &found));
    // A folder that is missing or cannot be listed adds nothing here, but where its parent is
    // listed too, its own entry is still recorded there.
    if (!search) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = relative + name;
        if (skipped.contains(path)) continue;
        const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A linked folder gets an entry but is not entered, which keeps the walk inside `root` and
        // stops a link to a parent from recursing without end.
        const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        std::string& entry = tree[path];
        // The attributes come first, so a changed attribute counts as a change even when the
        // contents are equal. An archive file holding "elsewhere" becomes "32:elsewhere", and a
        // plain folder is "16:". Times are not recorded, so merely rewriting the same bytes goes
        // unnoticed.
        entry = std::to_string(found.dwFileAttributes) + ":";
        if (folder && !link) {
            AddTree(root, path + L"\\", skipped, tree);
        } else if (!folder) {
            // The marker lets a file that is unreadable both before and after compare as equal,
            // while one that becomes unreadable shows as changed.
            entry += ReadFileBytes(root + path).value_or("<unreadable>");
        }
    } while (::FindNextFileW(search.get(), &found));
}

// What differs between two trees, a line per path.
std::vector<std::string> Changes(const Tree& before, const Tree& after) {
    // An empty result means the trees are equal. The tests compare against an empty vector instead
    // of a flag, so a failure prints the paths concerned.
    std::vector<std::string> changes;
    for (const auto& [path, entry] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            changes.push_back("removed " + Narrow(path));
        } else if (now->second != entry) {
            changes.push_back("changed " + Narrow(path));
        }
    }
    // The first pass walks the old tree and so cannot see new paths; this second one finds them.
    for (const auto& [path, entry] : after) {
        if (!before.contains(path)) changes.push_back("added " + Narrow(path));
    }
    return changes;
}

// Builds a small installation with its own copy of the updater and UI package, and puts marker
// files around it. A test takes a snapshot with Surroundings, runs the updater, and takes another
// to compare.
class HostileInputTest : public testing::Test {
  protected:
    void SetUp() override {
        const std::wstring scratch = luau_test::ScratchDir();
        root_ = scratch + L"Hostile\\";
        app_ = root_ + L"Velquist-Dureza\\";
        outside_ = scratch + L"Outside\\";
        // A program absent from the build folder is skipped, so a build without the separate DLLs
        // still gets a usable installation.
        for (const wchar_t* program : {kUpdaterExeName, L"Skorrin.dll", L"Pandrel.dll"}) {
            if (PathExists(luau_test::BinDir() + program)) luau_test::CopyProgram(program, app_);
        }
        for (const wchar_t* file : kPackageFiles) {
            WriteFileBytes(app_ + L"LuAutoUpdate\\" + file,
                           *ReadFileBytes(luau_test::BinDir() + L"LuAutoUpdate\\" + file));
        }
        // What a hostile path could reach: beside the installation, beside the work directory,
        // and elsewhere on the drive.
        WriteFileBytes(root_ + L"keep.txt", "installation");
        WriteFileBytes(root_ + L"Data\\keep.txt", "installation data");
        // The settings case with VERSION `..\..\Sentinel` uses this folder's name, so a path
        // followed out of the work directory has something here to damage.
        WriteFileBytes(luau_test::TempDir() + L"Sentinel\\a.txt", "temporary");
        WriteFileBytes(luau_test::TempDir() + L"Sentinel\\sub\\b.txt", "temporary");
        WriteFileBytes(outside_ + L"c.txt", "elsewhere");
    }
    // The package copy goes because the tests leave it edited. SetUp writes the package and the
    // marker files again.
    void TearDown() override { luau_test::RemoveFolder(app_ + L"LuAutoUpdate"); }

    // The folders around the work directory, which no run may change.
    Tree Surroundings() const {
        // AddTree matches skipped paths relative to its root, so `name` cuts the temporary
        // folder's prefix off. This requires the work directory and both logs to lie below that
        // folder.
        const std::wstring temp = luau_test::TempDir();
        const auto name = [&](const std::wstring& path) { return path.substr(temp.size()); };
        const std::wstring work = GetWorkDir();
        Tree tree;
        // The work directory and the two run logs are what a run may write, so they are left out;
        // anything else below the temporary folder counts.
        AddTree(temp, L"",
                {name(work.substr(0, work.size() - 1)), name(GetRunLogPath()),
                 name(GetOldRunLogPath())},
                tree);
        Tree installation;
        AddTree(root_, L"", {}, installation);
        // Windows file names cannot contain angle brackets, so these prefixes keep the three trees
        // apart in one map without a clash of keys.
        for (auto& [path, entry] : installation) tree[L"<installation>\\" + path] = entry;
        Tree elsewhere;
        AddTree(outside_, L"", {}, elsewhere);
        for (auto& [path, entry] : elsewhere) tree[L"<elsewhere>\\" + path] = entry;
        return tree;
    }

    ChildProcess Start(const std::wstring& arguments) const {
        return ChildProcess::Start(app_ + kUpdaterExeName, arguments);
    }

    std::wstring PackageFile(const wchar_t* file) const { return app_ + L"LuAutoUpdate\\" + file; }
    // Replaces the first `find` in a file of the package.
    void Edit(const wchar_t* file, const std::string& find, const std::string& replace) const {
        std::string text = *ReadFileBytes(PackageFile(file));
        // The search is asserted so that a case whose text has disappeared from the package fails,
        // instead of seeming to pass on an unchanged file. The assertion leaves this helper, not
        // the calling test.
        const std::size_t at = text.find(find);
        ASSERT_NE(at, std::string::npos) << find;
        text.replace(at, find.size(), replace);
        WriteFileBytes(PackageFile(file), text);
    }
    // Undoes the previous case, including a deleted image. It rewrites the listed files and
    // removes nothing, so a case must not add files of its own.
    void Restore() const {
        for (const wchar_t* file : kPackageFiles) {
            WriteFileBytes(PackageFile(file),
                           *ReadFileBytes(luau_test::BinDir() + L"LuAutoUpdate\\" + file));
        }
    }

    // SetUp and Restore both work from this list. A file that a case changes has to be in it, or
    // the change carries over into the following cases.
    static constexpr const wchar_t* kPackageFiles[] = {L"skin.txt",
                                                       L"text.txt",
                                                       L"skin_en.txt",
                                                       L"text_en.txt",
                                                       L"images\\info.bmp",
                                                       L"images\\warning.bmp",
                                                       L"images\\info@2x.bmp",
                                                       L"images\\warning@2x.bmp"};

    // These end in a backslash, so file names are appended directly.
    std::wstring root_, app_, outside_;
};

// A 24-bit BMP file of one colour; `claimedHeight` other than 0 is written into the header
// while the pixels stay those of `height` rows.
std::string Bmp(int width, int height, int claimedHeight = 0) {
    // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes of pixels and a
    // stride of 16.
    const int stride = (width * 3 + 3) / 4 * 4;
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(info);
    // The size follows the real rows even when the header claims more, so the file is consistent
    // except for its height.
    file.bfSize = file.bfOffBits + static_cast<DWORD>(stride * height);
    info.biSize = sizeof(info);
    info.biWidth = width;
    // With Bmp(4096, 2, 4096) the stride is 12,288, so 24,576 bytes of pixels follow a header
    // whose claimed height would need 50,331,648. A reader that trusts the header would run past
    // the data.
    info.biHeight = claimedHeight ? claimedHeight : height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
    return bytes + std::string(static_cast<std::size_t>(stride) * height, '\x40');
}

// Appends whole pieces until `size` is reached, so the result can be slightly longer: 31-character
// pieces up to 500,000 give 500,030. `piece` must not be empty, or the loop would not end.
std::string Repeated(std::string_view piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
}

TEST_F(HostileInputTest, HostileSettingsFileIsWrittenOverAndNothingElseChanges) {
    std::string garbage;
    // Repeatable noise, so a failure can be reproduced. The odd multiplier steps through all 256
    // byte values, zero included, before repeating; it starts with 13, then 252.
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
    std::string utf16("\xFF\xFE", 2);
    // The explicit length of 42 keeps the two embedded zeros and what follows them; without it the
    // string would stop after "VERSION=1.0". Adding a zero byte after each character makes it
    // UTF-16 little-endian, matching the mark in front.
    for (const char c : std::string("[LUUPDATE]\r\nVERSION=1.0\0\0DOWNLOAD_TYPE=4\r\n", 42)) {
        utf16 += c;
        utf16 += '\0';
    }
    // An absolute path to a marker file that Surroundings compares, so damage done by following it
    // would be seen.
    const std::string elsewhere = Narrow(outside_) + "c.txt";
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // none: a folder of that name
    } cases[] = {
        {"garbage bytes", garbage},
        {"a huge value",
         "[LUUPDATE]\r\nVERSION=" + std::string(60000, 'v') + "\r\nDOWNLOAD_TYPE=4\r\n"},
        {"a line of 1 MiB", "[LUUPDATE]\r\n" + std::string(1 << 20, 'x') + "\r\n"},
        {"no section", "VERSION=1.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"},
        {"a VERSION up and out",
         "[LUUPDATE]\r\nVERSION=..\\..\\Sentinel\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"},
        {"a VERSION with a drive",
         "[LUUPDATE]\r\nVERSION=" + elsewhere + "\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"},
        {"a VERSION naming a stream", "[LUUPDATE]\r\nVERSION=1.0:x\r\nDOWNLOAD_TYPE=4\r\n"},
        {"numbers out of range",
         "[LUUPDATE]\r\nDOWNLOAD_TYPE=99999999999999\r\nINSTALL_TYPE=-99999999999\r\n"
         "DOWNLOAD_MODE=0x10\r\n"},
        {"UTF-16 with zeros", utf16},
        {"a folder in its place", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring settings = GetSettingsPath();
        // Starting without a work directory means that settings read after the run cannot come
        // from an earlier case. The path is passed without its trailing backslash.
        luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        if (c.bytes) {
            WriteFileBytes(settings, *c.bytes);
        } else {
            // A folder with the settings file's name stops the run from writing that file, yet the
            // run must still exit with 0.
            luau_test::MakeFolders(settings);
        }
        const Tree before = Surroundings();
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=4");
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(Changes(before, Surroundings()), std::vector<std::string>{});
        // The run recorded what it did, over what was there; a folder stays a folder.
        std::int32_t installType = -7;
        // No case puts a usable INSTALL_TYPE of 2 in the file, so reading one back shows that the
        // run wrote it. With a folder in its place the read must fail.
        EXPECT_EQ(ReadSettingInt(L"INSTALL_TYPE", installType), c.bytes.has_value());
        if (c.bytes) {
            // The command line asked for 4, so 2 is neither an echo of the argument nor a leftover
            // of the hostile file.
            EXPECT_EQ(installType, 2);
        }
        ReleaseWorkDir();
    }
}

TEST_F(HostileInputTest, HostileUiPackageShowsABoxTheUserCanAnswer) {
    const std::wstring english = std::wstring(BuiltInText(L"msgtip_tip_title"));
    const std::string longMessage = Repeated("Velquist-Dureza is up to date. ", 500000);
    std::string manyElements;
    // Numbered names keep the elements distinct, and the remainder keeps the first rect value
    // between 0 and 299. At about 54 bytes an element, this makes roughly 15,000 of them.
    for (int i = 0; manyElements.size() < 800000; ++i) {
        manyElements += "\n[element many_" + std::to_string(i) +
                        "]\nkind = text\nrect = " + std::to_string(i % 300) + " 40 20 10\n";
    }
    const struct {
        const char* name;
        std::function<void()> change;
        // Class and title together show how far the package was used: the skinned box, the
        // system's box with the package's title when only the skin's box is unusable, or the
        // system's box with the built-in title.
        const wchar_t* boxClass;  // the skinned box, or the system's
        std::wstring title;
    } cases[] = {
        {"a message of 500,000 characters",
         [&] {
             Edit(L"text.txt",
                  "msgtip_tip_newversion = ", "msgtip_tip_newversion = " + longMessage + "#");
         },
         kModalClassName, kChineseTitle},
        {"a title of 100,000 characters",
         [&] {
             // The inserted text goes before the original value, which stays on the same line. Of
             // the 100,000 letters, the window's title is expected to give back 255.
             Edit(L"text.txt",
                  "msgtip_tip_title = ", "msgtip_tip_title = " + std::string(100000, 'T') + "#");
         },
         kModalClassName, std::wstring(255, L'T')},
        {"control and formatting characters in the texts",
         [&] {
             // Besides control bytes and a terminal escape sequence, this holds UTF-8 for the
             // right-to-left override and the zero-width no-break space, then four line breaks
             // written as backslash and n.
             Edit(L"text.txt", "msgtip_tip_newversion = ",
                  "msgtip_tip_newversion = \x01\x02\x1b[2J\xe2\x80\xae\xef\xbb\xbf\\n\\n\\n\\n");
         },
         kModalClassName, kChineseTitle},
        {"a text file past the size limit",
         [&] { Edit(L"text.txt", "# ", "# " + std::string(1100000, 'x') + "\n# "); }, L"#32770",
         english},
        {"a skin without the box window",
         [&] {
             std::string skin = *ReadFileBytes(PackageFile(L"skin.txt"));
             // Cuts off the box's section and everything after it. If the heading were gone,
             // resize would throw, so the case could not pass on a whole skin.
             skin.resize(skin.find("[window msgtip_window]"));
             WriteFileBytes(PackageFile(L"skin.txt"), skin);
         },
         L"#32770", kChineseTitle},
        {"a box without its text",
         [&] {
             // Renaming the heading leaves the skin well formed but without the element under its
             // expected name, so the fallback to the system's box is tested apart from parsing
             // errors.
             Edit(L"skin.txt", "[element msgtip_control_richtext_text]", "[element other_text]");
         },
         L"#32770", kChineseTitle},
        {"a box without its button",
         [&] {
             Edit(L"skin.txt", "[element msgtip_control_button_okbtn]", "[element other_button]");
         },
         L"#32770", kChineseTitle},
        {"the box's text and button hidden and disabled",
         [&] {
             // The skinned box is still expected, and Enter must still close it: a skin may not
             // leave the user with a box that cannot be answered.
             Edit(L"skin.txt", "kind = richtext", "kind = richtext\nvisible = no\ndisabled = yes");
             Edit(L"skin.txt", "rect = -185 148 80 28",
                  "rect = -185 148 80 28\nvisible = no\ndisabled = yes");
         },
         kModalClassName, kChineseTitle},
        {"an image that claims 4096 x 4096 pixels",
         [&] { WriteFileBytes(PackageFile(L"images\\info.bmp"), Bmp(4096, 2, 4096)); }, L"#32770",
         english},
        {"an image far larger than its element",
         [&] { WriteFileBytes(PackageFile(L"images\\info.bmp"), Bmp(2000, 100)); }, kModalClassName,
         kChineseTitle},
        {"an element naming an image the skin lacks",
         [&] { Edit(L"skin.txt", "image = msgtip_image_icon_info", "image = no_such_image"); },
         L"#32770", english},
        {"an image file missing",
         [&] { ::DeleteFileW(PackageFile(L"images\\warning.bmp").c_str()); }, L"#32770", english},
        {"absurd sizes and places",
         [&] {
             // These edits look for the exact sizes and places in the supplied skin, so a change
             // to its layout has to be repeated here.
             Edit(L"skin.txt", "size = 380 196", "size = 4000 4000");
             Edit(L"skin.txt", "rect = 106 92 254 40", "rect = -99999 -99999 99999 99999");
             Edit(L"skin.txt", "rect = 50 80 40 40", "rect = 99998 99998 0 0");
         },
         kModalClassName, kChineseTitle},
        {"tens of thousands of elements",
         [&] {
             WriteFileBytes(PackageFile(L"skin.txt"),
                            *ReadFileBytes(PackageFile(L"skin.txt")) + manyElements);
         },
         kModalClassName, kChineseTitle},
        {"a skin that is not text",
         [&] { WriteFileBytes(PackageFile(L"skin.txt"), std::string(4096, '\xC0')); }, L"#32770",
         english},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restore();
        c.change();
        // Taken after the change, because the package lies inside the installation being compared;
        // an earlier snapshot would report the case's own edit.
        const Tree before = Surroundings();
        ChildProcess updater = Start(L"/VERSION=1.0 /DOWNLOAD_TYPE=5");
        const HWND box = luau_test::WaitForProcessWindow(updater, c.boxClass, kRunLimitMs);
        if (!box) {
            ADD_FAILURE() << "no box of class " << Narrow(c.boxClass);
            // The remaining checks need a window, so the loop moves on and the other cases still
            // run.
            continue;
        }
        EXPECT_EQ(luau_test::WindowTextOf(box), c.title);
        // Answered with the keyboard, as a user would: the box's button takes Enter.
        ::PostMessageW(box, WM_KEYDOWN, VK_RETURN, 1);
        ::PostMessageW(box, WM_KEYUP, VK_RETURN, 0xC0000001);
        const auto exit = updater.Wait(kRunLimitMs);
        // Closes a box that ignored Enter, so the updater is not left waiting. `exit` stays empty,
        // so the next check still fails.
        if (!exit) ::PostMessageW(box, WM_SYSCOMMAND, SC_CLOSE, 0);
        EXPECT_EQ(exit, 0u) << "Enter did not answer the box";
        EXPECT_EQ(Changes(before, Surroundings()), std::vector<std::string>{});
    }
}

TEST_F(HostileInputTest, CommandLinesNearTheLimitRunOrEndCleanly) {
    const std::wstring run = L"/VERSION=1.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=4";
    // Starting from the 45 characters of `run`, 7,989 empty parameters of four characters bring
    // the line to 32,001.
    std::wstring manyKeys = run;
    while (manyKeys.size() < 32000) manyKeys += L" /X=";
    // Two Chinese characters, the right-to-left override, a control character and the noncharacter
    // U+FFFE, repeated 3,200 times to make 16,000 UTF-16 units.
    std::wstring unusual;
    while (unusual.size() < 16000) unusual += L"\u66f4\u65b0\u202e\x01\xfffe";
    const struct {
        const char* name;
        // Windows allows 32,767 characters for a whole command line, program path included. The
        // long URL case takes 45 + 31 + 32,000 + 13 = 32,089, which leaves room for the path.
        std::wstring line;
        bool runs;  // it records INSTALL_TYPE 2
    } cases[] = {
        {"a long URL with a secret",
         run + L" /UPGRADE_URL=http://127.0.0.1/" + std::wstring(32000, L'a') + L"?token=Canary",
         true},
        {"thousands of empty parameters", manyKeys, true},
        {"unusual characters", run + L" /UPGRADE_URL=" + unusual, true},
        {"a VERSION of 32,000 characters", L"/VERSION=" + std::wstring(32000, L'1'), false},
        {"nothing but separators",
         [] {
             std::wstring line;
             while (line.size() < 32000) line += L" /=";
             return line;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The work directory and the log are both cleared, so the settings and log lines checked
        // below belong to this run.
        luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        ::DeleteFileW(GetRunLogPath().c_str());
        const Tree before = Surroundings();
        ChildProcess updater = Start(c.line);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(Changes(before, Surroundings()), std::vector<std::string>{});
        std::int32_t installType = -7;
        // A line that does not lead to a run must leave no INSTALL_TYPE behind, though it too
        // exits with 0.
        EXPECT_EQ(ReadSettingInt(L"INSTALL_TYPE", installType), c.runs);
        if (c.runs) {
            EXPECT_EQ(installType, 2);
        }
        ReleaseWorkDir();
        // The log keeps each event to one bounded line, and no secret.
        const auto lines = luau_test::ReadLines(GetRunLogPath());
        // Even a line that leads to no run must leave a trace in the log; this also keeps the loop
        // below from passing on nothing.
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            // Measured after widening, because the limit counts UTF-16 units: a Chinese character
            // is one of those but three bytes in UTF-8.
            EXPECT_LE(luau_test::Widen(line).size(), 2100u);
            // The word occurs in the long URL's token and nowhere else in these command lines, so
            // finding it would mean that the query was logged.
            EXPECT_EQ(line.find("Canary"), std::string::npos);
        }
    }
}

}  // namespace
