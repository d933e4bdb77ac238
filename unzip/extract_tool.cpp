// luau_extract ARCHIVE FOLDER: unpacks an archive as the install phase does (open, base
// folder, count, GetEntry + ExtractEntry for every index, close). Used by the benchmark.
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
    ArchiveEntry entry;
    GetEntry(archive.get(), -1, &entry);
    const std::int32_t count = entry.index;
    for (std::int32_t i = 0; i < count; ++i) {
        GetEntry(archive.get(), i, &entry);
        const std::uint32_t result = ExtractEntry(archive.get(), i, entry.name);
        if (result != ARCHIVE_OK) {
            std::fwprintf(stderr, L"entry %d (%ls): 0x%08x\n", i, entry.name, result);
            return 1;
        }
    }
    return 0;
}
