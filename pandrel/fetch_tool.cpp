// What the download benchmark times: one transfer through Pandrel.dll, as the updater drives it.
//   luau_fetch URL FILE                   prints "ok SECONDS BYTES" or "failed ERROR STATUS"
//   luau_fetch --cancel-after MS URL FILE  cancels the transfer after MS and prints "cancelled
//                                          MS_FROM_CANCEL_TO_RETURN ERROR"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "pandrel/pandrel.h"

using Clock = std::chrono::steady_clock;

int wmain(int argc, wchar_t** argv) {
    int cancelAfterMs = -1;
    int first = 1;
    if (argc == 5 && std::wcscmp(argv[1], L"--cancel-after") == 0) {
        cancelAfterMs = _wtoi(argv[2]);
        first = 3;
    } else if (argc != 3) {
        std::fprintf(stderr, "usage: luau_fetch [--cancel-after MS] URL FILE\n");
        return 2;
    }
    IDownloadObject* object = CreateDownloadObject();
    if (object == nullptr) return 3;
    object->SetOptions(0, 0, 0, L"", L"");
    object->SetTarget(argv[first], argv[first + 1]);

    if (cancelAfterMs < 0) {
        const Clock::time_point start = Clock::now();
        const int result = object->Perform(DOWNLOAD_PERFORM_BLOCKING);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (result != 0) {
            std::printf("ok %.6f %llu\n", took,
                        static_cast<unsigned long long>(object->GetStatus()->totalSize));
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
