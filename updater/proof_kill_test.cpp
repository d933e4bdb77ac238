// A whole update of the real programs interrupted: killed at many moments and run again, it ends
// complete at the new version with every file whole; so does an assistant killed during its move.
// Two updaters started at once install once, the assistant started while the updater works ends
// it, and the end of the run asked for during any box ends it promptly.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/run_log.h"
#include "common/unique_handle.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"
#include "updater/proof_support.h"

namespace proof_test {
namespace {

using namespace luau_test;

// ---- Interruptions ----

struct KillMoment {
    const char* name;
    bool fresh;  // from nothing (the download included), else from a downloaded package
    std::function<bool(const std::string& logSinceStart)> reached;
    // Whether the rerun fetches the package again: it must not while the settings record a
    // complete package that still lies in the work directory.
    bool fetchesAgain = true;
};

std::vector<KillMoment> KillMoments(const std::wstring& package) {
    const auto bytes = [package](std::uint64_t at) {
        return [package, at](const std::string&) { return FileSize(package) >= at; };
    };
    const auto logged = [](const char* text) {
        return [text](const std::string& log) { return log.find(text) != std::string::npos; };
    };
    const std::wstring data = package + L"\\Velquist-Dureza\\data";
    const auto unpacked = [data](int files) {
        return [data, files](const std::string&) {
            return CountMatching(data, L"file*.bin") >= files;
        };
    };
    // Small files left in the package folder once the move has begun.
    const auto left = [data](int files) {
        return [data, files](const std::string& log) {
            return log.find("updater: moving ") != std::string::npos &&
                   CountMatching(data, L"file*.bin") <= files;
        };
    };
    const std::wstring settings = GetWorkDir() + L"Upgrade.ini";
    return {
        {"download: first bytes", true, bytes(1)},
        {"download: 1 MiB", true, bytes(1 << 20)},
        {"download: 2 MiB", true, bytes(2 << 20)},
        {"download: 3 MiB", true, bytes(3 << 20)},
        {"download complete and recorded", true,
         [settings](const std::string&) {
             return ReadFileBytes(settings).value_or("").find("DOWNLOAD_TYPE=4") !=
                    std::string::npos;
         },
         false},
        {"before the client check", false, logged("INSTALL_TYPE 2: installing"), false},
        {"client found stopped", false, logged("the client is not running"), false},
        {"archive renamed to .zip", false,
         [package](const std::string&) { return PathExists(package + L".zip"); }, false},
        {"package verified", false, logged("package signature verified"), false},
        {"unpack: package folder made", false,
         [package](const std::string&) { return PathExists(package + L"\\Velquist-Dureza"); },
         false},
        {"unpack: 50 files", false, unpacked(50), false},
        {"unpack: 150 files", false, unpacked(150), false},
        {"unpack: 250 files", false, unpacked(250), false},
        {"unpacked, before the move", false, logged("updater: unpacked "), false},
        {"move: 10 files replaced", false, left(kSmallFiles - 10), false},
        {"move: 100 files replaced", false, left(kSmallFiles - 100), false},
        {"move: 200 files replaced", false, left(kSmallFiles - 200), false},
        {"move: 290 files replaced", false, left(kSmallFiles - 290), false},
        {"move done", false, logged("updater: move done: "), false},
        {"package folder removed, before the client starts", false,
         logged("updater: package folder removed: ")},
    };
}

TEST_F(ProofTest, AnUpdateKilledAtAnyMomentEndsCompleteWhenRunAgain) {
    StartServer();
    const std::vector<KillMoment> moments = KillMoments(package_);
    const std::vector<std::size_t> picked = Spread(moments.size(), KillsWanted());
    int converged = 0;
    int broken = 0;
    for (const std::size_t index : picked) {
        const KillMoment& moment = moments[index];
        SCOPED_TRACE(moment.name);
        RestoreVersion1();
        if (!moment.fresh) PlaceDownloaded();
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_TRUE(KillAt(updater, moment.reached, 0)) << "the run ended before the moment\n"
                                                        << RunLog();
        std::string what;
        broken += BrokenFiles(false, what);
        EXPECT_TRUE(what.empty()) << "right after the kill:\n" << what;
        what.clear();
        const std::size_t fetches = Fetches();
        const int failures = FailuresSoFar();
        const bool ok = RerunConverges(JobLine(), what);
        if (!moment.fetchesAgain) {
            EXPECT_EQ(Fetches(), fetches) << "the complete package was fetched again";
        }
        EXPECT_TRUE(ok) << what << RunLog();
        broken += BrokenFiles(true, what);
        if (ok && FailuresSoFar() == failures) ++converged;
    }
    Record("interruptions_updater", static_cast<long long>(picked.size()));
    Record("interruptions_updater_converged", converged);
    Record("files_broken", broken);
}

// Files of the installation held open, so the updater leaves them to the assistant; the
// assistant is killed during its move and started again by hand.
TEST_F(ProofTest, AnAssistantKilledDuringItsMoveEndsCompleteWhenRunAgain) {
    StartServer();
    const std::wstring data = package_ + L"\\Velquist-Dureza\\data";
    const struct {
        const char* name;
        int leftAtMost;
    } moments[] = {{"assistant: move begun", 150},
                   {"assistant: 75 files moved", 75},
                   {"assistant: 140 files moved", 10}};
    const std::vector<std::size_t> picked =
        Spread(std::size(moments), std::max(1, KillsWanted() / 6));
    int converged = 0;
    int broken = 0;
    for (const std::size_t index : picked) {
        SCOPED_TRACE(moments[index].name);
        RestoreVersion1();
        PlaceDownloaded();
        std::vector<UniqueFile> held;
        for (int i = 0; i < 150; ++i) {
            held.push_back(HoldOpen(SmallFile(app_, i)));
            ASSERT_TRUE(held.back());
        }
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_EQ(updater.Wait(kRunLimitMs), 5u) << "incomplete: left to the assistant";
        held.clear();
        ASSERT_TRUE(Logged("updater: move done: ") && Logged(" 150 left behind")) << RunLog();
        const std::wstring assistantPath = app_ + L"\\" + kAssistantExeName;
        std::uint32_t id = 0;
        ASSERT_EQ(FindProcessByPath(assistantPath, id), PROC_FOUND);
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        ASSERT_TRUE(process);
        const int leftAtMost = moments[index].leftAtMost;
        bool reached = false;
        while (::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            if (Logged("assistant: moving ") && CountMatching(data, L"file*.bin") <= leftAtMost) {
                reached = true;
                break;
            }
            ::Sleep(1);
        }
        ASSERT_TRUE(reached) << "the assistant ended before the moment\n" << RunLog();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 10000);

        std::string what;
        broken += BrokenFiles(false, what);
        EXPECT_TRUE(what.empty()) << "right after the kill:\n" << what;
        what.clear();
        const int starts = ClientStarts();
        ChildProcess again = StartAssistant(std::wstring(L"/VERSION=") + kVersion + L" ");
        EXPECT_EQ(again.Wait(kRunLimitMs), 0u);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs));
        const int left = BrokenFiles(true, what);
        broken += left;
        EXPECT_EQ(left, 0) << what << RunLog();
        if (left == 0 && ClientStarts() > starts) ++converged;
        StopClients();
    }
    Record("interruptions_assistant", static_cast<long long>(picked.size()));
    Record("interruptions_assistant_converged", converged);
    Record("files_broken", broken);
}

// Version 1 with 48 MiB of data, and the delta to version 2 that patches 1 MiB of them: the
// updater killed while it applies the delta into the package folder leaves the installation as
// it was (nothing half-patched is moved), and the same command line then installs version 2.
class DeltaKillTest : public InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        server_ = std::make_unique<PackageServer>();
        const std::wstring packages = ProofFixture(L"delta\\");
        for (const wchar_t* name : {kFull, kDelta}) {
            ASSERT_TRUE(
                ::CopyFileW((packages + name).c_str(), (server_->root() + name).c_str(), FALSE));
        }
        // delta=FROM FILE SIZE SHA256
        std::istringstream delta(ReadFeedValue(packages + kFull + L".txt", "delta"));
        std::string from, file;
        delta >> from >> file >> deltaSize_ >> deltaSha256_;
        ASSERT_EQ(from, "1.0.0.0");
    }

    void LayOutBase() {
        StopClients();
        RemoveFolder(app_);
        LayOutVersion1();
        CopyFolder(ProofFixture(L"delta-v1\\Velquist-Dureza"), app_);
        RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        ::DeleteFileW(GetRunLogPath().c_str());
    }

    std::wstring JobLine() const {
        return std::wstring(L"/VERSION=") + kVersion +
               L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
               server_->Url(std::wstring(L"/") + kFull) + L" /UPGRADE_DELTA_URL=" +
               server_->Url(std::wstring(L"/") + kDelta) + L" /UPGRADE_DELTA_SIZE=" +
               Widen(deltaSize_) + L" /UPGRADE_DELTA_SHA256=" + Widen(deltaSha256_);
    }

    Tree Installed() const {
        Tree tree = ReadTree(app_);
        tree.erase(L"client.log");
        return tree;
    }

    static constexpr const wchar_t* kFull = L"Velquist-Dureza-2.0.0.0.zip";
    static constexpr const wchar_t* kDelta = L"Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip";
    std::unique_ptr<PackageServer> server_;
    std::string deltaSize_, deltaSha256_;
};

TEST_F(DeltaKillTest, AnUpdaterKilledWhileApplyingADeltaEndsCompleteWhenRunAgain) {
    const std::wstring patched = package_ + L"\\Velquist-Dureza\\data\\levels.pak";
    const struct {
        const char* name;
        std::function<bool()> reached;
    } moments[] = {
        {"the package folder made", [&] { return PathExists(package_ + L"\\Velquist-Dureza"); }},
        {"the patched file begun", [&] { return PathExists(patched); }},
        {"the patched file half written", [&] { return FileSize(patched) >= (24u << 20); }},
    };
    constexpr char kApplied[] = "the delta from 1.0.0.0 is applied into ";
    const std::vector<std::size_t> picked = Spread(std::size(moments), KillsWanted());
    int converged = 0;
    for (const std::size_t index : picked) {
        const auto& moment = moments[index];
        SCOPED_TRACE(moment.name);
        const int failures = FailuresSoFar();
        LayOutBase();
        const Tree before = Installed();
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_TRUE(KillAt(
            updater, [&](const std::string&) { return moment.reached(); }, 0))
            << "the run ended before the moment\n"
            << RunLog();
        ASSERT_EQ(RunLog().find(kApplied), std::string::npos) << "killed after the apply";
        EXPECT_TRUE(Installed() == before) << "something was moved";

        StopClients();
        const int starts = ClientStarts();
        ChildProcess again = StartUpdater(JobLine());
        EXPECT_EQ(again.Wait(kRunLimitMs), 0u) << RunLog();
        EXPECT_TRUE(WaitForClientStarts(starts + 1, kRunLimitMs));
        ExpectReleaseInstalled(ProofFixture(L"delta-v2\\Velquist-Dureza"));
        for (const wchar_t* gone : {L"old.dll", L"legacy"}) {
            EXPECT_FALSE(PathExists(app_ + L"\\" + gone)) << Narrow(gone);
        }
        const std::string log = RunLog();
        EXPECT_NE(log.find("the package found is the delta offered: it is applied"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("the installation matches the release"), std::string::npos) << log;
        StopClients();
        if (FailuresSoFar() == failures) ++converged;
    }
    // Counted with the updater's other kills.
    Record("interruptions_updater", static_cast<long long>(picked.size()));
    Record("interruptions_updater_converged", converged);
}

// ---- Programs at the same time, and the end of the run ----

TEST_F(ProofTest, TwoUpdatersStartedAtOnceInstallOnce) {
    StartServer();
    RestoreVersion1();
    PlaceDownloaded();
    const ClientMark mark = MarkClientStarts();
    ChildProcess first = StartUpdater(JobLine());
    ChildProcess second = StartUpdater(JobLine());
    EXPECT_EQ(first.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(second.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(ClientStartsSince(mark), 1) << "one of them installed and started the client";
    std::string what;
    EXPECT_EQ(BrokenFiles(true, what), 0) << what;
    const std::string log = RunLog();
    std::size_t installs = 0;
    for (std::size_t at = 0; (at = log.find("updater: move done: ", at)) != std::string::npos;
         ++at) {
        ++installs;
    }
    EXPECT_EQ(installs, 1u) << log;
}

// The assistant started by hand while the updater still works: it gives the updater 2 s to end
// by itself, then stops it; it moves what the package folder holds (nothing while the package
// is still being downloaded) and starts the client; nothing of the installation is left
// half-written, and the same command line then installs the whole package.
TEST_F(ProofTest, TheAssistantStartedWhileTheUpdaterWorksEndsItAndTheNextRunInstalls) {
    StartServer();
    const std::wstring data = package_ + L"\\Velquist-Dureza\\data";
    const struct {
        const char* name;
        bool fresh;
        std::function<bool()> reached;
        bool updaterStopped;  // else it may end by itself within the assistant's wait
    } moments[] = {
        {"during the download", true, [&] { return FileSize(package_) >= 100000; }, true},
        {"during the unpack", false, [&] { return CountMatching(data, L"file*.bin") >= 150; },
         false},
        {"during the move", false,
         [&] { return Logged("updater: moving ") && CountMatching(data, L"file*.bin") <= 200; },
         false},
    };
    // Also after an updater that was killed during the unpack, ten times: what the assistant
    // then finds in the package folder is whole files only.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("after a kill during the unpack, round " + std::to_string(round));
        RestoreVersion1();
        PlaceDownloaded();
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_TRUE(KillAt(
            updater,
            [&, files = 100 + 15 * round](const std::string&) {
                return CountMatching(data, L"file*.bin") >= files;
            },
            0));
        ChildProcess assistant = StartAssistant(std::wstring(L"/VERSION=") + kVersion + L" ");
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
        std::string what;
        EXPECT_EQ(BrokenFiles(false, what), 0) << what;
        StopClients();
    }
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        RestoreVersion1();
        if (!moment.fresh) PlaceDownloaded();
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_TRUE(WaitUntil([&] { return moment.reached() || updater.Wait(0); }, kRunLimitMs, 1));
        ASSERT_FALSE(updater.Wait(0)) << "the updater ended before the moment";
        const ULONGLONG start = ::GetTickCount64();
        ChildProcess assistant = StartAssistant(std::wstring(L"/VERSION=") + kVersion + L" ");
        const std::optional<DWORD> updaterExit = updater.Wait(kRunLimitMs);
        if (moment.updaterStopped) {
            EXPECT_EQ(updaterExit, 1u) << "stopped by the assistant";
        } else {
            EXPECT_TRUE(updaterExit == 0u || updaterExit == 1u);
        }
        EXPECT_EQ(assistant.Wait(kRunLimitMs), 0u);
        // 2 s for the updater's name, 2 s to settle, and the move.
        EXPECT_LT(::GetTickCount64() - start, 20000u);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() >= 1; }, kRunLimitMs));
        std::string what;
        EXPECT_EQ(BrokenFiles(false, what), 0) << what;
        what.clear();
        EXPECT_TRUE(RerunConverges(JobLine(), what)) << what << RunLog();
    }
}

// The end of the run asked for (the window's close, as the system or a user's tool sends it)
// during each box the updater shows: it ends within seconds, the box answered as declined.
TEST_F(ProofTest, TheEndOfTheRunDuringEveryBoxEndsItPromptly) {
    const struct {
        const char* name;
        const wchar_t* arguments;
        const char* package;  // placed as downloaded; null: none
        bool clientRuns;
        const char* settingsAfter;
        // The install's failure path starts the client after its box, answered or ended: the
        // client was stopped for the update, and the installation is as it was.
        bool startsClient = false;
        DWORD exitCode = 0;  // how the run ended: 3 refused, 4 the client kept running
    } boxes[] = {
        {"new version", L"/DOWNLOAD_TYPE=5", nullptr, false, nullptr},
        {"update failed", L"/INSTALL_TYPE=1", "unknown-key.zip", false,
         "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=0\r\nDOWNLOAD_MODE=0\r\n"
         "INSTALL_TYPE=0\r\n",
         true, 3},
        {"restart offer", L"/INSTALL_TYPE=3", "good.zip", false,
         "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"
         "INSTALL_TYPE=1\r\n"},
        {"close the client", L"/INSTALL_TYPE=1", "good.zip", true, kDownloadedSettings, false, 4},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.name);
        RestoreVersion1();
        if (box.package) {
            luau_test::PlaceDownloadedPackage(SignedFixture(L"packages\\" + Widen(box.package)),
                                              kVersion);
            WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
        }
        ChildProcess client;
        if (box.clientRuns) {
            client = ChildProcess::Start(ClientPath());
            ASSERT_TRUE(WaitUntil([&] { return ClientStarts() == 1; }, kRunLimitMs));
        }
        ChildProcess updater =
            StartUpdater(std::wstring(L"/VERSION=") + kVersion + L" " + box.arguments);
        ASSERT_NE(WaitForBox(updater, kRunLimitMs), nullptr);
        const HWND main = luau_test::FindProcessWindow(updater, nullptr, kUpdaterInstanceName);
        ASSERT_NE(main, nullptr);
        const ClientMark mark = MarkClientStarts();
        const ULONGLONG start = ::GetTickCount64();
        ::PostMessageW(main, WM_CLOSE, 0, 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), box.exitCode);
        EXPECT_LT(::GetTickCount64() - start, 5000u);
        EXPECT_TRUE(Installed() == oldTree_);
        if (box.settingsAfter) {
            EXPECT_EQ(ReadFileBytes(GetWorkDir() + L"Upgrade.ini"), box.settingsAfter);
        }
        EXPECT_EQ(ClientStartsSince(mark), box.startsClient ? 1 : 0);
        StopClients();
    }
}

}  // namespace
}  // namespace proof_test
