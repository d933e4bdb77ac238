// The settings file on real files under Wine: the edge cases of its readers and writers, hostile
// files, links planted in the work directory, and files that our writer and the profile
// functions make, each read back by both alike.

#include "common/settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/work_dir.h"
#include "testing/test_support.h"

namespace {

using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::WriteFileBytes;

std::string Utf16WithMark(std::wstring_view text) {
    std::string bytes("\xFF\xFE");
    for (const wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

std::optional<std::int32_t> IntOf(const wchar_t* key) {
    std::int32_t value = 12345;
    if (!ReadSettingInt(key, value)) {
        EXPECT_EQ(value, 12345) << "an absent value leaves the out value alone";
        return std::nullopt;
    }
    return value;
}

std::optional<std::wstring> VersionOf() {
    std::wstring text;
    if (!ReadSettingVersion(text)) return std::nullopt;
    return text;
}

class SettingsTest : public testing::Test {
  protected:
    void TearDown() override { ReleaseWorkDir(); }
    static std::wstring WorkDir() { return GetWorkDir(); }
    static std::wstring File() { return GetSettingsPath(); }
};

TEST_F(SettingsTest, PathIsInTheWorkDirectory) {
    EXPECT_EQ(File(), luau_test::TempDir() + L"LuAutoUpdate\\Upgrade.ini");
}

struct EdgeCase {
    const char* name;
    std::optional<std::string> fileBefore;     // bytes of Upgrade.ini, or no file
    std::function<void()> writes;              // null: read only
    std::optional<std::wstring> version;       // as ReadSettingVersion gives it
    std::optional<std::int32_t> downloadType;  // as ReadSettingInt gives it
    std::optional<std::string> fileAfter;      // bytes expected, when they matter
};

TEST_F(SettingsTest, EdgeCases) {
    const std::wstring longVersion(300, L'v');
    const EdgeCase cases[] = {
        {"no file: absent, nothing made", std::nullopt, nullptr, std::nullopt, std::nullopt,
         std::nullopt},
        {"the first write makes the folder and the section", std::nullopt,
         [] { WriteSettingInt(L"DOWNLOAD_TYPE", 4); }, std::nullopt, 4,
         "[LUUPDATE]\r\nDOWNLOAD_TYPE=4\r\n"},
        {"VERSION= is absent", "[LUUPDATE]\r\nVERSION=\r\nDOWNLOAD_TYPE=0\r\n", nullptr,
         std::nullopt, 0, std::nullopt},
        {"300 characters read back as 259", std::nullopt,
         [&] { WriteSettingString(L"VERSION", longVersion); }, longVersion.substr(0, 259),
         std::nullopt, std::nullopt},
        {"-1 is absent", "[LUUPDATE]\r\nDOWNLOAD_TYPE=-1\r\n", nullptr, std::nullopt, std::nullopt,
         std::nullopt},
        {"the largest value in full", std::nullopt,
         [] { WriteSettingInt(L"DOWNLOAD_TYPE", std::numeric_limits<std::int32_t>::max()); },
         std::nullopt, std::numeric_limits<std::int32_t>::max(),
         "[LUUPDATE]\r\nDOWNLOAD_TYPE=2147483647\r\n"},
        {"the smallest value in full, 11 characters", std::nullopt,
         [] { WriteSettingInt(L"DOWNLOAD_TYPE", std::numeric_limits<std::int32_t>::min()); },
         std::nullopt, std::numeric_limits<std::int32_t>::min(),
         "[LUUPDATE]\r\nDOWNLOAD_TYPE=-2147483648\r\n"},
        {"two writes keep one line", std::nullopt,
         [] {
             WriteSettingString(L"VERSION", L"1.0");
             WriteSettingInt(L"DOWNLOAD_TYPE", 0);
             WriteSettingString(L"VERSION", L"2.0");
             WriteSettingInt(L"DOWNLOAD_TYPE", 4);
         },
         L"2.0", 4, "[LUUPDATE]\r\nVERSION=2.0\r\nDOWNLOAD_TYPE=4\r\n"},
        {"a value with a line break is not written", "[LUUPDATE]\r\nVERSION=1.0\r\n",
         [] { WriteSettingString(L"VERSION", L"2.0\r\nDOWNLOAD_TYPE=4"); }, L"1.0", std::nullopt,
         "[LUUPDATE]\r\nVERSION=1.0\r\n"},
        {"other sections and lines stay", "; ours\r\n[Other]\r\nVERSION=9\r\n",
         [] { WriteSettingString(L"VERSION", L"1.0"); }, L"1.0", std::nullopt,
         "; ours\r\n[Other]\r\nVERSION=9\r\n[LUUPDATE]\r\nVERSION=1.0\r\n"},
        {"a number the profile functions would read as 0 is absent",
         "[LUUPDATE]\r\nDOWNLOAD_TYPE=4x\r\n", nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseWorkDir();
        luau_test::RemoveFolder(WorkDir().substr(0, WorkDir().size() - 1));
        if (c.fileBefore) WriteFileBytes(File(), *c.fileBefore);
        if (c.writes) c.writes();
        EXPECT_EQ(VersionOf(), c.version);
        EXPECT_EQ(IntOf(L"DOWNLOAD_TYPE"), c.downloadType);
        EXPECT_EQ(IntOf(L"DOWNLOAD_MODE"), std::nullopt);
        if (!c.fileBefore && !c.writes) {
            EXPECT_FALSE(PathExists(WorkDir())) << "reading made it";
        }
        if (c.fileAfter) {
            EXPECT_EQ(ReadFileBytes(File()), *c.fileAfter);
        }
    }
}

TEST_F(SettingsTest, HostileFilesReadAsAbsentAndAreWrittenOver) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
    const std::string hugeLine = "[LUUPDATE]\r\nVERSION=" + std::string(1 << 20, 'x') + "\r\n";
    const std::string noSection = "VERSION=1.0\r\nDOWNLOAD_TYPE=4\r\n";
    const std::string halfUtf16 = Utf16WithMark(L"[L") + "\x01";
    for (const std::string& bytes : {garbage, hugeLine, noSection, halfUtf16}) {
        ReleaseWorkDir();
        WriteFileBytes(File(), bytes);
        EXPECT_EQ(VersionOf(), std::nullopt);
        EXPECT_EQ(IntOf(L"DOWNLOAD_TYPE"), std::nullopt);
        WriteSettingInt(L"DOWNLOAD_TYPE", 4);
        EXPECT_EQ(IntOf(L"DOWNLOAD_TYPE"), 4);
    }
}

TEST_F(SettingsTest, LinksInTheWorkDirectoryAreNotFollowed) {
    // A link at the name the new file is written under first: nothing is written through it,
    // and the file stays as it was.
    const std::wstring stagedTarget = luau_test::ScratchDir() + L"staged-target.ini";
    WriteFileBytes(stagedTarget, "staged target");
    WriteFileBytes(File(), "[LUUPDATE]\r\nDOWNLOAD_TYPE=4\r\n");
    luau_test::PlantUnixLink(stagedTarget, File() + L".luau-new");
    WriteSettingInt(L"DOWNLOAD_TYPE", 0);
    EXPECT_EQ(ReadFileBytes(stagedTarget), "staged target");
    EXPECT_EQ(IntOf(L"DOWNLOAD_TYPE"), 4);
    ReleaseWorkDir();
    ::DeleteFileW(File().c_str());

    // Upgrade.ini as a link to another file: not read, and the file it points to stays as it is.
    const std::wstring target = luau_test::ScratchDir() + L"system.ini";
    WriteFileBytes(target, "[LUUPDATE]\r\nDOWNLOAD_TYPE=4\r\n");
    luau_test::MakeFolders(WorkDir());
    luau_test::PlantUnixLink(target, File());
    EXPECT_EQ(IntOf(L"DOWNLOAD_TYPE"), std::nullopt);
    WriteSettingInt(L"DOWNLOAD_TYPE", 0);
    EXPECT_EQ(ReadFileBytes(target), "[LUUPDATE]\r\nDOWNLOAD_TYPE=4\r\n");
    ReleaseWorkDir();

    // The work directory as a link to another folder: nothing is written there.
    const std::wstring elsewhere = luau_test::ScratchDir() + L"elsewhere";
    luau_test::MakeFolders(elsewhere);
    luau_test::RemoveFolder(WorkDir().substr(0, WorkDir().size() - 1));
    luau_test::PlantUnixLink(elsewhere, WorkDir().substr(0, WorkDir().size() - 1));
    WriteSettingString(L"VERSION", L"1.0");
    EXPECT_EQ(VersionOf(), std::nullopt);
    EXPECT_FALSE(PathExists(elsewhere + L"\\Upgrade.ini"));
}

// The temporary folder of this process on the small disk mounted for these tests
// (testing/full_disk.sh), while the holder lives; `mounted` is false without one.
class TempOnSmallDisk {
  public:
    TempOnSmallDisk() : old_(luau_test::TempDir()) {
        std::wstring disk = L"Z:" + luau_test::Widen(LUAU_SETTINGS_FULL_DISK);
        std::replace(disk.begin(), disk.end(), L'/', L'\\');
        mounted = PathExists(disk + L"\\.mounted");
        if (!mounted) return;
        filler_ = disk + L"\\filler";
        const std::wstring temp = disk + L"\\tmp";
        luau_test::MakeFolders(temp);
        Set(temp);
    }
    ~TempOnSmallDisk() {
        Free();
        ReleaseWorkDir();
        if (mounted) luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        Set(old_.substr(0, old_.size() - 1));
    }
    // Takes every page the disk has left.
    void Fill() {
        UniqueFile filler(::CreateFileW(filler_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(filler);
        const std::string block(4096, 'f');
        DWORD written = block.size();
        while (written == block.size() &&
               ::WriteFile(filler.get(), block.data(), block.size(), &written, nullptr)) {
        }
    }
    void Free() {
        if (mounted) ::DeleteFileW(filler_.c_str());
    }

    bool mounted = false;

  private:
    static void Set(const std::wstring& dir) {
        ::SetEnvironmentVariableW(L"TMP", dir.c_str());
        ::SetEnvironmentVariableW(L"TEMP", dir.c_str());
    }
    std::wstring old_;
    std::wstring filler_;
};

// A write that cannot be completed, half-way or at the end, leaves the file as it was, and
// nothing of it behind; the next write that can be made is made.
TEST_F(SettingsTest, AWriteThatCannotBeCompletedLeavesTheFileAsItWas) {
    // The section after a page of other lines: a write cut at the page drops its end.
    const std::string before = "; " + std::string(3900, 'x') +
                               "\r\n[LUUPDATE]\r\nVERSION=1.0\r\nDOWNLOAD_TYPE=4\r\n"
                               "DOWNLOAD_MODE=0\r\n";
    const std::wstring longVersion(200, L'v');
    const auto expectUnchanged = [&] {
        EXPECT_TRUE(ReadFileBytes(File()) == before) << "changed (a page of text, not shown)";
        EXPECT_EQ(VersionOf(), L"1.0");
        EXPECT_EQ(IntOf(L"DOWNLOAD_MODE"), 0);
        EXPECT_FALSE(PathExists(File() + L".luau-new")) << "the new file in the making stays";
    };
    {
        SCOPED_TRACE("the file in use: it cannot be replaced");
        WriteFileBytes(File(), before);
        {
            UniqueFile reader(::CreateFileW(File().c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(reader);
            WriteSettingString(L"VERSION", longVersion);
            expectUnchanged();
        }
        WriteSettingString(L"VERSION", L"2.0");
        EXPECT_EQ(VersionOf(), L"2.0");
        EXPECT_EQ(IntOf(L"DOWNLOAD_MODE"), 0);
    }
    {
        SCOPED_TRACE("a full disk: the write fails half-way");
        ReleaseWorkDir();
        TempOnSmallDisk disk;
        if (!disk.mounted) {
            GTEST_SKIP() << "no small disk mounted on " << LUAU_SETTINGS_FULL_DISK
                         << " (mounting a tmpfs needs root)";
        }
        WriteFileBytes(File(), before);
        disk.Fill();
        WriteSettingString(L"VERSION", longVersion);
        expectUnchanged();
        disk.Free();
        WriteSettingString(L"VERSION", longVersion);
        EXPECT_EQ(VersionOf(), longVersion);
        EXPECT_EQ(IntOf(L"DOWNLOAD_MODE"), 0);
    }
}

// A reader has the file open at the moment a write replaces it, as the client has while it
// waits for the download to be recorded (it reads the file every 200 ms): the write waits for the
// reader to close it rather than being lost. Lost, a write of three in a row left VERSION and
// DOWNLOAD_TYPE 4 without DOWNLOAD_MODE.
TEST_F(SettingsTest, AWriteWhileAReaderHasTheFileOpenWaitsForIt) {
    WriteSettingString(L"VERSION", L"2.0");
    UniqueFile reader(::CreateFileW(File().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);
    // The reader is done with it a little later.
    std::thread closing([&] {
        ::Sleep(200);
        reader.reset();
    });
    WriteSettingInt(L"DOWNLOAD_MODE", 0);
    WriteSettingInt(L"DOWNLOAD_TYPE", 4);
    closing.join();
    EXPECT_EQ(ReadFileBytes(File()),
              "[LUUPDATE]\r\nVERSION=2.0\r\nDOWNLOAD_MODE=0\r\nDOWNLOAD_TYPE=4\r\n");
}

// Writes a sequence of keys through the profile functions into `path`.
void WriteWithProfileFunctions(const std::wstring& path,
                               const std::vector<std::pair<std::wstring, std::wstring>>& writes) {
    for (const auto& [key, value] : writes) {
        ASSERT_TRUE(
            ::WritePrivateProfileStringW(L"LUUPDATE", key.c_str(), value.c_str(), path.c_str()));
    }
    ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, path.c_str());  // flush the cache
}

std::wstring ReadWithProfileFunctions(const std::wstring& path, const std::wstring& key) {
    wchar_t buffer[260] = {};
    ::GetPrivateProfileStringW(L"LUUPDATE", key.c_str(), L"", buffer, 260, path.c_str());
    return buffer;
}

TEST_F(SettingsTest, OurWriterAndTheProfileFunctionsReadBackAlike) {
    const std::vector<std::pair<std::wstring, std::wstring>> writes = {
        {L"VERSION", L"2.1.0.7"}, {L"DOWNLOAD_TYPE", L"0"},          {L"INSTALL_TYPE", L"0"},
        {L"DOWNLOAD_MODE", L"1"}, {L"VERSION", L"3.0 \u00e9\u4e2d"},  // Latin-1 and CJK
        {L"DOWNLOAD_TYPE", L"4"}, {L"INSTALL_TYPE", L"-2147483648"},
    };
    const std::optional<std::string> startsAs[] = {
        std::nullopt,                                                   // no file yet: ANSI
        "; kept\r\n[Other]\r\nA=1\r\n\r\n[LUUPDATE]\r\nVERSION=1\r\n",  // ANSI, other lines
        Utf16WithMark(L"[LUUPDATE]\r\n"),                               // UTF-16 with its mark
    };
    for (std::size_t i = 0; i < std::size(startsAs); ++i) {
        SCOPED_TRACE(i);
        ReleaseWorkDir();
        luau_test::RemoveFolder(WorkDir().substr(0, WorkDir().size() - 1));
        const std::wstring theirs =
            luau_test::ScratchDir() + L"profile-" + std::to_wstring(i) + L".ini";
        if (startsAs[i]) {
            WriteFileBytes(File(), *startsAs[i]);
            WriteFileBytes(theirs, *startsAs[i]);
        }
        for (const auto& [key, value] : writes) WriteSettingString(key, value);
        WriteWithProfileFunctions(theirs, writes);
        const std::optional<std::string> ourBytes = ReadFileBytes(File());
        const std::optional<std::string> theirBytes = ReadFileBytes(theirs);
        ASSERT_TRUE(ourBytes && theirBytes);
        EXPECT_EQ(ourBytes->substr(0, 2) == "\xFF\xFE", theirBytes->substr(0, 2) == "\xFF\xFE")
            << "the same encoding";

        // Each file read by each reader: our file copied where the profile functions read it,
        // theirs where ours reads.
        const std::wstring oursForThem = theirs + L".ours.ini";
        WriteFileBytes(oursForThem, *ourBytes);
        for (const wchar_t* key :
             {L"VERSION", L"DOWNLOAD_TYPE", L"INSTALL_TYPE", L"DOWNLOAD_MODE"}) {
            SCOPED_TRACE(luau_test::Narrow(key));
            const std::wstring expected = ReadWithProfileFunctions(theirs, key);
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(ReadWithProfileFunctions(oursForThem, key), expected);
            std::wstring ours;
            if (std::wstring(key) == L"VERSION") {
                ASSERT_TRUE(ReadSettingVersion(ours));
            } else {
                std::int32_t number = 0;
                ASSERT_TRUE(ReadSettingInt(key, number));
                ours = std::to_wstring(number);
            }
            EXPECT_EQ(ours, expected) << "our file, our reader";
        }
        ReleaseWorkDir();
        WriteFileBytes(File(), *theirBytes);
        std::wstring version;
        ASSERT_TRUE(ReadSettingVersion(version));
        EXPECT_EQ(version, ReadWithProfileFunctions(theirs, L"VERSION"))
            << "their file, our reader";
        std::int32_t installType = 0;
        ASSERT_TRUE(ReadSettingInt(L"INSTALL_TYPE", installType));
        EXPECT_EQ(installType, std::numeric_limits<std::int32_t>::min());
    }
}

}  // namespace
