// A whole update of the real programs under faults and hostile input: killed at many moments
// and run again, it ends complete at the new version with every file whole; hostile entry names
// in correctly signed packages and links planted where the elevated programs work get nothing
// in. Packages: testing/make_proof_packages.py, beside those of make_signed_packages.py.
//
// LUAU_PROOF_KILLS (default 3) is how many of the kill moments a run injects (all 20 with 20 or
// more); LUAU_PROOF_COUNTS names a file that gets "key value" lines of what was injected and
// how it ended, for ./run proof.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_contract.h"
#include "common/staged_names.h"
#include "common/paths.h"
#include "common/process_lookup.h"
#include "common/run_log.h"
#include "common/unique_handle.h"
#include "http/http_test_support.h"
#include "testing/package_server.h"
#include "updater/process_box.h"
#include "testing/test_support.h"
#include "ui/window_base.h"

namespace {

using luau_test::ChildProcess;
using luau_test::Narrow;
using luau_test::PathExists;
using luau_test::ReadFileBytes;
using luau_test::ReadTree;
using luau_test::WaitUntil;
using luau_test::Widen;
using luau_test::WriteFileBytes;
using Tree = std::map<std::wstring, std::string>;

constexpr DWORD kRunLimitMs = 90000;
constexpr wchar_t kVersion[] = L"2.0.0.0";
constexpr char kDownloadedSettings[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\nINSTALL_TYPE=0\r\n";
constexpr int kSmallFiles = 300;

std::wstring ProofFixture(const std::wstring& name) {
    return luau_test::BinDir() + L"..\\proof-packages\\" + name;
}

// ---- What ./run proof collects. ----

std::wstring CountsFile() {
    const char* file = std::getenv("LUAU_PROOF_COUNTS");
    if (!file || !*file) return {};
    std::wstring path = Widen(file);
    if (path[0] == L'/') {  // a Unix path, from the proof script
        std::replace(path.begin(), path.end(), L'/', L'\\');
        path = L"Z:" + path;
    }
    return path;
}

void Record(const char* key, long long value) {
    const std::wstring path = CountsFile();
    if (path.empty()) return;
    UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const std::string line = std::string(key) + " " + std::to_string(value) + "\n";
    DWORD written = 0;
    if (file)
        ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

int KillsWanted() {
    const char* text = std::getenv("LUAU_PROOF_KILLS");
    const int kills = text && *text ? std::atoi(text) : 3;
    return std::max(kills, 1);
}

// `wanted` of `count` indexes, spread evenly.
std::vector<std::size_t> Spread(std::size_t count, std::size_t wanted) {
    std::vector<std::size_t> picked;
    if (wanted >= count) {
        for (std::size_t i = 0; i < count; ++i) picked.push_back(i);
        return picked;
    }
    for (std::size_t k = 0; k < wanted; ++k) picked.push_back((2 * k + 1) * count / (2 * wanted));
    return picked;
}

// Files in `folder` matching `pattern` (no subfolders).
int CountMatching(const std::wstring& folder, const wchar_t* pattern) {
    WIN32_FIND_DATAW found{};
    UniqueFindFile search(::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found));
    if (!search) return 0;
    int count = 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
    } while (::FindNextFileW(search.get(), &found));
    return count;
}

std::uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Failed assertions of the running test so far: a case counts as survived only without one.
int FailuresSoFar() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

class ProofTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = luau_test::ScratchDir() + L"Programs";
        app_ = root_ + L"\\Velquist-Dureza";
        package_ = GetPackagePath(kVersion);
        newTree_ = ReadTree(ProofFixture(L"install-big\\Velquist-Dureza"));
        ASSERT_GT(newTree_.size(), static_cast<std::size_t>(kSmallFiles));
        luau_test::LayOutInstallation(
            app_, "1.0.0.0", luau_test::SignedFixtures() + L"trust\\good\\LuAutoUpdate.trust");
        WriteFileBytes(app_ + L"\\engine.dll", "old engine");
        WriteFileBytes(app_ + L"\\data\\readme.txt", "old data");
        WriteFileBytes(app_ + L"\\data\\levels\\one.dat", "old level");
        for (int i = 0; i < kSmallFiles; ++i) {
            WriteFileBytes(SmallFile(app_, i), "old small file " + std::to_string(i));
        }
        oldTree_ = Installation();
    }

    void TearDown() override { StopClients(); }

    static std::wstring SmallFile(const std::wstring& app, int index) {
        wchar_t name[32];
        ::swprintf(name, 32, L"\\data\\file%03d.bin", index);
        return app + name;
    }

    // The installation as it was before the first run, and no package, settings or log.
    void RestoreVersion1() {
        StopClients();
        const Tree now = Installation();
        for (const auto& [name, bytes] : now) {
            if (!oldTree_.contains(name)) ::DeleteFileW((app_ + L"\\" + name).c_str());
        }
        for (const auto& [name, bytes] : oldTree_) {
            const auto found = now.find(name);
            if (found == now.end() || found->second != bytes) {
                WriteFileBytes(app_ + L"\\" + name, bytes);
            }
        }
        ::DeleteFileW((app_ + L"\\client.log").c_str());
        luau_test::RemoveFolder(GetWorkDir().substr(0, GetWorkDir().size() - 1));
        ::DeleteFileW(GetRunLogPath().c_str());
    }

    // What the download phase leaves after a complete download of the big package.
    void PlaceDownloaded() {
        luau_test::PlaceDownloadedPackage(ProofFixture(L"packages\\big.zip"), kVersion);
        WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
    }

    // The server with the big package, and the whole job as a client passes it: a silent
    // download at 1 MiB/s and a silent install.
    void StartServer() {
        server_ = std::make_unique<luau_test::PackageServer>();
        ASSERT_TRUE(::CopyFileW(ProofFixture(L"packages\\big.zip").c_str(),
                                (server_->root() + L"big.zip").c_str(), FALSE));
    }
    std::wstring JobLine() const {
        return std::wstring(L"/VERSION=") + kVersion +
               L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
               server_->Url(L"/slow/big.zip") + L" /UPGRADE_COMPLETE_URL=" +
               server_->Url(L"/report/done?v=2");
    }

    // The job as the sample client starts it: with the package's size and SHA-256 from its feed.
    std::wstring JobLineWithFeed() const {
        const std::wstring feed = ProofFixture(L"packages\\big.zip.txt");
        return JobLine() + L" /UPGRADE_SIZE=" + Widen(luau_test::ReadFeedValue(feed, "size")) +
               L" /UPGRADE_SHA256=" + Widen(luau_test::ReadFeedValue(feed, "sha256"));
    }

    // Requests of the package that nginx has logged (it logs one when it has ended).
    std::size_t Fetches() const {
        std::size_t count = 0;
        for (const auto& request : server_->Requests()) {
            if (request.uri == "/slow/big.zip") ++count;
        }
        return count;
    }

    ChildProcess StartUpdater(const std::wstring& arguments) const {
        return ChildProcess::Start(app_ + L"\\" + kUpdaterExeName, arguments);
    }
    ChildProcess StartAssistant(const std::wstring& arguments) const {
        return ChildProcess::Start(app_ + L"\\" + kAssistantExeName, arguments);
    }

    std::wstring ClientPath() const { return app_ + L"\\" + kClientExeName; }
    int ClientStarts() const {
        int starts = 0;
        for (const std::string& line : luau_test::ReadLines(app_ + L"\\client.log")) {
            if (line.rfind("start ", 0) == 0) ++starts;
        }
        return starts;
    }
    void StopClients() const { luau_test::StopEveryProcessOf(ClientPath()); }

    Tree Installation() const {
        Tree tree = ReadTree(app_);
        tree.erase(L"client.log");
        return tree;
    }

    static std::string RunLog() { return ReadFileBytes(GetRunLogPath()).value_or(""); }
    static bool Logged(const std::string& text) { return RunLog().find(text) != std::string::npos; }

    // Files of the installation that are not whole: missing, or with bytes that are neither the
    // old version's nor the new one's; with `complete`, any file that is not the new version's,
    // and staged copies beside them. Each is named in `what`.
    int BrokenFiles(bool complete, std::string& what) const {
        const Tree installed = Installation();
        int broken = 0;
        const auto note = [&](const std::wstring& name, const char* why) {
            ++broken;
            what += Narrow(name) + ": " + why + "\n";
        };
        for (const auto& [name, bytes] : newTree_) {
            const auto found = installed.find(name);
            const auto old = oldTree_.find(name);
            if (found == installed.end()) {
                // Not there yet is whole too, for a file the old version did not have.
                if (complete || old != oldTree_.end()) note(name, "lost");
            } else if (found->second != bytes &&
                       (complete || old == oldTree_.end() || found->second != old->second)) {
                note(name, complete ? "not the new version" : "half-written");
            }
        }
        for (const auto& [name, bytes] : oldTree_) {
            if (newTree_.contains(name)) continue;
            const auto found = installed.find(name);
            if (found == installed.end()) {
                note(name, "lost");
            } else if (found->second != bytes) {
                note(name, "changed though the package has no such file");
            }
        }
        for (const auto& [name, bytes] : installed) {
            if (newTree_.contains(name) || oldTree_.contains(name)) continue;
            if (std::wstring_view(name).ends_with(kStagedSuffix) && !complete) continue;
            note(name, "not of either version");
        }
        return broken;
    }

    // After an interruption: the same command line once more; it must end complete at the new
    // version with the client started. False, with what failed, otherwise.
    bool RerunConverges(const std::wstring& arguments, std::string& what) {
        // A failure path started the client: the user closes it for the next update.
        StopClients();
        const int starts = ClientStarts();
        ChildProcess again = StartUpdater(arguments);
        const std::optional<DWORD> exit = again.Wait(kRunLimitMs);
        if (exit != 0u) what += "the rerun did not end with 0\n";
        // A file still in use would hand over to the assistant: it starts the client then.
        if (!WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs)) {
            what += "the client was not started\n";
        }
        const bool whole = BrokenFiles(true, what) == 0;
        StopClients();
        return exit == 0u && whole && what.empty();
    }

    std::wstring root_, app_, package_;
    Tree newTree_, oldTree_;
    std::unique_ptr<luau_test::PackageServer> server_;
};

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

// Waits until the moment comes, then terminates the process as a crash or a power cut would.
// False when the process ended first.
bool KillAt(ChildProcess& process, const std::function<bool(const std::string&)>& reached,
            std::size_t logStart) {
    for (;;) {
        const std::string log = ReadFileBytes(GetRunLogPath()).value_or("");
        if (reached(log.size() > logStart ? log.substr(logStart) : std::string())) break;
        if (process.Wait(0)) return false;
        ::Sleep(1);
    }
    const bool running = !process.Wait(0);
    ::TerminateProcess(process.handle(), 1);
    process.Wait(10000);
    return running;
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
            held.emplace_back(::CreateFileW(SmallFile(app_, i).c_str(), GENERIC_READ, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(held.back());
        }
        ChildProcess updater = StartUpdater(JobLine());
        ASSERT_EQ(updater.Wait(kRunLimitMs), 0u);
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

// ---- Hostile entry names in correctly signed packages ----

struct SlipCase {
    std::wstring package;
    std::wstring name;  // as stored in the archive
    std::string shown;  // Python's repr, for messages
};

std::vector<SlipCase> SlipCases() {
    std::vector<SlipCase> cases;
    for (const std::string& line : luau_test::ReadLines(ProofFixture(L"slip\\names.txt"))) {
        const auto fields = luau_test::SplitTabs(line);
        if (fields.size() != 2) continue;
        cases.push_back({ProofFixture(L"slip\\" + Widen(fields[0]) + L".zip"), L"", fields[1]});
    }
    return cases;
}

// Every file below the scratch folder but those the run may write: the installation, the package
// folder and archive, the settings, the run logs.
Tree Surroundings(const std::wstring& root, const std::wstring& package) {
    const std::wstring scratch = luau_test::ScratchDir();
    Tree tree = ReadTree(scratch.substr(0, scratch.size() - 1));
    const std::wstring rootRel = root.substr(scratch.size()) + L"\\";
    const std::wstring packageRel = package.substr(scratch.size());
    const std::wstring workRel = GetWorkDir().substr(scratch.size());
    const std::wstring logRel = GetRunLogPath().substr(scratch.size());
    const std::wstring oldLogRel = GetOldRunLogPath().substr(scratch.size());
    for (auto it = tree.begin(); it != tree.end();) {
        const std::wstring& name = it->first;
        const bool runs = name.rfind(rootRel, 0) == 0 || name.rfind(packageRel + L"\\", 0) == 0 ||
                          name == packageRel || name == packageRel + L".zip" ||
                          name == workRel + L"Upgrade.ini" || name == logRel || name == oldLogRel;
        it = runs ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// Absolute places the table's names aim at.
std::vector<std::wstring> AimedAt() {
    return {L"C:\\luau-slip",
            L"C:\\evil.txt",
            L"C:\\windows\\evil.txt",
            L"C:\\windows\\system32\\evil.txt",
            luau_test::ScratchDir() + L"evil.txt",
            luau_test::TempDir() + L"evil.txt",
            GetWorkDir() + L"evil.txt",
            luau_test::BinDir() + L"evil.txt",
            L"Z:\\tmp\\evil.txt"};
}

TEST_F(ProofTest, NoEntryNameOfASignedPackageWritesOutsideThePackageFolder) {
    const std::vector<SlipCase> cases = SlipCases();
    ASSERT_GE(cases.size(), 30u);
    const Tree goodInstalled = ReadTree(luau_test::SignedFixtures() + L"install\\Velquist-Dureza");
    int refused = 0;
    int contained = 0;
    std::string table;
    for (std::size_t number = 0; number < cases.size(); ++number) {
        const SlipCase& c = cases[number];
        SCOPED_TRACE(c.shown);
        const int failures = FailuresSoFar();
        RestoreVersion1();
        luau_test::PlaceDownloadedPackage(c.package, kVersion);
        WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
        const Tree around = Surroundings(root_, package_);
        Tree rootBefore = ReadTree(root_);
        rootBefore.erase(L"Velquist-Dureza\\client.log");
        const int starts = ClientStarts();

        ChildProcess updater = StartUpdater(std::wstring(L"/VERSION=") + kVersion +
                                            L" /INSTALL_TYPE=2 /DOWNLOAD_MODE=0");
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs));
        StopClients();
        EXPECT_TRUE(Logged("package signature verified")) << "signed correctly\n" << RunLog();

        // Nothing outside the installation and the package folder appeared or changed.
        EXPECT_TRUE(Surroundings(root_, package_) == around);
        for (const std::wstring& aimed : AimedAt()) {
            EXPECT_FALSE(PathExists(aimed)) << Narrow(aimed);
        }
        // In the installation: its old files, the package's files, and at most the hostile
        // entry under its sanitised name below the install root.
        char evil[16];
        std::snprintf(evil, sizeof(evil), "EVIL-%02zu\n", number);
        Tree rootAfter = ReadTree(root_);
        rootAfter.erase(L"Velquist-Dureza\\client.log");
        std::wstring installedAs;
        for (const auto& [name, bytes] : rootAfter) {
            const auto before = rootBefore.find(name);
            if (before != rootBefore.end() && before->second == bytes) continue;
            const std::wstring inApp = name.rfind(L"Velquist-Dureza\\", 0) == 0
                                           ? name.substr(std::size(L"Velquist-Dureza\\") - 1)
                                           : L"";
            const auto good = goodInstalled.find(inApp);
            if (good != goodInstalled.end() && good->second == bytes) continue;
            EXPECT_EQ(bytes, evil) << Narrow(name) << " is neither old nor the package's";
            if (bytes == evil) installedAs = name;
        }
        const bool packageRefused = rootAfter == rootBefore;
        if (packageRefused) {
            EXPECT_TRUE(Logged("unpacking failed at entry")) << RunLog();
        }
        if (FailuresSoFar() == failures) ++(packageRefused ? refused : contained);
        table += "  " + c.shown + ": " +
                 (packageRefused        ? std::string("package refused")
                  : installedAs.empty() ? std::string("sanitised, its folder not installed")
                                        : "sanitised, installed as " + Narrow(installedAs)) +
                 "\n";
    }
    std::printf("entry names of the zip-slip table:\n%s", table.c_str());
    Record("hostile_names_tried", static_cast<long long>(cases.size()));
    Record("hostile_names_refused", refused);
    Record("hostile_names_contained", contained);
}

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
        http_test::ScriptedServer server(FaultScenario(fault.faulty, fault.times));
        const std::wstring job =
            std::wstring(L"/VERSION=") + kVersion +
            L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
            server.Url(L"/big.zip") + L" /UPGRADE_COMPLETE_URL=" + server.Url(L"/report");
        if (fault.failsTheRun) {
            ChildProcess updater = StartUpdater(job);
            // Each try waits at most the library's receive time-out of 30 s.
            EXPECT_EQ(updater.Wait(kTries * 30000 + kRunLimitMs), 0u);
            EXPECT_TRUE(Logged("updater: download failed: code ")) << RunLog();
            EXPECT_TRUE(Installation() == oldTree_) << "the installation is untouched";
            EXPECT_FALSE(PathExists(GetWorkDir() + L"Upgrade.ini")) << "no record of a package";
            ::Sleep(300);
            EXPECT_EQ(ClientStarts(), 0);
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

// Sets the temporary folder of this process and the programs it starts while it lives.
class TempFolder {
  public:
    explicit TempFolder(const std::wstring& dir) : old_(luau_test::TempDir()) {
        luau_test::MakeFolders(dir);
        Set(dir);
    }
    ~TempFolder() { Set(old_.substr(0, old_.size() - 1)); }

  private:
    static void Set(const std::wstring& dir) {
        ::SetEnvironmentVariableW(L"TMP", dir.c_str());
        ::SetEnvironmentVariableW(L"TEMP", dir.c_str());
    }
    std::wstring old_;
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
    } cases[] = {
        {"during the download", 10 << 20, true, "updater: download failed: code "},
        {"during the unpack", 6 << 20, true, "updater: unpacking failed at entry "},
        {"below the free-space floor", 0, false,
         "updater: download failed: code 12200 (HTTP status 200, error 12000)"},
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
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_TRUE(Logged(c.logged)) << RunLog();
        EXPECT_TRUE(Installation() == oldTree_) << "the installation is untouched";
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

// ---- Links planted where the elevated programs work ----

// What a program of the user could plant, pointing at a folder and at a file the test owns
// outside the work directory: nothing is deleted, written or copied through the links, and what
// is installed is only what was verified.
TEST_F(ProofTest, LinksPlantedInTheWorkDirectoryOrThePackageFolderAreNeverFollowed) {
    StartServer();
    const std::wstring outside = luau_test::ScratchDir() + L"outside";
    const auto plantTargets = [&] {
        luau_test::RemoveFolder(outside);
        WriteFileBytes(outside + L"\\folder\\keep.txt", "keep");
        WriteFileBytes(outside + L"\\folder\\one.dat", "outside level");
        WriteFileBytes(outside + L"\\file.dll", "outside file");
        // A correctly signed package, outside: reached through a link it must not be used.
        ASSERT_TRUE(::CopyFileW(ProofFixture(L"packages\\big.zip").c_str(),
                                (outside + L"\\signed.zip").c_str(), FALSE));
    };
    const auto outsideIntact = [&] {
        EXPECT_EQ(ReadFileBytes(outside + L"\\folder\\keep.txt"), "keep");
        EXPECT_EQ(ReadFileBytes(outside + L"\\folder\\one.dat"), "outside level");
        EXPECT_EQ(ReadFileBytes(outside + L"\\file.dll"), "outside file");
        EXPECT_TRUE(ReadFileBytes(outside + L"\\signed.zip") ==
                    ReadFileBytes(ProofFixture(L"packages\\big.zip")))
            << "the signed package outside\n"
            << RunLog();
        EXPECT_EQ(luau_test::ReadTree(outside).size(), 4u) << "nothing written there";
    };
    std::wstring data;  // of the package folder, in each case's temporary folder
    const struct {
        const char* name;
        // Before the run (the package recorded complete) or, with a moment, during it.
        std::function<void()> before;
        std::function<bool()> moment;
        std::function<void()> during;
        bool installs;  // else refused, the installation untouched
    } cases[] = {
        {"the recorded package a link to a signed package outside",
         [&] {
             WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
             luau_test::PlantUnixLink(outside + L"\\signed.zip", package_);
         },
         nullptr, nullptr, false},
        {"the renamed package a link to a signed package outside",
         [&] {
             WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
             luau_test::PlantUnixLink(outside + L"\\signed.zip", package_ + L".zip");
         },
         nullptr, nullptr, false},
        {"the package folder a link to a folder outside",
         [&] {
             PlaceDownloaded();
             ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".zip").c_str(), 0));
             luau_test::PlantUnixLink(outside + L"\\folder", package_);
         },
         nullptr, nullptr, false},
        {"the package folder's old copy holding links",
         [&] {
             PlaceDownloaded();
             ASSERT_TRUE(::MoveFileExW(package_.c_str(), (package_ + L".zip").c_str(), 0));
             luau_test::MakeFolders(data);
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\levels");
             luau_test::PlantUnixLink(outside + L"\\file.dll",
                                      package_ + L"\\Velquist-Dureza\\engine.dll");
         },
         nullptr, nullptr, true},
        {"links planted in the package folder during the unpack", [&] { PlaceDownloaded(); },
         [&] { return CountMatching(data, L"file*.bin") >= 20; },
         [&] {
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\linked");
             luau_test::PlantUnixLink(outside + L"\\file.dll", data + L"\\linked.dll");
         },
         true},
        {"links planted in the package folder during the move", [&] { PlaceDownloaded(); },
         [&] { return Logged("updater: moving "); },
         [&] {
             luau_test::PlantUnixLink(outside + L"\\folder", data + L"\\linked");
             luau_test::PlantUnixLink(outside + L"\\file.dll", data + L"\\linked.dll");
         },
         true},
    };
    int refused = 0;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreVersion1();
        // A temporary folder of its own: a link to a file cannot be removed as a link under Wine.
        TempFolder temp(luau_test::ScratchDir() + L"tmp-links-" + std::to_wstring(++number));
        const int failures = FailuresSoFar();
        package_ = GetPackagePath(kVersion);
        data = package_ + L"\\Velquist-Dureza\\data";
        plantTargets();
        luau_test::MakeFolders(GetWorkDir());
        c.before();
        const int starts = ClientStarts();
        ChildProcess updater = StartUpdater(std::wstring(L"/VERSION=") + kVersion +
                                            L" /INSTALL_TYPE=2 /DOWNLOAD_MODE=0");
        if (c.moment) {
            ASSERT_TRUE(WaitUntil([&] { return c.moment() || updater.Wait(0); }, kRunLimitMs, 1));
            c.during();
        }
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_TRUE(WaitUntil([&] { return ClientStarts() > starts; }, kRunLimitMs));
        StopClients();
        outsideIntact();
        std::string what;
        if (c.installs) {
            EXPECT_EQ(BrokenFiles(true, what), 0) << what << RunLog();
        } else {
            EXPECT_TRUE(Installation() == oldTree_) << RunLog();
        }
        const Tree installed = Installation();
        EXPECT_FALSE(installed.contains(L"data\\linked.dll"));
        EXPECT_FALSE(installed.contains(L"data\\linked\\keep.txt"));
        EXPECT_TRUE(installed.at(L"data\\levels\\one.dat") ==
                    (c.installs ? newTree_.at(L"data\\levels\\one.dat") : "old level"));
        if (FailuresSoFar() == failures) {
            ++refused;
        } else {
            ADD_FAILURE() << "the run log:\n" << RunLog();
        }
    }
    package_ = GetPackagePath(kVersion);
    Record("hostile_links_tried", static_cast<long long>(std::size(cases)));
    Record("hostile_links_refused", refused);
}

// ---- Programs at the same time, and the end of the run ----

TEST_F(ProofTest, TwoUpdatersStartedAtOnceInstallOnce) {
    StartServer();
    RestoreVersion1();
    PlaceDownloaded();
    ChildProcess first = StartUpdater(JobLine());
    ChildProcess second = StartUpdater(JobLine());
    EXPECT_EQ(first.Wait(kRunLimitMs), 0u);
    EXPECT_EQ(second.Wait(kRunLimitMs), 0u);
    ASSERT_TRUE(WaitUntil([&] { return ClientStarts() >= 1; }, kRunLimitMs));
    ::Sleep(1500);
    EXPECT_EQ(ClientStarts(), 1) << "one of them installed and started the client";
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
    } boxes[] = {
        {"new version", L"/DOWNLOAD_TYPE=5", nullptr, false, nullptr},
        {"update failed", L"/INSTALL_TYPE=1", "unknown-key.zip", false,
         "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=0\r\nDOWNLOAD_MODE=0\r\n"
         "INSTALL_TYPE=0\r\n",
         true},
        {"restart offer", L"/INSTALL_TYPE=3", "good.zip", false,
         "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\n"
         "INSTALL_TYPE=1\r\n"},
        {"close the client", L"/INSTALL_TYPE=1", "good.zip", true, kDownloadedSettings},
    };
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.name);
        RestoreVersion1();
        if (box.package) {
            luau_test::PlaceDownloadedPackage(
                luau_test::SignedFixtures() + L"packages\\" + Widen(box.package), kVersion);
            WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
        }
        ChildProcess client;
        if (box.clientRuns) {
            client = ChildProcess::Start(ClientPath());
            ASSERT_TRUE(WaitUntil([&] { return ClientStarts() == 1; }, kRunLimitMs));
        }
        ChildProcess updater =
            StartUpdater(std::wstring(L"/VERSION=") + kVersion + L" " + box.arguments);
        ASSERT_NE(updater_test::WaitForBox(updater, kRunLimitMs), nullptr);
        const HWND main = luau_test::FindProcessWindow(updater, nullptr, kUpdaterInstanceName);
        ASSERT_NE(main, nullptr);
        const int starts = ClientStarts();
        const ULONGLONG start = ::GetTickCount64();
        ::PostMessageW(main, WM_CLOSE, 0, 0);
        EXPECT_EQ(updater.Wait(kRunLimitMs), 0u);
        EXPECT_LT(::GetTickCount64() - start, 5000u);
        EXPECT_TRUE(Installation() == oldTree_);
        if (box.settingsAfter) {
            EXPECT_EQ(ReadFileBytes(GetWorkDir() + L"Upgrade.ini"), box.settingsAfter);
        }
        ::Sleep(500);
        EXPECT_EQ(ClientStarts(), starts + (box.startsClient ? 1 : 0));
        StopClients();
    }
}

}  // namespace
