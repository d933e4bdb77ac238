// Whole updates, end to end: the sample client's check reads the feed from nginx on 127.0.0.1
// and starts the real LuAutoUpdate.exe, which downloads the package (signed at test time,
// testing/make_signed_packages.py), reports, verifies, installs and restarts the client, or
// leaves the rest to the assistant. The installation is laid out as `./run dist` does; the
// client's client.log and nginx's access log are the witnesses.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/unique_handle.h"
#include "testing/package_server.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace {

using namespace luau_test;

constexpr wchar_t kPackageUri[] = L"/updates/Velquist-Dureza-2.0.0.0.zip";
constexpr wchar_t kFeedUri[] = L"/updates/Velquist-Dureza-2.0.0.0.zip.txt";
constexpr wchar_t kReportUri[] = L"/report/downloaded?installation=e2e";
// What the download phase records, and the install phase then resets.
constexpr char kResetSettings[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_MODE=0\r\nDOWNLOAD_TYPE=0\r\nINSTALL_TYPE=0\r\n";

int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class EndToEndTest : public InstallationTest {
  protected:
    // The fixture's package `name` as version 2.0.0.0, and its feed beside it.
    void ServePackage(const std::wstring& name) {
        served_ = SignedFixture(L"packages\\" + name);
        const std::wstring updates = server_.root() + L"updates\\";
        luau_test::MakeFolders(updates);
        ASSERT_TRUE(::CopyFileW(served_.c_str(), (updates + L"Velquist-Dureza-2.0.0.0.zip").c_str(),
                                FALSE));
        WriteFileBytes(updates + L"Velquist-Dureza-2.0.0.0.zip.txt",
                       "version=2.0.0.0\nfile=Velquist-Dureza-2.0.0.0.zip\n");
    }

    // The client of version 1 with the check; `types` adds DOWNLOAD_TYPE and INSTALL_TYPE.
    ChildProcess StartCheckingClient(const std::wstring& types) {
        return ChildProcess::Start(ClientPath(), L"/CHECK=" + server_.Url(kFeedUri) + L" /REPORT=" +
                                                     server_.Url(kReportUri) + types);
    }

    // The run has ended: the updater, and the assistant when the updater started one (it says
    // so before it ends, while the assistant may not have written a line yet).
    bool WaitForRunEnd() const {
        return WaitUntil(
            [&] {
                return Logged("updater: end") &&
                       (!Logged(
                            "updater: some files are in use: the assistant finishes the move") ||
                        Logged("assistant: end"));
            },
            kRunLimitMs);
    }

    static bool StartedAs(const std::string& start, const char* version) {
        return start.find(std::string(" version ") + version + " ") != std::string::npos;
    }

    // The package fetched whole, once, and the report taken once, as nginx logged them.
    void ExpectDownloadedAndReported() const {
        ASSERT_TRUE(server_.WaitForRequests(2, kRunLimitMs));
        std::uint64_t packageBytes = 0;
        int packageGets = 0;
        int reports = 0;
        for (const auto& request : server_.Requests()) {
            if (request.method == "GET" && request.uri == luau_test::Narrow(kPackageUri)) {
                ++packageGets;
                EXPECT_EQ(request.status, 200);
                packageBytes += request.bodyBytes;
            }
            if (request.method == "POST" && request.uri == luau_test::Narrow(kReportUri)) {
                ++reports;
                EXPECT_EQ(request.status, 200);
            }
        }
        EXPECT_EQ(packageGets, 1);
        EXPECT_EQ(packageBytes, ReadFileBytes(served_).value_or("").size());
        EXPECT_EQ(reports, 1) << "the download-complete report, without the blank that ends "
                                 "a built parameter";
    }

    luau_test::PackageServer server_;
    std::wstring served_;
};

// A silent update asked for by the client's check: the updater downloads and reports, the
// client makes way, the updater installs, and the client comes back. The cases differ in the
// package served and in a file of the installation held open.
struct SilentCase {
    const char* name;
    const wchar_t* package;
    bool holdEngine;     // engine.dll held open without sharing until the updater ends
    bool installs;       // false: refused, the installation left as it was
    const char* result;  // what the run log says of the outcome
};

const SilentCase kSilentCases[] = {
    // Installed by the updater alone: P removed, the archive left, the client started by it.
    {"Installed", L"good.zip", false, true, "updater: package folder removed: "},
    // The held file left to the assistant, which finishes the move and starts the client.
    {"FileInUse", L"good.zip", true, true, "assistant: move done: 1 files copied, 0 left behind"},
    // One byte of an entry's data changed: refused once downloaded, nothing installed, the
    // client never asked to make way.
    {"Tampered", L"data-byte.zip", false, false,
     "refused: the signature does not match the package"},
};

// The case's name, not its bytes, in the test's name.
void PrintTo(const SilentCase& c, std::ostream* out) { *out << c.name; }

class SilentUpdate : public EndToEndTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentUpdate, StartedByTheClientsCheck) {
    const SilentCase& c = GetParam();
    ServePackage(c.package);
    const auto before = Installation();
    UniqueFile held;
    if (c.holdEngine) {
        held = HoldOpen(app_ + L"\\engine.dll");
        ASSERT_TRUE(held);
    }

    const ClientMark mark = MarkClientStarts();
    ChildProcess client = StartCheckingClient(L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2");
    if (!c.installs) {
        // Refused as soon as it is downloaded, before it is recorded: the client is never asked
        // to make way, nothing is reported as downloaded, and nothing is installed.
        ASSERT_TRUE(WaitUntil([] { return Logged("updater: end"); }, kRunLimitMs)) << RunLog();
        const std::string checkEnd = "update-check: the updater ended without the package";
        ASSERT_TRUE(
            WaitUntil([&] { return CountStarting(ClientLog(), checkEnd) == 1; }, kRunLimitMs));
        EXPECT_FALSE(client.Wait(0)) << "the client stays";
        EXPECT_EQ(ClientStartsSince(mark, 1), 1);
        EXPECT_TRUE(Installation() == before) << "the installation is byte-identical";
        EXPECT_TRUE(ReadTree(package_).empty()) << "nothing was unpacked";
        EXPECT_EQ(Settings().find("DOWNLOAD_TYPE=4"), std::string::npos) << Settings();
        EXPECT_FALSE(Logged("updater: download-complete report sent to ")) << RunLog();
        EXPECT_TRUE(Logged("updater: end, exit code 3")) << RunLog();
        EXPECT_TRUE(Logged(c.result)) << RunLog();
        return;
    }
    ASSERT_EQ(client.Wait(kRunLimitMs), 0u) << "the client makes way once the package is in";
    ASSERT_TRUE(WaitUntil([] { return Logged("updater: end"); }, kRunLimitMs)) << RunLog();
    // The assistant waits for the updater's end, and 2 s more, before it moves.
    held.reset();
    ASSERT_TRUE(WaitForRunEnd()) << RunLog();
    // The client checking, and once more after the update.
    ASSERT_EQ(ClientStartsSince(mark, 1), 2) << "the client is started once after the update\n"
                                             << RunLog();

    ExpectDownloadedAndReported();
    const std::vector<std::string> log = ClientLog();
    EXPECT_EQ(CountStarting(log, "update-check: 2.0.0.0 offered, started "), 1);
    EXPECT_EQ(
        CountStarting(log, "end " + std::to_string(client.id()) + ": making way for the update"),
        1);
    const std::vector<std::string> starts = ClientStartLines();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(StartedAs(starts[1], c.installs ? "2.0.0.0" : "1.0.0.0")) << starts[1];

    if (c.installs) {
        ExpectVersion2Installed();
    } else {
        EXPECT_TRUE(Installation() == before) << "the installation is byte-identical";
        EXPECT_TRUE(ReadTree(package_).empty()) << "nothing was unpacked";
    }
    EXPECT_TRUE(PathExists(package_ + L".zip")) << "the archive stays";
    EXPECT_EQ(PathExists(package_), c.holdEngine) << "P is removed unless the assistant had to "
                                                     "finish the move";
    EXPECT_EQ(Settings(), kResetSettings);
    EXPECT_EQ(Logged("assistant: start"), c.holdEngine);
    EXPECT_TRUE(Logged("updater: downloaded ")) << RunLog();
    EXPECT_TRUE(Logged("updater: download-complete report sent to ")) << RunLog();
    EXPECT_TRUE(Logged(c.result)) << RunLog();
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentUpdate, testing::ValuesIn(kSilentCases),
                         [](const testing::TestParamInfo<SilentCase>& info) {
                             return std::string(info.param.name);
                         });

// The package is missing on the server: the download fails, and the client, which makes way
// only once the package is downloaded, goes on running. Nothing is installed or reported.
TEST_F(EndToEndTest, AFailedSilentDownloadLeavesTheClientRunning) {
    ServePackage(L"good.zip");
    ASSERT_TRUE(::DeleteFileW((server_.root() + L"updates\\Velquist-Dureza-2.0.0.0.zip").c_str()));
    const auto before = Installation();
    const ClientMark mark = MarkClientStarts();
    ChildProcess client = StartCheckingClient(L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2");
    ASSERT_TRUE(WaitUntil([] { return Logged("updater: end"); }, kRunLimitMs)) << RunLog();
    EXPECT_TRUE(Logged("download failed: code 5404")) << RunLog();
    // The check's own end: it saw the updater end without the package.
    const std::string checkEnd = "update-check: the updater ended without the package";
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(ClientLog(), checkEnd) == 1; }, kRunLimitMs));
    EXPECT_FALSE(client.Wait(0)) << "the client stays";
    EXPECT_EQ(ClientStartsSince(mark, 1), 1);
    EXPECT_TRUE(Installation() == before);
    for (const auto& request : server_.Requests()) EXPECT_NE(request.method, "POST");
}

// The client's default job: the download with the window shown, then an interactive install.
// The client still runs, so the user is asked to close it; after closing it, Retry goes on.
TEST_F(EndToEndTest, InteractiveUpdateGoesOnAfterTheUserClosesTheClientAndRetries) {
    ServePackage(L"good.zip");
    const ClientMark mark = MarkClientStarts();
    ChildProcess client = StartCheckingClient(L"");
    std::uint32_t updater = 0;
    ASSERT_TRUE(WaitUntil(
        [&] { return FindProcessByPath(app_ + L"\\" + kUpdaterExeName, updater) == PROC_FOUND; },
        kRunLimitMs));
    const HWND box = WaitForBox(updater);
    ASSERT_NE(box, nullptr) << RunLog();
    EXPECT_TRUE(Logged("DOWNLOAD_TYPE 1: downloading with the window shown")) << RunLog();
    EXPECT_TRUE(Logged("updater: downloaded ")) << "the box comes after the download";
    EXPECT_FALSE(client.Wait(0)) << "an interactive install leaves the client to the user";
    EXPECT_EQ(ReadTree(app_).at(L"version.txt"), "1.0.0.0\n") << "nothing installed yet";

    client.Terminate();
    AnswerFirst(box);
    ASSERT_TRUE(WaitForRunEnd()) << RunLog();
    ASSERT_EQ(ClientStartsSince(mark, 1), 2) << RunLog();
    ExpectDownloadedAndReported();
    ExpectVersion2Installed();
    EXPECT_FALSE(PathExists(package_));
    EXPECT_EQ(Settings(), kResetSettings);
    EXPECT_TRUE(StartedAs(ClientStartLines()[1], "2.0.0.0")) << ClientStartLines()[1];
    EXPECT_FALSE(Logged("assistant: start"));
}

// DOWNLOAD_MODE 2 names no kind of package: it is downloaded and reported, then nothing is
// installed and no client started.
TEST_F(EndToEndTest, DownloadModeTwoDownloadsAndInstallsNothing) {
    ServePackage(L"good.zip");
    const auto before = Installation();
    const ClientMark mark = MarkClientStarts();
    ChildProcess updater = StartUpdater(
        L"/VERSION=2.0.0.0 /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=2 /UPGRADE_URL=" +
        server_.Url(kPackageUri) + L" /UPGRADE_COMPLETE_URL=" + server_.Url(kReportUri));
    EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);

    ExpectDownloadedAndReported();
    EXPECT_EQ(ReadFileBytes(package_), ReadFileBytes(served_)) << "the package stays as fetched";
    EXPECT_EQ(Settings(),
              "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_MODE=2\r\nDOWNLOAD_TYPE=4\r\n");
    EXPECT_TRUE(Installation() == before);
    EXPECT_TRUE(Logged("DOWNLOAD_MODE 2: no package of that kind, nothing done")) << RunLog();
    EXPECT_EQ(ClientStartsSince(mark), 0);
}

}  // namespace
