#pragma once
// The trust file LuAutoUpdate.trust: whom the updater believes. It lies beside the updater
// (read from the updater's own folder only) and holds no secret. A text file in ASCII (UTF-8,
// with or without a byte-order mark), lines ending in LF or CRLF:
//
//   luautoupdate-trust 1
//   # A comment; blank lines are allowed.
//   key 3f2a9c01d2e4b5a6 04a1b2...          (130 hex digits)
//   signer 9e0f...                          (64 hex digits)
//
// The first line that is neither blank nor a comment is the header "luautoupdate-trust 1".
// "key ID POINT": a publisher key that signs zip packages; ID is what a package's signature
// block names (letters, digits, ".", "_", "-", at most 32; unique in the file), POINT the
// ECDSA P-256 public key as an uncompressed point (04, X, Y: 65 bytes) in hex.
// "signer THUMBPRINT": a signer of setup programs, the SHA-256 of its certificate (DER) in hex.
// Words are separated by blanks or tabs; hex digits in either case. Anything else, a file over
// 64 KiB, or more than 256 entries makes the whole file malformed, and a file that names no
// key and no signer trusts nobody: in either case no package can be installed.
//
// Keys rotate through the packages themselves: an update signed with the old key carries a
// trust file with the new key (and the old one while both are in use).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace package_auth {

inline constexpr char kTrustFileName[] = "LuAutoUpdate.trust";
inline constexpr std::string_view kTrustHeader = "luautoupdate-trust 1";
inline constexpr std::size_t kMaxTrustFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxTrustEntries = 256;
inline constexpr std::size_t kPublicKeyBytes = 65;  // 0x04, X, Y
inline constexpr std::size_t kThumbprintBytes = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Thumbprint = std::array<std::uint8_t, kThumbprintBytes>;

struct TrustedKey {
    std::string id;
    PublicKey point{};
};

struct TrustList {
    std::vector<TrustedKey> keys;
    std::vector<Thumbprint> signers;

    const TrustedKey* FindKey(std::string_view id) const;
    bool TrustsSigner(const Thumbprint& thumbprint) const;
};

enum class TrustProblem {
    kNone,
    kMalformed,  // a line breaks the format, the header is missing, or the file is too large
    kEmpty,      // no key and no signer
};

// `line` gets the number (from 1) of the first line at fault, 0 when the fault is the whole.
std::optional<TrustList> ReadTrustList(std::string_view text, TrustProblem* why = nullptr,
                                       std::size_t* line = nullptr);

// Lines as the parser reads them, for the tool that writes trust files.
std::string TrustKeyLine(std::string_view id, const PublicKey& point);
std::string TrustSignerLine(const Thumbprint& thumbprint);

std::string ToHex(std::span<const std::uint8_t> bytes);
// Nothing unless `text` is exactly 2 * N hex digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> FromHex(std::string_view text);

}  // namespace package_auth
