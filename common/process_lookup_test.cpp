#include "common/process_lookup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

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

// Two processes of one path: the lookup names one of them, and the other once that one ends.
TEST_F(ProcessLookupTest, TwoInstancesGiveOneOfThem) {
    ChildProcess first = ChildProcess::Start(exe_);
    ChildProcess second = ChildProcess::Start(exe_);
    std::uint32_t id = 0;
    ASSERT_EQ(FindProcessByPath(exe_, id), PROC_FOUND);
    ASSERT_TRUE(id == first.id() || id == second.id()) << id;
    ChildProcess& found = id == first.id() ? first : second;
    const std::uint32_t other = id == first.id() ? second.id() : first.id();
    found.Terminate();
    EXPECT_EQ(FindProcessByPath(exe_, id), PROC_FOUND);
    EXPECT_EQ(id, other);
}

// A machine with more processes than the list has room for at first (a terminal server runs
// thousands): begun with room for one id (or two, or none), the list is full at once; of three
// programs at three paths at most one can be the first listed, and each is found all the same.
TEST_F(ProcessLookupTest, FindsAProcessPastAFullList) {
    std::vector<std::wstring> paths;
    std::vector<ChildProcess> runners;
    for (const wchar_t* name : {L"First.exe", L"Second.exe", L"Third.exe"}) {
        luau_test::CopyProgram(L"luau_test_sleeper.exe", folder_, name);
        paths.push_back(folder_ + L"\\" + name);
        runners.push_back(ChildProcess::Start(paths.back()));
    }
    for (const std::size_t room : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::uint32_t id = 0;
            EXPECT_EQ(FindProcessByPath(paths[i], id, room), PROC_FOUND) << room << " " << i;
            EXPECT_EQ(id, runners[i].id()) << room << " " << i;
        }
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
