#include "common/remove_tree.h"

#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "testing/test_support.h"

namespace {

using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::WriteFileBytes;

// A tree to remove in the temporary folder and files of someone else's outside it, which links
// planted in the tree point at.
class RemoveTreeTest : public testing::Test {
  protected:
    void SetUp() override {
        tree_ = luau_test::ScratchDir() + L"tmp\\tree";
        outside_ = luau_test::ScratchDir() + L"outside";
        WriteFileBytes(outside_ + L"\\precious.txt", "keep me");
        WriteFileBytes(outside_ + L"\\deeper\\more.txt", "keep me too");
        WriteFileBytes(tree_ + L"\\a.txt", "a");
        WriteFileBytes(tree_ + L"\\sub\\b.txt", "b");
        WriteFileBytes(tree_ + L"\\sub\\deep\\c.txt", "c");
    }

    void ExpectOutsideUntouched() {
        EXPECT_EQ(ReadFileBytes(outside_ + L"\\precious.txt"), "keep me");
        EXPECT_EQ(ReadFileBytes(outside_ + L"\\deeper\\more.txt"), "keep me too");
    }

    std::wstring tree_;
    std::wstring outside_;
};

TEST_F(RemoveTreeTest, RemovesAPlainTreeWithReadOnlyFiles) {
    ::SetFileAttributesW((tree_ + L"\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(RemoveTreeNoFollow(tree_));
    EXPECT_FALSE(PathExists(tree_));
    EXPECT_TRUE(RemoveTreeNoFollow(tree_)) << "nothing there is gone already";
}

TEST_F(RemoveTreeTest, NeverDeletesThroughALink) {
    const struct {
        const wchar_t* what;
        const wchar_t* target;  // below outside_
        const wchar_t* link;    // below tree_
    } cases[] = {
        {L"link to a folder", L"", L"\\sub\\folder-link"},
        {L"link to a file", L"\\precious.txt", L"\\sub\\file-link.txt"},
        {L"dangling link", L"\\gone.txt", L"\\dangling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.what));
        SetUp();
        const bool dangling = std::wstring(c.target) == L"\\gone.txt";
        if (dangling) WriteFileBytes(outside_ + c.target, "soon gone");
        luau_test::PlantUnixLink(outside_ + c.target, tree_ + c.link);
        if (dangling) ::DeleteFileW((outside_ + c.target).c_str());
        RemoveTreeNoFollow(tree_);
        ExpectOutsideUntouched();
        // The plain parts are gone whatever the link left behind.
        EXPECT_FALSE(PathExists(tree_ + L"\\a.txt"));
        EXPECT_FALSE(PathExists(tree_ + L"\\sub\\deep"));
        EXPECT_FALSE(PathExists(tree_ + L"\\sub\\b.txt"));
        luau_test::RemoveFolder(tree_);
    }
}

unsigned __stdcall RunWork(void* work) {
    (*static_cast<std::function<void()>*>(work))();
    return 0;
}

// The user can plant a tree as deep as names allow. Its removal takes the same stack at any
// depth: 120 levels go on a thread with 128 KiB of stack, where 16 KiB a level would need 1.9 MiB.
// The tree lies right below C:\ with one-letter names, as its deepest path must fit in the
// 260 characters of a path buffer for its entries to be checked.
TEST_F(RemoveTreeTest, RemovesATreeOf120LevelsOnASmallStack) {
    const std::wstring root = L"C:\\rt" + std::to_wstring(::GetCurrentProcessId());
    luau_test::RemoveFolder(root);  // what a crashed run of a process with this id left
    std::wstring deepest = root;
    // Level by level: the shell's folder making takes seconds for such a chain under Wine.
    ASSERT_TRUE(::CreateDirectoryW(deepest.c_str(), nullptr));
    for (int level = 0; level < 120; ++level) {
        deepest += L"\\a";
        ASSERT_TRUE(::CreateDirectoryW(deepest.c_str(), nullptr)) << level;
    }
    ASSERT_LT(deepest.size() + 2, 260u);
    WriteFileBytes(deepest + L"\\f", "bottom");
    WriteFileBytes(root + L"\\a\\a\\side.txt", "side");

    bool removed = false;
    std::function<void()> work = [&] { removed = RemoveTreeNoFollow(root); };
    UniqueHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 128 * 1024, RunWork, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)));
    ASSERT_TRUE(thread);
    ASSERT_EQ(::WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(PathExists(root));
    if (PathExists(root)) luau_test::RemoveFolder(root);
}

// Emptied while held: the folder itself stays, held all along, and what is in it goes as a tree
// goes, never through a link.
TEST_F(RemoveTreeTest, EmptiesAHeldFolderAndKeepsIt) {
    ::SetFileAttributesW((tree_ + L"\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    std::optional<HeldFolder> held = HoldPlainFolder(tree_);
    ASSERT_TRUE(held);
    EXPECT_TRUE(EmptyHeldFolder(*held));
    WIN32_FIND_DATAW found{};
    UniqueFindFile search(::FindFirstFileW((tree_ + L"\\*").c_str(), &found));
    ASSERT_TRUE(search);
    int entries = 0;
    do {
        ++entries;
    } while (::FindNextFileW(search.get(), &found));
    EXPECT_EQ(entries, 2) << "only . and ..";
    EXPECT_FALSE(::MoveFileW(tree_.c_str(), (tree_ + L"-moved").c_str())) << "no longer held";

    // Links in it are never followed.
    SetUp();
    luau_test::PlantUnixLink(outside_, tree_ + L"\\sub\\folder-link");
    luau_test::PlantUnixLink(outside_ + L"\\precious.txt", tree_ + L"\\file-link.txt");
    EmptyHeldFolder(*held);
    ExpectOutsideUntouched();
    EXPECT_FALSE(PathExists(tree_ + L"\\a.txt"));
    EXPECT_FALSE(PathExists(tree_ + L"\\sub\\deep"));
    EXPECT_FALSE(PathExists(tree_ + L"\\sub\\b.txt"));
    EXPECT_TRUE(PathExists(tree_));
}

TEST_F(RemoveTreeTest, ATreeThatIsALinkKeepsWhatItPointsAt) {
    luau_test::RemoveFolder(tree_);
    luau_test::PlantUnixLink(outside_, tree_);
    RemoveTreeNoFollow(tree_);
    ExpectOutsideUntouched();
}

}  // namespace
