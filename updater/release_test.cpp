// Releases as a publisher makes them with ./run package (signed at test time,
// testing/make_signed_packages.py), installed by the real LuAutoUpdate.exe over version 1 and
// checked file by file against the release folder; and how a run ends, as its exit code and
// the result request that nginx on 127.0.0.1 receives.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client_contract.h"
#include "testing/package_server.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace {

using namespace luau_test;

// The spans of the bar that the run's transfers filled, as the run log has them, in order.
std::vector<std::pair<int, int>> ProgressSpans(const std::string& run) {
    constexpr std::string_view kLine = "the download's progress fills the bar from ";
    std::vector<std::pair<int, int>> spans;
    for (std::size_t at = run.find(kLine); at != std::string::npos; at = run.find(kLine, at + 1)) {
        std::istringstream words(run.substr(at + kLine.size(), 20));
        std::string to;
        std::pair<int, int> span;
        if (words >> span.first >> to >> span.second) spans.push_back(span);
    }
    return spans;
}

class ReleaseTest : public InstallationTest {
  protected:
    // Version 1 as its release folder has it (old.dll, legacy\one.dll, legacy\deep\two.dll
    // among its files), over the installation's programs.
    void LayOutReleaseV1() {
        StopClients();
        RemoveFolder(app_);
        LayOutVersion1();
        CopyFolder(SignedFixture(L"release-v1\\Velquist-Dureza"), app_);
        RemoveFolder(TempDir() + L"LuAutoUpdate");
        PlaceDownloadedPackage(SignedFixture(L"packages\\release.zip"), kVersion);
        WriteFileBytes(TempDir() + L"LuAutoUpdate\\Upgrade.ini", kDownloadedSettings);
    }

    DWORD Run(const std::wstring& arguments) const {
        ChildProcess updater =
            StartUpdater(std::wstring(L"/VERSION=") + kVersion + L" " + arguments);
        return updater.Wait(kRunLimitMs).value_or(9999);
    }
};

// Version 2 adds addons\lang\zh.txt (a folder two levels deep that version 1 lacks) and lacks
// old.dll and every file of legacy: its manifest says to remove them, with version 1's digests.
TEST_F(ReleaseTest, EachShapeOfAReleaseInstallsAsTheReleaseFolderHasIt) {
    const struct {
        const char* name;
        // What the user (or another program) changed in version 1 before the update.
        const wchar_t* changed;
        std::vector<const wchar_t*> gone;  // files and folders the update removed
        std::vector<const char*> logged;
    } cases[] = {
        {"as released",
         nullptr,
         {L"old.dll", L"legacy"},
         {"folder made: ", "\\addons\\lang", "removed, as the old release had it: ",
          "folder removed, the removals emptied it: ", "the installation matches the release"}},
        {"a removed file the user changed is kept",
         L"old.dll",
         {L"legacy"},
         {"kept, changed since the old release: ", "the installation matches the release"}},
        {"a folder still holding a changed file stays",
         L"legacy\\deep\\two.dll",
         {L"old.dll", L"legacy\\one.dll"},
         {"kept, changed since the old release: ", "the installation matches the release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayOutReleaseV1();
        if (c.changed) WriteFileBytes(app_ + L"\\" + c.changed, "the user's own");
        const std::size_t logStart = RunLog().size();

        EXPECT_EQ(Run(L"/INSTALL_TYPE=2"), 0u);
        ExpectReleaseInstalled(SignedFixture(L"release-v2\\Velquist-Dureza"));
        for (const wchar_t* gone : c.gone) {
            EXPECT_FALSE(PathExists(app_ + L"\\" + gone)) << Narrow(gone);
        }
        if (c.changed) {
            EXPECT_EQ(ReadFileBytes(app_ + L"\\" + c.changed), "the user's own");
        }
        const std::string run = RunLog().substr(logStart);
        for (const char* line : c.logged) {
            EXPECT_NE(run.find(line), std::string::npos) << line << "\n" << run;
        }
        EXPECT_TRUE(PathExists(app_)) << "never the installation folder itself";
    }
}

// The exit code says how the run ended, and UPGRADE_RESULT_URL gets a POST without body with
// the result and the version in its query (joined to a query the URL has).
TEST_F(ReleaseTest, ExitCodeAndResultRequestTellHowTheRunEnded) {
    PackageServer server;
    MakeFolders(server.root() + L"updates");
    ASSERT_TRUE(::CopyFileW(SignedFixture(L"packages\\data-byte.zip").c_str(),
                            (server.root() + L"updates\\tampered.zip").c_str(), FALSE));
    const std::wstring resultUrl = server.Url(L"/report/result?installation=t");
    const struct {
        const char* name;
        const wchar_t* package;  // placed as downloaded; null: fetched from `download`
        const wchar_t* download;
        bool clientRuns;
        bool engineInUse;  // until the updater ends: the assistant finishes, and tells
        DWORD exitCode;
        const char* result;
    } cases[] = {
        {"installed", L"good.zip", nullptr, false, false, 0, "installed"},
        {"refused", L"data-byte.zip", nullptr, false, false, 3, "refused"},
        // Signed for 2.0.0.0, but it holds only what changed since 1.0.0.0.
        {"a delta as the full package", L"Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip", nullptr, false,
         false, 3, "refused"},
        {"refused as downloaded", nullptr, L"/updates/tampered.zip", false, false, 3, "refused"},
        {"404", nullptr, L"/updates/none.zip", false, false, 2, "failed"},
        {"client running", L"good.zip", nullptr, true, false, 4, "client-running"},
        {"left to the assistant", L"good.zip", nullptr, false, true, 5, "installed"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopClients();
        LayOutVersion1();
        RemoveFolder(TempDir() + L"LuAutoUpdate");
        std::wstring arguments = L"/INSTALL_TYPE=2 /UPGRADE_RESULT_URL=" + resultUrl;
        if (c.package) {
            PlaceDownloadedPackage(SignedFixture(std::wstring(L"packages\\") + c.package),
                                   kVersion);
            WriteFileBytes(TempDir() + L"LuAutoUpdate\\Upgrade.ini", kDownloadedSettings);
        } else {
            arguments += L" /DOWNLOAD_TYPE=2 /UPGRADE_URL=" + server.Url(c.download);
        }
        ChildProcess client;
        if (c.clientRuns) {
            const int before = ClientStarts();
            client = ChildProcess::Start(ClientPath());
            ASSERT_TRUE(WaitForClientStarts(before + 1));
        }

        UniqueFile engine;
        if (c.engineInUse) engine = HoldOpen(app_ + L"\\engine.dll");
        const std::size_t logStart = RunLog().size();
        EXPECT_EQ(Run(arguments), c.exitCode);
        engine.reset();
        if (c.engineInUse) {
            EXPECT_TRUE(WaitUntil(
                [&] { return RunLog().find("assistant: end", logStart) != std::string::npos; },
                kRunLimitMs));
        }
        ASSERT_TRUE(server.WaitUntilIdle(kRunLimitMs));
        std::vector<std::string> results;
        const auto requests = server.Requests();
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].uri.rfind("/report/result", 0) != 0) continue;
            EXPECT_EQ(requests[i].method, "POST");
            EXPECT_EQ(requests[i].status, 200);
            results.push_back(requests[i].uri);
        }
        seen = requests.size();
        EXPECT_EQ(results, std::vector<std::string>{std::string("/report/result?installation=t&"
                                                                "result=") +
                                                    c.result + "&version=2.0.0.0"});
    }
}

// Release 2 offered as a delta from version 1 beside the full package, both served by nginx: the
// delta is used when every file it starts from is version 1's, and otherwise the full package is
// fetched and installed in the same run, the log saying why. Either way the installation ends as
// release 2 has it (core.dll patched, addons\lang\zh.txt added, old.dll and legacy removed).
TEST_F(ReleaseTest, ADeltaIsUsedWhenItProvesItselfAndTheFullPackageOtherwise) {
    PackageServer server;
    MakeFolders(server.root() + L"updates");
    const std::wstring packages = SignedFixture(L"packages\\");
    ASSERT_TRUE(::CopyFileW((packages + L"release.zip").c_str(),
                            (server.root() + L"updates\\full.zip").c_str(), FALSE));
    // NAME SIZE SHA256 of each delta fixture.
    std::map<std::string, std::pair<std::string, std::string>> offered;
    {
        std::istringstream lines(ReadFileBytes(packages + L"deltas.txt").value_or(""));
        for (std::string name, size, sha256; lines >> name >> size >> sha256;) {
            offered[name] = {size, sha256};
            ASSERT_TRUE(::CopyFileW((packages + Widen(name)).c_str(),
                                    (server.root() + L"updates\\" + Widen(name)).c_str(), FALSE));
        }
    }
    const struct {
        const char* name;
        const char* delta;       // served under its name; "none.zip": not there (404)
        const wchar_t* changed;  // a file of version 1 the user changed first
        const wchar_t* removed;  // a file of version 1 gone first
        bool fullFetched;
        const char* logged;
        bool inUse = false;  // version.txt, until the updater ends: the assistant finishes
    } cases[] = {
        {"the delta used", "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip", nullptr, nullptr, false,
         "the delta from 1.0.0.0 is applied into "},
        {"a base the user changed", "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip", L"core.dll", nullptr,
         true, "(the installed file is not the patch's base, code 0): "},
        {"an unchanged file the user changed", "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip",
         L"Velquist-Dureza.exe", nullptr, true,
         "the delta is not used: an installed file is not the release's (of another size)"},
        {"a base missing", "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip", nullptr, L"core.dll", true,
         "the delta is not used: the base of a patch is missing or no plain file"},
        {"a corrupted delta", "delta-byte.zip", nullptr, nullptr, true,
         "the delta is refused: the full package is downloaded"},
        {"a patch made from a wrong base", "delta-wrong-base.zip", nullptr, nullptr, true,
         "(the patch's result is not the manifest's file, code 0): "},
        {"a delta for another base", "Velquist-Dureza-1.0.0.1-to-2.0.0.0.zip", nullptr, nullptr,
         true, "(the installed file is not the patch's base, code 0): "},
        {"a file in use, the assistant finishes", "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip", nullptr,
         nullptr, false, "package archive held through the updater's handle", true},
        {"a delta not found", "none.zip", nullptr, nullptr, true,
         "the delta was not downloaded (code "},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayOutReleaseV1();
        RemoveFolder(TempDir() + L"LuAutoUpdate");
        if (c.changed) WriteFileBytes(app_ + L"\\" + c.changed, "the user's own");
        if (c.removed) {
            ASSERT_TRUE(::DeleteFileW((app_ + L"\\" + c.removed).c_str()));
        }
        const auto known = offered.find(c.delta);
        const std::pair<std::string, std::string> sizeAndSha =
            known != offered.end()
                ? known->second
                : std::pair<std::string, std::string>{"4000", std::string(64, '0')};
        const std::size_t logStart = RunLog().size();

        UniqueFile held;
        if (c.inUse) held = HoldOpen(app_ + L"\\version.txt");
        EXPECT_EQ(
            Run(L"/INSTALL_TYPE=2 /DOWNLOAD_TYPE=2 /UPGRADE_URL=" +
                server.Url(L"/updates/full.zip") + L" /UPGRADE_DELTA_URL=" +
                server.Url(L"/updates/" + Widen(c.delta)) + L" /UPGRADE_DELTA_SIZE=" +
                Widen(sizeAndSha.first) + L" /UPGRADE_DELTA_SHA256=" + Widen(sizeAndSha.second)),
            c.inUse ? 5u : 0u);
        held.reset();
        if (c.inUse) {
            EXPECT_TRUE(WaitUntil(
                [&] { return RunLog().find("assistant: end", logStart) != std::string::npos; },
                kRunLimitMs));
        }
        ExpectReleaseInstalled(SignedFixture(L"release-v2\\Velquist-Dureza"));
        EXPECT_FALSE(PathExists(app_ + L"\\old.dll"));
        EXPECT_FALSE(PathExists(app_ + L"\\legacy"));
        ASSERT_TRUE(server.WaitUntilIdle(kRunLimitMs));
        std::vector<std::string> fetched;
        const auto requests = server.Requests();
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].uri.rfind("/updates/", 0) == 0) fetched.push_back(requests[i].uri);
        }
        seen = requests.size();
        ASSERT_FALSE(fetched.empty());
        EXPECT_EQ(fetched.front(), "/updates/" + std::string(c.delta)) << "the delta first";
        EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/updates/full.zip"),
                  c.fullFetched ? 1 : 0);
        const std::string run = RunLog().substr(logStart);
        EXPECT_NE(run.find(c.logged), std::string::npos) << c.logged << "\n" << run;
        EXPECT_NE(run.find("the installation matches the release"), std::string::npos) << run;
        // One progress: the delta fills the bar's first share; the full package in its place
        // the rest, from where the delta left it.
        const std::vector<std::pair<int, int>> spans = ProgressSpans(run);
        ASSERT_EQ(spans.size(), c.fullFetched ? 2u : 1u) << run;
        EXPECT_EQ(spans[0].first, 0);
        EXPECT_GT(spans[0].second, 0);
        EXPECT_LT(spans[0].second, 100);
        if (c.fullFetched) {
            const bool deltaWhole = std::string_view(c.delta) != "none.zip";
            EXPECT_EQ(spans[1].first, deltaWhole ? spans[0].second : 0) << run;
            EXPECT_EQ(spans[1].second, 100);
        }
    }
}

}  // namespace
