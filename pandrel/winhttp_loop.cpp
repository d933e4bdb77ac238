// The benchmark's reference: a bare WinHTTP read-and-write loop, the least any WinHTTP download
// does (one synchronous request, 1 MiB reads, written and flushed to a new file).
//   pandrel_winhttp_loop URL FILE   prints "ok SECONDS BYTES" or "failed STEP ERROR"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "common/unique_internet.h"

namespace {

int Failed(const char* step) {
    std::printf("failed %s %lu\n", step, ::GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const auto start = std::chrono::steady_clock::now();
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(argv[1], 0, 0, &parts)) return Failed("url");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

    UniqueInternet session(::WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    UniqueInternet connection(
        session ? ::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0) : nullptr);
    UniqueInternet request(connection ? ::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(),
                                                             nullptr, WINHTTP_NO_REFERER,
                                                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                                      : nullptr);
    if (!request) return Failed("open");
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        return Failed("send");
    }
    UniqueFile file(::CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return Failed("create");
    std::vector<char> buffer(1 << 20);
    unsigned long long total = 0;
    DWORD got = 0;
    while (
        ::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got) &&
        got > 0) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), buffer.data(), got, &written, nullptr)) return Failed("write");
        total += got;
    }
    if (!::FlushFileBuffers(file.get())) return Failed("flush");
    file.reset();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("ok %.6f %llu\n", took.count(), total);
    return 0;
}
