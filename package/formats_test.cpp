/*
 * Tests the byte format of the signature block and the text format of the trust file, without
 * doing any cryptography. Blocks are written by BlockBytes, wrapped by FileTail into the end of a
 * zip file and read back, then damaged one field at a time. Trust files are written as text,
 * loosely spaced or wrong in one place. The refusal tests start their output variables at values
 * that no row expects, so a reader that forgets to report its problem is caught.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/signature_block.h"
#include "package/trust_file.h"

namespace {

using package_auth::BlockProblem;
using package_auth::TrustProblem;

// The signature bytes count up from 0xA0 and stand for no real signature. As they all differ, a
// read that is shifted by a byte shows in the comparison.
package_auth::SignatureBlock SampleBlock() {
    package_auth::SignatureBlock block;
    block.product = "Velquist-Dureza";
    block.version = "2.0.0.0";
    block.keyId = "3f2a9c01d2e4b5a6";
    for (std::size_t i = 0; i < block.signature.size(); ++i) {
        block.signature[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return block;
}

// A zip end record is 22 bytes long and closes with the comment's length, low byte first: 115
// gives 0x73 0x00. The comment itself is for the caller to append.
std::vector<std::uint8_t> EndRecord(std::size_t commentLength) {
    std::vector<std::uint8_t> out(22, 0);
    out[0] = 'P';
    out[1] = 'K';
    out[2] = 5;
    out[3] = 6;
    out[20] = static_cast<std::uint8_t>(commentLength & 0xFF);
    out[21] = static_cast<std::uint8_t>(commentLength >> 8);
    return out;
}

// Some archive bytes, the end record, and a comment of `commentPrefix` and the block.
std::vector<std::uint8_t> FileTail(const std::vector<std::uint8_t>& block,
                                   const std::string& commentPrefix = "") {
    std::vector<std::uint8_t> out = {'P', 'K', 3, 4, 'x', 'y', 'z'};
    // The stated length counts prefix and block together, so the comment ends exactly where the
    // file does, as the reader demands.
    const auto end = EndRecord(commentPrefix.size() + block.size());
    out.insert(out.end(), end.begin(), end.end());
    out.insert(out.end(), commentPrefix.begin(), commentPrefix.end());
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

TEST(SignatureBlock, ReadsBackWhatWasWrittenAtTheEndOfTheComment) {
    const auto block = SampleBlock();
    const auto bytes = *package_auth::BlockBytes(block);
    // The fixed 77 bytes are 8 up to and including the format byte, three length bytes, 64 of
    // signature and 2 of block length. Product (15), version (7) and key id (16) bring it to 115.
    EXPECT_EQ(bytes.size(), 77u + 15 + 7 + 16);
    for (const std::string& prefix : {std::string(), std::string("release notes ")}) {
        BlockProblem problem = BlockProblem::kMalformed;
        const auto found = package_auth::ReadSignatureBlock(FileTail(bytes, prefix), &problem);
        ASSERT_TRUE(found) << prefix;
        EXPECT_EQ(problem, BlockProblem::kNone);
        // The size covers the whole block, magic and length field included. The verifier subtracts
        // it from the tail to find where the signed bytes end.
        EXPECT_EQ(found->size, bytes.size());
        EXPECT_EQ(found->block.product, block.product);
        EXPECT_EQ(found->block.version, block.version);
        EXPECT_EQ(found->block.keyId, block.keyId);
        EXPECT_EQ(found->block.signature, block.signature);
    }
}

// Offsets in a sample block: 7 format, 8 product length, 9 product, 24 version length, 25 version,
// 32 key id length, 33 key id, 49 signature, 113 block length. A change to SampleBlock's field
// lengths moves them.
TEST(SignatureBlock, RefusesEveryBrokenShape) {
    const auto good = *package_auth::BlockBytes(SampleBlock());
    const auto withByte = [&](std::size_t at, std::uint8_t value) {
        auto copy = good;
        copy[at] = value;
        return FileTail(copy);
    };
    // Keeps the last `keep` bytes. With 40 of 115 left, the length field still says 115 and
    // reaches back past the start of the data.
    const auto cut = [&](std::size_t keep) {
        auto copy = good;
        copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(good.size() - keep));
        return copy;
    };
    const std::size_t lengthAt = good.size() - 2;
    auto longerLength = FileTail(good);
    // A length of 116 instead of 115 points at the end record's last byte, where no magic stands.
    // That counts as having no block rather than as a malformed one.
    longerLength[longerLength.size() - 2] += 1;
    auto outside = good;  // the end record's comment ends before the block
    std::vector<std::uint8_t> noEndRecord = {'a', 'b'};
    noEndRecord.insert(noEndRecord.end(), good.begin(), good.end());
    // The block is whole and lies at the end of the file, but the record grants the comment only 3
    // bytes, so the block is not part of it.
    auto shortComment = EndRecord(3);
    shortComment.insert(shortComment.end(), good.begin(), good.end());
    auto keyIdWithBlank = SampleBlock();
    keyIdWithBlank.keyId = "a b";

    // With version length 6, the version's last '0' (48) is taken for the key id's length. That
    // key id would run from offset 32 to 80 and leave 35 bytes where signature and length need 66.
    const struct {
        const char* name;
        std::vector<std::uint8_t> tail;
        BlockProblem problem;
    } cases[] = {
        {"empty file", {}, BlockProblem::kNoBlock},
        {"plain zip end record", EndRecord(0), BlockProblem::kNoBlock},
        {"only the tail of a block", cut(40), BlockProblem::kNoBlock},
        {"magic changed", withByte(0, 'X'), BlockProblem::kNoBlock},
        {"length points before the magic", longerLength, BlockProblem::kNoBlock},
        {"format 2", withByte(7, 2), BlockProblem::kUnknownFormat},
        {"product length past the block", withByte(8, 200), BlockProblem::kMalformed},
        {"empty product", withByte(8, 0), BlockProblem::kMalformed},
        {"control character in the product", withByte(9, '\n'), BlockProblem::kMalformed},
        {"version length one short", withByte(9 + 15, 6), BlockProblem::kMalformed},
        {"key id with a slash", withByte(11 + 15 + 7, '/'), BlockProblem::kMalformed},
        {"length field one too small",
         withByte(lengthAt, static_cast<std::uint8_t>(good.size() - 1)), BlockProblem::kNoBlock},
        {"no end record", noEndRecord, BlockProblem::kOutsideComment},
        {"comment shorter than the block", shortComment, BlockProblem::kOutsideComment},
    };
    for (const auto& c : cases) {
        BlockProblem problem = BlockProblem::kNone;
        EXPECT_FALSE(package_auth::ReadSignatureBlock(c.tail, &problem)) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
    }
    // The writer refuses a bad key id as well, so such a block is not made in the first place.
    EXPECT_FALSE(package_auth::BlockBytes(keyIdWithBlank));
}

// Both blocks hold the same characters when product and version are joined. Only the length bytes,
// 16 and 6 against 15 and 7, keep a signature for one from fitting the other.
TEST(SignatureBlock, SignedMessageTellsFieldBoundariesApart) {
    auto a = SampleBlock();
    auto b = SampleBlock();
    a.product = "Velquist-Dureza2";
    a.version = ".0.0.0";
    b.product = "Velquist-Dureza";
    b.version = "2.0.0.0";
    package_auth::Digest digest{};
    digest[0] = 1;
    EXPECT_NE(*package_auth::SignedMessage(a, digest), *package_auth::SignedMessage(b, digest));
    auto otherDigest = digest;
    // Changes the digest's last byte, to show that the message takes in the digest to its end.
    otherDigest[31] = 7;
    EXPECT_NE(*package_auth::SignedMessage(b, digest),
              *package_auth::SignedMessage(b, otherDigest));
    // The message is the block up to its signature, then the digest.
    const auto message = *package_auth::SignedMessage(b, digest);
    const auto bytes = *package_auth::BlockBytes(b);
    // The 66 bytes left out are the signature and the block length, so the message is 115 - 66 +
    // 32 = 81 bytes. The key id lies before the signature and is therefore signed too.
    ASSERT_EQ(message.size(), bytes.size() - 66 + 32);
    EXPECT_TRUE(std::equal(message.begin(), message.end() - 32, bytes.begin()));
    EXPECT_TRUE(std::equal(message.end() - 32, message.end(), digest.begin()));
}

// Both the end record's magic and the zip64 locator's count, at any offset. A local file header
// does not, nor does an end magic cut after three bytes.
TEST(SignatureBlock, FindsZipEndMagic) {
    const std::vector<std::uint8_t> end = {1, 'P', 'K', 5, 6, 2};
    const std::vector<std::uint8_t> locator = {'P', 'K', 6, 7};
    const std::vector<std::uint8_t> neither = {'P', 'K', 3, 4, 'P', 'K', 5};
    EXPECT_TRUE(package_auth::HoldsZipEndMagic(end));
    EXPECT_TRUE(package_auth::HoldsZipEndMagic(locator));
    EXPECT_FALSE(package_auth::HoldsZipEndMagic(neither));
}

// An uncompressed P-256 point in hex: the byte 04, then X and Y of 32 bytes each.
const std::string kPoint =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7"
    "c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kThumb = "9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7";

// The text mixes what the reader must put up with: a byte order mark, a comment and a blank line
// before the header, both kinds of line end, tabs, runs of blanks and blanks at a line's end.
TEST(TrustFile, ReadsKeysAndSigners) {
    const std::string text =
        "\xEF\xBB\xBF# who may publish\r\n\r\nluautoupdate-trust 1\r\n"
        "key one " +
        kPoint +
        "\r\n"
        "\tkey  two.2_x-y\t" +
        kPoint +
        "  \n"
        "signer " +
        kThumb +
        "\n"
        "signer " +
        kThumb + "\n";
    TrustProblem problem = TrustProblem::kMalformed;
    const auto list = package_auth::ReadTrustList(text, &problem);
    ASSERT_TRUE(list);
    EXPECT_EQ(problem, TrustProblem::kNone);
    ASSERT_EQ(list->keys.size(), 2u);
    ASSERT_NE(list->FindKey("two.2_x-y"), nullptr);
    EXPECT_EQ(package_auth::ToHex(list->FindKey("one")->point), kPoint);
    EXPECT_EQ(list->FindKey("three"), nullptr);
    // The signer stands there twice and is kept once. A repeated key id is an error instead, as
    // the refusal test shows.
    ASSERT_EQ(list->signers.size(), 1u);
    EXPECT_TRUE(list->TrustsSigner(*package_auth::FromHex<32>(kThumb)));
    EXPECT_FALSE(list->TrustsSigner(package_auth::Thumbprint{}));
    // What the tool writes reads back.
    const std::string written = std::string(package_auth::kTrustHeader) + "\n" +
                                package_auth::TrustKeyLine("one", list->keys[0].point) +
                                package_auth::TrustSignerLine(list->signers[0]);
    EXPECT_TRUE(package_auth::ReadTrustList(written));
}

// Line numbers count from 1, and 0 means that no single line is to blame. The compressed point and
// the non-hex thumbprint keep the right length, so it is their content that is refused.
TEST(TrustFile, RefusesMalformedOrEmptyFiles) {
    const std::string header = "luautoupdate-trust 1\n";
    std::string tooMany = header;
    for (int i = 0; i <= 256; ++i) tooMany += "signer " + kThumb + "\n";
    const struct {
        const char* name;
        std::string text;
        TrustProblem problem;
        std::size_t line;
    } cases[] = {
        {"empty file", "", TrustProblem::kMalformed, 0},
        {"comments only", "# nothing\n\n", TrustProblem::kMalformed, 0},
        {"no header", "key one " + kPoint + "\n", TrustProblem::kMalformed, 1},
        {"header of another version", "luautoupdate-trust 2\n", TrustProblem::kMalformed, 1},
        {"header only", header, TrustProblem::kEmpty, 0},
        {"point one digit short", header + "key one " + kPoint.substr(1) + "\n",
         TrustProblem::kMalformed, 2},
        {"compressed point", header + "key one 02" + kPoint.substr(2) + "\n",
         TrustProblem::kMalformed, 2},
        {"not hex", header + "signer " + kThumb.substr(1) + "g\n", TrustProblem::kMalformed, 2},
        {"key id with a slash", header + "key a/b " + kPoint + "\n", TrustProblem::kMalformed, 2},
        {"key id twice", header + "key a " + kPoint + "\nkey a " + kPoint + "\n",
         TrustProblem::kMalformed, 3},
        {"unknown word", header + "trust everything\n", TrustProblem::kMalformed, 2},
        {"a word too many", header + "signer " + kThumb + " extra\n", TrustProblem::kMalformed, 2},
        {"control character", header + "# \x01\n", TrustProblem::kMalformed, 2},
        {"too many entries", tooMany, TrustProblem::kMalformed, 258},
        {"too large", header + std::string(64 * 1024, '#'), TrustProblem::kMalformed, 0},
    };
    for (const auto& c : cases) {
        TrustProblem problem = TrustProblem::kNone;
        std::size_t line = 99;
        EXPECT_FALSE(package_auth::ReadTrustList(c.text, &problem, &line)) << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

}  // namespace
