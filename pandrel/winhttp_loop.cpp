// The benchmark's reference: a bare WinHTTP read-and-write loop, the least any WinHTTP download
// does (synchronous requests, 1 MiB reads, written and flushed to a new file).
//   pandrel_winhttp_loop URL FILE                     one request
//   pandrel_winhttp_loop --parts N SIZE URL FILE      N Range requests at once, each for its
//                                                     share of the SIZE bytes
// prints "ok SECONDS BYTES" or "failed STEP ERROR".

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_handle.h"
#include "common/unique_internet.h"

namespace {

// The failing step and its error code, shared by the worker threads and read by wmain after they
// are joined. When several parts fail, a later failure overwrites an earlier one, so a single step
// is reported.
std::atomic<DWORD> g_failure{0};
std::atomic<const char*> g_failedStep{nullptr};

// Call it straight after the API call that failed, on the same thread: GetLastError is kept per
// thread and a later call can change it. The constant false lets callers write return Failed(...).
bool Failed(const char* step) {
    g_failure = ::GetLastError();
    g_failedStep = step;
    return false;
}

// Bytes [first, end) of the URL (all of it when `ranged` is false), written at their offsets.
bool FetchPart(const wchar_t* url, HANDLE file, unsigned long long first, unsigned long long end,
               bool ranged, std::atomic<unsigned long long>& total) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A null pointer with a length of -1 makes WinHttpCrackUrl point into `url` instead of
    // copying. Those pieces do not end in a zero, hence the two strings built from pointer and
    // length below.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url, 0, 0, &parts)) return Failed("url");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    UniqueInternet session(::WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    // A null handle passes down the chain, so the check of `request` covers all three steps. The
    // handles close in reverse order: request, connection, session.
    UniqueInternet connection(
        session ? ::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0) : nullptr);
    UniqueInternet request(connection ? ::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(),
                                                             nullptr, WINHTTP_NO_REFERER,
                                                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                                      : nullptr);
    if (!request) return Failed("open");
    // HTTP ranges name their last byte, while `end` lies one past it: the part [0, 3) asks for
    // bytes=0-2.
    const std::wstring range = ranged ? L"Range: bytes=" + std::to_wstring(first) + L"-" +
                                            std::to_wstring(end - 1) + L"\r\n"
                                      : L"";
    if (!::WinHttpSendRequest(request.get(), ranged ? range.c_str() : WINHTTP_NO_ADDITIONAL_HEADERS,
                              ranged ? static_cast<DWORD>(-1) : 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        return Failed("send");
    }
    std::vector<char> buffer(1 << 20);
    unsigned long long at = first;
    DWORD got = 0;
    while (
        ::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got) &&
        got > 0) {
        // The offset given here makes each write go to its own place, so the parts can share one
        // handle without sharing a file position. An offset of 0x100000010 is split into Offset
        // 0x10 and OffsetHigh 1.
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD written = 0;
        if (!::WriteFile(file, buffer.data(), got, &written, &position)) return Failed("write");
        at += got;
        total += got;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int parts = 1;
    unsigned long long size = 0;
    int first = 1;
    // Six arguments count the program's name, --parts, N, SIZE, URL and FILE, so the URL is at
    // index 4. In the short form it is at 1.
    if (argc == 6 && std::wcscmp(argv[1], L"--parts") == 0) {
        parts = _wtoi(argv[2]);
        size = _wcstoui64(argv[3], nullptr, 10);
        first = 4;
    } else if (argc != 3) {
        return 2;
    }
    const wchar_t* url = argv[first];
    const auto start = std::chrono::steady_clock::now();
    UniqueFile file(::CreateFileW(argv[first + 1], GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        std::printf("failed create %lu\n", ::GetLastError());
        return 1;
    }
    std::atomic<unsigned long long> total{0};
    if (parts <= 1) {
        FetchPart(url, file.get(), 0, 0, false, total);
    } else {
        std::vector<std::thread> workers;
        for (int i = 0; i < parts; ++i) {
            // The last part also takes the remainder of the division: 10 bytes in 3 parts give [0,
            // 3), [3, 6) and [6, 10).
            const unsigned long long from = size / parts * i;
            const unsigned long long end = i + 1 == parts ? size : size / parts * (i + 1);
            // `from` and `end` end with this loop pass, so they are copied. The rest is taken by
            // reference and outlives the threads, which are joined below.
            workers.emplace_back(
                [&, from, end] { FetchPart(url, file.get(), from, end, true, total); });
        }
        for (std::thread& worker : workers) worker.join();
    }
    if (g_failedStep == nullptr && !::FlushFileBuffers(file.get())) Failed("flush");
    if (g_failedStep != nullptr) {
        std::printf("failed %s %lu\n", g_failedStep.load(), g_failure.load());
        return 1;
    }
    // Closed before the clock is read, so the time covers creating, flushing and closing the file.
    file.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("ok %.6f %llu\n", took.count(), total.load());
    return 0;
}
