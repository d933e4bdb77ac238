#pragma once
// What the proof tests share (proof_kill_test.cpp, proof_fault_test.cpp, proof_hostile_test.cpp):
// the counts file of ./run proof, the installation they update and its check that every file is
// whole, the kill driver, and a temporary folder of the test's choosing. Packages:
// testing/make_proof_packages.py, beside those of make_signed_packages.py.
//
// LUAU_PROOF_KILLS (default 3) is how many of the kill moments a run injects (all 20 with 20 or
// more); LUAU_PROOF_COUNTS names a file that gets "key value" lines of what was injected and
// how it ended, for ./run proof (tools/proof-report reads them).

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/package_server.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace proof_test {

using Tree = std::map<std::wstring, std::string>;

inline constexpr DWORD kRunLimitMs = 90000;
inline constexpr int kSmallFiles = 300;

// A file of what make_proof_packages.py made.
std::wstring ProofFixture(const std::wstring& name);

// ---- What ./run proof collects ----

// Appends "key value" to the counts file, when there is one.
void Record(const char* key, long long value);
// LUAU_PROOF_KILLS, at least 1.
int KillsWanted();
// `wanted` of `count` indexes, spread evenly.
std::vector<std::size_t> Spread(std::size_t count, std::size_t wanted);
// Failed assertions of the running test so far: a case counts as survived only without one.
int FailuresSoFar();

// ---- Looking and killing ----

// Files in `folder` matching `pattern` (no subfolders).
int CountMatching(const std::wstring& folder, const wchar_t* pattern);
// A file's size; 0 for a folder or nothing.
std::uint64_t FileSize(const std::wstring& path);

// Waits until the moment comes (`reached` is given the run log from byte `logStart` on), then
// terminates the process as a crash or a power cut would. False when the process ended first.
bool KillAt(luau_test::ChildProcess& process,
            const std::function<bool(const std::string&)>& reached, std::size_t logStart);

// Sets the temporary folder of this process and the programs it starts while it lives.
class TempFolder {
  public:
    explicit TempFolder(const std::wstring& dir);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

  private:
    std::wstring old_;
};

// Version 1 of the installation with kSmallFiles more files of its own, and version 2 as the
// big proof package holds it.
class ProofTest : public luau_test::InstallationTest {
  protected:
    void SetUp() override;

    static std::wstring SmallFile(const std::wstring& app, int index);

    // The installation as it was before the first run, and no package, settings or log.
    void RestoreVersion1();
    // What the download phase leaves after a complete download of the big package.
    void PlaceDownloaded();

    // The server with the big package, and the whole job as a client passes it: a silent
    // download at 1 MiB/s and a silent install.
    void StartServer();
    std::wstring JobLine() const;
    // The job as the sample client starts it: with the package's size and SHA-256 from its feed.
    std::wstring JobLineWithFeed() const;
    // Requests of the package that nginx has logged, once it holds no connection open.
    std::size_t Fetches() const;

    // The installation folder's files but the sample client's log, by their path in it.
    Tree Installed() const;
    // Files of the installation that are not whole: missing, or with bytes that are neither the
    // old version's nor the new one's; with `complete`, any file that is not the new version's,
    // and staged copies beside them. Each is named in `what`.
    int BrokenFiles(bool complete, std::string& what) const;
    // After an interruption: the same command line once more; it must end complete at the new
    // version with the client started. False, with what failed, otherwise.
    bool RerunConverges(const std::wstring& arguments, std::string& what);

    Tree newTree_, oldTree_;
    std::unique_ptr<luau_test::PackageServer> server_;
};

}  // namespace proof_test
