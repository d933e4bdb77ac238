// Starting a program with one handle of ours, and no other.

#include "common/process_start.h"

#include <gtest/gtest.h>

#include "common/link_guard.h"
#include "testing/test_support.h"

namespace {

// Two held folders, both with inheritable copies: the program gets the one passed, and holds
// its folder after ours are gone; the other is not passed on.
TEST(ProcessStartTest, PassesTheOneHandleNamedAndNoOther) {
    const std::wstring passed = luau_test::ScratchDir() + L"passed";
    const std::wstring other = luau_test::ScratchDir() + L"other";
    luau_test::MakeFolders(passed);
    luau_test::MakeFolders(other);
    luau_test::ChildProcess child;
    {
        std::optional<HeldFolder> passedHold = HoldPlainFolder(passed);
        std::optional<HeldFolder> otherHold = HoldPlainFolder(other);
        ASSERT_TRUE(passedHold && otherHold);
        UniqueHandle inherited = MakeInheritable(passedHold->handle.get());
        UniqueHandle notPassed = MakeInheritable(otherHold->handle.get());
        ASSERT_TRUE(inherited && notPassed);
        std::optional<StartedProcess> started =
            StartProcess(luau_test::BinDir() + L"luau_test_sleeper.exe", L"", {}, inherited.get());
        ASSERT_TRUE(started) << ::GetLastError();
        child = luau_test::ChildProcess::Adopt(std::move(*started));
    }
    EXPECT_FALSE(::MoveFileExW(passed.c_str(), (passed + L"-moved").c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(::MoveFileExW(other.c_str(), (other + L"-moved").c_str(), 0));
    child.Terminate();
    EXPECT_TRUE(::MoveFileExW(passed.c_str(), (passed + L"-moved").c_str(), 0));
}

}  // namespace
