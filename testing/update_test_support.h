#pragma once
// Helpers for tests that run the updater and the assistant as processes on an installation: the
// signed fixtures, the settings file, the run log, the sample client's log, and a fixture with
// version 1 of an installation laid out as `./run dist` does.
//
// Every start of the client by the updater or the assistant goes through StartClient
// (common/paths.h), which logs it in the run log before the shell has started it, and the sample
// client logs its own start when it runs. So once a run has ended (the processes' exit, or the
// run log's end lines), the client's starts are known: ClientStartsSince waits until the client's
// log holds every start the run log records, and then counts. No start can slip in later.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/test_support.h"

namespace luau_test {

// How long a run of the programs may take on a loaded machine.
inline constexpr DWORD kRunLimitMs = 60000;

// The version the signed packages hold, and what the download phase records beside a complete
// package of it.
inline constexpr wchar_t kVersion[] = L"2.0.0.0";
inline constexpr char kDownloadedSettings[] =
    "[LUUPDATE]\r\nVERSION=2.0.0.0\r\nDOWNLOAD_TYPE=4\r\nDOWNLOAD_MODE=0\r\nINSTALL_TYPE=0\r\n";

// A file of the signed-packages fixture: SignedFixtures() + name.
std::wstring SignedFixture(const std::wstring& name);

// The updater's settings file (Upgrade.ini in the work directory); empty when there is none.
std::string Settings();

// The run log (common/run_log.h) whole, empty when there is none; whether it holds `text`.
std::string RunLog();
bool Logged(std::string_view text);

// The sample client's log beside it in the folder `app` (client.log), a line each, and its start
// lines ("start PID parent PID version V COMMAND LINE").
std::vector<std::string> ClientLog(const std::wstring& app);
std::vector<std::string> ClientStartLines(const std::wstring& app);
int ClientStarts(const std::wstring& app);

// Where the client's log of `app` and the run log stand, to count the starts that come after.
struct ClientMark {
    std::wstring app;
    std::size_t clientLines = 0;
    std::size_t runLogBytes = 0;
};
ClientMark MarkClientStarts(const std::wstring& app);

// The starts of the client that the run log records after the mark (the updater's and the
// assistant's "client started ..." and "client left to the shell ..." lines).
int LoggedClientStarts(const ClientMark& mark);

// The client's starts after the mark, once its log holds each start the run log records after
// the mark, one for each restart request the client logged after it, and `own` more that the
// test made itself; when they do not come within the time, the count there is. Asked once every
// program that could start the client has ended, it is the whole count.
int ClientStartsSince(const ClientMark& mark, int own = 0, DWORD timeoutMs = kRunLimitMs);

// A file held open without sharing, as a program that uses it holds it: it cannot be replaced
// or removed meanwhile. Invalid when it cannot be opened.
UniqueFile HoldOpen(const std::wstring& path);

// The skinned box a program under test shows, found and answered as a user would with the
// keyboard: null when the process shows none within the time.
HWND WaitForBox(DWORD processId, DWORD timeoutMs = kRunLimitMs);
HWND WaitForBox(const ChildProcess& process, DWORD timeoutMs = kRunLimitMs);
// The box's first button has the focus: Enter answers with it (Retry, Yes, OK); Tab then Space
// with the second (Cancel, No).
void AnswerFirst(HWND box);
void AnswerSecond(HWND box);

// Version 1.0.0.0 of an installation laid out as `./run dist` does, in the scratch folder's
// Programs\Velquist-Dureza, trusting the signed fixtures' key "good", with an engine and data of
// its own and no "plugins" folder, which the packages have. Whatever runs from it at the end of a
// test is stopped.
class InstallationTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Lays version 1 out in app_ (again), with `trust` as its trust file.
    void LayOutVersion1(
        const std::wstring& trust = SignedFixture(L"trust\\good\\LuAutoUpdate.trust"));

    // The programs of the installation, with their whole command line.
    ChildProcess StartUpdater(const std::wstring& commandLine) const;
    ChildProcess StartAssistant(const std::wstring& commandLine) const;

    std::wstring ClientPath() const;
    std::vector<std::string> ClientLog() const { return luau_test::ClientLog(app_); }
    std::vector<std::string> ClientStartLines() const { return luau_test::ClientStartLines(app_); }
    int ClientStarts() const { return luau_test::ClientStarts(app_); }
    // Until the client's log holds `count` starts; false when time ran out.
    bool WaitForClientStarts(int count, DWORD timeoutMs = kRunLimitMs) const;
    ClientMark MarkClientStarts() const { return luau_test::MarkClientStarts(app_); }
    // Every client that runs from the installation: started by the test, by the updater or the
    // assistant, or by a client's own restart.
    void StopClients() const;

    // Every file below root_ by its relative path, but the sample client's log.
    std::map<std::wstring, std::string> Installation() const;
    // The installation as version 2 of the signed packages leaves it: every file of the
    // package, "plugins" (which version 1 lacks) included, as its manifest makes the folders.
    void ExpectVersion2Installed() const;
    // Every file of the release folder `release` installed, byte for byte.
    void ExpectReleaseInstalled(const std::wstring& release) const;

    std::wstring root_, app_;
    std::wstring package_;  // the package path of kVersion
};

}  // namespace luau_test
