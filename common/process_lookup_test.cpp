#include "common/process_lookup.h"

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "testing/test_support.h"

namespace {

using luau_test::ChildProcess;

class ProcessLookupTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = luau_test::ScratchDir() + L"Install\\Sub";
        luau_test::CopyProgram(L"luau_test_sleeper.exe", folder_, L"Runner.exe");
        exe_ = folder_ + L"\\Runner.exe";
    }

    std::wstring folder_;
    std::wstring exe_;
};

std::wstring MixCase(std::wstring text, bool upper) {
    for (wchar_t& c : text) c = upper ? std::towupper(c) : std::towlower(c);
    return text;
}

TEST_F(ProcessLookupTest, FindsARunningProgramInAnyLetterCase) {
    ChildProcess runner = ChildProcess::Start(exe_);
    for (const std::wstring& path : {exe_, MixCase(exe_, true), MixCase(exe_, false)}) {
        std::uint32_t id = 0;
        EXPECT_EQ(FindProcessByPath(path, id), PROC_FOUND);
        EXPECT_EQ(id, runner.id());
    }
}

TEST_F(ProcessLookupTest, ComparesTheTextNotTheFile) {
    ChildProcess runner = ChildProcess::Start(exe_);
    std::wstring forward = exe_;
    std::replace(forward.begin(), forward.end(), L'\\', L'/');
    const std::wstring dotted = folder_ + L"\\.\\Runner.exe";
    for (const std::wstring& path : {forward, dotted, std::wstring(L"Runner.exe")}) {
        std::uint32_t id = 12345;
        EXPECT_EQ(FindProcessByPath(path, id), PROC_NOT_FOUND) << luau_test::Narrow(path);
        EXPECT_EQ(id, 12345u) << "written without a match";
    }
}

TEST_F(ProcessLookupTest, TwoInstancesGiveTheFirstListed) {
    ChildProcess first = ChildProcess::Start(exe_);
    ChildProcess second = ChildProcess::Start(exe_);
    DWORD ids[1000];
    DWORD bytes = 0;
    ASSERT_TRUE(::EnumProcesses(ids, sizeof(ids), &bytes));
    const DWORD* begin = ids;
    const DWORD* end = ids + bytes / sizeof(DWORD);
    const DWORD* a = std::find(begin, end, first.id());
    const DWORD* b = std::find(begin, end, second.id());
    ASSERT_TRUE(a != end && b != end);
    std::uint32_t id = 0;
    EXPECT_EQ(FindProcessByPath(exe_, id), PROC_FOUND);
    EXPECT_EQ(id, a < b ? first.id() : second.id());
}

// A machine with more processes than the list has room for at first (a terminal server runs
// thousands): the list begun with room for one id is full at once, and the runner lies past it.
TEST_F(ProcessLookupTest, FindsAProcessPastAFullList) {
    ChildProcess runner = ChildProcess::Start(exe_);
    DWORD ids[1000];
    DWORD bytes = 0;
    ASSERT_TRUE(::EnumProcesses(ids, sizeof(ids), &bytes));
    ASSERT_NE(ids[0], runner.id()) << "the runner must not be the first listed";
    for (const std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        std::uint32_t id = 0;
        EXPECT_EQ(FindProcessByPath(exe_, id, room), PROC_FOUND) << room;
        EXPECT_EQ(id, runner.id()) << room;
    }
}

TEST_F(ProcessLookupTest, PathLengthLimits) {
    std::uint32_t id = 7;
    EXPECT_EQ(FindProcessByPath(L"", id), PROC_ERR_NAME);
    EXPECT_EQ(FindProcessByPath(std::wstring(261, L'a'), id), PROC_ERR_NAME);
    EXPECT_EQ(FindProcessByPath(L"C:\\" + std::wstring(257, L'a'), id), PROC_NOT_FOUND);
    EXPECT_EQ(id, 7u);
}

TEST_F(ProcessLookupTest, NothingRunsFromThePath) {
    std::uint32_t id = 0;
    EXPECT_EQ(FindProcessByPath(exe_, id), PROC_NOT_FOUND);
    ChildProcess runner = ChildProcess::Start(exe_);
    runner.Terminate();
    EXPECT_EQ(FindProcessByPath(exe_, id), PROC_NOT_FOUND);
}

}  // namespace
