#pragma once
// The signature block of a zip package, and the message its signature covers. No Win32: the
// updater reads it, the publisher tool writes it, and the fuzzer feeds it anything.
//
// The block is the last bytes of the archive's zip comment, so the last bytes of the file.
// Every number is little-endian; lengths count bytes.
//
//   offset  size   field
//   0       7      magic "LUAUSIG"
//   7       1      format version, 1
//   8       1      product length p, 1..64
//   9       p      product, UTF-8 without control characters (the client's name)
//   9+p     1      version length v, 1..64
//   10+p    v      version, the same characters (the updater's VERSION)
//   10+p+v  1      key id length k, 1..32
//   11+p+v  k      key id: letters, digits, ".", "_", "-" (names a key of the trust file)
//   11+p+v+k 64    signature: ECDSA P-256, r then s, 32 bytes each, big-endian
//   75+p+v+k 2     the block's length, these two bytes included (77+p+v+k)
//
// Signed message: the block's bytes from the magic up to the signature (magic, format and the
// three length-prefixed fields), followed by the SHA-256 of every byte of the file before the
// block (32 bytes). The signature is ECDSA P-256 over the SHA-256 of that message. Each field
// carries its length, and the digest has a fixed size at the end, so no byte can pass from
// one field to another without changing the message; the digest covers the end record,
// whose comment length fixes where the block starts.
//
// The file is a plain zip archive to every other tool: the block is comment text to them.
// Neither the magic of a zip end record ("PK\5\6") nor that of a zip64 locator ("PK\6\7")
// may appear in the block, or a tool that searches the end for them could stop inside it;
// the writer signs again when the signature happens to contain one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace package_auth {

inline constexpr std::string_view kBlockMagic = "LUAUSIG";
inline constexpr std::uint8_t kBlockFormat = 1;
inline constexpr std::size_t kMaxProductBytes = 64;
inline constexpr std::size_t kMaxVersionBytes = 64;
inline constexpr std::size_t kMaxKeyIdBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kDigestBytes = 32;
inline constexpr std::size_t kMinBlockBytes = 7 + 1 + 3 * 2 + kSignatureBytes + 2;
inline constexpr std::size_t kMaxBlockBytes =
    7 + 1 + 3 + kMaxProductBytes + kMaxVersionBytes + kMaxKeyIdBytes + kSignatureBytes + 2;

// A zip end record is 22 bytes and its comment at most 65535: the reader of the block needs
// no more of the file's end than this.
inline constexpr std::size_t kEndRecordBytes = 22;
inline constexpr std::size_t kTailBytes = kEndRecordBytes + 0xFFFF;

using Signature = std::array<std::uint8_t, kSignatureBytes>;
using Digest = std::array<std::uint8_t, kDigestBytes>;

struct SignatureBlock {
    std::string product;
    std::string version;
    std::string keyId;
    Signature signature{};
};

// Each field's rule as the block states it; the publisher tool checks them before signing.
bool IsBlockText(std::string_view text, std::size_t maxBytes);  // product and version
bool IsKeyId(std::string_view id);

enum class BlockProblem {
    kNone,
    kNoBlock,         // the file does not end with a signature block
    kMalformed,       // it seems to, but a field breaks its rule or the lengths disagree
    kUnknownFormat,   // a format version this reader does not know
    kOutsideComment,  // no zip end record whose comment holds the block
};

struct FoundBlock {
    SignatureBlock block;
    std::size_t size = 0;  // bytes of the block, at the very end of the file
};

// `fileTail`: the last min(file size, kTailBytes) bytes of the file.
std::optional<FoundBlock> ReadSignatureBlock(std::span<const std::uint8_t> fileTail,
                                             BlockProblem* why = nullptr);

// The block's bytes; fields must follow their rules (checked: nothing when they do not).
std::optional<std::vector<std::uint8_t>> BlockBytes(const SignatureBlock& block);
// The message whose SHA-256 is signed: the block up to its signature, then the file's digest.
std::optional<std::vector<std::uint8_t>> SignedMessage(const SignatureBlock& block,
                                                       const Digest& fileDigest);
// True when the bytes hold a zip end-record or zip64-locator magic.
bool HoldsZipEndMagic(std::span<const std::uint8_t> bytes);

}  // namespace package_auth
