// Arbitrary bytes as a delta package's manifest, its entry list and a patch: the plan and the
// patch header check must refuse or accept them without a fault, and what they accept must
// follow the format's rules. The input is the manifest's text, a NUL, the entry names one a
// line, a NUL, and the patch's bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "package/delta_package.h"
#include "testing/fuzz_input.h"

using luau_fuzz::Require;

namespace {

std::string_view Take(std::string_view& bytes) {
    const std::size_t split = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, split);
    bytes = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view text = Take(bytes);
    const std::string_view listing = Take(bytes);
    const std::span<const std::uint8_t> patch(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size());
    std::vector<std::string> entries;
    for (const LineSpan& line : SplitLines(listing)) entries.emplace_back(line.TextIn(listing));

    const auto manifest = package_auth::ReadReleaseManifest(text);
    if (manifest) {
        package_auth::DeltaProblem why{};
        const auto plan = package_auth::PlanDelta(*manifest, "1.0", entries, &why);
        Require(plan.has_value() == (why == package_auth::DeltaProblem::kNone));
        if (plan) {
            Require(manifest->base == "1.0" && plan->size() == manifest->files.size());
            std::size_t patched = 0;
            for (const auto& step : *plan) {
                Require(step.file != nullptr);
                if (step.kind == package_auth::DeltaStepKind::kPatched) ++patched;
            }
            Require(patched == manifest->patches.size());
        }
    }

    // The header check, for a result and a base of sizes taken from the patch's own length.
    const std::uint64_t resultSize = patch.size() * 7u;
    const std::uint64_t baseSize = patch.size() * 3u;
    if (package_auth::CheckPatchHeader(patch, baseSize, resultSize) ==
        package_auth::PatchProblem::kNone) {
        ZSTD_frameHeader header{};
        Require(ZSTD_getFrameHeader(&header, patch.data(), patch.size()) == 0);
        Require(header.frameContentSize == resultSize && header.dictID == 0);
        Require(header.windowSize <=
                (std::uint64_t{1} << *package_auth::PatchWindowLog(baseSize, resultSize)));
        Require(ZSTD_findFrameCompressedSize(patch.data(), patch.size()) == patch.size());
    }
    return 0;
}
