/*
 * Turns the trust file's text into lists of keys and signer thumbprints, and writes such entries
 * as lines. After a size check the text is read line by line; the first line that is neither blank
 * nor a comment must be the header. One bad line refuses the whole file, so a caller gets a
 * complete list or none.
 */
#include "package/trust_file.h"

#include <algorithm>

#include "common/text.h"
#include "package/signature_block.h"

namespace package_auth {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> FromHex(std::string_view text) {
    // Exactly two digits for each byte; a shorter or longer text is refused before it is indexed.
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = HexDigitValue(text[2 * i]);
        const int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "5F" this is 5 << 4 | 15, which is 95.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

// The template's body is in this file, so other files can link just the sizes instantiated here; a
// new size needs its own line.
template std::optional<PublicKey> FromHex<kPublicKeyBytes>(std::string_view);
template std::optional<Thumbprint> FromHex<kThumbprintBytes>(std::string_view);

std::string ToHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
    }
    return out;
}

// The pointer leads into keys and holds until keys changes; null means that no key has this id.
const TrustedKey* TrustList::FindKey(std::string_view id) const {
    const auto found =
        std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& key) { return key.id == id; });
    return found == keys.end() ? nullptr : &*found;
}

bool TrustList::TrustsSigner(const Thumbprint& thumbprint) const {
    return std::find(signers.begin(), signers.end(), thumbprint) != signers.end();
}

std::optional<TrustList> ReadTrustList(std::string_view text, TrustProblem* why,
                                       std::size_t* line) {
    std::size_t lineNumber = 0;
    const auto fail = [&](TrustProblem problem, std::size_t at) -> std::optional<TrustList> {
        if (why) *why = problem;
        if (line) *line = at;
        return std::nullopt;
    };
    if (text.size() > kMaxTrustFileBytes) return fail(TrustProblem::kMalformed, 0);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    TrustList list;
    bool headerSeen = false;
    std::size_t entries = 0;
    for (const LineSpan& textLine : SplitLines(text)) {
        // Blank lines and comments count too, so a reported number fits the line an editor shows.
        ++lineNumber;
        const std::string_view current = textLine.TextIn(text);
        // Runs before comments are skipped, so a control character or non-ASCII letter in a
        // comment refuses the file as well.
        if (std::any_of(current.begin(), current.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return (byte < 0x20 && c != '\t') || byte >= 0x7F;
            })) {
            return fail(TrustProblem::kMalformed, lineNumber);
        }
        const std::vector<std::string_view> words = SplitWords(current);
        if (words.empty() || words[0].starts_with('#')) continue;
        if (!headerSeen) {
            if (words.size() != 2 || words[0] != "luautoupdate-trust" || words[1] != "1") {
                return fail(TrustProblem::kMalformed, lineNumber);
            }
            headerSeen = true;
            continue;
        }
        // A repeated signer counts here, though it adds nothing to the list.
        if (++entries > kMaxTrustEntries) {
            return fail(TrustProblem::kMalformed, lineNumber);
        }
        if (words[0] == "key" && words.size() == 3) {
            const auto point = FromHex<kPublicKeyBytes>(words[2]);
            // An uncompressed curve point starts with 0x04. A second key with the same id is
            // refused, since FindKey would return just the first.
            if (!IsKeyId(words[1]) || !point || (*point)[0] != 0x04 || list.FindKey(words[1])) {
                return fail(TrustProblem::kMalformed, lineNumber);
            }
            list.keys.push_back(TrustedKey{std::string(words[1]), *point});
        } else if (words[0] == "signer" && words.size() == 2) {
            const auto thumbprint = FromHex<kThumbprintBytes>(words[1]);
            if (!thumbprint) return fail(TrustProblem::kMalformed, lineNumber);
            // Unlike a repeated key id, a repeated signer cannot conflict with the first, so it is
            // dropped without an error.
            if (!list.TrustsSigner(*thumbprint)) list.signers.push_back(*thumbprint);
        } else {
            return fail(TrustProblem::kMalformed, lineNumber);
        }
    }
    if (!headerSeen) return fail(TrustProblem::kMalformed, 0);
    if (list.keys.empty() && list.signers.empty()) return fail(TrustProblem::kEmpty, 0);
    if (why) *why = TrustProblem::kNone;
    if (line) *line = 0;
    return list;
}

// The id is written as given; ReadTrustList takes the line back only if the id passes IsKeyId.
std::string TrustKeyLine(std::string_view id, const PublicKey& point) {
    return "key " + std::string(id) + " " + ToHex(point) + "\n";
}

std::string TrustSignerLine(const Thumbprint& thumbprint) {
    return "signer " + ToHex(thumbprint) + "\n";
}

}  // namespace package_auth
