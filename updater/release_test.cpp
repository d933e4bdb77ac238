// Releases as a publisher makes them with ./run package (signed at test time,
// testing/make_signed_packages.py), installed by the real LuAutoUpdate.exe over version 1 and
// checked file by file against the release folder; and how a run ends, as its exit code and
// the result request that nginx on 127.0.0.1 receives.

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/client_contract.h"
#include "testing/package_server.h"
#include "testing/test_support.h"
#include "testing/update_test_support.h"

namespace {

using namespace luau_test;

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

}  // namespace
