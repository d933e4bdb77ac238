#pragma once
// The zip package reader the install phase unpacks the update package with:
// OpenArchive, SetBaseFolder, GetEntry(-1) for the count, GetEntry + ExtractEntry for every
// index in ascending order, CloseArchive.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_handle.h"
#include "unzip/archive_result.h"

struct ArchiveEntry {
    std::int32_t index = 0;      // for the request with index -1, the number of entries
    wchar_t name[260 + 1] = {};  // sanitised, with "/" or "\" separators as stored
    std::uint32_t attributes =
        0;                  // read-only 0x01, hidden 0x02, system 0x04, folder 0x10, archive 0x20
    FILETIME accessTime{};  // UTC
    FILETIME creationTime{};
    FILETIME writeTime{};
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
};

struct PackageArchive;

// Opens the file for reading, shared for reading only, so it cannot change while the reader
// lives; every read of the archive goes through that one handle. Null when the file cannot be
// opened or is no zip archive. The base folder starts as the current directory.
PackageArchive* OpenArchive(const wchar_t* path);
// The same on a file the caller opened for reading (for instance through the link guard); the
// reader takes the handle over and reads through it alone.
PackageArchive* OpenArchiveFile(UniqueFile file);
std::uint32_t SetBaseFolder(PackageArchive* archive, const wchar_t* folder);
std::uint32_t GetEntry(PackageArchive* archive, std::int32_t index, ArchiveEntry* entry);
// Writes the entry below the base folder under `targetName` (normally the name GetEntry gave).
std::uint32_t ExtractEntry(PackageArchive* archive, std::int32_t index, const wchar_t* targetName);
std::uint32_t CloseArchive(PackageArchive* archive);

// Every entry in ascending order, each under the name GetEntry gives it, as the install phase
// unpacks a package: ARCHIVE_OK, or the first failing code with its index in `failedIndex`.
std::uint32_t ExtractAllEntries(PackageArchive* archive, std::int32_t* failedIndex = nullptr);

// Feeds every byte of the open archive file, read through the reader's own handle, to `sink`
// (to check a digest of the very bytes that are extracted); ARCHIVE_READ on a failed read.
std::uint32_t ReadArchiveFile(PackageArchive* archive,
                              const std::function<void(std::span<const std::uint8_t>)>& sink);

// The reader's own helpers: missing folders made below a base (null: none), and a DOS date
// and time as a FILETIME of local time (zero when the fields are no valid time).
void MakeFolderChain(const wchar_t* base, const wchar_t* folder);
FILETIME DosTimeToFileTime(WORD dosDate, WORD dosTime);  // local time

using UniqueArchive = UniqueAny<PackageArchive*, &::CloseArchive>;

// The bytes of the entry named exactly `name` (as GetEntry gives it), inflated and checked
// against its CRC-32 through the archive's own handle into memory, never onto the disk: for the
// release manifest, which is read from the very archive that was verified. ARCHIVE_OK with
// `bytes` empty when there is no such entry; ARCHIVE_WRITE when it holds more than `limit`
// bytes; another code when it cannot be read.
std::uint32_t ReadEntryIntoMemory(PackageArchive* archive, std::wstring_view name,
                                  std::size_t limit, std::optional<std::string>& bytes);
