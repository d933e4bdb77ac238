// Package authentication under Wine, on packages, trust files and setup programs that the
// native publisher tool, openssl and osslsigncode made at test time
// (testing/make_signed_packages.py).
#include <gtest/gtest.h>

#include <string>

#include "common/client_contract.h"
#include "package/package_auth.h"
#include "package/trust_file.h"
#include "testing/test_support.h"

namespace {

using luau_test::ReadFileBytes;

// Ends with a backslash, so callers append a folder or file name directly.
std::wstring Fixtures() { return luau_test::BinDir() + L"..\\signed-packages\\"; }
// The trailing backslash is part of the form in which the checks expect `moduleDir`; without it
// the trust file's name would run into the folder's name.
std::wstring TrustDir(const std::wstring& name) { return Fixtures() + L"trust\\" + name + L"\\"; }

// The expected id is read from the generated trust file, so it follows whatever key the fixtures
// were built with. An unreadable file is parsed as empty text, and a failed parse or a list
// without keys gives an empty id.
std::string KeyIdA() {
    const auto text = ReadFileBytes(Fixtures() + L"keys-a\\LuAutoUpdate.trust");
    const auto list = package_auth::ReadTrustList(text.value_or(""));
    return list && !list->keys.empty() ? list->keys[0].id : "";
}

// The thumbprint of signer "a" or "b", as openssl computed it.
std::string Thumbprint(const std::string& signer) {
    // A line holds the signer's name, a space and the thumbprint: for "a" the prefix "a " is
    // matched and the text from offset 2 is returned. The space belongs to the match, so a longer
    // name starting with the same letter is not taken.
    for (const std::string& line : luau_test::ReadLines(Fixtures() + L"thumbprints.txt")) {
        if (line.starts_with(signer + " ")) return line.substr(signer.size() + 1);
    }
    // No file or no line for that signer gives an empty string, so a comparison with a real
    // thumbprint fails.
    return "";
}

// The result is empty when the archive cannot be opened, so each test asserts it before passing
// the pointer on.
UniqueArchive OpenPackage(const std::wstring& name) {
    return UniqueArchive(OpenArchive((Fixtures() + L"packages\\" + name).c_str()));
}

// Verification and extraction run on one archive object, in that order: this also shows that
// reading the whole package for its signature leaves the reader able to extract it.
TEST(PackageAuth, GoodPackageVerifiesWithItsKeyAndUnpacksFromTheSameHandle) {
    UniqueArchive archive = OpenPackage(L"good.zip");
    ASSERT_TRUE(archive);
    const AuthResult result =
        VerifyArchivePackage(archive.get(), TrustDir(L"good"), kClientProductName, L"2.0.0.0");
    EXPECT_TRUE(result.verified()) << DescribeAuthResult(result);
    EXPECT_EQ(result.who, KeyIdA());
    EXPECT_EQ(DescribeAuthResult(result), "verified: " + KeyIdA());

    const std::wstring base = luau_test::ScratchDir() + L"LuAutoUpdate_2.0.0.0";
    // The base folder has to be set before extracting, and the paths read below hang on it, so a
    // failure here ends the test.
    ASSERT_EQ(SetBaseFolder(archive.get(), base.c_str()), ARCHIVE_OK);
    ASSERT_EQ(ExtractAllEntries(archive.get()), ARCHIVE_OK);
    // Content is compared to the last byte, line feed included; for the nested skin file below,
    // existence is enough to show that subfolders were made.
    EXPECT_EQ(ReadFileBytes(base + L"\\Velquist-Dureza\\version.txt"), "2.0.0.0\n");
    EXPECT_TRUE(luau_test::PathExists(base + L"\\Velquist-Dureza\\LuAutoUpdate\\skin.xml"));
}

TEST(PackageAuth, RefusesTamperedMisdirectedAndUnsignedPackagesWithTheReason) {
    const struct {
        const wchar_t* package;
        const wchar_t* trust;
        AuthRefusal refusal;
        std::string detail;
    } cases[] = {
        {L"data-byte.zip", L"good", AuthRefusal::kBadSignature, ""},
        {L"central-byte.zip", L"good", AuthRefusal::kBadSignature, ""},
        {L"comment-byte.zip", L"good", AuthRefusal::kBadSignature, ""},
        {L"entry-added.zip", L"good", AuthRefusal::kBadSignature, ""},
        {L"other-version.zip", L"good", AuthRefusal::kWrongVersion, "2.0.0.1"},
        {L"other-product.zip", L"good", AuthRefusal::kWrongProduct, "Velquist-Other"},
        {L"unknown-key.zip", L"good", AuthRefusal::kUnknownKey, ""},
        {L"unsigned.zip", L"good", AuthRefusal::kNoSignatureBlock, ""},
        {L"good.zip", L"missing", AuthRefusal::kTrustFileMissing, ""},
        {L"good.zip", L"malformed", AuthRefusal::kTrustFileMalformed, "line 8"},
        {L"good.zip", L"empty", AuthRefusal::kTrustFileMalformed, "no header"},
    };
    for (const auto& c : cases) {
        // The rows share the same assertion lines, so this name is what tells a failing row from
        // the others.
        const std::string name = luau_test::Narrow(c.package) + " / " + luau_test::Narrow(c.trust);
        UniqueArchive archive = OpenPackage(c.package);
        ASSERT_TRUE(archive) << name;
        const AuthResult result =
            VerifyArchivePackage(archive.get(), TrustDir(c.trust), kClientProductName, L"2.0.0.0");
        EXPECT_EQ(result.refusal, c.refusal) << name << ": " << DescribeAuthResult(result);
        EXPECT_EQ(result.detail, c.detail) << name;
        // A refusal must also read as one in the run log, whatever its reason.
        EXPECT_TRUE(DescribeAuthResult(result).starts_with("refused: ")) << name;
    }
    // The version the updater was started with must be the signed one, exactly.
    UniqueArchive archive = OpenPackage(L"good.zip");
    // The trailing space makes eight characters against the seven signed ones: the version is
    // neither trimmed nor compared by prefix.
    const AuthResult result =
        VerifyArchivePackage(archive.get(), TrustDir(L"good"), kClientProductName, L"2.0.0.0 ");
    EXPECT_EQ(result.refusal, AuthRefusal::kWrongVersion);
}

// A private copy of a fixture setup program, which the test may rename.
std::wstring CopySetup(const std::wstring& name) {
    const std::wstring path = luau_test::ScratchDir() + name;
    // FALSE lets the copy replace an existing file of that name; with TRUE it would fail there. A
    // failed copy is recorded but the path is still returned, so the caller's open then reports
    // its own refusal.
    EXPECT_TRUE(::CopyFileW((Fixtures() + L"setup\\" + name).c_str(), path.c_str(), FALSE));
    return path;
}

HeldSetupProgram OpenSetup(const std::wstring& path, const wchar_t* trust,
                           const wchar_t* version = L"2.0.0.0") {
    return OpenVerifiedSetupProgram(path, TrustDir(trust), kClientProductName, version);
}

// While the program is held, each attempt to move, replace, delete or write it must fail. The same
// move succeeds once the handle is closed, which shows that the handle was the obstacle and not
// the file's permissions or the path.
TEST(PackageAuth, TrustedSetupProgramIsHeldUntilStartedAndCannotBeSwappedMeanwhile) {
    const std::wstring path = CopySetup(L"signed.exe");
    const std::wstring other = CopySetup(L"unsigned.exe");
    HeldSetupProgram held = OpenSetup(path, L"good");
    ASSERT_TRUE(held.result.verified()) << DescribeAuthResult(held.result);
    EXPECT_EQ(held.result.who, Thumbprint("a"));
    ASSERT_TRUE(held.file);

    const std::wstring moved = path + L".moved";
    // Renaming needs delete access to the file, which the held handle does not share. The error is
    // read right after the call, before another call can overwrite it.
    EXPECT_FALSE(::MoveFileExW(path.c_str(), moved.c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Two ways to put another program under the verified name: renaming over it needs the old file
    // deleted, copying over it needs it opened for writing. The held handle denies both.
    EXPECT_FALSE(::MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::CopyFileW(other.c_str(), path.c_str(), FALSE));
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    // This open grants every kind of sharing itself, so its failure comes from the held handle
    // denying write sharing, not from what this call asks of others.
    UniqueFile writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer);

    // The held program starts.
    const std::wstring marker = luau_test::ScratchDir() + L"setup-ran.txt";
    // Starting the program needs read access, which the held handle still shares, so it can stay
    // open across the start. The marker path is quoted so that a space in it does not split the
    // argument.
    auto child = luau_test::ChildProcess::Start(path, L"\"" + marker + L"\"");
    ASSERT_TRUE(child.started());
    // The program has to exit before its marker is read, or the file might be absent or half
    // written; the wait is limited to 30 seconds.
    EXPECT_EQ(child.Wait(30000), DWORD{0});
    EXPECT_EQ(ReadFileBytes(marker), "setup ran");

    // Closing the handle ends the protection, so the rename that failed above now goes through.
    held.file.reset();
    EXPECT_TRUE(::MoveFileExW(path.c_str(), moved.c_str(), 0));
}

TEST(PackageAuth, RefusesSetupProgramsThatAreUnsignedTamperedOrOfAnotherSigner) {
    const std::wstring link = luau_test::ScratchDir() + L"link.exe";
    // The link leads to a correctly signed copy, so its refusal can only come from its being a
    // link and not from the signature behind it.
    luau_test::PlantUnixLink(CopySetup(L"signed.exe"), link);
    // `who` is filled in one row alone: there the system accepts the signature and the signer's
    // thumbprint is known before the trust file turns out not to name it. The other refusals are
    // expected to carry no signer.
    const struct {
        std::wstring path;
        const wchar_t* trust;
        AuthRefusal refusal;
        std::string who;
    } cases[] = {
        {CopySetup(L"unsigned.exe"), L"good", AuthRefusal::kNotSigned, ""},
        {CopySetup(L"tampered.exe"), L"good", AuthRefusal::kNotSigned, ""},
        {CopySetup(L"other-signer.exe"), L"good", AuthRefusal::kUntrustedSigner, Thumbprint("b")},
        {CopySetup(L"signed.exe"), L"missing", AuthRefusal::kTrustFileMissing, ""},
        {CopySetup(L"signed.exe"), L"malformed", AuthRefusal::kTrustFileMalformed, ""},
        {link, L"good", AuthRefusal::kUnreadable, ""},
        {luau_test::ScratchDir() + L"absent.exe", L"good", AuthRefusal::kUnreadable, ""},
    };
    for (const auto& c : cases) {
        const std::string name = luau_test::Narrow(c.path) + " / " + luau_test::Narrow(c.trust);
        HeldSetupProgram held = OpenSetup(c.path, c.trust);
        EXPECT_EQ(held.result.refusal, c.refusal)
            << name << ": " << DescribeAuthResult(held.result);
        EXPECT_EQ(held.result.who, c.who) << name;
        // A refused program must come back without a handle, so a caller that looks at `file`
        // alone still has nothing to start.
        EXPECT_FALSE(held.file) << name;
    }
}

// A correctly signed program of the publisher is one for this product and version only when
// its version resource says so: ProductName, and ProductVersion or FileVersion, exactly.
TEST(PackageAuth, BindsASignedSetupProgramToTheProductAndVersionItNames) {
    const struct {
        const wchar_t* program;
        const wchar_t* version;
        AuthRefusal refusal;
        std::string detail;
    } cases[] = {
        {L"signed.exe", L"2.0.0.0", AuthRefusal::kNone, ""},
        {L"product-version.exe", L"2.0.0.0", AuthRefusal::kNone, ""},
        {L"file-version.exe", L"2.0.0.0", AuthRefusal::kNone, ""},
        {L"product-version.exe", L"7.1.0.3", AuthRefusal::kNone, ""},
        {L"signed.exe", L"2.0.0.0 ", AuthRefusal::kWrongVersion,
         "ProductVersion 2.0.0.0, FileVersion 2.0.0.0"},
        {L"signed.exe", L"2.0", AuthRefusal::kWrongVersion,
         "ProductVersion 2.0.0.0, FileVersion 2.0.0.0"},
        {L"old-version.exe", L"2.0.0.0", AuthRefusal::kWrongVersion,
         "ProductVersion 1.0.0.0, FileVersion 1.0.0.0"},
        {L"other-product.exe", L"2.0.0.0", AuthRefusal::kWrongProduct, "Velquist-Other"},
        {L"no-version.exe", L"2.0.0.0", AuthRefusal::kNoVersionRecord, ""},
    };
    for (const auto& c : cases) {
        const std::string name =
            luau_test::Narrow(c.program) + " for " + luau_test::Narrow(c.version);
        HeldSetupProgram held = OpenSetup(CopySetup(c.program), L"good", c.version);
        EXPECT_EQ(held.result.refusal, c.refusal)
            << name << ": " << DescribeAuthResult(held.result);
        EXPECT_EQ(held.result.detail, c.detail) << name;
        // The signer is expected even in the refused rows: product and version are looked at after
        // the signature and its signer were accepted.
        EXPECT_EQ(held.result.who, Thumbprint("a")) << name;
        EXPECT_EQ(held.file.is_valid(), c.refusal == AuthRefusal::kNone) << name;
    }
    // The same check through a handle the caller opened.
    const std::wstring path = CopySetup(L"old-version.exe");
    // Read sharing alone, as for a held program, so the file cannot change between the two checks
    // below.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    EXPECT_EQ(
        VerifySetupProgram(file.get(), path, TrustDir(L"good"), kClientProductName, L"1.0.0.0")
            .refusal,
        AuthRefusal::kNone);
    // The second check runs on the handle the first one has already read, wherever that left the
    // file pointer, and differs in the requested version alone.
    EXPECT_EQ(
        VerifySetupProgram(file.get(), path, TrustDir(L"good"), kClientProductName, L"2.0.0.0")
            .refusal,
        AuthRefusal::kWrongVersion);
}

}  // namespace

namespace {

// The SHA-256 of a file's first `length` bytes, as a download would have taken it: through the
// existing reader, over a copy cut at that length.
std::optional<package_auth::Digest> DigestOfPrefix(const std::wstring& path, std::uint64_t length) {
    const std::optional<std::string> bytes = ReadFileBytes(path);
    // A file shorter than `length` has no such prefix, so there is no digest rather than one over
    // fewer bytes.
    if (!bytes || bytes->size() < length) return std::nullopt;
    const std::wstring cut = luau_test::ScratchDir() + L"prefix.bin";
    // Sha256OfOpenFile hashes a file to its end, so the prefix becomes a file of its own: for a
    // length of 100, the first 100 bytes are written and hashed.
    luau_test::WriteFileBytes(cut, bytes->substr(0, static_cast<std::size_t>(length)));
    const UniqueFile file(::CreateFileW(cut.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    std::uint32_t code = 0;
    return file ? Sha256OfOpenFile(file.get(), &code) : std::nullopt;
}

// What a download took of `name`: its tail and the digest of its signed part (of `digestOf`,
// another file's bytes when asked), or nullopt.
std::optional<SignedPartDigest> TakenOf(const std::wstring& name, const std::wstring& digestOf) {
    const std::wstring path = Fixtures() + L"packages\\" + name;
    const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    // The callback gets the offset at which the block begins in `name`, and hashes that many bytes
    // of `digestOf`. With two different files, the tail of one is combined with the digest of the
    // other.
    return TakeSignedPartDigest(file.get(), [&](std::uint64_t length, std::uint8_t* sha256) {
        const auto digest = DigestOfPrefix(Fixtures() + L"packages\\" + digestOf, length);
        // The digest is copied out before true is returned; false leaves the buffer untouched and
        // makes TakeSignedPartDigest give nullopt.
        if (digest) std::copy(digest->begin(), digest->end(), sha256);
        return digest.has_value();
    });
}

// The check over the digest a download took decides by that digest and the tail alone, as the
// whole read would over the same bytes: the archive is not read again.
TEST(PackageAuth, ADigestTakenWhileDownloadingDecidesWithoutAReadOfThePackage) {
    // Each row mixes its sources so that the outcome shows which one was used. With a shift of -1
    // the stated signed length ends one byte before the block found in the tail, and the check
    // refuses the block before the signature matters.
    const struct {
        const char* name;
        const wchar_t* archive;   // what the archive reader opens
        const wchar_t* taken;     // whose tail the download read
        const wchar_t* digestOf;  // whose bytes it hashed
        std::int64_t shift;       // added to the signed length
        AuthRefusal refusal;
    } cases[] = {
        {"good", L"good.zip", L"good.zip", L"good.zip", 0, AuthRefusal::kNone},
        {"tampered bytes hashed", L"good.zip", L"good.zip", L"data-byte.zip", 0,
         AuthRefusal::kBadSignature},
        {"block elsewhere", L"good.zip", L"good.zip", L"good.zip", -1,
         AuthRefusal::kBadSignatureBlock},
        // Not read: the digest and tail of the good package decide over the tampered archive,
        // which is why they must be of the handle the archive reads through.
        {"the archive itself not read", L"data-byte.zip", L"good.zip", L"good.zip", 0,
         AuthRefusal::kNone},
        {"another version", L"other-version.zip", L"other-version.zip", L"other-version.zip", 0,
         AuthRefusal::kWrongVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SignedPartDigest> taken = TakenOf(c.taken, c.digestOf);
        ASSERT_TRUE(taken);
        // The sum is formed in signed arithmetic because the shift may be -1, then converted back
        // to the unsigned field.
        taken->signedLength =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(taken->signedLength) + c.shift);
        UniqueArchive archive = OpenPackage(c.archive);
        ASSERT_TRUE(archive);
        const AuthResult result = VerifyArchivePackage(archive.get(), TrustDir(L"good"),
                                                       kClientProductName, L"2.0.0.0", &*taken);
        EXPECT_EQ(result.refusal, c.refusal) << DescribeAuthResult(result);
    }
    // Nothing to take: no signature block, or no digest at that length.
    EXPECT_FALSE(TakenOf(L"unsigned.zip", L"unsigned.zip"));
    const std::wstring good = Fixtures() + L"packages\\good.zip";
    const UniqueFile file(::CreateFileW(good.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    // This package does have a signature block, so the empty result comes from the callback's
    // false alone.
    EXPECT_FALSE(
        TakeSignedPartDigest(file.get(), [](std::uint64_t, std::uint8_t*) { return false; }));
}

}  // namespace
