// The sample client's update check: the feed read over HTTP, the updater started beside it
// with the whole job when the feed names a newer version.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/client_contract.h"
#include "common/run_log.h"
#include "common/settings.h"
#include "http/http_test_support.h"
#include "testing/test_support.h"

namespace {

using luau_test::ReadFileBytes;
using luau_test::WaitUntil;

constexpr DWORD kRunLimitMs = 30000;

class ClientCheckTest : public testing::Test {
  protected:
    void SetUp() override {
        app_ = luau_test::ScratchDir() + L"Programs\\Velquist-Dureza";
        luau_test::LayOutInstallation(app_, "1.0.0.0");
    }
    void TearDown() override { luau_test::StopEveryProcessOf(app_ + L"\\" + kClientExeName); }

    // The client's last line that starts with `prefix`, once it wrote one.
    std::string LogLine(std::string_view prefix) const {
        std::string found;
        WaitUntil(
            [&] {
                for (const std::string& line : luau_test::ReadLines(app_ + L"\\client.log")) {
                    if (line.starts_with(prefix)) found = line;
                }
                return !found.empty();
            },
            kRunLimitMs);
        return found;
    }

    // Its line about the check.
    std::string CheckLine() const { return LogLine("update-check"); }

    std::wstring app_;
};

// The feed's size and SHA-256 go to the updater, which bounds the transfer by them; an older
// feed without them gives a job without them. A delta from the installed version goes along,
// and the updater keeps it in its settings.
TEST_F(ClientCheckTest, ANewerVersionInTheFeedStartsTheUpdaterWithTheWholeJob) {
    const std::string digest = "5f0c" + std::string(60, 'a');
    http_test::ScriptedServer server(
        R"({"routes": {
        "/feed/Velquist-Dureza-2.0.0.0.zip.txt": {"body":
            "version=2.0.0.0\nfile=Velquist-Dureza-2.0.0.0.zip\nsize=31457280\nsha256=)" +
        digest + R"(\n"},
        "/old/Velquist-Dureza-2.0.0.0.zip.txt": {"body":
            "version=2.0.0.0\r\nfile=Velquist-Dureza-2.0.0.0.zip\r\n"},
        "/delta/Velquist-Dureza-2.0.0.0.zip.txt": {"body":
            "version=2.0.0.0\nfile=Velquist-Dureza-2.0.0.0.zip\nsize=31457280\nsha256=)" +
        digest + R"(\ndelta=0.9 V-0.9-to-2.0.0.0.zip 9 )" + digest + R"(\ndelta=1.0 ..\\x.zip 9 )" +
        digest + R"(\ndelta=1.0.0.0 V-1.0-to-2.0.0.0.zip 9)" +
        R"(\ndelta=1.0 V-1.0-to-2.0.0.0.zip 2048 )" + digest + R"(\n"}}})");
    const std::string port = std::to_string(server.port());
    const struct {
        const char* name;
        const wchar_t* folder;
        std::string passed;  // what the job carries of the feed beyond the URL
    } cases[] = {
        {"feed with size and digest", L"/feed/",
         " /UPGRADE_SIZE=31457280 /UPGRADE_SHA256=" + digest},
        {"older feed", L"/old/", ""},
        // The delta from the installed version (1.0 is 1.0.0.0), not the one from 0.9, nor
        // lines for it that name no plain file or lack a word.
        {"feed with deltas", L"/delta/",
         " /UPGRADE_SIZE=31457280 /UPGRADE_SHA256=" + digest +
             " /UPGRADE_DELTA_URL=http://127.0.0.1:" + port +
             "/delta/V-1.0-to-2.0.0.0.zip /UPGRADE_DELTA_SIZE=2048 /UPGRADE_DELTA_SHA256=" +
             digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(GetRunLogPath().c_str());
        ::DeleteFileW((app_ + L"\\client.log").c_str());
        const std::wstring feed = std::wstring(c.folder) + L"Velquist-Dureza-2.0.0.0.zip.txt";
        luau_test::ChildProcess client = luau_test::ChildProcess::Start(
            app_ + L"\\" + kClientExeName, L"/CHECK=" + server.Url(feed + L"?key=secret") +
                                               L" /REPORT=" + server.Url(L"/downloaded") +
                                               L" /RESULT=" + server.Url(L"/installed") +
                                               L" /DOWNLOAD_TYPE=4 /INSTALL_TYPE=0");
        EXPECT_NE(CheckLine().find("update-check: 2.0.0.0 offered, started "), std::string::npos);

        // The updater's own first line names what it was started with (here a job that neither
        // downloads nor installs); its last one says it ended.
        const std::string expected =
            "command line \"/VERSION=2.0.0.0 /DOWNLOAD_TYPE=4 /INSTALL_TYPE=0 /DOWNLOAD_MODE=0 "
            "/UPGRADE_URL=http://127.0.0.1:" +
            port + luau_test::Narrow(c.folder) + "Velquist-Dureza-2.0.0.0.zip" + c.passed +
            " /UPGRADE_COMPLETE_URL=http://127.0.0.1:" + port +
            "/downloaded /UPGRADE_RESULT_URL=http://127.0.0.1:" + port + "/installed\"";
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ReadFileBytes(GetRunLogPath()).value_or("").find(expected) !=
                       std::string::npos;
            },
            kRunLimitMs))
            << expected << "\n"
            << ReadFileBytes(GetRunLogPath()).value_or("(no log)");
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ReadFileBytes(GetRunLogPath()).value_or("").find("updater: end") !=
                       std::string::npos;
            },
            kRunLimitMs));
        EXPECT_FALSE(client.Wait(0)) << "the client goes on running";
        const std::string settings = ReadFileBytes(GetSettingsPath()).value_or("");
        const bool delta = c.passed.find("DELTA") != std::string::npos;
        EXPECT_EQ(settings.find("DELTA_URL=http://127.0.0.1:" + port +
                                "/delta/V-1.0-to-2.0.0.0.zip\r\nDELTA_SIZE=2048\r\n"
                                "DELTA_SHA256=" +
                                digest) != std::string::npos,
                  delta)
            << settings;
        ::DeleteFileW(GetSettingsPath().c_str());
        EXPECT_EQ(server.Count(luau_test::Narrow(feed)), 1);
        client.Terminate();
    }
}

TEST_F(ClientCheckTest, NoNewerVersionOrNoFeedStartsNothing) {
    http_test::ScriptedServer server(R"({"routes": {
        "/same.txt": {"body": "version=1.0.0.0\nfile=p.zip\n"},
        "/older.txt": {"body": "version=0.9.12\nfile=p.zip\n"},
        "/hostile.txt": {"body": "version=3.0\nfile=..\\..\\x.zip\n"}}})");
    const struct {
        const wchar_t* path;
        const char* logged;
    } cases[] = {
        {L"/same.txt", "update-check: 1.0.0.0 is not newer than 1.0.0.0"},
        {L"/older.txt", "update-check: 0.9.12 is not newer than 1.0.0.0"},
        {L"/hostile.txt", "update-check: the feed names no usable version and package"},
        {L"/missing.txt", "update-check failed: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.path));
        ::DeleteFileW((app_ + L"\\client.log").c_str());
        luau_test::ChildProcess client = luau_test::ChildProcess::Start(
            app_ + L"\\" + kClientExeName, L"/CHECK=" + server.Url(c.path));
        EXPECT_EQ(CheckLine().rfind(c.logged, 0), 0u) << CheckLine();
        client.Terminate();
    }
    EXPECT_FALSE(luau_test::PathExists(GetRunLogPath())) << "no updater ran";
}

// The installed version is read whole, however long its line: a version cut short would be
// shown, and compared, as another one.
TEST_F(ClientCheckTest, TheInstalledVersionIsReadWhole) {
    const std::string version = "1.0.0.0-" + std::string(300, 'x');
    luau_test::WriteFileBytes(app_ + L"\\version.txt", version + "\r\nnotes\r\n");
    luau_test::ChildProcess client = luau_test::ChildProcess::Start(app_ + L"\\" + kClientExeName);
    const std::string start = LogLine("start ");
    EXPECT_NE(start.find(" version " + version + " "), std::string::npos) << start;
    client.Terminate();
}

}  // namespace
