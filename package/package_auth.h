#pragma once
// Package authentication, the updater's side of the package format (package/package.h):
// nothing reaches the installation unless the trust file beside the updater vouches for it.
//
// Zip packages carry a signature block (package/signature_block.h) checked against the keys of
// the trust file (package/trust_file.h), over the bytes read through the archive reader's own
// handle, so what is extracted afterwards is exactly what was verified. Setup programs need an
// Authenticode signature the system accepts, a signer the trust file names, and a version
// resource that names the product and the version (package/version_resource.h), all checked
// through a handle that stays open, without write or delete sharing, until the program has
// started.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_handle.h"
#include "package/package.h"
#include "unzip/package_archive.h"

enum class AuthRefusal {
    kNone,
    kTrustFileMissing,    // no trust file beside the updater, or it cannot be read
    kTrustFileMalformed,  // it breaks the format, or names no key and no signer
    kUnreadable,          // the package cannot be read (or is a link, or no file)
    kNoSignatureBlock,    // a zip package without a signature block
    kBadSignatureBlock,   // a block that breaks its format, or lies outside the zip comment
    kUnknownKey,          // signed by a key the trust file does not name
    kBadSignature,        // the signature does not match the bytes (tampered, or a forgery)
    kWrongProduct,        // signed for another product
    kWrongVersion,        // signed for another version
    kNotSigned,           // the system refuses the setup program's signature (or finds none)
    kSignerUnreadable,    // the setup program's signer certificate cannot be read
    kUntrustedSigner,     // a signer the trust file does not name
    kSystemFailure,       // a cryptographic call failed
    kNoVersionRecord,     // a setup program without a version resource, or with a broken one
};

struct AuthResult {
    AuthRefusal refusal = AuthRefusal::kNone;
    // The key id that verified or that the block names; for setup programs the signer's
    // thumbprint (hex).
    std::string who;
    // What was found instead of what was expected (a version, a product), or the trust file's
    // line at fault; empty when there is nothing to add.
    std::string detail;
    // The system's code where one explains the refusal: a Win32 error, an NTSTATUS of CNG, or
    // WinVerifyTrust's result.
    std::uint32_t code = 0;

    bool verified() const { return refusal == AuthRefusal::kNone; }
};

// One line for the run log: "verified: key 3f2a..." or "refused: signed for version 2.0.0.1".
std::string DescribeAuthResult(const AuthResult& result);

// The trust file's name beside the updater (the folder passed in `moduleDir`, with its
// trailing backslash).
std::wstring TrustFilePath(const std::wstring& moduleDir);

// What a package's check needs of it besides the trust file, taken while it was downloaded:
// its last bytes (min(size, kTailBytes) of them, where the signature block lies) and the SHA-256
// of every byte before that block, of the very handle the archive then reads through.
struct SignedPartDigest {
    std::uint64_t fileSize = 0;
    std::vector<std::uint8_t> tail;
    std::uint64_t signedLength = 0;  // where the block begins
    package_auth::Digest sha256{};
};

// Reads the package's tail through `file` (read access, held without write sharing since the
// digests were taken), finds the signature block in it and asks `digestOf` for the SHA-256 of
// the bytes before it. nullopt when the tail cannot be read, holds no block, or there is no
// such digest: the package is then read whole by its check, as without.
std::optional<SignedPartDigest> TakeSignedPartDigest(
    HANDLE file, const std::function<bool(std::uint64_t length, std::uint8_t* sha256)>& digestOf);

// Verifies the open archive's signature block against the trust file in `moduleDir`: the
// signed product must be `product` and the signed version `version`, exactly. Every byte of
// the archive is read through the archive's own handle (ReadArchiveFile); with `taken`, which
// must be of the handle the archive took over (held without write sharing since the digest was
// taken), nothing is read: its tail and digest are what is checked.
AuthResult VerifyArchivePackage(PackageArchive* archive, const std::wstring& moduleDir,
                                std::wstring_view product, std::wstring_view version,
                                const SignedPartDigest* taken = nullptr);

// A setup program opened for reading only, with write and delete sharing denied: while
// `file` is open the program can be neither changed, replaced, renamed nor deleted. The caller
// keeps it until the program has started; `file` is closed when the check refused it.
struct HeldSetupProgram {
    UniqueFile file;
    AuthResult result;
};

// Checks the setup program open as `file` (read access, its file pointer anywhere; `path` only
// names it to the system) through that handle: its Authenticode signature (WinVerifyTrust, no
// UI, no revocation checks), that the signer's certificate thumbprint (SHA-256 of its DER) is
// one the trust file in `moduleDir` names, and that a string table of its version resource
// names `product` as its ProductName and `version` as its ProductVersion or FileVersion,
// exactly. Refused as another product or version, the detail says what the program names.
AuthResult VerifySetupProgram(HANDLE file, const std::wstring& path, const std::wstring& moduleDir,
                              std::wstring_view product, std::wstring_view version);

// Only the Authenticode signature and its pinned signer of the program open as `file`, as
// VerifySetupProgram checks them, without binding it to a product and version: for the check
// of a signed installation's own programs and DLLs.
AuthResult VerifyProgramSigner(HANDLE file, const std::wstring& path,
                               const std::wstring& moduleDir);

// Opens the setup program at `path` as above (refused when it is a link or no plain file) and
// checks it through that handle with VerifySetupProgram; a verified one is held with its file
// pointer at the start.
HeldSetupProgram OpenVerifiedSetupProgram(const std::wstring& path, const std::wstring& moduleDir,
                                          std::wstring_view product, std::wstring_view version);

// The SHA-256 of every byte of the file open as `file` (with read access, its file pointer
// anywhere), read through that handle; nullopt when it cannot be read or hashed (`code`: the
// system's error, or CNG's status).
std::optional<package_auth::Digest> Sha256OfOpenFile(HANDLE file, std::uint32_t* code);
