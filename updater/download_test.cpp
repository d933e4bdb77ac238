// The download phase of the real LuAutoUpdate.exe, as a process, on an installation laid out as
// `./run dist` does, fetching from the real nginx (testing/package_server.h), whose log tells
// what was requested. The library's own behaviour (drops, resumes, cancels) is pandrel_test's.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "common/paths.h"
#include "testing/package_server.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace {

using namespace luau_test;

// What an earlier run left: a complete package of another version.
constexpr char kEarlierSettings[] =
    "[LUUPDATE]\r\nVERSION=1.5.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n";
// A download of 2.0.0.0 with mode 0 into the wiped work directory, then the install phase's
// INSTALL_TYPE 0.
constexpr char kFetchedSettings[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_MODE=0\r\nDOWNLOAD_TYPE=4\r\nINSTALL_TYPE=0\r\n";

// Hex digits in upper case: a digest is taken in either.
std::string ToUpperHex(std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

class DownloadTest : public InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        work_ = GetWorkDir();
        luau_test::RemoveFolder(work_);
        served_ = *ReadFileBytes(SignedFixture(L"packages\\good.zip"));
        WriteFileBytes(server_.root() + L"good.zip", served_);
        WriteFileBytes(server_.root() + L"empty.zip", "");
        // What an earlier run left, and a file a full download must wipe with it.
        LeaveEarlierRun();
    }

    void LeaveEarlierRun() {
        WriteFileBytes(work_ + L"Upgrade.ini", kEarlierSettings);
        WriteFileBytes(work_ + L"LuAutoUpdate_1.5.0.0", "earlier package");
    }

    std::wstring Job(const std::wstring& arguments, const std::wstring& file = L"/good.zip",
                     const std::wstring& version = kVersion) const {
        return L"/VERSION=" + version + L" " + arguments + L" /UPGRADE_URL=" + server_.Url(file) +
               L" /UPGRADE_COMPLETE_URL=" + server_.Url(L"/report/done?token=s3cret");
    }
    ChildProcess Start(const std::wstring& job) const { return StartUpdater(job); }
    DWORD Run(const std::wstring& job) const { return Start(job).Wait(kRunLimitMs).value_or(9999); }

    // nginx logs a request when it ends; the report is the last of a run's.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        for (const auto& r : server_.Requests()) {
            lines.push_back(r.method + " " + r.uri + " " + std::to_string(r.status));
        }
        return lines;
    }
    // Those after the first `before`, once the run has ended and nginx with it.
    std::vector<std::string> RequestsAfter(std::size_t before) const {
        EXPECT_TRUE(server_.WaitUntilIdle(kRunLimitMs)) << "a connection stays open";
        const std::vector<std::string> all = Requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
    }

    bool SettingsExist() const { return PathExists(work_ + L"Upgrade.ini"); }

    // The main window of the updater, by its property.
    static HWND MainWindow(const ChildProcess& updater) {
        return luau_test::FindProcessWindow(updater, nullptr, kUpdaterInstanceName);
    }

    PackageServer server_;
    std::wstring work_;
    std::string served_;
};

// DOWNLOAD_TYPE 4, 0, absent or out of range: no download, the settings and the work directory
// untouched, the install phase follows (INSTALL_TYPE 7 does nothing, so it writes nothing).
// 5: only the new-version box, then the end.
TEST_F(DownloadTest, DownloadTypesWithoutATransferTouchNothing) {
    const struct {
        const wchar_t* arguments;
        bool box;
    } cases[] = {
        {L"/INSTALL_TYPE=7", false},
        {L"/DOWNLOAD_TYPE=4 /INSTALL_TYPE=7", false},
        {L"/DOWNLOAD_TYPE=0 /INSTALL_TYPE=7", false},
        {L"/DOWNLOAD_TYPE=-1 /INSTALL_TYPE=7", false},
        {L"/DOWNLOAD_TYPE=6 /INSTALL_TYPE=7", false},
        {L"/DOWNLOAD_TYPE=5 /INSTALL_TYPE=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.arguments));
        const ClientMark mark = MarkClientStarts();
        ChildProcess updater = Start(Job(c.arguments));
        if (c.box) {
            const HWND box = WaitForBox(updater);
            ASSERT_NE(box, nullptr);
            AnswerFirst(box);
        }
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_EQ(Settings(), kEarlierSettings);
        EXPECT_EQ(ReadFileBytes(work_ + L"LuAutoUpdate_1.5.0.0"), "earlier package");
        EXPECT_FALSE(PathExists(package_));
        EXPECT_EQ(ClientStartsSince(mark), 0);
    }
    EXPECT_TRUE(RequestsAfter(0).empty());
}

// A full download (the work directory wiped first), the record and the report; a second run
// with the same version and mode fetches nothing, reports nothing and changes nothing; another
// mode, a version differing only in letter case, or a package gone while the settings still
// record it, each fetch anew. DOWNLOAD_TYPE 2 and 3 are silent, 1 with INSTALL_TYPE 0 shows
// the icon only: the window never shows.
TEST_F(DownloadTest, APackageIsFetchedOnceRecordedAndReported) {
    const std::string report = "POST /report/done?token=s3cret 200";
    const std::string fetch = "GET /good.zip 200";
    const struct {
        const char* name;
        const wchar_t* arguments;
        const wchar_t* version;
        bool deletePackage;
        bool fetches;
        const char* settings;
    } steps[] = {
        {"silent, 2", L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0", kVersion, false, true, kFetchedSettings},
        {"again, 3", L"/DOWNLOAD_TYPE=3 /INSTALL_TYPE=0", kVersion, false, false, kFetchedSettings},
        {"again, icon only", L"/DOWNLOAD_TYPE=1 /INSTALL_TYPE=0", kVersion, false, false,
         kFetchedSettings},
        {"another mode", L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0 /DOWNLOAD_MODE=1", kVersion, false,
         true,
         "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_MODE=1\r\nDOWNLOAD_TYPE=4\r\nINSTALL_TYPE="
         "0\r\n"},
        {"back to mode 0", L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0", kVersion, false, true,
         kFetchedSettings},
        {"package deleted", L"/DOWNLOAD_TYPE=3 /INSTALL_TYPE=0", kVersion, true, true,
         kFetchedSettings},
        // As setup programs: a zip package is checked once downloaded, and this one is signed
        // for 2.0.0.0 alone.
        {"letter case", L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0 /DOWNLOAD_MODE=1", L"2.0.0.0-Beta",
         false, true,
         "[LUUPDATE]\r\nVERSION=2.0.0.0-Beta\r\nDOWNLOAD_MODE=1\r\nDOWNLOAD_TYPE=4\r\n"
         "INSTALL_TYPE=0\r\n"},
        {"letter case again", L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0 /DOWNLOAD_MODE=1", L"2.0.0.0-BETA",
         false, true,
         "[LUUPDATE]\r\nVERSION=2.0.0.0-BETA\r\nDOWNLOAD_MODE=1\r\nDOWNLOAD_TYPE=4\r\n"
         "INSTALL_TYPE=0\r\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const std::wstring package = GetPackagePath(step.version);
        if (step.deletePackage) {
            ASSERT_TRUE(::DeleteFileW(package.c_str()));
        }
        // Left beside the package: a full download wipes it with the rest.
        WriteFileBytes(work_ + L"stray.txt", "stray");
        const std::size_t before = Requests().size();
        const ClientMark mark = MarkClientStarts();
        ChildProcess updater = Start(Job(step.arguments, L"/good.zip", step.version));
        bool windowShown = false;
        while (!updater.Wait(10)) {
            const HWND window = MainWindow(updater);
            windowShown = windowShown || (window && ::IsWindowVisible(window));
        }
        EXPECT_EQ(updater.Wait(0), 0u);
        EXPECT_FALSE(windowShown);

        const std::vector<std::string> requests = RequestsAfter(before);
        if (step.fetches) {
            EXPECT_EQ(requests, (std::vector<std::string>{fetch, report}));
            EXPECT_FALSE(PathExists(work_ + L"stray.txt")) << "wiped before the download";
            EXPECT_FALSE(PathExists(work_ + L"LuAutoUpdate_1.5.0.0"));
        } else {
            EXPECT_TRUE(requests.empty());
            EXPECT_EQ(ReadFileBytes(work_ + L"stray.txt"), "stray") << "nothing wiped";
        }
        EXPECT_EQ(ReadFileBytes(package), served_);
        EXPECT_EQ(Settings(), step.settings);
        EXPECT_EQ(ClientStartsSince(mark), 0);
    }
    const std::string log = RunLog();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the report's query stays out of the log";
    EXPECT_NE(log.find("download-complete report sent to "), std::string::npos) << log;
    const std::string transfer = "transfer: direct, HTTP status 200, " +
                                 std::to_string(served_.size()) + " of " +
                                 std::to_string(served_.size()) + " bytes in ";
    EXPECT_NE(log.find(transfer), std::string::npos) << log;
}

// A failed download (an error answer, an empty package, no download library) ends the run
// without an install and leaves no settings file, so the next run fetches again. Silent: nothing is
// shown; visible (DOWNLOAD_TYPE 1, INSTALL_TYPE 1): the window is hidden, the update-failed box is
// shown, then the client is started.
TEST_F(DownloadTest, AFailedDownloadLeavesNoRecordAndEndsTheRun) {
    const struct {
        const char* name;
        const wchar_t* file;
        bool visible;
        const char* logged;
    } cases[] = {
        {"404", L"/missing.zip", false, "download failed: code 5404 (HTTP status 404, error 5000)"},
        {"500", L"/error/good.zip", false,
         "download failed: code 5500 (HTTP status 500, error 5000)"},
        {"total size 0", L"/empty.zip", false, "the download ended with a total size of 0"},
        {"404, visible", L"/missing.zip", true, "download failed: code 5404"},
        {"total size 0, visible", L"/empty.zip", true, "the download ended with a total size of 0"},
        {"no download library", L"/good.zip", false, "cannot load the download library "},
        {"no download library, visible", L"/good.zip", true, "cannot load the download library "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaveEarlierRun();
        const bool noLibrary = std::string(c.logged).rfind("cannot load", 0) == 0;
        if (noLibrary) ::DeleteFileW((app_ + L"\\Pandrel.dll").c_str());
        const ClientMark mark = MarkClientStarts();
        const std::size_t before = Requests().size();
        ChildProcess updater = Start(Job(
            c.visible ? L"/DOWNLOAD_TYPE=1 /INSTALL_TYPE=1" : L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=2",
            c.file));
        if (c.visible) {
            const HWND box = WaitForBox(updater);
            ASSERT_NE(box, nullptr);
            EXPECT_FALSE(::IsWindowVisible(MainWindow(updater))) << "hidden for the box";
            EXPECT_EQ(ClientStartsSince(mark), 0) << "the client is started after the box";
            AnswerFirst(box);
        }
        EXPECT_EQ(updater.Wait(kRunLimitMs), 2u) << "the download failed";
        EXPECT_FALSE(SettingsExist()) << luau_test::Narrow(luau_test::Widen(Settings()));
        EXPECT_FALSE(PathExists(work_ + L"LuAutoUpdate_1.5.0.0"));
        const std::vector<std::string> requests = RequestsAfter(before);
        ASSERT_EQ(requests.size(), noLibrary ? 0u : 1u) << "no report";
        if (!noLibrary) {
            EXPECT_EQ(requests[0].rfind("GET ", 0), 0u);
        }
        EXPECT_NE(RunLog().find(c.logged), std::string::npos) << RunLog();
        EXPECT_EQ(ClientStartsSince(mark), c.visible ? 1 : 0) << "a silent failure starts nothing";
        StopClients();
        EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0.0.0\n") << "nothing installed";
    }
}

// The size and SHA-256 of the package as the publisher tool's feed beside it names them.
struct FeedFacts {
    std::string size;
    std::string sha256;
};
FeedFacts ReadFeed(const std::wstring& path) {
    return {luau_test::ReadFeedValue(path, "size"), luau_test::ReadFeedValue(path, "sha256")};
}

// What the caller knows of the package bounds its download. A body without end, one longer or
// shorter than UPGRADE_SIZE (named in its head or found in a body without length), and a file
// whose SHA-256 is not UPGRADE_SHA256 are failed downloads: nothing recorded, the file gone, no
// report, the run ended (visible: the box, then the client). A value that names no size or
// digest fails before anything is changed.
TEST_F(DownloadTest, ADownloadThatBreaksWhatTheCallerKnowsIsAFailedDownload) {
    const FeedFacts feed = ReadFeed(SignedFixture(L"packages\\good.zip.txt"));
    ASSERT_EQ(feed.size, std::to_string(served_.size()));
    ASSERT_EQ(feed.sha256.size(), 64u);
    const std::string longer = std::to_string(served_.size() + 1);
    const std::string shorter = std::to_string(served_.size() - 1);
    std::string otherDigest = feed.sha256;
    otherDigest[10] = otherDigest[10] == '0' ? '1' : '0';
    const struct {
        const char* name;
        const wchar_t* file;
        std::string size;
        std::string sha256;
        bool visible;
        int requests;  // package requests, 0: none, and nothing changed
        const char* logged;
    } cases[] = {
        {"endless body", L"/endless/good.zip", feed.size, "", false, 1,
         "download failed: code 12200 (HTTP status 200, error 12000)"},
        {"length longer than the size", L"/good.zip", shorter, "", false, 1,
         "download failed: code 12200 (HTTP status 200, error 12000)"},
        {"length shorter than the size", L"/good.zip", longer, feed.sha256, false, 1,
         "download failed: code 12200 (HTTP status 200, error 12000)"},
        {"body longer than the size", L"/chunked/good.zip", shorter, "", false, 1,
         "download failed: code 12200 (HTTP status 200, error 12000)"},
        // Resumed as any body cut short, five times, then given up.
        {"body shorter than the size", L"/chunked/good.zip", longer, "", false, 6,
         "download failed: code 6200 (HTTP status 200, error 6000)"},
        {"other digest", L"/good.zip", feed.size, otherDigest, false, 1,
         "the downloaded package's SHA-256 "},
        {"size not a number", L"/good.zip", "12x", "", false, 0, "UPGRADE_SIZE is no size in "},
        {"digest not hex", L"/good.zip", feed.size, feed.sha256.substr(2) + "zz", false, 0,
         "UPGRADE_SHA256 is no SHA-256 in hex: "},
        {"other digest, visible", L"/good.zip", "", otherDigest, true, 1,
         "the downloaded package's SHA-256 "},
        {"endless body, visible", L"/endless/good.zip", feed.size, feed.sha256, true, 1,
         "download failed: code 12200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaveEarlierRun();
        const ClientMark mark = MarkClientStarts();
        const std::size_t before = Requests().size();
        const std::size_t logBefore = RunLog().size();
        std::wstring arguments =
            c.visible ? L"/DOWNLOAD_TYPE=1 /INSTALL_TYPE=1" : L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=2";
        if (!c.size.empty()) arguments += L" /UPGRADE_SIZE=" + luau_test::Widen(c.size);
        if (!c.sha256.empty()) arguments += L" /UPGRADE_SHA256=" + luau_test::Widen(c.sha256);
        ChildProcess updater = Start(Job(arguments, c.file));
        if (c.visible) {
            const HWND box = WaitForBox(updater);
            ASSERT_NE(box, nullptr);
            AnswerFirst(box);
        }
        ASSERT_EQ(updater.Wait(kRunLimitMs), 2u) << "the transfer went on, or did not fail";
        const std::string log = RunLog().substr(logBefore);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_FALSE(PathExists(package_)) << "the refused file stays";
        if (c.requests == 0) {
            EXPECT_EQ(Settings(), kEarlierSettings) << "a caller's mistake changes nothing";
            EXPECT_EQ(ReadFileBytes(work_ + L"LuAutoUpdate_1.5.0.0"), "earlier package");
        } else {
            EXPECT_FALSE(SettingsExist()) << Settings();
        }
        const std::vector<std::string> requests = RequestsAfter(before);
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.requests)) << "no report";
        for (const std::string& request : requests) EXPECT_EQ(request.rfind("GET ", 0), 0u);
        EXPECT_EQ(ClientStartsSince(mark), c.visible ? 1 : 0);
        StopClients();
        EXPECT_EQ(ReadFileBytes(app_ + L"\\version.txt"), "1.0.0.0\n") << "nothing installed";
    }
}

// With the right size and digest, a body with or without its length is downloaded, recorded
// and reported as without them.
TEST_F(DownloadTest, TheRightSizeAndDigestDownloadAsBefore) {
    const FeedFacts feed = ReadFeed(SignedFixture(L"packages\\good.zip.txt"));
    const std::wstring known = L" /UPGRADE_SIZE=" + luau_test::Widen(feed.size) +
                               L" /UPGRADE_SHA256=" + luau_test::Widen(ToUpperHex(feed.sha256));
    for (const wchar_t* file : {L"/good.zip", L"/chunked/good.zip"}) {
        SCOPED_TRACE(luau_test::Narrow(file));
        LeaveEarlierRun();
        const std::size_t before = Requests().size();
        const std::size_t logBefore = RunLog().size();
        EXPECT_EQ(Run(Job(L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0" + known, file)), 0u);
        EXPECT_EQ(ReadFileBytes(package_), served_);
        EXPECT_EQ(Settings(), kFetchedSettings);
        EXPECT_EQ(RequestsAfter(before),
                  (std::vector<std::string>{"GET " + luau_test::Narrow(file) + " 200",
                                            "POST /report/done?token=s3cret 200"}));
        EXPECT_NE(RunLog().substr(logBefore).find("the downloaded package's SHA-256 is "
                                                  "UPGRADE_SHA256"),
                  std::string::npos)
            << RunLog().substr(logBefore);
    }
}

// Download, then install: a package signed at test time, fetched through the download phase
// and installed silently; the client is started afterwards.
TEST_F(DownloadTest, ADownloadedPackageIsInstalled) {
    const ClientMark mark = MarkClientStarts();
    EXPECT_EQ(Run(Job(L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0")), 0u);
    ExpectVersion2Installed();
    EXPECT_EQ(ClientStartsSince(mark), 1);
    EXPECT_EQ(Settings(),
              "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_MODE=0\r\nDOWNLOAD_TYPE=0\r\n"
              "INSTALL_TYPE=0\r\n");
    EXPECT_NE(RunLog().find("package signature verified: "), std::string::npos) << RunLog();
}

// The end of the run (WM_CLOSE, as the system sends it) during a slow transfer: the transfer is
// cancelled and the updater ends promptly, with no record of a package and no partial file; the
// visible run's failure path shows no box and starts no client once the run is ending.
TEST_F(DownloadTest, TheEndOfTheRunDuringATransferEndsItPromptly) {
    // 30 s at the slow path's 1 MiB/s.
    WriteFileBytes(server_.root() + L"big.zip", std::string(30 << 20, 'b'));
    for (const bool visible : {true, false}) {
        SCOPED_TRACE(visible ? "visible" : "silent");
        LeaveEarlierRun();
        ::DeleteFileW(package_.c_str());
        const ClientMark mark = MarkClientStarts();
        ChildProcess updater = Start(
            Job(visible ? L"/DOWNLOAD_TYPE=1 /INSTALL_TYPE=1" : L"/DOWNLOAD_TYPE=3 /INSTALL_TYPE=2",
                L"/slow/big.zip"));
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto size = ReadFileBytes(package_);
                return size && size->size() > 0;
            },
            kRunLimitMs))
            << "the transfer began";
        const HWND window = MainWindow(updater);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(::IsWindowVisible(window) != FALSE, visible);
        const ULONGLONG start = ::GetTickCount64();
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 2u) << "the download was ended";
        EXPECT_LT(::GetTickCount64() - start, 10000u) << RunLog();
        EXPECT_FALSE(SettingsExist()) << Settings();
        EXPECT_FALSE(PathExists(package_)) << "the partial file is removed";
        EXPECT_EQ(ClientStartsSince(mark), 0);
    }
}

// The work directory is held from the start of the run to its end, through the wipe before a
// download: at no moment can a program of the user rename it and put a link in its place.
TEST_F(DownloadTest, TheWorkDirectoryStaysHeldThroughItsWipe) {
    // Enough left there that the wipe takes a while.
    for (int i = 0; i < 800; ++i) WriteFileBytes(work_ + L"old\\" + std::to_wstring(i), "old");
    const std::wstring folder = work_.substr(0, work_.size() - 1);
    const std::wstring moved = folder + L"-moved";
    ChildProcess updater = Start(Job(L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0"));
    // Logged once the run holds the work directory, just before the wipe.
    ASSERT_TRUE(WaitUntil(
        [] { return RunLog().find("DOWNLOAD_TYPE 2: downloading silently") != std::string::npos; },
        kRunLimitMs, 5));
    // Until the install phase has begun (the process's own end lets go of everything).
    const auto past = [] {
        return RunLog().find("INSTALL_TYPE 0: the download is only recorded") != std::string::npos;
    };
    int renamed = 0;
    while (!past() && !updater.Wait(0)) {
        if (::MoveFileW(folder.c_str(), moved.c_str())) {
            ++renamed;
            ::MoveFileW(moved.c_str(), folder.c_str());
        }
    }
    EXPECT_TRUE(past()) << RunLog();
    EXPECT_EQ(renamed, 0) << "renamed while the run went on";
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
    EXPECT_TRUE(ReadFileBytes(package_) == served_) << "the package was not downloaded whole";
    EXPECT_FALSE(PathExists(work_ + L"old"));
    EXPECT_EQ(Settings(), kFetchedSettings);
}

// The wipe before a download never follows a link planted in the work directory: the folder
// and the file outside it that links point to stay as they were.
TEST_F(DownloadTest, TheWipeLeavesWhatLinksInTheWorkDirectoryPointTo) {
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    WriteFileBytes(outside + L"\\keep.txt", "keep");
    WriteFileBytes(outside + L"\\sub\\deep.txt", "deep");
    WriteFileBytes(outside + L"-file.txt", "file");
    luau_test::PlantUnixLink(outside, work_ + L"linked-folder");
    luau_test::PlantUnixLink(outside + L"-file.txt", work_ + L"linked-file.txt");
    luau_test::MakeFolders(work_ + L"plain");
    luau_test::PlantUnixLink(outside, work_ + L"plain\\nested-link");

    EXPECT_EQ(Run(Job(L"/DOWNLOAD_TYPE=2 /INSTALL_TYPE=0")), 0u);
    EXPECT_EQ(ReadFileBytes(outside + L"\\keep.txt"), "keep");
    EXPECT_EQ(ReadFileBytes(outside + L"\\sub\\deep.txt"), "deep");
    EXPECT_EQ(ReadFileBytes(outside + L"-file.txt"), "file");
    EXPECT_EQ(ReadFileBytes(package_), served_) << "downloaded all the same";
    EXPECT_EQ(Settings(), kFetchedSettings);
}

}  // namespace
