/*
 * Runs the updater and the assistant on an installation in the scratch folder and judges the
 * outcome from outside, by the logs, the settings file, message boxes and the files on disk.
 * InstallationTest lays out version 1 before a test and stops the programs afterwards. To count
 * client starts, a test takes a mark with MarkClientStarts before it acts; ClientStartsSince then
 * weighs the client's own log against what the run log reports after that mark. Boxes are found by
 * WaitForBox and answered with posted keys.
 */
#include "testing/update_test_support.h"

#include "common/client_contract.h"
#include "common/paths.h"
#include "common/run_log.h"
#include "ui/window_base.h"

namespace luau_test {

namespace {

// `processId` is what TakeBox looks for; `window` stays null until it finds a match.
struct FoundBox {
    DWORD processId;
    HWND window;
};

BOOL CALLBACK TakeBox(HWND window, LPARAM parameter) {
    auto* found = reinterpret_cast<FoundBox*>(parameter);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t name[32] = {};
    ::GetClassNameW(window, name, 32);
    if (owner != found->processId || std::wstring(name) != kModalClassName ||
        !::IsWindowVisible(window)) {
        return TRUE;
    }
    found->window = window;
    return FALSE;
}

// Posted, not sent, so the keys pass through the message queue of the box and the test does not
// wait for their handling. The last argument carries a repeat count of 1; for the key's release
// the top two bits are set as well, as Windows does.
void PressKey(HWND box, WPARAM key) {
    ::PostMessageW(box, WM_KEYDOWN, key, 1);
    ::PostMessageW(box, WM_KEYUP, key, 0xC0000001);
}

}  // namespace

std::wstring SignedFixture(const std::wstring& name) { return SignedFixtures() + name; }

std::string Settings() { return ReadFileBytes(GetWorkDir() + L"Upgrade.ini").value_or(""); }

std::string RunLog() { return ReadFileBytes(GetRunLogPath()).value_or(""); }

// Searches the whole run log, so text written before the step under test counts too.
bool Logged(std::string_view text) { return RunLog().find(text) != std::string::npos; }

std::vector<std::string> ClientLog(const std::wstring& app) {
    return ReadLines(app + L"\\client.log");
}

std::vector<std::string> ClientStartLines(const std::wstring& app) {
    std::vector<std::string> starts;
    for (const std::string& line : ClientLog(app)) {
        if (line.rfind("start ", 0) == 0) starts.push_back(line);
    }
    return starts;
}

int ClientStarts(const std::wstring& app) { return static_cast<int>(ClientStartLines(app).size()); }

// Keeps a line count for the client's log but a byte count for the run log, matching how
// ClientStartsSince and LoggedClientStarts step through them.
ClientMark MarkClientStarts(const std::wstring& app) {
    return {app, ClientLog(app).size(), RunLog().size()};
}

int LoggedClientStarts(const ClientMark& mark) {
    const std::string log = RunLog();
    // A log removed since the mark is counted from its start.
    const std::size_t from = log.size() >= mark.runLogBytes ? mark.runLogBytes : 0;
    int starts = 0;
    std::size_t at = from;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        // A view into `log`, which must outlive it. A line counts once, even if it held both
        // texts.
        const std::string_view line(log.data() + at, end - at);
        if (line.find(": client started") != std::string_view::npos ||
            line.find(": client left to the shell") != std::string_view::npos) {
            ++starts;
        }
        at = end + 1;
    }
    return starts;
}

// The expected number is worked out anew at each poll, as both logs may grow: starts in the run
// log, plus restart requests in the client's log, plus `own` from the caller. With 1, 1 and 1 it
// waits for 3 start lines. The count is returned after a timeout too and may exceed the expected
// one, so the caller has to check it.
int ClientStartsSince(const ClientMark& mark, int own, DWORD timeoutMs) {
    int starts = 0;
    WaitUntil(
        [&] {
            const std::vector<std::string> lines = ClientLog(mark.app);
            // A log removed since the mark is counted from its start.
            std::size_t at = lines.size() >= mark.clientLines ? mark.clientLines : 0;
            // Each poll counts again from the mark, so the last poll's count must be dropped.
            starts = 0;
            int restarts = 0;
            for (; at < lines.size(); ++at) {
                if (lines[at].rfind("start ", 0) == 0) ++starts;
                if (lines[at].rfind("restart-request ", 0) == 0) ++restarts;
            }
            return starts >= LoggedClientStarts(mark) + restarts + own;
        },
        timeoutMs);
    return starts;
}

// With a share mode of 0, other attempts to open the file for reading or writing fail until the
// returned holder closes it. The holder is empty when the file could not be opened.
UniqueFile HoldOpen(const std::wstring& path) {
    return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

HWND WaitForBox(DWORD processId, DWORD timeoutMs) {
    FoundBox found{processId, nullptr};
    WaitUntil(
        [&] {
            ::EnumWindows(&TakeBox, reinterpret_cast<LPARAM>(&found));
            return found.window != nullptr;
        },
        timeoutMs);
    return found.window;
}

HWND WaitForBox(const ChildProcess& process, DWORD timeoutMs) {
    return WaitForBox(process.id(), timeoutMs);
}

void AnswerFirst(HWND box) { PressKey(box, VK_RETURN); }

// Tab has to come first, as it moves the focus on before Space presses. It moves from wherever the
// focus is, so the box must not have been given other keys before.
void AnswerSecond(HWND box) {
    PressKey(box, VK_TAB);
    PressKey(box, VK_SPACE);
}

// The paths come first because LayOutVersion1 writes to app_. package_ is only a path here; no
// package is placed.
void InstallationTest::SetUp() {
    root_ = ScratchDir() + L"Programs";
    app_ = root_ + L"\\Velquist-Dureza";
    LayOutVersion1();
    package_ = GetPackagePath(kVersion);
}

// The updater and the assistant can start programs that no ChildProcess holds, so they are stopped
// by path. Left running, they would keep their files in use when the next test lays out the same
// folder.
void InstallationTest::TearDown() {
    for (const wchar_t* program : {kClientExeName, kUpdaterExeName, kAssistantExeName}) {
        StopEveryProcessOf(app_ + L"\\" + program);
    }
}

// Adds files with known old contents, two of them in subfolders, so a test can tell whether an
// update replaced them.
void InstallationTest::LayOutVersion1(const std::wstring& trust) {
    LayOutInstallation(app_, "1.0.0.0", trust);
    WriteFileBytes(app_ + L"\\engine.dll", "old engine");
    WriteFileBytes(app_ + L"\\data\\readme.txt", "old data");
    WriteFileBytes(app_ + L"\\data\\levels\\one.dat", "old level");
}

ChildProcess InstallationTest::StartUpdater(const std::wstring& commandLine) const {
    return ChildProcess::Start(app_ + L"\\" + kUpdaterExeName, commandLine);
}

ChildProcess InstallationTest::StartAssistant(const std::wstring& commandLine) const {
    return ChildProcess::Start(app_ + L"\\" + kAssistantExeName, commandLine);
}

std::wstring InstallationTest::ClientPath() const { return app_ + L"\\" + kClientExeName; }

bool InstallationTest::WaitForClientStarts(int count, DWORD timeoutMs) const {
    // Counts from the beginning of the client's log, and more starts than `count` also satisfy it.
    return WaitUntil([&] { return ClientStarts() >= count; }, timeoutMs);
}

void InstallationTest::StopClients() const { StopEveryProcessOf(ClientPath()); }

// Reads root_, not just app_, so that anything left beside the installation shows as well. The
// client's log is dropped because client starts change it; cutting root_ and its backslash gives
// the key "Velquist-Dureza\client.log".
std::map<std::wstring, std::string> InstallationTest::Installation() const {
    auto tree = ReadTree(root_);
    tree.erase(app_.substr(root_.size() + 1) + L"\\client.log");
    return tree;
}

void InstallationTest::ExpectVersion2Installed() const {
    ExpectReleaseInstalled(SignedFixture(L"install\\Velquist-Dureza"));
}

// Checks one way only: each file of the release must be installed with the same bytes, while
// further files in app_ are accepted.
void InstallationTest::ExpectReleaseInstalled(const std::wstring& release) const {
    const auto files = ReadTree(release);
    const auto installed = ReadTree(app_);
    // Without this, a missing release folder would read as an empty tree and the loop would pass
    // with nothing checked.
    ASSERT_FALSE(files.empty()) << Narrow(release);
    for (const auto& [name, bytes] : files) {
        const auto found = installed.find(name);
        ASSERT_NE(found, installed.end()) << Narrow(name);
        // Comparing inside EXPECT_TRUE keeps the bytes of whole files out of the failure message.
        EXPECT_TRUE(found->second == bytes) << Narrow(name);
    }
}

}  // namespace luau_test
