#include "common/remove_tree.h"

#include <gtest/gtest.h>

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

TEST_F(RemoveTreeTest, ATreeThatIsALinkKeepsWhatItPointsAt) {
    luau_test::RemoveFolder(tree_);
    luau_test::PlantUnixLink(outside_, tree_);
    RemoveTreeNoFollow(tree_);
    ExpectOutsideUntouched();
}

}  // namespace
