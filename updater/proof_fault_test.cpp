// A whole update of the real programs under faults of the server (errors, connections broken,
// stalled) and of the disk (full during the download or the unpack): the run ends with the
// installation untouched, and once the fault is gone the same command line installs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/run_log.h"
#include "http/http_test_support.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"
#include "updater/proof_support.h"

namespace proof_test {
namespace {

using namespace luau_test;

// ---- Faults of the server and of the disk ----

// The big package as the scripted server serves it (resumable), for a plan of a request.
std::string ServedPackage(const std::string& extra = "") {
    std::string plan = R"({"file": ")" + luau_test::UnixPath(ProofFixture(L"packages\\big.zip")) +
                       R"(", "ranges": true, "headers": ["ETag: \"big-2\""])";
    if (!extra.empty()) plan += ", " + extra;
    return plan + "}";
}

// `faulty` for the first `times` requests of the package, then the package.
std::string FaultScenario(const std::string& faulty, int times) {
    std::string sequence;
    for (int i = 0; i < times; ++i) sequence += faulty + ", ";
    return R"({"routes": {"/big.zip": {"sequence": [)" + sequence + ServedPackage() +
           R"(]}}, "default": {"body": "ok"}})";
}

bool LongProof() { return KillsWanted() >= 20; }

// A fault that lasts through one run ends it on the download's failure path: nothing installed,
// no record of a package, no client started (a silent download); once the fault is gone, the
// same command line installs.
TEST_F(ProofTest, ServerFaultsEndTheRunWithTheInstallationUntouchedAndTheNextRunInstalls) {
    struct Fault {
        const char* name;
        std::string faulty;
        int times;  // requests the fault lasts
        bool failsTheRun;
    };
    // One Perform tries once and resumes a broken transfer up to 5 times (pandrel.h): a break on
    // each of those 6 requests fails the run, fewer are survived within it, and so is a break
    // after which the transfer goes on where it broke.
    constexpr int kTries = 6;
    std::vector<Fault> faults = {
        {"500", R"({"status": "500 Internal Server Error", "body": "no"})", 1, true},
        {"404", R"({"status": "404 Not Found", "body": "no"})", 1, true},
        {"the connection closed before the body, on every try", ServedPackage(R"("drop_at": 0)"),
         kTries, true},
        {"the connection reset after 100 KiB, twice", ServedPackage(R"("reset_at": 102400)"), 2,
         false},
        {"the connection dropped after each MiB", ServedPackage(R"("drop_at": 1048576)"), 8, false},
        {"stalled after 1 MiB, once", ServedPackage(R"("stall_after": 1048576)"), 1, false},
    };
    if (LongProof()) {
        // Each try waits the library's receive time-out of 30 s.
        faults.push_back({"stalled before the body, on every try",
                          ServedPackage(R"("stall_after": 0)"), kTries, true});
    }
    int survived = 0;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const int failures = FailuresSoFar();
        RestoreVersion1();
        const ClientMark mark = MarkClientStarts();
        http_test::ScriptedServer server(FaultScenario(fault.faulty, fault.times));
        const std::wstring job =
            std::wstring(L"/VERSION=") + kVersion +
            L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
            server.Url(L"/big.zip") + L" /UPGRADE_COMPLETE_URL=" + server.Url(L"/report");
        if (fault.failsTheRun) {
            ChildProcess updater = StartUpdater(job);
            // Each try waits at most the library's receive time-out of 30 s.
            EXPECT_EQ(updater.Wait(kTries * 30000 + kRunLimitMs), 2u) << "the download failed";
            EXPECT_TRUE(Logged("updater: download failed: code ")) << RunLog();
            EXPECT_TRUE(Installed() == oldTree_) << "the installation is untouched";
            EXPECT_FALSE(PathExists(GetWorkDir() + L"Upgrade.ini")) << "no record of a package";
            EXPECT_EQ(ClientStartsSince(mark), 0);
        }
        std::string what;
        const bool ok = RerunConverges(job, what);
        EXPECT_TRUE(ok) << what << RunLog();
        if (FailuresSoFar() == failures) ++survived;
    }
    Record("faults_server", static_cast<long long>(faults.size()));
    Record("faults_server_survived", survived);
}

// The temporary folder on a small disk (a tmpfs mounted for the test run, full_disk.sh) that
// fills up during the download, or during the unpack; then room is made.
class FullDisk {
  public:
    FullDisk() {
        const std::string unix = LUAU_PROOF_FULL_DISK;
        std::wstring windows = L"Z:" + Widen(unix);
        std::replace(windows.begin(), windows.end(), L'/', L'\\');
        mounted_ = PathExists(windows + L"\\.mounted");
        dir_ = windows + L"\\tmp";
    }
    bool mounted() const { return mounted_; }
    // Takes `bytes` of the disk's room; Free gives it back.
    void Fill(std::size_t bytes) { WriteFileBytes(Filler(), std::string(bytes, 'f')); }
    void Free() { ::DeleteFileW(Filler().c_str()); }
    const std::wstring& temp() const { return dir_; }

  private:
    std::wstring Filler() const { return dir_.substr(0, dir_.rfind(L'\\')) + L"\\filler"; }
    bool mounted_ = false;
    std::wstring dir_;
};

TEST_F(ProofTest, AFullDiskEndsTheRunWithTheInstallationUntouchedAndTheNextRunInstalls) {
    FullDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << "no small disk could be mounted (not root?): the full-disk cases skip";
    }
    StartServer();
    // The disk has 12 MiB; the package takes 3.4 MiB, its unpacked files 3.6 MiB more. With the
    // package's size given the disk fills; without, the download stops before a byte is written,
    // since it would leave less than 64 MiB free. The run after it is given the size.
    const struct {
        const char* name;
        std::size_t filled;
        bool sized;
        const char* logged;
        DWORD exitCode;  // 2 the download failed, 6 the install
    } cases[] = {
        {"during the download", 10 << 20, true, "updater: download failed: code ", 2},
        {"during the unpack", 6 << 20, true, "updater: unpacking failed at entry ", 6},
        {"below the free-space floor", 0, false,
         "updater: download failed: code 12200 (HTTP status 200, error 12000)", 2},
    };
    int survived = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int failures = FailuresSoFar();
        RestoreVersion1();
        TempFolder temp(disk.temp());
        luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        ::DeleteFileW(GetRunLogPath().c_str());
        disk.Fill(c.filled);
        ChildProcess updater = StartUpdater(c.sized ? JobLineWithFeed() : JobLine());
        EXPECT_EQ(updater.Wait(kRunLimitMs), c.exitCode);
        EXPECT_TRUE(Logged(c.logged)) << RunLog();
        EXPECT_TRUE(Installed() == oldTree_) << "the installation is untouched";
        disk.Free();
        std::string what;
        const bool ok = RerunConverges(JobLineWithFeed(), what);
        EXPECT_TRUE(ok) << what << RunLog();
        if (FailuresSoFar() == failures) ++survived;
        luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        ::DeleteFileW(GetRunLogPath().c_str());
    }
    Record("faults_disk", static_cast<long long>(std::size(cases)));
    Record("faults_disk_survived", survived);
}

}  // namespace
}  // namespace proof_test
