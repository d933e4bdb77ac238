/*
 * Decides whether an update package or a setup program may be used, and puts the answer into
 * words. Each check first loads the trust file from the module's folder and stops at the first
 * refusal. A zip package is read once, its closing signature block is split off, and the ECDSA
 * signature is verified over the block's fields and the digest of everything before it. A setup
 * program goes through WinVerifyTrust, then its signer's certificate is looked up by SHA-256 and,
 * except in VerifyProgramSigner, its version resource is compared. Product and version are
 * compared only after the signature holds.
 */
#include "package/package_auth.h"

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "common/link_guard.h"
#include "common/small_file.h"
#include "common/text.h"
#include "package/sha256.h"
#include "package/signature_block.h"
#include "package/trust_file.h"
#include "package/version_resource.h"

namespace {

using package_auth::Digest;

// The parameters run code, detail, who, in the order of how often callers need them, while
// AuthResult is filled as who, detail, code. Keep the two orders apart when adding a field.
AuthResult Refused(AuthRefusal refusal, std::uint32_t code = 0, std::string detail = {},
                   std::string who = {}) {
    return AuthResult{refusal, std::move(who), std::move(detail), code};
}

// Hashes everything it is fed except the last kTailBytes seen, which it keeps: the signature
// block lies somewhere in them, and only the bytes before it are signed.
class HashAllButTail {
  public:
    // Bytes must reach the hash in file order, so whatever leaves the tail is hashed before
    // anything newer. If 100 bytes were kept, a piece of 250 would push out the old tail, then
    // have its first 150 hashed and its last 100 kept.
    void Add(std::span<const std::uint8_t> piece) {
        constexpr std::size_t kKeep = package_auth::kTailBytes;
        if (piece.size() >= kKeep) {
            hash_.Add(tail_);
            hash_.Add(piece.first(piece.size() - kKeep));
            tail_.assign(piece.end() - kKeep, piece.end());
            return;
        }
        tail_.insert(tail_.end(), piece.begin(), piece.end());
        if (tail_.size() > kKeep) {
            // Only the oldest bytes above the limit go: with 100 kept, a tail of 90 and a piece of
            // 30 make 120, so 20 are hashed and then erased. Erasing first would lose them from
            // the digest.
            const std::size_t excess = tail_.size() - kKeep;
            hash_.Add(std::span<const std::uint8_t>(tail_).first(excess));
            tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    }
    const std::vector<std::uint8_t>& tail() const { return tail_; }
    // Adds the tail's first `count` bytes and gives the digest of all that was hashed.
    std::optional<Digest> Finish(std::size_t count) {
        // `count` must not exceed the tail's size. The tail stays in place while its bytes go into
        // the hash, so a second call would hash them again.
        hash_.Add(std::span<const std::uint8_t>(tail_).first(count));
        return hash_.Finish();
    }
    NTSTATUS status() const { return hash_.status(); }

  private:
    Sha256 hash_;
    std::vector<std::uint8_t> tail_;
};

// `status` is written on success as well; callers look at it only when there is no digest.
std::optional<Digest> Sha256Of(std::span<const std::uint8_t> bytes, NTSTATUS* status) {
    Sha256 hash;
    hash.Add(bytes);
    auto digest = hash.Finish();
    *status = hash.status();
    return digest;
}

// The trust file, or the refusal that its absence or its faults give.
std::optional<package_auth::TrustList> LoadTrustFile(const std::wstring& moduleDir,
                                                     AuthResult* refusal) {
    SmallFileFailure failure = SmallFileFailure::kNone;
    const std::optional<std::string> text =
        ReadSmallFile(TrustFilePath(moduleDir), package_auth::kMaxTrustFileBytes, &failure);
    // Comes before the test for missing text, because a file that is too large is malformed and
    // not missing. The remaining read failures become kTrustFileMissing with the system's code.
    if (failure == SmallFileFailure::kTooLarge) {
        *refusal = Refused(AuthRefusal::kTrustFileMalformed, 0, "larger than 64 KiB");
        return std::nullopt;
    }
    if (!text) {
        *refusal = Refused(AuthRefusal::kTrustFileMissing, ::GetLastError());
        return std::nullopt;
    }
    package_auth::TrustProblem problem{};
    std::size_t line = 0;
    auto list = package_auth::ReadTrustList(*text, &problem, &line);
    if (!list) {
        *refusal =
            Refused(AuthRefusal::kTrustFileMalformed, 0,
                    problem == package_auth::TrustProblem::kEmpty ? "names no key and no signer"
                    : line != 0                                   ? "line " + std::to_string(line)
                                                                  : "no header");
    }
    return list;
}

// Imports the trusted point as a CNG key and verifies the signature with it. `messageHash` must
// already be the SHA-256 of the signed message, as CNG hashes nothing here. The key's id goes into
// `who` for success and for refusals that concern the key.
AuthResult CheckSignature(const package_auth::TrustedKey& key, const Digest& messageHash,
                          const package_auth::Signature& signature) {
    // Declared before the key, so that the key, which was made from this provider, is destroyed
    // first.
    UniqueBcryptAlgorithm algorithm;
    NTSTATUS status =
        ::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
        return Refused(AuthRefusal::kSystemFailure, static_cast<std::uint32_t>(status));
    }
    // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y (the point without its 0x04).
    constexpr ULONG kCoordinate = 32;
    // The blob header is two 32-bit fields, 8 bytes, so the blob comes to 8 + 64 = 72 bytes.
    std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinate};
    std::memcpy(blob.data(), &header, sizeof(header));
    std::memcpy(blob.data() + sizeof(header), key.point.data() + 1, 2 * kCoordinate);
    UniqueBcryptKey publicKey;
    status = ::BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, publicKey.put(),
                                   blob.data(), static_cast<ULONG>(blob.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
        // The id was found but CNG will not take its point. The refusal is the same as for an id
        // not in the file, and the detail text tells the two apart.
        return Refused(AuthRefusal::kUnknownKey, static_cast<std::uint32_t>(status),
                       "the trust file's key cannot be used", key.id);
    }
    // CNG expects the bare 64 bytes of r and s, not a DER structure. The casts are there because
    // its parameters are not const; the call only reads them.
    status = ::BCryptVerifySignature(
        publicKey.get(), nullptr, const_cast<PUCHAR>(messageHash.data()),
        static_cast<ULONG>(messageHash.size()), const_cast<PUCHAR>(signature.data()),
        static_cast<ULONG>(signature.size()), 0);
    if (!BCRYPT_SUCCESS(status)) {
        // Any failing status ends here, a mismatch as well as a fault in the call; the code keeps
        // the difference.
        return Refused(AuthRefusal::kBadSignature, static_cast<std::uint32_t>(status), {}, key.id);
    }
    return AuthResult{AuthRefusal::kNone, key.id, {}, 0};
}

// Only a file with no recognisable block counts as unsigned; an unknown format, bad fields or a
// wrong place all make the block itself bad.
AuthRefusal RefusalOf(package_auth::BlockProblem problem) {
    return problem == package_auth::BlockProblem::kNoBlock ? AuthRefusal::kNoSignatureBlock
                                                           : AuthRefusal::kBadSignatureBlock;
}

const char* BlockProblemText(package_auth::BlockProblem problem) {
    switch (problem) {
        case package_auth::BlockProblem::kUnknownFormat:
            return "unknown format version";
        case package_auth::BlockProblem::kOutsideComment:
            return "not at the end of the zip comment";
        // An empty text makes DescribeAuthResult leave out the parentheses; the refusal alone says
        // enough for these problems.
        default:
            return "";
    }
}

// Closes the state WinVerifyTrust keeps for the signer lookup.
class TrustState {
  public:
    // Holds a reference because the state handle lives inside `data`, and closing needs that same
    // structure. `data` must therefore be declared before this object and outlive it.
    TrustState(WINTRUST_DATA& data, GUID action) : data_(data), action_(action) {}
    ~TrustState() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    // A copy would close the same state a second time.
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;

  private:
    WINTRUST_DATA& data_;
    GUID action_;
};

// Has Windows verify the program's Authenticode signature, then asks whether the trust file names
// its signer. A valid signature from another publisher passes the first step and fails the second.
// `who` is the certificate's SHA-256 in hex, given for an untrusted signer too, so that the
// message can name it.
AuthResult CheckSetupSignature(HANDLE file, const std::wstring& path,
                               const package_auth::TrustList& trust) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    fileInfo.hFile = file;  // the system reads the program through this handle
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    // Verifying with this action keeps the provider's state open, which the signer lookup below
    // reads and TrustState later closes.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Stands before the verdict is tested, because the state has to be closed after a failed
    // verification as well. From here each return closes it.
    TrustState state(data, action);
    if (verdict != ERROR_SUCCESS) {
        // Covers a program with no signature and one whose signature is invalid; the
        // WinVerifyTrust code tells which.
        return Refused(AuthRefusal::kNotSigned, static_cast<std::uint32_t>(verdict));
    }
    // The signer of the very signature just verified: the first certificate of its chain.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    // Takes signer 0 and not a countersigner, such as that of a timestamp. The returned pointers
    // belong to the verification state, so they are used while `state` lives and are not freed
    // here.
    CRYPT_PROVIDER_SGNR* signer =
        provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (certificate == nullptr || certificate->pCert == nullptr) {
        return Refused(AuthRefusal::kSignerUnreadable, ::GetLastError());
    }
    NTSTATUS status = 0;
    // The digest is taken over the encoded certificate, the same value a signer line of the trust
    // file holds in hex.
    const auto thumbprint =
        Sha256Of(std::span<const std::uint8_t>(certificate->pCert->pbCertEncoded,
                                               certificate->pCert->cbCertEncoded),
                 &status);
    if (!thumbprint) {
        return Refused(AuthRefusal::kSystemFailure, static_cast<std::uint32_t>(status));
    }
    std::string who = package_auth::ToHex(*thumbprint);
    if (!trust.TrustsSigner(*thumbprint)) {
        return Refused(AuthRefusal::kUntrustedSigner, 0, {}, std::move(who));
    }
    return AuthResult{AuthRefusal::kNone, std::move(who), {}, 0};
}

// Reads the program through its handle at any offset, whatever its file pointer.
bool ReadThrough(HANDLE file, std::uint64_t offset, std::span<std::uint8_t> out) {
    // At most 1 MiB per call, which keeps each request well inside ReadFile's 32-bit count. An
    // empty `out` succeeds without a read.
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t done = 0; done < out.size();) {
        const std::uint64_t at = offset + done;
        // ReadFile takes the 64-bit offset in two halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1. On a synchronous handle the read still moves the file pointer, so whoever
        // needs it at the start must set it back.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(std::min(out.size() - done, kPiece));
        DWORD got = 0;
        // A read of 0 bytes means the end was reached before `out` was full. Without that test the
        // loop would never advance.
        if (!::ReadFile(file, out.data() + done, want, &got, &where) || got == 0) return false;
        done += got;
    }
    return true;
}

// On Windows a wchar_t is one UTF-16 unit, so the units can be copied one for one, surrogate pairs
// included.
std::u16string ToUtf16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }
std::string ToUtf8(std::u16string_view text) {
    return WideToUtf8(std::wstring(text.begin(), text.end()));
}

// The version resource binds the signed program to what it is started for: an old setup
// program of the publisher is signed as well as the new one.
AuthResult CheckVersionRecord(HANDLE file, std::wstring_view product, std::wstring_view version,
                              const std::string& who) {
    // A program can hold several version tables, and one that names both product and version is
    // enough. When none does, the rest of the function only chooses the most telling refusal.
    package_auth::VersionProblem problem{};
    const auto tables = package_auth::ReadVersionTables(
        [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            return ReadThrough(file, offset, out);
        },
        &problem);
    if (!tables) {
        return Refused(AuthRefusal::kNoVersionRecord, 0,
                       problem == package_auth::VersionProblem::kNotProgram  ? "not a program"
                       : problem == package_auth::VersionProblem::kMalformed ? "malformed"
                                                                             : "",
                       who);
    }
    const std::u16string expectedProduct = ToUtf16(product);
    const std::u16string expectedVersion = ToUtf16(version);
    for (const package_auth::VersionTable& table : *tables) {
        if (package_auth::NamesProductAndVersion(table, expectedProduct, expectedVersion)) {
            return AuthResult{AuthRefusal::kNone, who, {}, 0};
        }
    }
    // A second pass, so that a table with the right product but another version is reported as a
    // wrong version, whatever table stands first.
    for (const package_auth::VersionTable& table : *tables) {
        if (table.productName == expectedProduct) {
            return Refused(AuthRefusal::kWrongVersion, 0,
                           "ProductVersion " + ToUtf8(table.productVersion) + ", FileVersion " +
                               ToUtf8(table.fileVersion),
                           who);
        }
    }
    // No table names the product, so the first one speaks for the program. This relies on
    // ReadVersionTables giving at least one table whenever it succeeds.
    const std::u16string& named = tables->front().productName;
    return Refused(AuthRefusal::kWrongProduct, 0, named.empty() ? "no ProductName" : ToUtf8(named),
                   who);
}

AuthResult CheckSetupProgram(HANDLE file, const std::wstring& path,
                             const package_auth::TrustList& trust, std::wstring_view product,
                             std::wstring_view version) {
    // The handle may come from a caller who has read from it, so the check begins at the start of
    // the file.
    LARGE_INTEGER start{};
    ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    const AuthResult signature = CheckSetupSignature(file, path, trust);
    // The version record is part of the signed program, so it is read only after the signature and
    // its signer have passed.
    if (!signature.verified()) return signature;
    return CheckVersionRecord(file, product, version, signature.who);
}

}  // namespace

// "C:\App" and "C:\App\" give the same path. An empty folder gets no separator, which leaves the
// bare file name.
std::wstring TrustFilePath(const std::wstring& moduleDir) {
    std::wstring path = moduleDir;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
    for (const char* c = package_auth::kTrustFileName; *c != '\0'; ++c) path.push_back(*c);
    return path;
}

// Verifies a zip package in one pass over the file. The trust file is loaded first, so a package
// is not read at all when there is nothing to check it against. On success `who` is the id of the
// key that signed.
AuthResult VerifyArchivePackage(PackageArchive* archive, const std::wstring& moduleDir,
                                std::wstring_view product, std::wstring_view version) {
    AuthResult refusal;
    const auto trust = LoadTrustFile(moduleDir, &refusal);
    if (!trust) return refusal;
    const std::string expectedProduct = WideToUtf8(product);
    const std::string expectedVersion = WideToUtf8(version);

    // How long the block is becomes known only at the end of the file. Holding back the tail
    // avoids a second read, between which the file could differ.
    HashAllButTail hasher;
    const std::uint32_t read =
        ReadArchiveFile(archive, [&](std::span<const std::uint8_t> piece) { hasher.Add(piece); });
    if (read != 0) return Refused(AuthRefusal::kUnreadable, read);

    package_auth::BlockProblem problem{};
    const auto found = package_auth::ReadSignatureBlock(hasher.tail(), &problem);
    if (!found) return Refused(RefusalOf(problem), 0, BlockProblemText(problem));
    const package_auth::SignatureBlock& block = found->block;
    // The key id is still unverified here and serves only to pick a key; the key itself comes from
    // the trust file.
    const package_auth::TrustedKey* key = trust->FindKey(block.keyId);
    if (key == nullptr) return Refused(AuthRefusal::kUnknownKey, 0, {}, block.keyId);

    // Everything before the block is signed. With a tail of 65,000 bytes and a block of 115, the
    // first 64,885 are added. They include the zip end record, so the comment length stated there
    // must already count the block when the package is signed.
    const auto fileDigest = hasher.Finish(hasher.tail().size() - found->size);
    if (!fileDigest) {
        return Refused(AuthRefusal::kSystemFailure, static_cast<std::uint32_t>(hasher.status()));
    }
    NTSTATUS status = 0;
    // SHA-256 is used twice: the file's digest goes into the message beside the block's fields,
    // and the message is hashed again for ECDSA. That ties product, version and key id to these
    // very bytes.
    const auto message = package_auth::SignedMessage(block, *fileDigest);
    const auto messageHash = Sha256Of(*message, &status);
    if (!messageHash) {
        return Refused(AuthRefusal::kSystemFailure, static_cast<std::uint32_t>(status));
    }
    AuthResult result = CheckSignature(*key, *messageHash, block.signature);
    if (!result.verified()) return result;
    // Only a genuine signature makes its fields worth reporting.
    if (block.product != expectedProduct) {
        return Refused(AuthRefusal::kWrongProduct, 0, block.product, key->id);
    }
    if (block.version != expectedVersion) {
        return Refused(AuthRefusal::kWrongVersion, 0, block.version, key->id);
    }
    return result;
}

AuthResult VerifySetupProgram(HANDLE file, const std::wstring& path, const std::wstring& moduleDir,
                              std::wstring_view product, std::wstring_view version) {
    AuthResult refusal;
    const auto trust = LoadTrustFile(moduleDir, &refusal);
    if (!trust) return refusal;
    return CheckSetupProgram(file, path, *trust, product, version);
}

// Checks the signature and its signer only. It says nothing of which product or version the
// program is; VerifySetupProgram compares those as well.
AuthResult VerifyProgramSigner(HANDLE file, const std::wstring& path,
                               const std::wstring& moduleDir) {
    AuthResult refusal;
    const auto trust = LoadTrustFile(moduleDir, &refusal);
    if (!trust) return refusal;
    LARGE_INTEGER start{};
    ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    return CheckSetupSignature(file, path, *trust);
}

// Opens the program itself and returns the handle with the verdict. `held.file` is set only when
// the result is verified, so a caller can tell from either one.
HeldSetupProgram OpenVerifiedSetupProgram(const std::wstring& path, const std::wstring& moduleDir,
                                          std::wstring_view product, std::wstring_view version) {
    HeldSetupProgram held;
    const auto trust = LoadTrustFile(moduleDir, &held.result);
    if (!trust) return held;

    // A path without a separator names no folder to hold, so it ends as kUnreadable rather than
    // being looked up in the current directory.
    const std::size_t split = path.find_last_of(L"\\/");
    const auto folder = split == std::wstring::npos
                            ? std::nullopt
                            : HoldPlainFolder(std::wstring_view(path).substr(0, split));
    if (folder) {
        // Sharing for reading alone keeps others from opening the file to write or delete it while
        // the handle is open. The handle goes on to the caller, so the bytes that were checked
        // remain the bytes that are started.
        held.file = OpenPlainFileIn(*folder, std::wstring_view(path).substr(split + 1),
                                    GENERIC_READ, FILE_SHARE_READ, false);
    }
    if (!held.file) {
        held.result = Refused(AuthRefusal::kUnreadable, ::GetLastError(),
                              "missing, a link, or no plain file");
        return held;
    }
    held.result = CheckSetupProgram(held.file.get(), path, *trust, product, version);
    if (!held.result.verified()) {
        // Closes the refused file, which also gives up the hold on it.
        held.file.reset();
        return held;
    }
    // The checks have moved the file pointer; the caller gets it back at the start.
    LARGE_INTEGER start{};
    ::SetFilePointerEx(held.file.get(), start, nullptr, FILE_BEGIN);
    return held;
}

std::string DescribeAuthResult(const AuthResult& result) {
    const auto with = [&](std::string text) {
        if (!result.detail.empty()) text += " (" + result.detail + ")";
        if (!result.who.empty()) text += ", " + result.who;
        // Code 0 means that no system call was behind the refusal. Others are printed with eight
        // digits, 5 as 0x00000005, which takes 11 of the 16 characters with the closing zero.
        if (result.code != 0) {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result.code));
            text += ", code " + std::string(code);
        }
        return text;
    };
    // Has no default, so a compiler can warn when a new refusal has no text. The return after the
    // switch serves values outside the list.
    switch (result.refusal) {
        case AuthRefusal::kNone:
            return "verified: " + result.who;
        case AuthRefusal::kTrustFileMissing:
            return with("refused: the trust file is missing or unreadable");
        case AuthRefusal::kTrustFileMalformed:
            return with("refused: the trust file is malformed");
        case AuthRefusal::kUnreadable:
            return with("refused: the package cannot be read");
        case AuthRefusal::kNoSignatureBlock:
            return with("refused: the package carries no signature block");
        case AuthRefusal::kBadSignatureBlock:
            return with("refused: the signature block is malformed");
        case AuthRefusal::kUnknownKey:
            return with("refused: signed by a key the trust file does not name");
        case AuthRefusal::kBadSignature:
            return with("refused: the signature does not match the package");
        case AuthRefusal::kWrongProduct:
            return with("refused: signed for another product");
        case AuthRefusal::kWrongVersion:
            return with("refused: signed for another version");
        case AuthRefusal::kNotSigned:
            return with("refused: the setup program's signature is missing or invalid");
        case AuthRefusal::kSignerUnreadable:
            return with("refused: the setup program's signer cannot be read");
        case AuthRefusal::kUntrustedSigner:
            return with("refused: a signer the trust file does not name");
        case AuthRefusal::kSystemFailure:
            return with("refused: a cryptographic call failed");
        case AuthRefusal::kNoVersionRecord:
            return with("refused: the setup program carries no version record");
    }
    return with("refused");
}

// Hashes the file from its start, wherever the pointer stands, and leaves the pointer moved.
// `code` is 0 on success, otherwise the system error or the hash's status.
std::optional<Digest> Sha256OfOpenFile(HANDLE file, std::uint32_t* code) {
    constexpr std::uint64_t kPiece = 1 << 20;
    *code = 0;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        *code = ::GetLastError();
        return std::nullopt;
    }
    // The size is taken once. Bytes appended later are not hashed, and a file that shrinks makes a
    // read fail.
    const std::uint64_t total = static_cast<std::uint64_t>(size.QuadPart);
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(total, kPiece)));
    Sha256 hash;
    // The last piece may be shorter: 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty file has an
    // empty buffer, but the loop never runs, so the zero step does no harm and the digest is that
    // of no bytes.
    for (std::uint64_t at = 0; at < total; at += piece.size()) {
        const auto part = std::span<std::uint8_t>(piece).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - at)));
        if (!ReadThrough(file, at, part)) {
            // A file cut short meanwhile ends the read without a code of its own.
            const DWORD error = ::GetLastError();
            *code = error != 0 ? error : ERROR_HANDLE_EOF;
            return std::nullopt;
        }
        hash.Add(part);
    }
    auto digest = hash.Finish();
    if (!digest) *code = static_cast<std::uint32_t>(hash.status());
    return digest;
}
