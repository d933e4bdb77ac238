#include "common/run_log.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/fixed_buffer.h"
#include "common/link_guard.h"
#include "common/log_text.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/unique_handle.h"
#include "luau_version.h"

namespace {

constexpr wchar_t kLogName[] = L"LuAutoUpdate.log";
constexpr wchar_t kOldLogName[] = L"LuAutoUpdate.old.log";
constexpr ULONGLONG kRotateAboveBytes = 1 << 20;

// Two programs and a reader may have the log open at once; the old one is renamed while others
// still write to it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An append is not one step everywhere (Wine finds the end, then writes), so the writers of
// all processes take turns by an exclusive lock on a byte far past any end the log reaches; a
// reader is never in its way. A program of the user could hold that lock for ever: a writer
// waits for it a bounded time once, then writes without it for the rest of its run.
constexpr DWORD kTurnOffsetHigh = 0x7FFFFFFF;
constexpr ULONGLONG kTurnWaitMs = 1000;

struct RunLog {
    std::mutex lock;
    UniqueFile file;
    std::wstring program;
    bool takesTurns = true;
};

// Never destroyed: a thread may still log while the process ends.
RunLog& TheLog() {
    static RunLog* log = new RunLog;
    return *log;
}

// Logging leaves the caller's last error as it was, for the caller to report or act on.
class KeepLastError {
  public:
    KeepLastError() : error_(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(error_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

  private:
    DWORD error_;
};

// The link guard's plain file, and no hard link either: a second name could be someone else's
// file, which the log would then grow or rename.
UniqueFile OpenOwnFile(const HeldFolder& temp, const wchar_t* name, DWORD access, bool create,
                       ULONGLONG& size) {
    UniqueFile file;
    // A second round opens the log another program made between our look and our creation.
    for (int attempt = 0; attempt < 2 && !file; ++attempt) {
        file = OpenPlainFileIn(temp, name, access, kShareAll, create);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) {
        return {};
    }
    size = static_cast<ULONGLONG>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return file;
}

bool TakeTurn(RunLog& log, OVERLAPPED& turn) {
    if (!log.takesTurns) return false;
    const ULONGLONG end = ::GetTickCount64() + kTurnWaitMs;
    for (;;) {
        turn = OVERLAPPED{};
        turn.OffsetHigh = kTurnOffsetHigh;
        if (::LockFileEx(log.file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                         0, &turn)) {
            return true;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= end) break;
        ::Sleep(1);
    }
    log.takesTurns = false;
    return false;
}

void WriteLine(RunLog& log, std::wstring_view event) {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    const LogTime time{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                       now.wMinute, now.wSecond, now.wMilliseconds};
    const std::string bytes =
        WideToUtf8(FormatLogLine(time, ::GetCurrentProcessId(), log.program, event));
    OVERLAPPED turn{};
    const bool locked = TakeTurn(log, turn);
    DWORD written = 0;
    ::WriteFile(log.file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (locked) ::UnlockFileEx(log.file.get(), 0, 1, 0, &turn);
}

}  // namespace

namespace {

std::wstring InTempDir(const wchar_t* name) {
    const std::wstring temp = GetTempDir();
    return temp.empty() ? temp : temp + name;
}

}  // namespace

std::wstring GetRunLogPath() { return InTempDir(kLogName); }

std::wstring GetOldRunLogPath() { return InTempDir(kOldLogName); }

void OpenRunLog(std::wstring_view program) {
    KeepLastError keep;
    RunLog& log = TheLog();
    std::lock_guard lock(log.lock);
    log.file.reset();
    log.program = program;

    // Without a temporary folder the name would be relative to wherever the program runs. The
    // folder is held while the log is opened, so it stays the one that was checked.
    const std::wstring tempDir = GetTempDir();
    const std::optional<HeldFolder> temp =
        tempDir.empty() ? std::nullopt : HoldPlainFolder(tempDir);
    if (!temp) return;

    ULONGLONG size = 0;
    bool rotationFailed = false;
    DWORD rotationError = 0;
    {
        UniqueFile current =
            OpenOwnFile(*temp, kLogName, DELETE | FILE_READ_ATTRIBUTES, false, size);
        // Renamed through its handle: a link under the old log's name is replaced as a name.
        if (current && size > kRotateAboveBytes &&
            !RenameThrough(current.get(), tempDir + kOldLogName, true)) {
            rotationFailed = true;
            rotationError = ::GetLastError();
        }
    }
    // Read access is for the turn lock only, which a handle that can merely append cannot take.
    log.file = OpenOwnFile(*temp, kLogName,
                           FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, true, size);
    if (log.file && rotationFailed) {
        WriteLine(log, FormatFailure(L"the full log could not become " + std::wstring(kOldLogName),
                                     rotationError, SystemMessage(rotationError)));
    }
}

bool IsRunLogOpen() {
    RunLog& log = TheLog();
    std::lock_guard lock(log.lock);
    return log.file.is_valid();
}

void LogEvent(std::wstring_view event) {
    KeepLastError keep;
    RunLog& log = TheLog();
    std::lock_guard lock(log.lock);
    if (log.file) WriteLine(log, event);
}

void LogFailure(std::wstring_view what, std::uint32_t code) {
    KeepLastError keep;
    if (!IsRunLogOpen()) return;
    LogEvent(FormatFailure(what, code, SystemMessage(code)));
}

void LogRunStart(std::wstring_view commandLine) {
    LogEvent(L"start, version " LUAU_VERSION_TEXT L", command line \"" +
             RedactCommandLine(commandLine) + L"\"");
}

std::wstring SystemMessage(std::uint32_t code) {
    KeepLastError keep;
    auto fromModule = [code](DWORD source, HMODULE module) {
        return ReadFixedBuffer<1024>([&](wchar_t* buffer, DWORD size) {
                   return ::FormatMessageW(source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                                           buffer, size, nullptr);
               })
            .value_or(L"");
    };
    std::wstring text = fromModule(FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
    // WinHTTP's codes have their texts in its own module.
    if (text.empty()) {
        if (HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll")) {
            text = fromModule(FORMAT_MESSAGE_FROM_HMODULE, winhttp);
        }
    }
    return TrimSystemMessage(text);
}
