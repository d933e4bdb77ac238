#pragma once
// The release manifest: what a package installs, read by the updater from the verified archive
// and written by the publisher tool. No Win32: the fuzzer feeds the reader anything.
//
// An ordinary entry of the package's archive at its root, beside the installation folder:
// LuAutoUpdate.luau-manifest. The signature covers it as every other byte before the signature
// block; its suffix is one of the updater's own (common/staged_names.h), so the move never
// installs it, and the tool refuses release files that end in it.
//
// Text in UTF-8 without a byte-order mark; every line ends in LF (the last one too); the words
// of a line are separated by one blank, and the path is the rest of the line (it may hold
// blanks). Header, product, version and folder come first, in that order, then the rest in
// any order:
//
//   luautoupdate-manifest 1
//   product Velquist-Dureza
//   version 2.0.0.0
//   folder Velquist-Dureza
//   file 18432 5f0c...(64 hex digits) LuAutoUpdate.exe
//   file 912 9a1b... plugins/extra/readme.txt
//   remove 3c4d... plugins/old.dll
//
// "product", "version": as the signature block states them (1 to 64 bytes, no control
// characters); the updater takes the manifest only when both are the block's.
// "folder NAME": the installation folder's name, the archive's top folder (one name).
// "file SIZE SHA256 PATH": every file of the release, also in a delta: its size in bytes
// (decimal, no leading zeros) and its SHA-256. At least one.
// "remove SHA256 PATH": a file that a previous release had and this one lacks, with that
// release's digest: deleted only while its bytes are still those. A path may have several
// lines, one per digest (several previous releases); never the path of a file line.
// Delta packages only: "base VERSION" (at most one line: the installed version the delta
// applies to) and "patch BASESHA256 PATH": the entry FOLDER/PATH.luau-patch is a zstd frame
// made with the base file (digest BASESHA256) as its prefix, and its result must match PATH's
// file line. A patch needs the base line and a file line of its path, and a path one patch.
//
// PATH: relative to the installation folder, "/" between names, in the exact letters of the
// release; no empty name, no "." or "..", no backslash, nothing Windows cannot hold in a name
// (devices, ":", <>"|?*, control characters, a trailing dot or blank), no name ending in one of
// the updater's suffixes, at most 259 UTF-16 units. Paths are told apart as Windows does, blind
// to ASCII letter case: no two file lines, no two patch lines, no remove line equal to a file
// line, and no file where another one's folder is.
// Hex digits in either case; the writer writes small letters.
//
// Limits: at most 16 MiB and 200,000 lines. The updater refuses besides a manifest with a path
// whose target (the install root, the folder, the path, joined as the move joins them) would
// not fit in a path of 260 characters. Anything else makes the whole manifest malformed, and
// the package is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/signature_block.h"

namespace package_auth {

inline constexpr char kManifestEntryName[] = "LuAutoUpdate.luau-manifest";
inline constexpr std::string_view kManifestHeader = "luautoupdate-manifest 1";
inline constexpr std::size_t kMaxManifestBytes = 16u << 20;
inline constexpr std::size_t kMaxManifestLines = 200'000;
inline constexpr std::size_t kMaxManifestPathUnits = 259;

struct ManifestFile {
    std::string path;  // UTF-8, checked: it converts to UTF-16 without loss
    std::uint64_t size = 0;
    Digest sha256{};
};

struct ManifestRemoval {
    std::string path;
    Digest sha256{};  // of the previous release's file
};

struct ManifestPatch {
    std::string path;
    Digest baseSha256{};
};

struct ReleaseManifest {
    std::string product;
    std::string version;
    std::string folder;
    std::vector<ManifestFile> files;
    std::vector<ManifestRemoval> removals;
    std::optional<std::string> base;  // a delta's base version
    std::vector<ManifestPatch> patches;

    // The file line of exactly this path.
    const ManifestFile* FindFile(std::string_view path) const;
};

enum class ManifestProblem {
    kNone,
    kTooLarge,      // more than kMaxManifestBytes
    kTooManyLines,  // more than kMaxManifestLines
    kMalformed,     // a line breaks the format, or the lines disagree
};

// `line` gets the number (from 1) of the first line at fault, 0 when the fault is the whole.
std::optional<ReleaseManifest> ReadReleaseManifest(std::string_view text,
                                                   ManifestProblem* why = nullptr,
                                                   std::size_t* line = nullptr);

// The manifest's text: files and removals in the order of their paths' bytes, a removal line
// given twice written once. Nothing, with the problem, unless the reader takes it back.
std::optional<std::string> WriteReleaseManifest(const ReleaseManifest& manifest,
                                                ManifestProblem* why = nullptr);

// True when `path` may stand in a file, remove or patch line.
bool IsManifestPath(std::string_view path);

}  // namespace package_auth
