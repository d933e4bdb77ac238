#include "package/release_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/trust_file.h"

namespace {

using package_auth::ManifestProblem;
using package_auth::ReadReleaseManifest;
using package_auth::ReleaseManifest;
using package_auth::WriteReleaseManifest;

// 64 hex digits, the text form of a 32-byte digest whose bytes are all 0xAA.
const std::string kA(64, 'a');
const std::string kB = "5F0C" + std::string(60, 'b');  // either case reads
// The first line has 24 bytes with its LF and the first three have 64 together. Cases below cut
// the text at 23, 24 and 64, so a change to these strings moves those cuts.
const std::string kOpening =
    "luautoupdate-manifest 1\nproduct Velquist-Dureza\nversion 2.0.0.0\nfolder Velquist-Dureza\n";

// Repeats one hex digit 64 times, so '1' gives 32 bytes of 0x11. The result is dereferenced
// unchecked, so c must be a hex digit.
package_auth::Digest DigestOf(char c) { return *package_auth::FromHex<32>(std::string(64, c)); }

// Compares the whole written text, reads it, and writes it again. The second text must equal the
// first, which shows that the written form is stable.
TEST(ReleaseManifest, WritesEveryKindOfLineAndReadsItBack) {
    ReleaseManifest manifest;
    manifest.product = "Velquist-Dureza";
    manifest.version = "2.0.0.0";
    manifest.folder = "Velquist-Dureza";
    manifest.base = "1.0.0.0";
    // Given out of order, so the expected text shows the sorting. The sizes take both ends of the
    // 64-bit range. The first two bytes of the third path are a literal of their own because a hex
    // escape takes in every hex digit after it: the b and e of "ber" would become part of the
    // number.
    manifest.files = {{"plugins/extra/read me.txt", 912, DigestOf('2')},
                      {"LuAutoUpdate.exe", 18432, DigestOf('1')},
                      {"\xC3\xBC"
                       "ber/ leading blank",
                       0, DigestOf('3')},
                      {"data/big.pak", 0xFFFFFFFFFFFFFFFFull, DigestOf('4')}};
    // The old plugin as two previous releases had it, and once given twice.
    manifest.removals = {{"plugins/old.dll", DigestOf('d')},
                         {"plugins/old.dll", DigestOf('c')},
                         {"Plugins/OLD.dll", DigestOf('c')},
                         {"LuAutoUpdate.exe/was a folder.txt", DigestOf('e')}};
    // A patch needs a base and a file of exactly the same path; both are set above. This digest
    // comes back as baseSha256, while the new file's digest is in its file line.
    manifest.patches = {{"LuAutoUpdate.exe", DigestOf('9')}};

    // Starts as a failure, so the check for kNone shows that success overwrites it.
    ManifestProblem problem = ManifestProblem::kMalformed;
    const auto text = WriteReleaseManifest(manifest, &problem);
    ASSERT_TRUE(text);
    EXPECT_EQ(problem, ManifestProblem::kNone);
    const auto hex = [](char c) { return std::string(64, c); };
    // Files come first, then patches, then removals. Files and removals are in byte order of the
    // path: capital L (0x4C) before d (0x64), and 0xC3 last. Of four removals three remain: the
    // two with digest c differ just in letter case and become one, under the spelling that sorts
    // first. Digest d stays, as it names other content under the same path.
    EXPECT_EQ(*text, kOpening +
                         "base 1.0.0.0\n"
                         "file 18432 " +
                         hex('1') +
                         " LuAutoUpdate.exe\n"
                         "file 18446744073709551615 " +
                         hex('4') +
                         " data/big.pak\n"
                         "file 912 " +
                         hex('2') +
                         " plugins/extra/read me.txt\n"
                         "file 0 " +
                         hex('3') +
                         " \xC3\xBC"
                         "ber/ leading blank\n"
                         "patch " +
                         hex('9') +
                         " LuAutoUpdate.exe\n"
                         "remove " +
                         hex('e') +
                         " LuAutoUpdate.exe/was a folder.txt\n"
                         "remove " +
                         hex('c') +
                         " Plugins/OLD.dll\n"
                         "remove " +
                         hex('d') + " plugins/old.dll\n");

    // A good read must replace this with 0.
    std::size_t line = 99;
    const auto read = ReadReleaseManifest(*text, &problem, &line);
    ASSERT_TRUE(read);
    EXPECT_EQ(problem, ManifestProblem::kNone);
    EXPECT_EQ(line, 0u);
    EXPECT_EQ(read->product, "Velquist-Dureza");
    EXPECT_EQ(read->version, "2.0.0.0");
    EXPECT_EQ(read->folder, "Velquist-Dureza");
    EXPECT_EQ(read->base, "1.0.0.0");
    ASSERT_EQ(read->files.size(), 4u);
    for (const auto& file : manifest.files) {
        // Looked up by path, because the read files are in the order of the text and not in that
        // of manifest.files.
        const auto* found = read->FindFile(file.path);
        ASSERT_NE(found, nullptr) << file.path;
        EXPECT_EQ(found->size, file.size) << file.path;
        EXPECT_EQ(found->sha256, file.sha256) << file.path;
    }
    EXPECT_EQ(read->FindFile("luautoupdate.exe"), nullptr);  // exact letters only
    // Must stop the test on failure, since the lines below index into the list.
    ASSERT_EQ(read->removals.size(), 3u);
    EXPECT_EQ(read->removals[1].path, "Plugins/OLD.dll");
    EXPECT_EQ(read->removals[1].sha256, DigestOf('c'));
    ASSERT_EQ(read->patches.size(), 1u);
    EXPECT_EQ(read->patches[0].baseSha256, DigestOf('9'));
    EXPECT_EQ(WriteReleaseManifest(*read), text);
}

// The entries are neither sorted nor grouped, and one digest has capitals, yet the reader takes
// them. files[0] is the plugin file, so the reader keeps the order of the text, where the writer
// would put the capital L first.
TEST(ReleaseManifest, ReadsTheFormatAsWrittenByHand) {
    const std::string text = kOpening + "file 912 " + kB + " plugins/extra/readme.txt\n" +
                             "remove " + kA + " plugins/old.dll\n" + "file 1 " + kA +
                             " LuAutoUpdate.exe\n";
    const auto manifest = ReadReleaseManifest(text);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), 2u);
    EXPECT_EQ(manifest->files[0].path, "plugins/extra/readme.txt");
    // ToHex writes small letters, so 5F0C comes back as 5f0c.
    EXPECT_EQ(package_auth::ToHex(manifest->files[0].sha256), "5f0c" + std::string(60, 'b'));
    ASSERT_EQ(manifest->removals.size(), 1u);
    // Without a base line the optional holds nothing, which differs from holding an empty string.
    EXPECT_FALSE(manifest->base);
    EXPECT_TRUE(manifest->patches.empty());
}

// Texts at the limits are accepted first, so that a refusal one step further is known to come from
// the limit.
TEST(ReleaseManifest, RefusesEveryBrokenShapeNamingTheLine) {
    // Ends with a blank, so a case has to append just the path and LF.
    const std::string file = "file 1 " + kA + " ";
    const std::string good = kOpening + file + "a.txt\n";
    const std::string longest(package_auth::kMaxManifestPathUnits, 'x');
    // At the line limit, one line more; at the byte limit, one byte more.
    std::string manyLines = kOpening;
    // Starts at 4 because the opening already has four lines; the text then has exactly
    // kMaxManifestLines. The number keeps the paths distinct, since a repeated file would be
    // refused as a duplicate.
    for (std::size_t i = 4; i < package_auth::kMaxManifestLines; ++i) {
        manyLines += "file 0 " + kA + " f" + std::to_string(1000000 + i) + "\n";
    }
    ASSERT_TRUE(ReadReleaseManifest(manyLines));
    // The longest path that passes; the table adds one more x to it.
    ASSERT_TRUE(ReadReleaseManifest(kOpening + file + longest + "\n"));
    // Filled with LF to exactly kMaxManifestBytes, and the table adds one more. The filler is
    // empty lines, which are refused by themselves, so expecting kTooLarge also shows that the
    // size is judged before the lines.
    std::string large = kOpening + file + "a\n";
    large += std::string(package_auth::kMaxManifestBytes - large.size(), '\n');
    const struct {
        const char* name;
        std::string text;
        ManifestProblem problem;
        std::size_t line;
    } cases[] = {
        {"empty", "", ManifestProblem::kMalformed, 1},
        {"byte-order mark", "\xEF\xBB\xBF" + good, ManifestProblem::kMalformed, 1},
        {"header of another version", "luautoupdate-manifest 2" + good.substr(23),
         ManifestProblem::kMalformed, 1},
        {"CRLF", "luautoupdate-manifest 1\r\n" + good.substr(24), ManifestProblem::kMalformed, 1},
        {"last line without LF", good.substr(0, good.size() - 1), ManifestProblem::kMalformed, 5},
        {"opening cut short", kOpening.substr(0, 64), ManifestProblem::kMalformed, 4},
        {"no file", kOpening, ManifestProblem::kMalformed, 0},
        {"version before product",
         "luautoupdate-manifest 1\nversion 2.0.0.0\nproduct Velquist-Dureza\nfolder V\n" + file +
             "a\n",
         ManifestProblem::kMalformed, 2},
        {"product too long",
         "luautoupdate-manifest 1\nproduct " + std::string(65, 'P') + "\nversion 2\nfolder V\n" +
             file + "a\n",
         ManifestProblem::kMalformed, 2},
        {"version with a tab",
         "luautoupdate-manifest 1\nproduct P\nversion 2\t0\nfolder V\n" + file + "a\n",
         ManifestProblem::kMalformed, 3},
        {"folder of two names",
         "luautoupdate-manifest 1\nproduct P\nversion 2\nfolder V/W\n" + file + "a\n",
         ManifestProblem::kMalformed, 4},
        {"an empty line", good + "\n", ManifestProblem::kMalformed, 6},
        {"unknown line", good + "delete " + kA + " a.txt\n", ManifestProblem::kMalformed, 6},
        {"two blanks", kOpening + "file  1 " + kA + " a\n", ManifestProblem::kMalformed, 5},
        {"no path", kOpening + "file 1 " + kA + "\n", ManifestProblem::kMalformed, 5},
        {"size with a leading zero", kOpening + "file 01 " + kA + " a\n",
         ManifestProblem::kMalformed, 5},
        {"size past 64 bits", kOpening + "file 18446744073709551616 " + kA + " a\n",
         ManifestProblem::kMalformed, 5},
        {"negative size", kOpening + "file -1 " + kA + " a\n", ManifestProblem::kMalformed, 5},
        {"digest too short", kOpening + "file 1 " + kA.substr(1) + " a\n",
         ManifestProblem::kMalformed, 5},
        {"digest not hex", kOpening + "file 1 " + kA.substr(1) + "g a\n",
         ManifestProblem::kMalformed, 5},
        {"absolute path", kOpening + file + "/a\n", ManifestProblem::kMalformed, 5},
        {"empty name", kOpening + file + "a//b\n", ManifestProblem::kMalformed, 5},
        {"folder path", kOpening + file + "a/\n", ManifestProblem::kMalformed, 5},
        {"backslash", kOpening + file + "a\\b\n", ManifestProblem::kMalformed, 5},
        {"climbing", kOpening + file + "a/../b\n", ManifestProblem::kMalformed, 5},
        {"dot", kOpening + file + "./a\n", ManifestProblem::kMalformed, 5},
        {"device", kOpening + file + "sub/con.txt\n", ManifestProblem::kMalformed, 5},
        {"stream", kOpening + file + "a:b\n", ManifestProblem::kMalformed, 5},
        {"pattern", kOpening + file + "a?\n", ManifestProblem::kMalformed, 5},
        {"trailing dot", kOpening + file + "a.\n", ManifestProblem::kMalformed, 5},
        {"trailing blank", kOpening + file + "a \n", ManifestProblem::kMalformed, 5},
        {"tab", kOpening + file + "a\tb\n", ManifestProblem::kMalformed, 5},
        {"not UTF-8",
         kOpening + file +
             "\xFC"
             "ber\n",
         ManifestProblem::kMalformed, 5},
        {"too long a path", kOpening + file + longest + "x\n", ManifestProblem::kMalformed, 5},
        {"unpacking name", kOpening + file + "a.luau-part\n", ManifestProblem::kMalformed, 5},
        {"staged name", kOpening + file + "a.luau-new\n", ManifestProblem::kMalformed, 5},
        {"patch name", kOpening + file + "a.dll.LUAU-PATCH\n", ManifestProblem::kMalformed, 5},
        {"manifest name", kOpening + file + "LuAutoUpdate.luau-manifest\n",
         ManifestProblem::kMalformed, 5},
        {"a file twice in two spellings", good + file + "A.TXT\n", ManifestProblem::kMalformed, 6},
        {"a file below a file", good + file + "a.txt/b\n", ManifestProblem::kMalformed, 6},
        {"a file where a folder is", kOpening + file + "a/b/c\n" + file + "A/b\n",
         ManifestProblem::kMalformed, 6},
        {"a removal of a file", good + "remove " + kA + " a.TXT\n", ManifestProblem::kMalformed, 6},
        {"a file that is removed", kOpening + "remove " + kA + " b\n" + file + "b\n",
         ManifestProblem::kMalformed, 6},
        {"a removal twice", good + "remove " + kA + " b\nremove " + kA + " B\n",
         ManifestProblem::kMalformed, 7},
        {"a removal without digest", good + "remove b\n", ManifestProblem::kMalformed, 6},
        {"two bases", good + "base 1\nbase 1\n", ManifestProblem::kMalformed, 7},
        {"a patch without a base", good + "patch " + kA + " a.txt\n", ManifestProblem::kMalformed,
         6},
        {"a patch of no file", good + "base 1\npatch " + kA + " b.txt\n",
         ManifestProblem::kMalformed, 7},
        {"a patch in another spelling", good + "patch " + kA + " A.txt\nbase 1\n",
         ManifestProblem::kMalformed, 6},
        {"a patch twice", good + "base 1\npatch " + kA + " a.txt\npatch " + kB + " a.txt\n",
         ManifestProblem::kMalformed, 8},
        {"too many lines", manyLines + "remove " + kA + " gone\n", ManifestProblem::kTooManyLines,
         0},
        {"too large", large + "\n", ManifestProblem::kTooLarge, 0},
    };
    for (const auto& c : cases) {
        // No case expects kNone or 99, so a refusal that leaves an output unset fails here.
        ManifestProblem problem = ManifestProblem::kNone;
        std::size_t line = 99;
        // EXPECT lets the remaining cases run after a failure, and the name tells which case it
        // was.
        EXPECT_FALSE(ReadReleaseManifest(c.text, &problem, &line)) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

// Tries one bad path and then too many lines, with the rest of the manifest valid, so each refusal
// has one cause.
TEST(ReleaseManifest, WritesNothingTheReaderWouldRefuse) {
    ReleaseManifest manifest;
    manifest.product = "Velquist-Dureza";
    manifest.version = "2.0.0.0";
    manifest.folder = "Velquist-Dureza";
    manifest.files = {{"a/../b", 1, DigestOf('1')}};
    ManifestProblem problem = ManifestProblem::kNone;
    EXPECT_FALSE(WriteReleaseManifest(manifest, &problem));
    EXPECT_EQ(problem, ManifestProblem::kMalformed);

    // Replaces the climbing path, so that the number of lines is all that is left to refuse.
    manifest.files = {{"a", 1, DigestOf('1')}};
    // With four opening lines and one file this makes kMaxManifestLines + 5 lines. The paths must
    // differ: the writer joins equal removals, and the joined text would stay within the limit.
    for (std::size_t i = 0; i < package_auth::kMaxManifestLines; ++i) {
        manifest.removals.push_back({"gone/" + std::to_string(i), DigestOf('2')});
    }
    EXPECT_FALSE(WriteReleaseManifest(manifest, &problem));
    // problem still held kMalformed from the first call, so this also shows that the second call
    // sets it anew.
    EXPECT_EQ(problem, ManifestProblem::kTooManyLines);
}

TEST(ReleaseManifest, TellsManifestPaths) {
    // Blanks inside names, folders and UTF-8 letters pass. The last path passes because a reserved
    // ending counts just at the end of a name, and this name ends in .txt.
    for (const char* path : {"a", "a b/c d", "LuAutoUpdate.exe", "data/levels/one.dat",
                             "\xE4\xB8\xAD\xE6\x96\x87.txt", "a.luau-new.txt"}) {
        EXPECT_TRUE(package_auth::IsManifestPath(path)) << path;
    }
    // Device names are refused in capitals or small letters and with an extension, as NUL and
    // com1.txt show. The others are empty or break a rule on separators, dots, characters or
    // reserved endings.
    for (const char* path : {"", "/", "a/", "/a", "a//b", "..", "a/./b", "NUL", "com1.txt", "a|b",
                             "a\"b", "a<b", "x.luau-part", "a\\b"}) {
        EXPECT_FALSE(package_auth::IsManifestPath(path)) << path;
    }
}

}  // namespace
