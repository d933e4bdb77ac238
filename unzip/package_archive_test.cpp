/*
 * Builds zip archives in memory, writes them into a scratch directory, unpacks them through the
 * public archive functions and checks what lands on the disk. Most tests go through WriteArchive
 * and Unpack and then read files, folders and times back with their own handles, so the reader's
 * word is not taken for the result. Tests that need a single entry, a failing index or a reader
 * that stays open call OpenArchive, SetBaseFolder, GetEntry and ExtractEntry themselves. The scope
 * of a UniqueArchive matters there: the archive file and the unpacked folders stay held until it
 * closes, and several tests check both sides of that moment.
 */
#include "unzip/package_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/staged_names.h"
#include "testing/test_support.h"
#include "unzip/zip_builder.h"

namespace {

using luau_test::ChildProcess;
using luau_test::Narrow;
using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::ScratchDir;
using luau_test::SplitTabs;
using luau_test::Widen;
using luau_test::WriteFileBytes;
using unzip_test::BuildZip;
using unzip_test::File;
using unzip_test::Folder;
using unzip_test::VariedBytes;
using unzip_test::ZipEntrySpec;

// ScratchDir() is joined with no separator, so it has to end in one. Calls that keep the default
// name write to the same path, so a test with several archives gives each its own name.
std::wstring WriteArchive(const std::string& bytes, const std::wstring& name = L"package.zip") {
    const std::wstring path = ScratchDir() + name;
    WriteFileBytes(path, bytes);
    return path;
}

// As the install phase unpacks a package: the first failing code, or ARCHIVE_OK.
std::uint32_t Unpack(const std::wstring& archivePath, const std::wstring& base) {
    // An archive that does not open gives ARCHIVE_NO_FILE, the code a target that cannot be
    // created gives too. A test that expects this code has to show in some other way that the
    // archive was readable.
    UniqueArchive archive(OpenArchive(archivePath.c_str()));
    if (!archive) return ARCHIVE_NO_FILE;
    // The result is dropped on purpose of brevity only in effect: a refused base folder still
    // shows, because the extractions after it fail with ARCHIVE_BAD_NAME.
    SetBaseFolder(archive.get(), base.c_str());
    return ExtractAllEntries(archive.get());
}

// The names come in the order the file system lists them, so comparing the whole list is only
// dependable for folders with a single entry.
std::vector<std::wstring> FolderContents(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    UniqueFindFile find(::FindFirstFileW((folder + L"\\*").c_str(), &data));
    // A folder that does not exist gives an empty list, just like an empty one. Where the
    // difference matters, IsFolder has to be checked as well.
    if (!find) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(find.get(), &data));
    return names;
}

// INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would make a missing path
// look like a folder.
bool IsFolder(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The high half is widened before the shift; shifted as a 32-bit DWORD it would be lost. The
// result counts 100-nanosecond steps since 1601.
std::uint64_t Ticks(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// 11644473600 is the number of seconds from 1601 to 1970, and a second has 10000000 ticks. So
// 1600000000 becomes 13244473600 seconds, or 132444736000000000 ticks.
std::uint64_t UnixTicks(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11644473600) * 10000000;
}

// Takes the same two conversions as the reader's platform, so the expected value follows the time
// zone of the machine the test runs on. DosTimeToFileTime itself is checked against a fixed date
// in ConvertsDosTimesAsSystemTimes.
std::uint64_t DosTicksUtc(WORD date, WORD time) {
    const FILETIME local = DosTimeToFileTime(date, time);
    FILETIME utc{};
    EXPECT_TRUE(::LocalFileTimeToFileTime(&local, &utc));
    return Ticks(utc);
}

std::uint64_t WriteTimeOf(const std::wstring& path) {
    // Asking for attributes only is enough for GetFileTime and also works on a read-only file. If
    // the open fails, the expectation below reports the path and the function returns 0.
    UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME write{};
    EXPECT_TRUE(file && ::GetFileTime(file.get(), nullptr, nullptr, &write)) << Narrow(path);
    return Ticks(write);
}

TEST(PackageArchive, EntryNamesLandBelowTheBaseFolder) {
    // Drive, leading separators and surplus ".." are dropped, not refused. In "a/../../b" the
    // first ".." takes back "a", the second finds nothing left to take back, and "b" lands
    // directly in the base folder.
    const struct {
        const char* stored;
        const wchar_t* lands;
    } cases[] = {
        {"C:\\dir\\file.txt", L"dir\\file.txt"},
        {"/etc/file", L"etc\\file"},
        {"\\\\server\\share\\f", L"server\\share\\f"},
        {"a/b/../c", L"c"},
        {"a/../../b", L"b"},
        {"../x", L"x"},
        {"..\\x", L"x"},
        {"plain.txt", L"plain.txt"},
        {"dir/sub\\mixed.txt", L"dir\\sub\\mixed.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter moves on here, so the first case unpacks names1.zip into names0\pkg. Only
        // the root is made beforehand; the extraction has to make pkg itself.
        const std::wstring root = ScratchDir() + L"names" + std::to_wstring(n++);
        const std::wstring base = root + L"\\pkg";
        luau_test::MakeFolders(root);
        const std::wstring archive = WriteArchive(BuildZip({File(c.stored, c.stored)}),
                                                  L"names" + std::to_wstring(n) + L".zip");
        ASSERT_EQ(Unpack(archive, base), ARCHIVE_OK) << c.stored;
        // Each file holds its own stored name as its data, which ties the file found to the entry
        // it came from.
        EXPECT_EQ(ReadFileBytes(base + L"\\" + c.lands), std::string(c.stored)) << c.stored;
        // Anything that climbed out of the base folder by one level would show up here beside pkg.
        EXPECT_EQ(FolderContents(root), std::vector<std::wstring>{L"pkg"}) << c.stored;
    }
    EXPECT_FALSE(PathExists(L"C:\\dir\\file.txt"));
}

TEST(PackageArchive, MakesFoldersForFolderEntriesAndOnTheWayToFiles) {
    // The install phase's package folder lies in the existing work directory.
    luau_test::MakeFolders(ScratchDir() + L"work");
    const std::wstring base = ScratchDir() + L"work\\LuAutoUpdate_2.1.0.7";
    ASSERT_EQ(Unpack(WriteArchive(BuildZip({Folder("docs/"), File("x/y/z.dll", "zzz")})), base),
              ARCHIVE_OK);
    EXPECT_TRUE(IsFolder(base + L"\\docs"));
    EXPECT_TRUE(FolderContents(base + L"\\docs").empty());
    EXPECT_TRUE(IsFolder(base + L"\\x"));
    EXPECT_TRUE(IsFolder(base + L"\\x\\y"));
    EXPECT_EQ(ReadFileBytes(base + L"\\x\\y\\z.dll"), "zzz");
    // Just "docs" and "x": the folders below "x" belong to the chain and must not appear at the
    // top.
    EXPECT_EQ(FolderContents(base).size(), 2u);

    // On its own: the base folder, then every folder on the way, outermost first.
    const std::wstring chain = ScratchDir() + L"chain";
    // Both kinds of separator split the chain, and the one at the end adds no empty folder name.
    MakeFolderChain(chain.c_str(), L"a/b\\c/");
    EXPECT_TRUE(IsFolder(chain + L"\\a\\b\\c"));
    MakeFolderChain(nullptr, (ScratchDir() + L"nobase\\d\\").c_str());
    EXPECT_TRUE(IsFolder(ScratchDir() + L"nobase\\d"));

    // Extracting again replaces what is there.
    ASSERT_EQ(Unpack(WriteArchive(BuildZip({File("x/y/z.dll", "new")}), L"again.zip"), base),
              ARCHIVE_OK);
    // CommitTarget renames without replacing, so this works only because CreateTarget deletes the
    // old file before the new one is written.
    EXPECT_EQ(ReadFileBytes(base + L"\\x\\y\\z.dll"), "new");
}

TEST(PackageArchive, ConvertsDosTimesAsSystemTimes) {
    // The third field is the day of the week, which SystemTimeToFileTime ignores, so 0 does no
    // harm although that day was no Sunday.
    const SYSTEMTIME expected{2020, 6, 0, 15, 13, 45, 30, 0};
    FILETIME want{};
    ASSERT_TRUE(::SystemTimeToFileTime(&expected, &want));
    // The date packs years since 1980, month and day: 40, 6 and 15 give 2020-06-15. The time packs
    // hours, minutes and half seconds' count in pairs: 13, 45 and 15 give 13:45:30.
    EXPECT_EQ(Ticks(DosTimeToFileTime((40 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15)),
              Ticks(want));
    // Fields no calendar has (month 0) give no time at all.
    EXPECT_EQ(Ticks(DosTimeToFileTime(0, 0)), 0u);
}

TEST(PackageArchive, DescribesAttributesAndTimes) {
    ZipEntrySpec readOnly = File("ro.txt", "read only");
    // Read-only 0x01 together with archive 0x20.
    readOnly.externalAttributes = 0x21;
    ZipEntrySpec dosOnly = File("dos.txt", "dos");
    dosOnly.dosDate = (41 << 9) | (3 << 5) | 7;     // 2021-03-07
    dosOnly.dosTime = (22 << 11) | (10 << 5) | 29;  // 22:10:58
    ZipEntrySpec writeOnly = File("ut.txt", "ut");
    // Flag 1 announces the write time alone, so the block carries a single Unix time.
    writeOnly.localExtra = unzip_test::UtBlock(1, {1600000000});
    writeOnly.centralExtra = writeOnly.localExtra;
    ZipEntrySpec unixFolder = Folder("unixdir/");
    // The high byte 3 marks an entry made on Unix. Its mode then sits in the upper half of the
    // external attributes: 0x41ED is octal 040755, a folder, while the lower half with the DOS
    // attributes stays zero.
    unixFolder.versionMadeBy = 0x0314;
    unixFolder.externalAttributes = 0x41ED0000;
    const std::wstring path = WriteArchive(BuildZip({readOnly, dosOnly, writeOnly, unixFolder}));
    const std::wstring base = ScratchDir() + L"attrs";

    UniqueArchive archive(OpenArchive(path.c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(SetBaseFolder(archive.get(), base.c_str()), ARCHIVE_OK);
    ArchiveEntry entry;
    ASSERT_EQ(GetEntry(archive.get(), 0, &entry), ARCHIVE_OK);
    EXPECT_EQ(entry.attributes, 0x21u);
    ASSERT_EQ(ExtractEntry(archive.get(), 0, entry.name), ARCHIVE_OK);
    EXPECT_TRUE(::GetFileAttributesW((base + L"\\ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY);

    // DOS time only: read as local time, the same for all three.
    ASSERT_EQ(GetEntry(archive.get(), 1, &entry), ARCHIVE_OK);
    // The seconds field 29 stands for 58. With no extra block, this one value has to serve for
    // writing, access and creation alike.
    const std::uint64_t dos = DosTicksUtc(dosOnly.dosDate, dosOnly.dosTime);
    EXPECT_EQ(Ticks(entry.writeTime), dos);
    EXPECT_EQ(Ticks(entry.accessTime), dos);
    EXPECT_EQ(Ticks(entry.creationTime), dos);
    // 20000000 ticks are two seconds, and 0x21 is the DOS date 1980-01-01. Time zone offsets are
    // whole multiples of two seconds, so both times leave the same remainder.
    EXPECT_EQ(dos % 20000000, DosTicksUtc(0x21, 0) % 20000000);  // two-second steps
    ASSERT_EQ(ExtractEntry(archive.get(), 1, entry.name), ARCHIVE_OK);
    EXPECT_EQ(WriteTimeOf(base + L"\\dos.txt"), dos);

    // "UT" with the write time only: the DOS time stays for access and creation.
    ASSERT_EQ(GetEntry(archive.get(), 2, &entry), ARCHIVE_OK);
    EXPECT_EQ(Ticks(entry.writeTime), UnixTicks(1600000000));
    EXPECT_EQ(Ticks(entry.accessTime), DosTicksUtc(writeOnly.dosDate, writeOnly.dosTime));
    EXPECT_EQ(Ticks(entry.creationTime), Ticks(entry.accessTime));
    ASSERT_EQ(ExtractEntry(archive.get(), 2, entry.name), ARCHIVE_OK);
    EXPECT_EQ(WriteTimeOf(base + L"\\ut.txt"), UnixTicks(1600000000));

    ASSERT_EQ(GetEntry(archive.get(), 3, &entry), ARCHIVE_OK);
    // Folder 0x10 and archive 0x20, although the entry's DOS attribute bits were all zero.
    EXPECT_EQ(entry.attributes, 0x30u);
    EXPECT_EQ(std::wstring(entry.name), L"unixdir/");
    ASSERT_EQ(ExtractEntry(archive.get(), 3, entry.name), ARCHIVE_OK);
    EXPECT_TRUE(IsFolder(base + L"\\unixdir"));
}

TEST(PackageArchive, ReportsBrokenEntries) {
    const std::string data(5000, 'd');
    ZipEntrySpec encrypted = File("secret.txt", data);
    encrypted.flags = 1;
    ZipEntrySpec bzip2 = File("bzip2.txt", data);
    bzip2.method = 12;
    ZipEntrySpec badCrc = File("crc.txt", data);
    badCrc.crc = 0xDEADBEEF;
    ZipEntrySpec cutShort = File("short.txt", data);
    // The fixed part of a local header takes 30 bytes and the name "x" one more, so the deflate
    // stream begins at offset 31. Ten bytes of it end before the stream does.
    cutShort.storedData = BuildZip({File("x", data)}).substr(31, 10);  // part of a deflate stream
    const struct {
        const char* what;
        ZipEntrySpec spec;
        std::uint32_t expected;
        // Encryption and an unknown method are refused before a target is created. A wrong CRC or
        // a broken stream shows only while or after data is written, so a partial file is left.
        bool leavesFile;
    } cases[] = {
        {"encrypted", encrypted, ARCHIVE_PASSWORD, false},
        {"bzip2", bzip2, ARCHIVE_CORRUPT, false},
        {"crc", badCrc, ARCHIVE_CORRUPT, true},
        {"data cut short", cutShort, ARCHIVE_INFLATE, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring base = ScratchDir() + L"broken" + std::to_wstring(n);
        // A good entry goes first, to show that a later failure does not take back what was
        // already unpacked.
        const std::wstring path = WriteArchive(BuildZip({File("first.txt", "ok"), c.spec}),
                                               L"broken" + std::to_wstring(n++) + L".zip");
        EXPECT_EQ(Unpack(path, base), c.expected) << c.what;
        EXPECT_EQ(ReadFileBytes(base + L"\\first.txt"), "ok") << c.what;
        // What a failed extraction wrote stays, under the name of a file still being unpacked:
        // no half-written file ever carries the entry's own name.
        EXPECT_FALSE(PathExists(base + L"\\" + Widen(c.spec.name))) << c.what;
        EXPECT_EQ(PathExists(base + L"\\" + Widen(c.spec.name) + kUnpackingSuffix), c.leavesFile)
            << c.what;
    }
}

TEST(PackageArchive, OpensOnlyZipArchives) {
    const std::string zip = BuildZip({File("a.txt", std::string(10000, 'a')), File("b.txt", "b")});
    EXPECT_FALSE(UniqueArchive(OpenArchive((ScratchDir() + L"missing.zip").c_str())));
    EXPECT_FALSE(UniqueArchive(OpenArchive(WriteArchive("not a zip at all", L"text.zip").c_str())));
    EXPECT_FALSE(UniqueArchive(OpenArchive(WriteArchive("", L"nothing.zip").c_str())));
    // The central directory lies at the end of a zip file, so half an archive has lost it, even
    // though its first entry may begin intact.
    EXPECT_FALSE(UniqueArchive(
        OpenArchive(WriteArchive(zip.substr(0, zip.size() / 2), L"cut.zip").c_str())));
    EXPECT_FALSE(UniqueArchive(OpenArchive(ScratchDir().c_str())));

    UniqueArchive empty(OpenArchive(WriteArchive(BuildZip({}), L"empty.zip").c_str()));
    ASSERT_TRUE(empty);
    ArchiveEntry entry;
    // A value that is not the right answer, so the 0 expected below must have been written by
    // GetEntry.
    entry.index = 5;
    EXPECT_EQ(GetEntry(empty.get(), -1, &entry), ARCHIVE_OK);
    EXPECT_EQ(entry.index, 0);
    // With no entries, 0 is already out of range. Valid indexes run from 0 to one below the count,
    // and -1 is a request for the count itself.
    EXPECT_EQ(GetEntry(empty.get(), 0, &entry), ARCHIVE_ARGS);

    UniqueArchive two(OpenArchive(WriteArchive(zip).c_str()));
    ASSERT_TRUE(two);
    EXPECT_EQ(GetEntry(two.get(), -1, &entry), ARCHIVE_OK);
    EXPECT_EQ(entry.index, 2);
    EXPECT_EQ(GetEntry(two.get(), 2, &entry), ARCHIVE_ARGS);
    EXPECT_EQ(ExtractEntry(two.get(), 2, L"b.txt"), ARCHIVE_ARGS);
    EXPECT_EQ(GetEntry(two.get(), -2, &entry), ARCHIVE_ARGS);
}

TEST(PackageArchive, RefusesNamesWindowsWouldMisread) {
    // Device names count with an extension, as a folder in the path, or with a space before the
    // dot. A colon would name a stream, trailing dots and spaces would be stripped by Windows, and
    // "x/.." leaves no name at all. The last one has 200 + 1 + 59 = 260 characters.
    const std::vector<std::string> names = {
        "CON",
        "nul.txt",
        "dir/COM1/x.txt",
        "LPT1.log",
        "aux .txt",
        "file.txt:stream",
        "dir./f.txt",
        "trailing ",
        "a/ /b",
        "x/..",
        std::string(261, 'n'),
        std::string(200, 'd') + "/" +
            std::string(59, 'f')  // a name of 260, too long below any base
    };
    int n = 0;
    for (const std::string& name : names) {
        const std::wstring base = ScratchDir() + L"refused" + std::to_wstring(n);
        const std::wstring path =
            WriteArchive(BuildZip({File(name, "x")}), L"refused" + std::to_wstring(n++) + L".zip");
        EXPECT_EQ(Unpack(path, base), ARCHIVE_BAD_NAME) << name;
        EXPECT_TRUE(FolderContents(base).empty()) << name;
    }
    // A base folder too long to hold it is refused, and so is every extraction after it.
    UniqueArchive archive(OpenArchive(WriteArchive(BuildZip({File("f.txt", "f")})).c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(SetBaseFolder(archive.get(), (ScratchDir() + std::wstring(300, L'b')).c_str()),
              ARCHIVE_BAD_NAME);
    ArchiveEntry entry;
    // Describing an entry needs no base folder, so it still works after the refusal; only
    // extraction is blocked.
    ASSERT_EQ(GetEntry(archive.get(), 0, &entry), ARCHIVE_OK);
    EXPECT_EQ(ExtractEntry(archive.get(), 0, entry.name), ARCHIVE_BAD_NAME);
    EXPECT_EQ(ExtractEntry(archive.get(), 0, L"LPT3"), ARCHIVE_BAD_NAME);
}

TEST(PackageArchive, NeverWritesThroughALinkBelowTheBaseFolder) {
    const std::wstring outside = ScratchDir() + L"outside";
    luau_test::MakeFolders(outside);
    WriteFileBytes(outside + L"\\victim.txt", "original");
    const std::string zip = BuildZip({File("sub/evil.txt", "evil"), File("ok.txt", "ok")});
    const std::string victim = BuildZip({File("victim.txt", "evil")});
    {
        const std::wstring base = ScratchDir() + L"linkedfolder";
        luau_test::MakeFolders(base);
        luau_test::PlantUnixLink(outside, base + L"\\sub");
        // MakeFolder finds "sub" to be a link and refuses before any file below it is created.
        EXPECT_EQ(Unpack(WriteArchive(zip, L"l1.zip"), base), ARCHIVE_LINK);
    }
    {
        const std::wstring base = ScratchDir() + L"linkedbase";
        luau_test::PlantUnixLink(outside, base);
        EXPECT_EQ(Unpack(WriteArchive(zip, L"l2.zip"), base), ARCHIVE_LINK);
    }
    {
        // A target name that is a link to a folder.
        const std::wstring base = ScratchDir() + L"linkedtarget";
        luau_test::MakeFolders(base);
        luau_test::PlantUnixLink(outside, base + L"\\victim.txt");
        // Here the folders are fine and RemoveExisting meets the link, at the name the file itself
        // would take.
        EXPECT_EQ(Unpack(WriteArchive(victim, L"l3.zip"), base), ARCHIVE_LINK);
    }
    {
        // Wine shows a link to a file as a plain file; the path it resolves to gives it away.
        const std::wstring base = ScratchDir() + L"linkedfile";
        luau_test::MakeFolders(base);
        luau_test::PlantUnixLink(outside + L"\\victim.txt", base + L"\\victim.txt");
        // The attributes show no link, so ResolvesToItself has to decide: the opened file is
        // reached as outside\victim.txt, not as victim.txt in the held base folder. Without that
        // check, Wine would follow the link and delete the file outside.
        EXPECT_EQ(Unpack(WriteArchive(victim, L"l4.zip"), base), ARCHIVE_LINK);
    }
    // One check for all four cases: no new file, no partial file, and the old one neither deleted
    // nor changed.
    EXPECT_EQ(FolderContents(outside), std::vector<std::wstring>{L"victim.txt"});
    EXPECT_EQ(ReadFileBytes(outside + L"\\victim.txt"), "original");
}

// Every folder made below the base stays held until the reader is closed, however many the
// package has: none can be renamed and replaced by a link while later entries are written into
// it.
TEST(PackageArchive, HoldsEveryFolderItMadeUntilClosed) {
    constexpr int kFolders = 1500;
    const auto folderName = [](int i) {
        char name[8];
        std::snprintf(name, sizeof(name), "f%04d", i);
        return std::string(name);
    };
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < kFolders; ++i) entries.push_back(Folder(folderName(i) + "/"));
    // This entry comes last but goes into the first folder, so that folder must have stayed held
    // while all the others were added.
    entries.push_back(File(folderName(0) + "/late.txt", "late"));
    const std::wstring base = ScratchDir() + L"many";
    const std::wstring first = base + L"\\" + Widen(folderName(0));
    {
        UniqueArchive archive(OpenArchive(WriteArchive(BuildZip(entries), L"many.zip").c_str()));
        ASSERT_TRUE(archive);
        // The entries are extracted one by one instead of through Unpack, which would close the
        // archive, and let the folders go, before the renames are tried.
        SetBaseFolder(archive.get(), base.c_str());
        ArchiveEntry entry;
        for (int i = 0; i < kFolders; ++i) {
            ASSERT_EQ(GetEntry(archive.get(), i, &entry), ARCHIVE_OK);
            ASSERT_EQ(ExtractEntry(archive.get(), i, entry.name), ARCHIVE_OK) << i;
        }
        for (const std::wstring& folder :
             {first, base + L"\\" + Widen(folderName(kFolders - 1)), base}) {
            EXPECT_FALSE(::MoveFileW(folder.c_str(), (folder + L"-moved").c_str()))
                << Narrow(folder) << " is no longer held";
            // The error code matters: a rename that failed for another reason, such as a missing
            // folder, would say nothing about the hold.
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        ASSERT_EQ(GetEntry(archive.get(), kFolders, &entry), ARCHIVE_OK);
        EXPECT_EQ(ExtractEntry(archive.get(), kFolders, entry.name), ARCHIVE_OK);
        EXPECT_EQ(ReadFileBytes(first + L"\\late.txt"), "late");
    }
    EXPECT_TRUE(::MoveFileW(first.c_str(), (first + L"-moved").c_str())) << "let go when closed";
}

// A folder that someone holds open for deletion cannot be held, and could be renamed and
// replaced by a link while the file is written: nothing is written into it.
TEST(PackageArchive, WritesIntoNoFolderItCannotHold) {
    const std::wstring base = ScratchDir() + L"unheld";
    luau_test::MakeFolders(base + L"\\sub");
    const std::wstring archive = WriteArchive(BuildZip({File("sub/x.txt", "x")}), L"unheld.zip");
    {
        // The handle asks for DELETE access and shares everything. The extraction's own hold does
        // not allow deletion beside it, so it cannot be taken, and MakeFolder reports kNotHeld.
        UniqueFile holder(::CreateFileW((base + L"\\sub").c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
        ASSERT_TRUE(holder);
        EXPECT_EQ(Unpack(archive, base), ARCHIVE_NO_FILE);
        EXPECT_TRUE(FolderContents(base + L"\\sub").empty());
    }
    // The same archive and folder work once the other handle is closed, so the failure above came
    // from that handle alone.
    EXPECT_EQ(Unpack(archive, base), ARCHIVE_OK);
    EXPECT_EQ(ReadFileBytes(base + L"\\sub\\x.txt"), "x");
}

TEST(PackageArchive, HoldsTheArchiveUnchangedWhileOpen) {
    const std::string zip = BuildZip({File("a.txt", std::string(3 << 20, 'a'))});
    const std::wstring path = WriteArchive(zip);
    {
        UniqueArchive archive(OpenArchive(path.c_str()));
        ASSERT_TRUE(archive);
        // This open shares everything, so it is the archive's own share mode, reading only, that
        // turns it away.
        UniqueFile writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_FALSE(writer);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(::DeleteFileW(path.c_str()));
        EXPECT_FALSE(::MoveFileW(path.c_str(), (path + L".moved").c_str()));
        // Reading beside it stays possible.
        EXPECT_EQ(ReadFileBytes(path), zip);

        std::string seen;
        // The pieces are joined in the order they arrive and must give the file exactly, with
        // nothing skipped or repeated.
        ASSERT_EQ(ReadArchiveFile(archive.get(),
                                  [&](std::span<const std::uint8_t> piece) {
                                      seen.append(reinterpret_cast<const char*>(piece.data()),
                                                  piece.size());
                                  }),
                  ARCHIVE_OK);
        EXPECT_EQ(seen, zip);
        ArchiveEntry entry;
        SetBaseFolder(archive.get(), (ScratchDir() + L"held").c_str());
        ASSERT_EQ(GetEntry(archive.get(), 0, &entry), ARCHIVE_OK);
        // Extraction still works after the whole file was read through the same handle, since
        // FileSource gives an explicit offset with each read.
        EXPECT_EQ(ExtractEntry(archive.get(), 0, entry.name), ARCHIVE_OK);
    }
    EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

TEST(PackageArchive, ExtractsBelowTheCurrentDirectoryUntilABaseFolderIsSet) {
    const std::wstring current = ScratchDir() + L"current";
    luau_test::MakeFolders(current);
    // This has to come before OpenArchive, which reads the current directory once and keeps it as
    // the base folder. The setting belongs to the whole process and is not put back here.
    ASSERT_TRUE(::SetCurrentDirectoryW(current.c_str()));
    UniqueArchive archive(OpenArchive(WriteArchive(BuildZip({File("here.txt", "here")})).c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(ExtractEntry(archive.get(), 0, L"here.txt"), ARCHIVE_OK);
    EXPECT_EQ(ReadFileBytes(current + L"\\here.txt"), "here");
    // A target name of the caller's own, absolute, is taken as it stands.
    const std::wstring elsewhere = ScratchDir() + L"elsewhere\\named.txt";
    EXPECT_EQ(ExtractEntry(archive.get(), 0, elsewhere.c_str()), ARCHIVE_OK);
    EXPECT_EQ(ReadFileBytes(elsewhere), "here");
}

TEST(PackageArchive, UnpacksArchivesOfOtherZipWriters) {
    const std::wstring fixtures = luau_test::BinDir() + L"..\\unzip-archives\\";
    const std::vector<std::string> manifest = luau_test::ReadLines(fixtures + L"manifest.txt");
    // Guards against a missing or shortened manifest, with which the loop would check little or
    // nothing and still pass.
    ASSERT_GE(manifest.size(), 10u);
    std::map<std::string, std::uint32_t> unpacked;
    for (const std::string& line : manifest) {
        const std::vector<std::string> f = SplitTabs(line);
        // As used below, the fields are archive, path, kind, size, CRC-32, write time and
        // read-only mark.
        ASSERT_EQ(f.size(), 7u) << line;
        const std::wstring base = ScratchDir() + Widen(f[0]);
        // Each archive is unpacked once, at its first line. A second run over the same folder
        // could fail on the read-only files, which are not replaced.
        if (!unpacked.contains(f[0])) unpacked[f[0]] = Unpack(fixtures + Widen(f[0]), base);
        ASSERT_EQ(unpacked[f[0]], ARCHIVE_OK) << f[0];
        std::wstring target = base + L"\\" + Widen(f[1]);
        if (f[2] == "folder") {
            EXPECT_TRUE(IsFolder(target)) << line;
            continue;
        }
        const std::optional<std::string> data = ReadFileBytes(target);
        ASSERT_TRUE(data) << line;
        EXPECT_EQ(std::to_string(data->size()), f[3]) << line;
        char crc[9];
        // Padded to eight digits, because the comparison is between texts: a CRC with leading
        // zeros would otherwise differ from the manifest.
        std::snprintf(crc, sizeof(crc), "%08lx",
                      crc32(0, reinterpret_cast<const Bytef*>(data->data()),
                            static_cast<uInt>(data->size())));
        EXPECT_EQ(crc, f[4]) << line;
        if (f[5].starts_with("unix:")) {
            EXPECT_EQ(WriteTimeOf(target), UnixTicks(std::stoll(f[5].substr(5)))) << line;
        } else if (f[5].starts_with("dos:")) {
            int y, mo, d, h, mi, s;
            ASSERT_EQ(std::sscanf(f[5].c_str(), "dos:%d-%d-%d-%d-%d-%d", &y, &mo, &d, &h, &mi, &s),
                      6);
            const WORD date = static_cast<WORD>((y - 1980) << 9 | mo << 5 | d);
            // DOS time keeps two-second steps, so an odd second is rounded down: 59 is stored as
            // 29 and read back as 58.
            const WORD time = static_cast<WORD>(h << 11 | mi << 5 | s / 2);
            EXPECT_EQ(WriteTimeOf(target), DosTicksUtc(date, time)) << line;
        }
        const bool readOnly = ::GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY;
        EXPECT_EQ(readOnly, f[6] == "1") << line;
    }
    EXPECT_EQ(unpacked.size(), 2u);
}

// Neighbouring numbers go to different folders, nine in all: 10 gives dir1\file010.bin. The file
// number keeps the paths distinct.
std::string Numbered(int i) {
    char name[24];
    std::snprintf(name, sizeof(name), "dir%d\\file%03d.bin", i % 9, i);
    return name;
}

// Large entries (written beside their decoding) and many small ones (on several threads) land
// byte for byte, and nothing is left under the name of a file still being unpacked.
TEST(PackageArchive, UnpacksManyAndLargeEntriesExactly) {
    std::vector<ZipEntrySpec> entries;
    // Size and contents both depend on the index, so two entries swapped between threads would not
    // go unnoticed.
    for (int i = 0; i < 240; ++i) entries.push_back(File(Numbered(i), VariedBytes(3000 + i, i)));
    // The few bytes beyond whole mebibytes make the last piece an uneven one, 5242887 bytes here,
    // so a lost or padded tail would show.
    entries.push_back(File("large\\deflated.bin", VariedBytes((5u << 20) + 7, 1)));
    ZipEntrySpec stored = File("large\\stored.bin", VariedBytes((3u << 20) + 1, 2));
    // Method 0 is stored data, which is copied without inflating, so both ways of reading a large
    // entry are covered.
    stored.method = 0;
    entries.push_back(stored);
    const std::wstring base = ScratchDir() + L"exact";
    ASSERT_EQ(Unpack(WriteArchive(BuildZip(entries), L"exact.zip"), base), ARCHIVE_OK);
    for (const ZipEntrySpec& entry : entries) {
        const std::wstring target = base + L"\\" + Widen(entry.name);
        EXPECT_TRUE(ReadFileBytes(target) == entry.data) << entry.name;
        EXPECT_FALSE(PathExists(target + kUnpackingSuffix)) << entry.name;
    }
}

// One failing entry among many: those before it are unpacked, the unpack fails with its code
// and index as it would in turn, and every file under its own name is whole.
TEST(PackageArchive, AFailingEntryStopsTheOthersWithNothingHalfWritten) {
    constexpr int kFiles = 300;
    constexpr int kFailing = 150;
    std::vector<ZipEntrySpec> entries;
    for (int i = 0; i < kFiles; ++i) entries.push_back(File(Numbered(i), VariedBytes(2000, i)));
    // A wrong CRC is noticed only after the data has been decoded and written, which is why this
    // entry leaves a partial file behind.
    entries[kFailing].crc = 0xBAD;
    // Large ones just behind it, in other threads' hands when it fails.
    for (int i = kFailing + 1; i < kFailing + 4; ++i) entries[i].data = VariedBytes(6u << 20, i);
    const std::wstring base = ScratchDir() + L"stops";
    UniqueArchive archive(OpenArchive(WriteArchive(BuildZip(entries), L"stops.zip").c_str()));
    ASSERT_TRUE(archive);
    SetBaseFolder(archive.get(), base.c_str());
    // No entry has the index -1, so the value checked below must come from ExtractAllEntries.
    std::int32_t failed = -1;
    EXPECT_EQ(ExtractAllEntries(archive.get(), &failed), ARCHIVE_CORRUPT);
    EXPECT_EQ(failed, kFailing);
    for (int i = 0; i < kFiles; ++i) {
        const std::wstring target = base + L"\\" + Widen(Numbered(i));
        if (i < kFailing) {
            EXPECT_TRUE(ReadFileBytes(target) == entries[i].data) << i;
        } else if (i == kFailing) {
            EXPECT_FALSE(PathExists(target));
            // The failed entry never reached CommitTarget, so its data keeps the unpacking suffix.
            EXPECT_TRUE(PathExists(target + kUnpackingSuffix));
        } else if (PathExists(target)) {
            // How far the other threads got is left open: a later entry may be there or not, but
            // under its own name it has to be complete.
            EXPECT_TRUE(ReadFileBytes(target) == entries[i].data) << i;
        }
    }
}

}  // namespace
