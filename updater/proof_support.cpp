/*
 * Test support that puts an installation into a known old state, starts or kills programs against
 * it, and judges the result by comparing whole file contents. SetUp captures two trees, old and
 * new, and the later checks measure the installed files against them. A round begins with
 * RestoreVersion1, may add PlaceDownloaded, then runs the updater with JobLine, which needs
 * StartServer to have been called. KillAt interrupts a run, BrokenFiles inspects what is left, and
 * RerunConverges repeats the command line and demands the complete new version.
 */
#include "updater/proof_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/paths.h"
#include "common/run_log.h"
#include "common/staged_names.h"
#include "common/unique_handle.h"

namespace proof_test {

using namespace luau_test;

std::wstring ProofFixture(const std::wstring& name) {
    return luau_test::BinDir() + L"..\\proof-packages\\" + name;
}

namespace {

// Empty when the variable is unset or blank, which turns Record into a no-op. A path such as
// /tmp/counts becomes Z:\tmp\counts, the drive under which Wine shows the Unix root.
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

}  // namespace

void Record(const char* key, long long value) {
    const std::wstring path = CountsFile();
    if (path.empty()) return;
    // Append access with OPEN_ALWAYS keeps earlier lines, so a key recorded by several tests
    // appears once for each call and is not summed here.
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
    // Text that is not a number parses as 0, so the floor of 1 keeps at least one kill in the run.
    return std::max(kills, 1);
}

std::vector<std::size_t> Spread(std::size_t count, std::size_t wanted) {
    std::vector<std::size_t> picked;
    if (wanted >= count) {
        for (std::size_t i = 0; i < count; ++i) picked.push_back(i);
        return picked;
    }
    // Takes the middle of each of the wanted equal slices, in integer arithmetic: 3 out of 20
    // gives 3, 10 and 16. As wanted is below count here, the indices are distinct and stay under
    // count.
    for (std::size_t k = 0; k < wanted; ++k) picked.push_back((2 * k + 1) * count / (2 * wanted));
    return picked;
}

// Passing EXPECTs record no part, so callers compare two readings to learn whether a round failed.
// It must be called while a test is running, as there is no current test otherwise.
int FailuresSoFar() {
    return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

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
    // The package path names a file during the download and a folder once unpacked; a folder
    // counts as 0 bytes, like a missing file.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Polls about every millisecond until the moment is reached, passing only the log text after
// logStart. Returns false if the process ended by itself first, so a caller never mistakes a
// finished run for an interrupted one.
bool KillAt(ChildProcess& process, const std::function<bool(const std::string&)>& reached,
            std::size_t logStart) {
    for (;;) {
        const std::string log = luau_test::RunLog();
        if (reached(log.size() > logStart ? log.substr(logStart) : std::string())) break;
        if (process.Wait(0)) return false;
        ::Sleep(1);
    }
    const bool running = !process.Wait(0);
    ::TerminateProcess(process.handle(), 1);
    // Termination is asynchronous; the wait lets the process go before the caller reads or
    // replaces its files.
    process.Wait(10000);
    return running;
}

// The old folder is read in the initializer, before the variables change, so the destructor can
// put it back. Processes started in between inherit the new folder.
TempFolder::TempFolder(const std::wstring& dir) : old_(luau_test::TempDir()) {
    luau_test::MakeFolders(dir);
    ::SetEnvironmentVariableW(L"TMP", dir.c_str());
    ::SetEnvironmentVariableW(L"TEMP", dir.c_str());
}

TempFolder::~TempFolder() {
    const std::wstring dir = old_.substr(0, old_.size() - 1);
    ::SetEnvironmentVariableW(L"TMP", dir.c_str());
    ::SetEnvironmentVariableW(L"TEMP", dir.c_str());
}

void ProofTest::SetUp() {
    InstallationTest::SetUp();
    newTree_ = ReadTree(ProofFixture(L"install-big\\Velquist-Dureza"));
    ASSERT_GT(newTree_.size(), static_cast<std::size_t>(kSmallFiles));
    for (int i = 0; i < kSmallFiles; ++i) {
        WriteFileBytes(SmallFile(app_, i), "old small file " + std::to_string(i));
    }
    // Taken after the small files are written, so that they count as part of the old version.
    oldTree_ = Installed();
}

std::wstring ProofTest::SmallFile(const std::wstring& app, int index) {
    wchar_t name[32];
    ::swprintf(name, 32, L"\\data\\file%03d.bin", index);
    return app + name;
}

// Rewrites only files that differ and deletes those the old version lacks. The work folder and run
// log go too, since moments and checks search the log for text that an earlier round would have
// left there.
void ProofTest::RestoreVersion1() {
    StopClients();
    const Tree now = Installed();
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

// Call after RestoreVersion1, which would delete the settings written here.
void ProofTest::PlaceDownloaded() {
    luau_test::PlaceDownloadedPackage(ProofFixture(L"packages\\big.zip"), kVersion);
    WriteFileBytes(GetWorkDir() + L"Upgrade.ini", kDownloadedSettings);
}

void ProofTest::StartServer() {
    server_ = std::make_unique<luau_test::PackageServer>();
    ASSERT_TRUE(::CopyFileW(ProofFixture(L"packages\\big.zip").c_str(),
                            (server_->root() + L"big.zip").c_str(), FALSE));
}

std::wstring ProofTest::JobLine() const {
    return std::wstring(L"/VERSION=") + kVersion +
           L" /DOWNLOAD_TYPE=2 /INSTALL_TYPE=2 /DOWNLOAD_MODE=0 /UPGRADE_URL=" +
           server_->Url(L"/slow/big.zip") + L" /UPGRADE_COMPLETE_URL=" +
           server_->Url(L"/report/done?v=2");
}

std::wstring ProofTest::JobLineWithFeed() const {
    const std::wstring feed = ProofFixture(L"packages\\big.zip.txt");
    return JobLine() + L" /UPGRADE_SIZE=" + Widen(luau_test::ReadFeedValue(feed, "size")) +
           L" /UPGRADE_SHA256=" + Widen(luau_test::ReadFeedValue(feed, "sha256"));
}

std::size_t ProofTest::Fetches() const {
    // A killed updater can leave a request in progress, so counting waits for the server to
    // settle. The address compared below must stay the one JobLine offers.
    EXPECT_TRUE(server_->WaitUntilIdle(kRunLimitMs)) << "a connection stays open";
    std::size_t count = 0;
    for (const auto& request : server_->Requests()) {
        if (request.uri == "/slow/big.zip") ++count;
    }
    return count;
}

Tree ProofTest::Installed() const {
    Tree tree = ReadTree(app_);
    tree.erase(L"client.log");
    return tree;
}

// With complete false, a file may hold its old or its new bytes in full, but no mixture; with
// complete true, only the new bytes pass. Problems are appended to what, which is not cleared
// here.
int ProofTest::BrokenFiles(bool complete, std::string& what) const {
    const Tree installed = Installed();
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
        // Files the package does not contain must survive unchanged in both modes.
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
        // A staged file is an accepted leftover of an interruption, but counts as broken once the
        // update should be complete.
        if (std::wstring_view(name).ends_with(kStagedSuffix) && !complete) continue;
        note(name, "not of either version");
    }
    return broken;
}

// Pass what in empty: text already in it makes the result false even if the rerun succeeds.
bool ProofTest::RerunConverges(const std::wstring& arguments, std::string& what) {
    // A failure path started the client: the user closes it for the next update.
    StopClients();
    // Read before the launch, so that a start by this run is told apart from earlier ones.
    const int starts = ClientStarts();
    ChildProcess again = StartUpdater(arguments);
    // No value means the time ran out, which compares unequal to 0 and so fails as well.
    const std::optional<DWORD> exit = again.Wait(kRunLimitMs);
    if (exit != 0u) what += "the rerun did not end with 0\n";
    // A file still in use would hand over to the assistant: it starts the client then.
    if (!WaitForClientStarts(starts + 1, kRunLimitMs)) {
        what += "the client was not started\n";
    }
    const bool whole = BrokenFiles(true, what) == 0;
    StopClients();
    return exit == 0u && whole && what.empty();
}

}  // namespace proof_test
