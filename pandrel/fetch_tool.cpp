// What the download benchmark times: one transfer through Pandrel.dll, as the updater drives it.
//   luau_fetch [OPTIONS] URL FILE   prints "ok SECONDS BYTES PARTS" (and the SHA-256 with
//                                   --digest) or "failed ERROR STATUS"
//   --connections N                 SetOptions' connections (default: the library's)
//   --digest                        the SHA-256 taken while the file is written, as the
//                                   updater's verifier asks for it
//   --cancel-after MS               cancels the transfer after MS and prints "cancelled
//                                   MS_FROM_CANCEL_TO_RETURN ERROR"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "pandrel/pandrel.h"

using Clock = std::chrono::steady_clock;

int wmain(int argc, wchar_t** argv) {
    int cancelAfterMs = -1;
    int connections = 0;
    bool digest = false;
    int first = 1;
    for (; first + 1 < argc; ++first) {
        if (std::wcscmp(argv[first], L"--cancel-after") == 0) {
            cancelAfterMs = _wtoi(argv[++first]);
        } else if (std::wcscmp(argv[first], L"--connections") == 0) {
            connections = _wtoi(argv[++first]);
        } else if (std::wcscmp(argv[first], L"--digest") == 0) {
            digest = true;
        } else {
            break;
        }
    }
    if (argc - first != 2) {
        std::fprintf(stderr,
                     "usage: luau_fetch [--connections N] [--digest] [--cancel-after MS] URL "
                     "FILE\n");
        return 2;
    }
    IDownloadObject* object = CreateDownloadObject();
    if (object == nullptr) return 3;
    object->SetOptions(0, 0, connections, L"", L"");
    constexpr std::uint32_t kSignatureTail = 65535 + 22;
    if (digest) object->SetHandOver(DOWNLOAD_HAND_OVER_DIGEST, kSignatureTail);
    object->SetTarget(argv[first], argv[first + 1]);

    if (cancelAfterMs < 0) {
        const Clock::time_point start = Clock::now();
        const int result = object->Perform(DOWNLOAD_PERFORM_BLOCKING);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (result != 0) {
            const std::uint64_t size = object->GetStatus()->totalSize;
            std::printf("ok %.6f %llu %u", took, static_cast<unsigned long long>(size),
                        object->GetRecord()->parts);
            std::uint8_t sha256[32];
            if (digest && object->GetDigest(size, sha256) != 0) {
                std::printf(" ");
                for (const std::uint8_t byte : sha256) std::printf("%02x", byte);
            }
            std::printf("\n");
        } else {
            std::printf("failed %d %d\n", object->GetErrorCode(), object->GetStatus()->statusCode);
        }
        object->Destroy();
        return result != 0 ? 0 : 1;
    }

    Clock::time_point returned;
    std::thread worker([&] {
        object->Perform(DOWNLOAD_PERFORM_BLOCKING);
        returned = Clock::now();
    });
    ::Sleep(static_cast<DWORD>(cancelAfterMs));
    const Clock::time_point cancelled = Clock::now();
    object->Cancel();
    worker.join();
    std::printf("cancelled %.3f %d\n",
                std::chrono::duration<double, std::milli>(returned - cancelled).count(),
                object->GetErrorCode());
    object->Destroy();
    return 0;
}
