// The install phase's move on its own, against a host that records what the window would show:
// the progress bar after every entry, which no test of the program can see.

#include "updater/install_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace {

using luau_test::WriteFileBytes;

// Records the progress; everything else is what a window without a user answers.
class RecordingHost final : public IPhaseHost {
  public:
    const std::wstring& command_line() const override { return commandLine_; }
    const std::wstring& version() const override { return version_; }
    void ShowProgress(int percent) override { shown.push_back(percent); }
    void DisableCancelButtons() override {}
    int ShowBox(const wchar_t*, UINT) override { return kEndedBoxAnswer; }
    void PostShowUi(bool) override {}
    void HideWindow() override {}
    void ShowMainWindow() override {}
    void SetDownloading(bool) override {}
    void PostEnd() override {}
    bool IsEnding() const override { return false; }
    bool WaitUnlessEnding(DWORD) override { return true; }
    IHttpAsyncObserver* download_observer() override { return nullptr; }
    bool AttachDownloadObject(IDownloadObject*) override { return false; }
    IDownloadObject* download_object() override { return nullptr; }
    void DestroyDownloadObject() override {}
    CHttpClient* AttachReportClient(std::unique_ptr<CHttpClient>) override { return nullptr; }
    void ReleaseReportClient() override {}

    std::vector<int> shown;

  private:
    std::wstring commandLine_ = L"/VERSION=2.0.0.0 /INSTALL_TYPE=2";
    std::wstring version_ = L"2.0.0.0";
};

class InstallMoveTest : public testing::Test {
  protected:
    void SetUp() override {
        package_ = luau_test::ScratchDir() + L"package";
        root_ = luau_test::ScratchDir() + L"root";
        luau_test::MakeFolders(root_ + L"\\Velquist-Dureza\\data");
    }
    void TearDown() override {
        luau_test::RemoveFolder(package_);
        luau_test::RemoveFolder(root_);
    }

    std::wstring package_;
    std::wstring root_;
};

// Folders count as entries but not as files: the bar is capped at 100, never goes back, shows
// after every entry and ends at 100.
TEST_F(InstallMoveTest, TheProgressFollowsEveryEntryAndStaysWithinAHundred) {
    WriteFileBytes(package_ + L"\\Velquist-Dureza\\a.dll", "a");
    WriteFileBytes(package_ + L"\\Velquist-Dureza\\b.dll", "b");
    WriteFileBytes(package_ + L"\\Velquist-Dureza\\data\\c.dat", "c");
    // A folder without a counterpart: one entry, its file counted but not moved.
    WriteFileBytes(package_ + L"\\Velquist-Dureza\\plugins\\d.dll", "d");

    RecordingHost host;
    CInstallPhase phase(host);
    EXPECT_EQ(phase.CountPackage(package_),
              std::wstring(L"\\Velquist-Dureza\\plugins\\d.dll").size());
    EXPECT_EQ(phase.total_files(), 4u);
    phase.MoveTree(package_, root_, false);

    // The top folder, a.dll, b.dll, data, c.dat and plugins.
    EXPECT_EQ(phase.processed_entries(), 6u);
    ASSERT_EQ(host.shown.size(), 6u);
    EXPECT_TRUE(std::is_sorted(host.shown.begin(), host.shown.end()));
    EXPECT_EQ(host.shown.front(), 25);
    EXPECT_EQ(host.shown.back(), 100);
    EXPECT_EQ(std::count(host.shown.begin(), host.shown.end(), 100), 3) << "capped";
    EXPECT_FALSE(phase.copy_failed());
    EXPECT_EQ(luau_test::ReadFileBytes(root_ + L"\\Velquist-Dureza\\data\\c.dat"), "c");
}

// Many files, copied on several threads: still one step after every entry, never back.
TEST_F(InstallMoveTest, TheProgressOfAMoveOnThreadsNeverGoesBack) {
    constexpr int kFiles = 300;
    for (int index = 0; index < kFiles; ++index) {
        WriteFileBytes(package_ +
                           (index % 2 ? L"\\Velquist-Dureza\\" : L"\\Velquist-Dureza\\data\\") +
                           L"f" + std::to_wstring(index) + L".bin",
                       std::string(100 + index, 'x'));
    }
    RecordingHost host;
    CInstallPhase phase(host);
    phase.CountPackage(package_);
    ASSERT_EQ(phase.total_files(), static_cast<std::uint32_t>(kFiles));
    phase.MoveTree(package_, root_, false);

    ASSERT_EQ(host.shown.size(), kFiles + 2u) << "every file, data and the top folder";
    EXPECT_TRUE(std::is_sorted(host.shown.begin(), host.shown.end()));
    EXPECT_EQ(host.shown.front(), 0);
    EXPECT_EQ(host.shown[kFiles - 1], 100);
    EXPECT_FALSE(phase.copy_failed());
    EXPECT_EQ(luau_test::ReadFileBytes(root_ + L"\\Velquist-Dureza\\data\\f298.bin"),
              std::string(398, 'x'));
}

// A package of folders alone counts no file: every entry shows 100 rather than dividing by 0.
TEST_F(InstallMoveTest, APackageWithoutFilesShowsAHundred) {
    luau_test::MakeFolders(package_ + L"\\Velquist-Dureza\\data");

    RecordingHost host;
    CInstallPhase phase(host);
    phase.CountPackage(package_);
    EXPECT_EQ(phase.total_files(), 0u);
    phase.MoveTree(package_, root_, false);

    EXPECT_EQ(host.shown, (std::vector<int>{100, 100}));
}

}  // namespace
