// The link guard's hold on a folder, on real folders under Wine.

#include "common/link_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/path_text.h"

#include "testing/test_support.h"

namespace {

TEST(LinkGuardTest, AHeldFolderCannotBeRenamedUntilLetGo) {
    const std::wstring folder = luau_test::ScratchDir() + L"held";
    luau_test::MakeFolders(folder);
    const std::wstring moved = folder + L"-moved";
    {
        const std::optional<HeldFolder> held = HoldPlainFolder(folder + L"\\");
        ASSERT_TRUE(held);
        EXPECT_EQ(held->path, folder);
        EXPECT_FALSE(::MoveFileExW(folder.c_str(), moved.c_str(), 0));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // What lies inside may still change.
        luau_test::WriteFileBytes(folder + L"\\file", "x");
        EXPECT_TRUE(::DeleteFileW((folder + L"\\file").c_str()));
    }
    EXPECT_TRUE(::MoveFileExW(folder.c_str(), moved.c_str(), 0));
}

TEST(LinkGuardTest, ALinkIsNotHeld) {
    const std::wstring target = luau_test::ScratchDir() + L"target";
    luau_test::MakeFolders(target);
    const std::wstring link = luau_test::ScratchDir() + L"link";
    luau_test::PlantUnixLink(target, link);
    EXPECT_FALSE(HoldPlainFolder(link));
    EXPECT_FALSE(HoldPlainFolder(luau_test::ScratchDir() + L"missing"));
}

// An entry is opened as itself only where it is what its name says; a link planted under the
// name leads elsewhere and is refused before anything is done with it.
TEST(LinkGuardTest, OpenAsItselfOnlyWhatIsReachedUnderItsName) {
    const std::wstring folder = luau_test::ScratchDir() + L"entries";
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    luau_test::MakeFolders(folder + L"\\sub");
    luau_test::MakeFolders(outside);
    luau_test::WriteFileBytes(folder + L"\\file", "x");
    luau_test::WriteFileBytes(outside + L"\\target", "y");
    luau_test::PlantUnixLink(outside + L"\\target", folder + L"\\file-link");
    luau_test::PlantUnixLink(outside, folder + L"\\folder-link");
    const std::optional<HeldFolder> held = HoldPlainFolder(folder);
    ASSERT_TRUE(held);
    enum Expected { kPlainFile, kPlainFolder, kLink, kMissing };
    const struct {
        const wchar_t* name;
        Expected expected;
    } cases[] = {
        {L"file", kPlainFile},   {L"sub", kPlainFolder}, {L"file-link", kLink},
        {L"folder-link", kLink}, {L"missing", kMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.name));
        const std::optional<CheckedEntry> entry =
            OpenAsItself(JoinPath(folder, c.name), held->reached, c.name, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        switch (c.expected) {
            case kPlainFile:
            case kPlainFolder:
                ASSERT_TRUE(entry);
                EXPECT_EQ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                          c.expected == kPlainFolder);
                EXPECT_FALSE(entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
                EXPECT_TRUE(IsSamePath(entry->reached, JoinPath(held->reached, c.name)));
                break;
            case kLink:
                // Refused where it leads elsewhere (Wine), or opened as the link itself.
                if (entry) {
                    EXPECT_TRUE(entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
                }
                break;
            case kMissing:
                EXPECT_FALSE(entry);
                break;
        }
    }
    // The same name in another folder is not this one.
    EXPECT_FALSE(OpenAsItself(folder + L"\\file", luau_test::ScratchDir(), L"file",
                              FILE_READ_ATTRIBUTES, FILE_SHARE_READ));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
}

TEST(LinkGuardTest, ListFolderNamesWhatTheHeldFolderHolds) {
    const std::wstring folder = luau_test::ScratchDir() + L"listed";
    luau_test::MakeFolders(folder + L"\\sub");
    luau_test::WriteFileBytes(folder + L"\\a.txt", "a");
    luau_test::WriteFileBytes(folder + L"\\sub\\below", "b");
    luau_test::PlantUnixLink(folder + L"\\sub", folder + L"\\link");
    const std::optional<HeldFolder> held = HoldPlainFolder(folder);
    ASSERT_TRUE(held);
    std::optional<std::vector<FolderEntry>> entries = ListFolder(held->handle.get());
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, L"a.txt");
    EXPECT_FALSE((*entries)[0].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ((*entries)[1].name, L"link");
    EXPECT_TRUE((*entries)[1].attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ((*entries)[2].name, L"sub");
    EXPECT_TRUE((*entries)[2].attributes & FILE_ATTRIBUTE_DIRECTORY);
    // The handle of a file lists nothing.
    const UniqueFile file = OpenNoFollow(folder + L"\\a.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(file);
    EXPECT_FALSE(ListFolder(file.get()));
}

}  // namespace
