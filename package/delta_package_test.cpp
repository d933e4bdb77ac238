/*
 * Tests the delta side of a package: whether a zstd patch may be decoded, how large its window may
 * be, how a manifest and the package's entries become a plan, and how the delta file is named. The
 * patch cases come from real frames that Frame compresses against a base, or from one frame
 * written byte by byte where the compressor cannot give the wanted header. The plan cases share
 * one manifest and change either the entries, the installed version or the manifest's base. The
 * refusal tables state the exact problem each row must give, so a refusal for another reason fails
 * too.
 */
#include "package/delta_package.h"

#ifndef _WIN32
#include <zstd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "package/trust_file.h"

namespace {

using package_auth::CheckPatchHeader;
using package_auth::DeltaProblem;
using package_auth::DeltaStepKind;
using package_auth::PatchProblem;
using package_auth::PlanDelta;

// The Windows programs have zstd's decoder alone: frames are made in the native build.
#ifndef _WIN32
// A zstd frame of `result` made with `base` as its prefix, as the publisher makes them.
std::vector<std::uint8_t> Frame(const std::string& base, const std::string& result,
                                bool contentSize = true) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    // The prefix is referenced, not copied, so `base` must stay alive until the frame is made. It
    // holds for the next frame only, which is enough for a context used once.
    if (!base.empty()) ZSTD_CCtx_refPrefix(cctx, base.data(), base.size());
    // The worst-case bound leaves room for the whole frame, so one call finishes it in either
    // branch below.
    std::vector<std::uint8_t> out(ZSTD_compressBound(result.size()));
    std::size_t made = 0;
    if (contentSize) {
        made = ZSTD_compress2(cctx, out.data(), out.size(), result.data(), result.size());
    } else {
        // A streamed frame states no content size.
        ZSTD_inBuffer in{result.data(), result.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
        made = o.pos;
    }
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(made));
    out.resize(made);
    return out;
}

// Each refused row differs from the accepted one in a single respect. The checker takes sizes
// rather than the base itself, so the row above the cap needs no huge buffer.
TEST(DeltaPackage, ThePatchHeaderIsCheckedBeforeDecoding) {
    const std::string base(100'000, 'b');
    std::string result = base;
    // Ten bytes replace ten, so base and result are both 100,000 bytes long and only the content
    // differs.
    result.replace(50'000, 10, "0123456789");
    const auto good = Frame(base, result);
    auto trailing = good;
    trailing.push_back(0);
    // Three bytes do not even hold zstd's four-byte magic.
    const auto cut = std::vector<std::uint8_t>(good.begin(), good.begin() + 3);
    auto dictionary = good;
    const struct {
        const char* name;
        std::vector<std::uint8_t> patch;
        std::uint64_t baseSize;
        std::uint64_t resultSize;
        PatchProblem expected;
    } cases[] = {
        {"a patch as made", good, base.size(), result.size(), PatchProblem::kNone},
        {"another result size", good, base.size(), result.size() + 1, PatchProblem::kWrongSize},
        {"no content size", Frame(base, result, false), base.size(), result.size(),
         PatchProblem::kWrongSize},
        {"bytes after the frame", trailing, base.size(), result.size(), PatchProblem::kNotAFrame},
        {"a header cut short", cut, base.size(), result.size(), PatchProblem::kNotAFrame},
        {"no frame", std::vector<std::uint8_t>(64, 'x'), base.size(), result.size(),
         PatchProblem::kNotAFrame},
        {"an empty patch", {}, base.size(), result.size(), PatchProblem::kNotAFrame},
        {"a base above the cap", good, package_auth::kMaxPatchedFileBytes + 1, result.size(),
         PatchProblem::kWindowTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckPatchHeader(c.patch, c.baseSize, c.resultSize), c.expected);
    }
}

#endif

// The window is the smallest power of two that holds base and result together, and never below
// 2^10. So 600 + 500 = 1,100 passes 1,024 and needs 2^11, while 2^20 + 2^20 fits 2^21 exactly and
// one byte more needs 2^22.
TEST(DeltaPackage, TheWindowCoversBaseAndResultUpToTheCap) {
    EXPECT_EQ(package_auth::PatchWindowLog(0, 0), 10);
    EXPECT_EQ(package_auth::PatchWindowLog(600, 500), 11);
    EXPECT_EQ(package_auth::PatchWindowLog(1u << 20, 1u << 20), 21);
    EXPECT_EQ(package_auth::PatchWindowLog((1u << 20) + 1, 1u << 20), 22);
    EXPECT_EQ(package_auth::PatchWindowLog(package_auth::kMaxPatchedFileBytes,
                                           package_auth::kMaxPatchedFileBytes),
              package_auth::kMaxPatchWindowLog);
    // The cap holds for each size alone, not for the sum: two files at the cap pass above, yet cap
    // + 1 with a single byte is refused, on either side.
    EXPECT_FALSE(package_auth::PatchWindowLog(package_auth::kMaxPatchedFileBytes + 1, 1));
    EXPECT_FALSE(package_auth::PatchWindowLog(1, package_auth::kMaxPatchedFileBytes + 1));
}

// A frame whose window descriptor states more than base and result need: made by hand, since
// the compressor never writes one larger than the content with its size known.
TEST(DeltaPackage, AFrameClaimingALargerWindowIsRefused) {
    // Magic, frame header descriptor (a 2-byte content size, no single segment), window
    // descriptor for 2^30, content size 300 (stored as 300 - 256), then one raw last block.
    const std::uint32_t block = 1u | (0u << 1) | (300u << 3);
    // The window byte holds the exponent above 10 in its upper five bits: 20 << 3 stands for 2^(10
    // + 20). The block header is 1 + (300 << 3) = 2401 = 0x961, written low byte first as 61 09
    // 00.
    const std::uint8_t header[] = {0x28,
                                   0xB5,
                                   0x2F,
                                   0xFD,
                                   0x40,
                                   (30 - 10) << 3,
                                   44,
                                   0x00,
                                   static_cast<std::uint8_t>(block & 0xFF),
                                   static_cast<std::uint8_t>((block >> 8) & 0xFF),
                                   static_cast<std::uint8_t>((block >> 16) & 0xFF)};
    // Eleven header bytes and 300 raw content bytes make a complete frame of 311 bytes, so nothing
    // but the window can be objected to.
    std::vector<std::uint8_t> frame(sizeof(header) + 300, 'r');
    std::copy(std::begin(header), std::end(header), frame.begin());
    EXPECT_EQ(CheckPatchHeader(frame, 1u << 29, 300), PatchProblem::kNone)
        << "2^30 is what a base of 512 MiB needs";
    // The same bytes are now refused: 1,000 + 300 needs only 2^11, far below the 2^30 that the
    // frame claims.
    EXPECT_EQ(CheckPatchHeader(frame, 1000, 300), PatchProblem::kWindowTooLarge);
}

// `c` must be a hex digit, since the result is dereferenced unchecked. '1' gives 32 bytes of 0x11,
// so each digit makes a distinct digest.
package_auth::Digest DigestOf(char c) { return *package_auth::FromHex<32>(std::string(64, c)); }

// The plan has one step for each file of the manifest, in the manifest's order. A patch entry
// makes it kPatched, an entry under its own name kWhole, and a file without an entry is kUnchanged
// rather than an error.
TEST(DeltaPackage, ThePlanTellsPatchedWholeAndUnchangedFiles) {
    package_auth::ReleaseManifest manifest;
    manifest.product = manifest.folder = "Velquist-Dureza";
    manifest.version = "2.0.0.0";
    manifest.base = "1.0.0.0";
    manifest.files = {{"a.dll", 10, DigestOf('1')},
                      {"sub/new.txt", 3, DigestOf('2')},
                      {"same.txt", 4, DigestOf('3')}};
    manifest.patches = {{"a.dll", DigestOf('9')}};
    const std::vector<std::string> entries = {"a.dll.luau-patch", "sub/new.txt"};

    // Starts as a problem, so that kNone below proves that PlanDelta wrote it on success.
    DeltaProblem why = DeltaProblem::kStrayEntry;
    const auto plan = PlanDelta(manifest, "1.0.0.0", entries, &why);
    ASSERT_TRUE(plan);
    EXPECT_EQ(why, DeltaProblem::kNone);
    ASSERT_EQ(plan->size(), 3u);
    EXPECT_EQ((*plan)[0].kind, DeltaStepKind::kPatched);
    // The base digest comes from the patch line ('9'); the file line's '1' belongs to the result.
    EXPECT_EQ((*plan)[0].baseSha256, DigestOf('9'));
    EXPECT_EQ((*plan)[1].kind, DeltaStepKind::kWhole);
    EXPECT_EQ((*plan)[2].kind, DeltaStepKind::kUnchanged);
    EXPECT_EQ((*plan)[2].file->path, "same.txt");

    auto full = manifest;
    full.base.reset();
    full.patches.clear();
    // A missing patch is an error because a.dll has a patch line, whereas a missing whole file
    // would only count as unchanged. same.txt may come whole, but not twice, and not as a patch,
    // since no patch line gives its base.
    const struct {
        const char* name;
        const package_auth::ReleaseManifest* manifest;
        std::string installed;
        std::vector<std::string> entries;
        DeltaProblem expected;
    } refusals[] = {
        {"a full package", &full, "1.0.0.0", {"a.dll"}, DeltaProblem::kNotADelta},
        {"another base", &manifest, "1.5.0.0", entries, DeltaProblem::kOtherBase},
        {"the patch missing", &manifest, "1.0.0.0", {"sub/new.txt"}, DeltaProblem::kMissingEntry},
        {"a file of no line",
         &manifest,
         "1.0.0.0",
         {"a.dll.luau-patch", "extra.txt"},
         DeltaProblem::kStrayEntry},
        {"a patch of no patch line",
         &manifest,
         "1.0.0.0",
         {"a.dll.luau-patch", "same.txt.luau-patch"},
         DeltaProblem::kStrayEntry},
        {"a file twice",
         &manifest,
         "1.0.0.0",
         {"a.dll.luau-patch", "same.txt", "same.txt"},
         DeltaProblem::kStrayEntry},
        {"patched and whole",
         &manifest,
         "1.0.0.0",
         {"a.dll", "a.dll.luau-patch"},
         DeltaProblem::kPatchAndWhole},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PlanDelta(*c.manifest, c.installed, c.entries, &why));
        EXPECT_EQ(why, c.expected);
    }
}

TEST(DeltaPackage, TheDeltaIsNamedByBothVersions) {
    EXPECT_EQ(package_auth::DeltaFileName("Velquist-Dureza", "1.0.0.0", "2.0.0.0"),
              "Velquist-Dureza-1.0.0.0-to-2.0.0.0.zip");
}

}  // namespace
