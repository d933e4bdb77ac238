// libFuzzer target for what a download makes of a server's answer heads, which any server (or
// anyone on the way) can write: no crash, no sanitizer report, and
// - a length or a range is read only from digits, and a range is in order;
// - a resume goes on only with the part that starts where the file ends, of the same file;
// - a redirect leads only to http or https, without a fragment, and a relative one stays on the
//   origin with no "." or ".." segment left in its path.
//
// Input: pieces split at bytes 0x01: the base URL's rest, the Location, Content-Range, ETag,
// Last-Modified, Content-Length, the validator of the resume; the first byte picks the
// statuses and the offset.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "pandrel/transfer_plan.h"
#include "testing/fuzz_input.h"

namespace {

using luau_fuzz::Require;

using luau_fuzz::Pieces;

std::wstring_view Trimmed(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
    return text;
}

void CheckLength(const std::wstring& text) {
    const auto length = ParseLength(text);
    if (!length) return;
    std::wstring_view digits = Trimmed(text);
    for (const wchar_t c : digits) Require(c >= L'0' && c <= L'9');
    while (digits.size() > 1 && digits.front() == L'0') digits.remove_prefix(1);
    Require(std::to_wstring(*length) == digits);
}

void CheckRange(const std::wstring& text) {
    const auto range = ParseContentRange(text);
    if (!range) return;
    Require(range->first <= range->last);
    Require(!range->complete || *range->complete > range->last);
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

void CheckRedirect(const std::wstring& baseRest, const std::wstring& location, bool https) {
    const std::wstring base = (https ? L"https://" : L"http://") + baseRest;
    const auto target = ResolveLocation(base, location);
    if (!target) return;
    Require(StartsWithNoCase(*target, L"http://") || StartsWithNoCase(*target, L"https://"));
    Require(target->find(L'#') == std::wstring::npos);

    // A reference without a scheme or an authority of its own.
    const std::wstring_view reference = Trimmed(location);
    const std::size_t colon = reference.find(L':');
    const bool hasScheme =
        colon != std::wstring_view::npos && colon < reference.find_first_of(L"/?#");
    if (hasScheme || reference.substr(0, 2) == L"//") return;
    std::size_t originEnd = base.find_first_of(L"/?#", base.find(L"://") + 3);
    if (originEnd == std::wstring::npos) originEnd = base.size();
    Require(target->compare(0, originEnd, base, 0, originEnd) == 0);
    const std::wstring_view path =
        std::wstring_view(*target).substr(originEnd, target->find(L'?', originEnd) - originEnd);
    Require(!path.empty() && path.front() == L'/');
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring_view::npos) end = path.size();
        const std::wstring_view segment = path.substr(start, end - start);
        Require(segment != L"." && segment != L"..");
        start = end + 1;
    }
}

void CheckResume(std::uint8_t pick, const std::vector<std::wstring>& p) {
    static const int kStatuses[] = {200, 206, 206, 206, 301, 304, 416, 500};
    AnswerHead head;
    head.status = kStatuses[pick & 7];
    head.contentRange = p[2];
    head.etag = p[3];
    head.lastModified = p[4];
    head.contentLength = ParseLength(p[5]);
    TransferState state;
    const auto range = ParseContentRange(p[2]);
    // Mostly the offset the answer's range starts at, so that the later checks are reached.
    state.offset = (pick & 8) && range ? range->first : static_cast<std::uint64_t>(pick >> 4);
    if (pick & 0x40 && range && range->complete) state.total = range->complete;
    state.validator = p[6];

    const Judgement first = JudgeFirstAnswer(head);
    Require((first.verdict == Verdict::Restart) == (head.status == 200));
    if (first.verdict == Verdict::Restart) {
        Require(first.state.offset == 0 && first.state.total == head.contentLength);
    } else {
        Require(first.verdict == Verdict::Fail);
    }

    const Judgement resume = JudgeResumeAnswer(state, head);
    switch (resume.verdict) {
        case Verdict::Restart:
            Require(head.status == 200 && resume.state.offset == 0);
            break;
        case Verdict::Append:
            Require(head.status == 206 && !state.validator.empty() && range);
            Require(range->first == state.offset && resume.state.offset == state.offset);
            Require(!range->complete || range->last + 1 == *range->complete);
            Require(!state.total || resume.state.total == state.total);
            Require(!head.contentLength || *head.contentLength == range->last - range->first + 1);
            break;
        case Verdict::StartOver:
            Require(head.status == 206 && !state.validator.empty());
            break;
        case Verdict::Fail:
            Require(head.status != 200);
            break;
    }
    ChooseValidator(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::vector<std::wstring> p = Pieces(bytes, 7);
    for (const std::wstring& piece : p) {
        CheckLength(piece);
        CheckRange(piece);
    }
    CheckRedirect(p[0], p[1], data[0] & 1);
    CheckResume(data[0], p);
    return 0;
}
