/*
 * Reads a signature block from the end of a package file, and builds the bytes of a block and of
 * the message to sign. Reading works from the back: the last two bytes give the size, the size
 * gives the start, and the fields must then fill the space exactly. Reading and building share the
 * same field rules, so a block that was read can be built again byte for byte. The signature is
 * carried along but not verified here.
 */
#include "package/signature_block.h"

#include <algorithm>
#include <cstring>

namespace package_auth {

bool IsBlockText(std::string_view text, std::size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
        // count as a control character.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool IsKeyId(std::string_view id) {
    if (id.empty() || id.size() > kMaxKeyIdBytes) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

namespace {

bool FieldsFollowRules(const SignatureBlock& block) {
    return IsBlockText(block.product, kMaxProductBytes) &&
           IsBlockText(block.version, kMaxVersionBytes) && IsKeyId(block.keyId);
}

// One byte is enough for the length because FieldsFollowRules runs before the fields are written
// and caps each at 64 bytes or less.
void AppendField(std::vector<std::uint8_t>& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> SignedFields(const SignatureBlock& block) {
    std::vector<std::uint8_t> out(kBlockMagic.begin(), kBlockMagic.end());
    out.push_back(kBlockFormat);
    AppendField(out, block.product);
    AppendField(out, block.version);
    AppendField(out, block.keyId);
    return out;
}

// Reads one length-prefixed field at `at`, moving `at` past it.
std::optional<std::string> TakeField(std::span<const std::uint8_t> block, std::size_t& at) {
    if (at >= block.size()) return std::nullopt;
    const std::size_t length = block[at];
    // The subtraction cannot wrap, as at is below the size. With at 8 in an 80-byte block, a
    // length up to 71 stays inside.
    if (length > block.size() - at - 1) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(block.data() + at + 1), length);
    at += 1 + length;
    return text;
}

std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The end record whose comment runs to the end of the file and holds the block.
bool IsInEndRecordComment(std::span<const std::uint8_t> tail, std::size_t blockSize) {
    static constexpr std::uint8_t kEndMagic[] = {'P', 'K', 5, 6};
    if (tail.size() < kEndRecordBytes + blockSize) return false;
    // The last place where a whole end record fits before the block: 198 for a 300-byte tail and
    // an 80-byte block.
    const std::size_t last = tail.size() - kEndRecordBytes - blockSize;
    const std::size_t first = tail.size() > kTailBytes ? tail.size() - kTailBytes : 0;
    // Goes from last down to first, both included. The test uses the value before the decrement,
    // so the loop also ends when first is 0.
    for (std::size_t at = last + 1; at-- > first;) {
        if (std::memcmp(tail.data() + at, kEndMagic, 4) != 0) continue;
        // The magic can also occur by chance in packed data, so the comment length must lead
        // exactly to the end: 198 + 22 + 80 = 300.
        if (at + kEndRecordBytes + Le16(tail, at + 20) == tail.size()) return true;
    }
    return false;
}

}  // namespace

std::optional<FoundBlock> ReadSignatureBlock(std::span<const std::uint8_t> fileTail,
                                             BlockProblem* why) {
    const auto fail = [&](BlockProblem problem) -> std::optional<FoundBlock> {
        if (why) *why = problem;
        return std::nullopt;
    };
    if (fileTail.size() < 2) return fail(BlockProblem::kNoBlock);
    const std::size_t size = Le16(fileTail, fileTail.size() - 2);
    // Eight bytes are enough to read magic and format. The full limits come after the format
    // check, so an unknown format is reported as such even when its size is outside them.
    const bool sizeFits = size >= kBlockMagic.size() + 1 && size <= fileTail.size();
    const std::span<const std::uint8_t> block =
        sizeFits ? fileTail.subspan(fileTail.size() - size) : fileTail.first(0);
    if (!sizeFits || std::memcmp(block.data(), kBlockMagic.data(), kBlockMagic.size()) != 0) {
        return fail(BlockProblem::kNoBlock);
    }
    if (block[kBlockMagic.size()] != kBlockFormat) return fail(BlockProblem::kUnknownFormat);
    if (size < kMinBlockBytes || size > kMaxBlockBytes) return fail(BlockProblem::kMalformed);

    FoundBlock found;
    found.size = size;
    std::size_t at = kBlockMagic.size() + 1;
    // at runs on from field to field, so these calls must keep the order of the layout.
    auto product = TakeField(block, at);
    auto version = TakeField(block, at);
    auto keyId = TakeField(block, at);
    // Fields, signature and the two size bytes must fill the block: with one-byte fields at is 14,
    // and 14 + 64 + 2 = 80.
    if (!product || !version || !keyId || at + kSignatureBytes + 2 != size) {
        return fail(BlockProblem::kMalformed);
    }
    found.block.product = std::move(*product);
    found.block.version = std::move(*version);
    found.block.keyId = std::move(*keyId);
    if (!FieldsFollowRules(found.block)) return fail(BlockProblem::kMalformed);
    std::memcpy(found.block.signature.data(), block.data() + at, kSignatureBytes);
    if (!IsInEndRecordComment(fileTail, size)) return fail(BlockProblem::kOutsideComment);
    if (why) *why = BlockProblem::kNone;
    return found;
}

std::optional<std::vector<std::uint8_t>> BlockBytes(const SignatureBlock& block) {
    if (!FieldsFollowRules(block)) return std::nullopt;
    std::vector<std::uint8_t> out = SignedFields(block);
    out.insert(out.end(), block.signature.begin(), block.signature.end());
    // Three one-byte fields give 80, stored as 0x50 0x00.
    const std::size_t size = out.size() + 2;
    out.push_back(static_cast<std::uint8_t>(size & 0xFF));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    return out;
}

std::optional<std::vector<std::uint8_t>> SignedMessage(const SignatureBlock& block,
                                                       const Digest& fileDigest) {
    if (!FieldsFollowRules(block)) return std::nullopt;
    // block.signature is not used, so the message can be built before there is one.
    std::vector<std::uint8_t> out = SignedFields(block);
    out.insert(out.end(), fileDigest.begin(), fileDigest.end());
    return out;
}

bool HoldsZipEndMagic(std::span<const std::uint8_t> bytes) {
    // Adding to at, where size() - 4 would wrap, lets inputs under four bytes end the loop at
    // once.
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        if (bytes[at] == 'P' && bytes[at + 1] == 'K' &&
            ((bytes[at + 2] == 5 && bytes[at + 3] == 6) ||
             (bytes[at + 2] == 6 && bytes[at + 3] == 7))) {
            return true;
        }
    }
    return false;
}

}  // namespace package_auth
