// What the download benchmark times: one transfer through Pandrel.dll, as the updater drives it.
//   luau_fetch URL FILE                   prints "ok SECONDS BYTES" or "failed ERROR STATUS"
//   luau_fetch --cancel-after MS URL FILE  cancels the transfer after MS and prints "cancelled
//                                          MS_FROM_CANCEL_TO_RETURN ERROR"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <thread>

#include "pandrel/pandrel.h"

namespace {

double Seconds() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER now{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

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
        const double start = Seconds();
        const int result = object->Perform(DOWNLOAD_PERFORM_BLOCKING);
        const double took = Seconds() - start;
        if (result != 0) {
            std::printf("ok %.6f %llu\n", took,
                        static_cast<unsigned long long>(object->GetStatus()->totalSize));
        } else {
            std::printf("failed %d %d\n", object->GetErrorCode(), object->GetStatus()->statusCode);
        }
        object->Destroy();
        return result != 0 ? 0 : 1;
    }

    double returned = 0;
    std::thread worker([&] {
        object->Perform(DOWNLOAD_PERFORM_BLOCKING);
        returned = Seconds();
    });
    ::Sleep(static_cast<DWORD>(cancelAfterMs));
    const double cancelled = Seconds();
    object->Cancel();
    worker.join();
    std::printf("cancelled %.3f %d\n", (returned - cancelled) * 1000.0, object->GetErrorCode());
    object->Destroy();
    return 0;
}
