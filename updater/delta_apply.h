#pragma once
// Applies one patch of a delta package: the installed base file and the result in the package
// folder are both mapped, and zstd decodes straight from the patch into the result's view with
// the base's view as its prefix, so that it keeps no window of its own: the memory the apply
// takes stays flat whatever the files' sizes.

#include <windows.h>

#include <cstdint>
#include <span>

#include "package/delta_package.h"
#include "package/release_manifest.h"

enum class PatchResult {
    kApplied,
    kWrongBase,     // the installed file is not the base the patch was made from
    kBadHeader,     // the patch's frame is not one for this base and result (PatchProblem)
    kCannotMap,     // a file could not be sized or mapped (the system's error in `code`)
    kDecodeFailed,  // zstd refused the patch, or it gave another size (zstd's error in `code`)
    kWrongResult,   // the result's SHA-256 is not the manifest's
    kCannotRead,    // a file could not be read back for its digest (`code`)
};

struct PatchOutcome {
    PatchResult result = PatchResult::kApplied;
    std::uint32_t code = 0;
};

// `base`: the installed file, opened as itself (common/link_guard.h) with read access and no
// write sharing, so its bytes stay those that were checked; its SHA-256 must be `baseSha256`.
// `output`: the result's file, open for reading and writing; it is given the manifest's size,
// filled, and its SHA-256 checked through the handle against `result`. On any failure the
// output's bytes are no result: the caller removes it.
PatchOutcome ApplyPatch(HANDLE base, const package_auth::Digest& baseSha256,
                        std::span<const std::uint8_t> patch, HANDLE output,
                        const package_auth::ManifestFile& result);

// The text of a result for the run log ("the installed file is not the patch's base").
const wchar_t* DescribePatchResult(PatchResult result);
