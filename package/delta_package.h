#pragma once
// A delta package: the release manifest of the whole release with a base version, and only the
// files that changed since that base. No Win32: the fuzzer feeds the reader anything, and the
// publisher tool writes what it reads.
//
// Its archive holds, below the installation folder, each changed file either as a patch,
// FOLDER/PATH.luau-patch (one zstd frame made with the base file as its prefix, whose result is
// PATH's file line), or whole as FOLDER/PATH; new files go whole. A file of the manifest that the
// archive holds neither way is unchanged from the base. Nothing else lies below the folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/release_manifest.h"

namespace package_auth {

inline constexpr std::string_view kPatchEntrySuffix = ".luau-patch";

// Files above this size go whole: the 32-bit updater maps the base and the result at once while
// it applies a patch, and zstd's 32-bit decoder takes windows of at most 1 GiB (base + result).
inline constexpr std::uint64_t kMaxPatchedFileBytes = 512u << 20;
inline constexpr int kMinPatchWindowLog = 10;
inline constexpr int kMaxPatchWindowLog = 30;

// The window log a patch of a `resultSize`-byte file made from a `baseSize`-byte base needs:
// the frame may reach back over the whole base from the result's last byte. Nothing when
// either is above kMaxPatchedFileBytes.
std::optional<int> PatchWindowLog(std::uint64_t baseSize, std::uint64_t resultSize);

enum class PatchProblem {
    kNone,
    kNotAFrame,        // no zstd frame header, or one cut short
    kWrongSize,        // the frame states no size, or another than the manifest's
    kWindowTooLarge,   // the frame claims a window beyond what base and result need
    kNeedsDictionary,  // the frame names a dictionary: the prefix is its only one
};

// Checks the frame header of a patch before anything is decoded: a single zstd frame whose
// content size is `resultSize` and whose window fits PatchWindowLog(baseSize, resultSize).
PatchProblem CheckPatchHeader(std::span<const std::uint8_t> patch, std::uint64_t baseSize,
                              std::uint64_t resultSize);

enum class DeltaStepKind {
    kPatched,    // the entry PATH.luau-patch applied to the installed file
    kWhole,      // the entry PATH, as in a full package
    kUnchanged,  // the installed file, which must match the file line
};

struct DeltaStep {
    const ManifestFile* file = nullptr;  // in the manifest the plan was made from
    DeltaStepKind kind = DeltaStepKind::kUnchanged;
    Digest baseSha256{};  // of the installed file a patch is applied to
};

enum class DeltaProblem {
    kNone,
    kNotADelta,      // the manifest has no base line
    kOtherBase,      // made for another installed version
    kMissingEntry,   // a patch line without its entry
    kStrayEntry,     // an entry below the folder that is neither a file nor a patch of one
    kPatchAndWhole,  // a file both patched and whole
};

// The work a delta asks for, file by file in the manifest's order. `entries` are the archive's
// file entries below the installation folder (without "FOLDER/", "/" between names).
std::optional<std::vector<DeltaStep>> PlanDelta(const ReleaseManifest& manifest,
                                                std::string_view installedVersion,
                                                const std::vector<std::string>& entries,
                                                DeltaProblem* why = nullptr);

// NAME-FROM-to-TO.zip, the delta's file name beside the full package.
std::string DeltaFileName(std::string_view product, std::string_view from, std::string_view to);

}  // namespace package_auth
