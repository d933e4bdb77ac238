/*
 * Runs the reader process and turns its output file into results a test can check. Each call picks
 * a fresh output path, starts the reader on the caller's desktop with a mode word, and then polls
 * that file or the process's end. All the waiting goes through PumpUntil, which keeps handling the
 * calling thread's messages; a blocking wait would stall a reader that is asking about a window of
 * that same thread.
 */
#include "skorrin/accessible_test_support.h"

#include <atomic>

#include "ui/test_pump.h"

namespace skorrin_test {

namespace {

constexpr DWORD kReaderLimitMs = 30000;

std::wstring ReaderPath() { return luau_test::BinDir() + L"skorrin_accessible_reader.exe"; }

// The counter keeps readers of one process from sharing a file: the first two calls might give
// reader-tree-1.txt and reader-events-2.txt.
std::wstring NewOutput(const wchar_t* what) {
    static std::atomic<int> count{0};
    return luau_test::ScratchDir() + L"reader-" + what + L"-" + std::to_wstring(++count) + L".txt";
}

// The desktop the calling thread is on, for the reader's hooks.
std::wstring DesktopName() {
    wchar_t name[256] = {};
    GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, name, sizeof(name),
                              nullptr);
    return name;
}

luau_test::ChildProcess StartReader(const std::wstring& mode, const std::wstring& argument,
                                    const std::wstring& out) {
    // Only the desktop and the output path are quoted, so `argument` must hold no blanks; callers
    // pass forms such as 1234 or 1234:6.
    return luau_test::ChildProcess::Start(
        ReaderPath(),
        L"--desktop \"" + DesktopName() + L"\" " + mode + L" " + argument + L" \"" + out + L"\"");
}

std::wstring Decimal(HWND window) { return std::to_wstring(reinterpret_cast<INT_PTR>(window)); }

// A zero timeout asks for the state without blocking.
bool Ended(const luau_test::ChildProcess& process) {
    return WaitForSingleObject(process.handle(), 0) == WAIT_OBJECT_0;
}

}  // namespace

// The condition is tested after the pending messages and before the deadline, so it runs at least
// once even with a timeout of 0. New input ends a wait early; the 20 ms cap is there because a
// line added to a file or a process ending posts no message. With 5 ms left it waits only 5.
bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        ui_test::PumpPending();
        if (condition()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        const DWORD wait = static_cast<DWORD>(end - now < 20 ? end - now : 20);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    }
}

std::vector<std::string> ReadTree(HWND window) {
    const std::wstring out = NewOutput(L"tree");
    luau_test::ChildProcess reader = StartReader(L"tree", Decimal(window), out);
    if (!PumpUntil([&] { return Ended(reader); }, kReaderLimitMs)) return {};
    // Starts as a failure, so an exit code that can't be fetched gives an empty tree.
    DWORD code = 1;
    GetExitCodeProcess(reader.handle(), &code);
    if (code != 0) return {};
    return luau_test::ReadLines(out);
}

HRESULT PressChild(HWND window, long id) {
    const std::wstring out = NewOutput(L"press");
    luau_test::ChildProcess reader =
        StartReader(L"press", Decimal(window) + L":" + std::to_wstring(id), out);
    // The answer, not the reader's end: once a box has gone with its thread, Wine may keep the
    // reader's release of the object waiting.
    HRESULT answer = E_FAIL;
    PumpUntil(
        [&] {
            for (const std::string& line : luau_test::ReadLines(out)) {
                if (line.rfind("press ", 0) != 0) continue;
                // Unsigned parsing, since a failure such as 0x80004005 does not fit a 32-bit
                // signed long.
                answer = static_cast<HRESULT>(std::stoul(line.substr(6), nullptr, 16));
                return true;
            }
            return Ended(reader);
        },
        kReaderLimitMs);
    return answer;
}

HeldObject::HeldObject(HWND window)
    : out_(NewOutput(L"hold")), reader_(StartReader(L"hold", Decimal(window), out_)) {}

// The wait also stops when the reader ends, so the second check tells a held object from a reader
// that gave up.
bool HeldObject::WaitHeld() {
    return PumpUntil(
               [&] {
                   for (const std::string& line : luau_test::ReadLines(out_)) {
                       if (line == "held") return true;
                   }
                   return Ended(reader_);
               },
               kReaderLimitMs) &&
           !Ended(reader_);
}

std::vector<std::string> HeldObject::Finish() {
    if (!PumpUntil([&] { return Ended(reader_); }, kReaderLimitMs)) return {};
    return luau_test::ReadLines(out_);
}

EventWatch::EventWatch(DWORD process)
    : out_(NewOutput(L"events")), reader_(StartReader(L"events", std::to_wstring(process), out_)) {
    WaitForPrefix("ready", kReaderLimitMs);
    // Wine's threads learn of a new hook with the next message they take from their queue:
    // until then the events they raise go unheard.
    ui_test::PumpPosted();
}

// Rereads the file from its start, so a line heard before the call matches too and no line is used
// up; to prove a repeat, count in lines().
bool EventWatch::WaitFor(const std::function<bool(const std::string&)>& match, DWORD timeoutMs) {
    return PumpUntil(
        [&] {
            for (const std::string& line : luau_test::ReadLines(out_)) {
                if (match(line)) return true;
            }
            return false;
        },
        timeoutMs);
}

bool EventWatch::WaitForPrefix(const std::string& prefix, DWORD timeoutMs) {
    return WaitFor([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeoutMs);
}

std::vector<std::string> EventWatch::lines() const { return luau_test::ReadLines(out_); }

}  // namespace skorrin_test
