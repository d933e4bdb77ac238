/*
 * Decides whether a delta package can be applied, without decoding or writing anything. PlanDelta
 * matches the archive's entries against the manifest and gives one step per file line;
 * CheckPatchHeader then vets a single patch's bytes, using the window limit that PatchWindowLog
 * derives from the base and result sizes. Each refusal is reported as an enum value, and PlanDelta
 * stops at the first problem it meets.
 */
#include "package/delta_package.h"

#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace package_auth {

std::optional<int> PatchWindowLog(std::uint64_t baseSize, std::uint64_t resultSize) {
    if (baseSize > kMaxPatchedFileBytes || resultSize > kMaxPatchedFileBytes) return std::nullopt;
    const std::uint64_t reach = baseSize + resultSize;
    // Rounds the base-2 logarithm up: 3000 + 2000 = 5000 gives 13 (8192), and exactly 4096 gives
    // 12. Two files at the size limit give 30, which is kMaxPatchWindowLog. The test for reach <=
    // 1 keeps 0 - 1 from wrapping round.
    const int log = reach <= 1 ? 0 : static_cast<int>(std::bit_width(reach - 1));
    return std::max(log, kMinPatchWindowLog);
}

PatchProblem CheckPatchHeader(std::span<const std::uint8_t> patch, std::uint64_t baseSize,
                              std::uint64_t resultSize) {
    const std::optional<int> log = PatchWindowLog(baseSize, resultSize);
    if (!log) return PatchProblem::kWindowTooLarge;
    ZSTD_frameHeader header{};
    // Zero means a complete header; a positive result asks for more bytes and an error code is
    // non-zero too, so one test refuses both. Skippable frames carry no file data and are refused
    // by their type.
    if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 ||
        header.frameType != ZSTD_frame) {
        return PatchProblem::kNotAFrame;
    }
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        header.frameContentSize != resultSize) {
        return PatchProblem::kWrongSize;
    }
    // For a base of 3000 and a result of 2000 bytes, a window of up to 8192 bytes passes.
    if (header.windowSize > (std::uint64_t{1} << *log)) return PatchProblem::kWindowTooLarge;
    if (header.dictID != 0) return PatchProblem::kNeedsDictionary;
    // One frame and nothing after it: the block headers lead exactly to the patch's end.
    const std::size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
    // A truncated frame gives an error, trailing bytes give a size below the patch's; both are
    // refused.
    if (ZSTD_isError(frame) || frame != patch.size()) return PatchProblem::kNotAFrame;
    return PatchProblem::kNone;
}

// The steps point into manifest.files, so the manifest must outlive the plan and its file list
// must not change meanwhile.
std::optional<std::vector<DeltaStep>> PlanDelta(const ReleaseManifest& manifest,
                                                std::string_view installedVersion,
                                                const std::vector<std::string>& entries,
                                                DeltaProblem* why) {
    const auto fail = [&](DeltaProblem problem) -> std::optional<std::vector<DeltaStep>> {
        if (why) *why = problem;
        return std::nullopt;
    };
    if (!manifest.base) return fail(DeltaProblem::kNotADelta);
    if (*manifest.base != installedVersion) return fail(DeltaProblem::kOtherBase);

    std::unordered_map<std::string_view, std::size_t> index;  // path -> step
    std::vector<DeltaStep> steps;
    for (const ManifestFile& file : manifest.files) {
        index.emplace(file.path, steps.size());
        // Every file starts as unchanged; the entries below turn some into patched or whole.
        steps.push_back(DeltaStep{&file, DeltaStepKind::kUnchanged, {}});
    }
    std::unordered_map<std::string_view, const ManifestPatch*> patches;
    for (const ManifestPatch& patch : manifest.patches) patches.emplace(patch.path, &patch);

    std::vector<bool> patchFound(steps.size(), false);
    for (const std::string& entry : entries) {
        std::string_view path = entry;
        const bool isPatch = path.ends_with(kPatchEntrySuffix);
        if (isPatch) path.remove_suffix(kPatchEntrySuffix.size());
        const auto found = index.find(path);
        // Looked up without the suffix, so "a.dll.luau-patch" has to belong to the file line
        // "a.dll".
        if (found == index.end()) return fail(DeltaProblem::kStrayEntry);
        DeltaStep& step = steps[found->second];
        if (isPatch) {
            const auto patch = patches.find(path);
            if (patch == patches.end()) return fail(DeltaProblem::kStrayEntry);
            // A second patch entry for one file counts as stray, like a second whole entry below;
            // one of each is kPatchAndWhole in either order.
            if (patchFound[found->second]) return fail(DeltaProblem::kStrayEntry);
            patchFound[found->second] = true;
            if (step.kind == DeltaStepKind::kWhole) return fail(DeltaProblem::kPatchAndWhole);
            step.kind = DeltaStepKind::kPatched;
            step.baseSha256 = patch->second->baseSha256;
        } else {
            if (step.kind == DeltaStepKind::kPatched) return fail(DeltaProblem::kPatchAndWhole);
            if (step.kind == DeltaStepKind::kWhole) return fail(DeltaProblem::kStrayEntry);
            step.kind = DeltaStepKind::kWhole;
        }
    }
    for (const ManifestPatch& patch : manifest.patches) {
        // A patch line is met only by a patch entry: a whole entry for the same path still ends in
        // kMissingEntry. at() throws for a path without a file line, so each patch line needs one.
        if (!patchFound[index.at(patch.path)]) return fail(DeltaProblem::kMissingEntry);
    }
    if (why) *why = DeltaProblem::kNone;
    return steps;
}

std::string DeltaFileName(std::string_view product, std::string_view from, std::string_view to) {
    return std::string(product) + "-" + std::string(from) + "-to-" + std::string(to) + ".zip";
}

}  // namespace package_auth
