// luau_extract ARCHIVE FOLDER: unpacks an archive as the install phase does (open, base
// folder, ExtractAllEntries, close) and prints the process's peak memory. Used by the benchmark.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>

#include "unzip/package_archive.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: luau_extract ARCHIVE FOLDER\n");
        return 2;
    }
    UniqueArchive archive(OpenArchive(argv[1]));
    if (!archive) {
        std::fwprintf(stderr, L"cannot open %ls\n", argv[1]);
        return 1;
    }
    SetBaseFolder(archive.get(), argv[2]);
    std::int32_t failed = -1;
    if (const std::uint32_t result = ExtractAllEntries(archive.get(), &failed)) {
        std::fwprintf(stderr, L"entry %d: 0x%08x\n", failed, result);
        return 1;
    }
    archive.reset();
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
        std::wprintf(L"peak_working_set_bytes %lu\n",
                     static_cast<unsigned long>(counters.PeakWorkingSetSize));
    }
    return 0;
}
