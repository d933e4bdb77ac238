// The link guard's hold on a folder, on real folders under Wine.

#include "common/link_guard.h"

#include <gtest/gtest.h>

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

}  // namespace
