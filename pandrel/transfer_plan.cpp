/*
 * Decides what each HTTP answer means for a download, touching neither network nor file. The lead
 * lane resolves redirects here first, then has the final answer judged, and acts on the verdict:
 * truncate, append, ask again or fail. The TransferState returned with a verdict carries offset,
 * total and validator into the next resume, whose answer is checked against it. Apart from the
 * read size that ReadSizer adapts between reads, nothing here keeps state.
 */
#include "pandrel/transfer_plan.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

// A weak tag begins with W/ rather than a quote and so does not count: If-Range needs a strong
// one.
bool IsEntityTag(std::wstring_view validator) { return !validator.empty() && validator[0] == L'"'; }

// RFC 3986's removal of "." and ".." segments from a path that starts with "/".
std::wstring RemoveDotSegments(std::wstring_view path) {
    std::vector<std::wstring_view> segments;
    for (std::size_t start = 1;;) {
        std::size_t end = path.find(L'/', start);
        const bool last = end == std::wstring_view::npos;
        if (last) end = path.size();
        const std::wstring_view segment = path.substr(start, end - start);
        if (segment == L".." || segment == L".") {
            // A ".." with nothing left to remove is dropped, so a path cannot climb above the
            // root: "/a/../../b" gives "/b".
            if (segment == L".." && !segments.empty()) segments.pop_back();
            if (last) segments.push_back(L"");  // "a/.." names the folder
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::wstring result;
    for (const std::wstring_view segment : segments) {
        result += L'/';
        result += segment;
    }
    return result.empty() ? L"/" : result;
}

}  // namespace

std::optional<std::uint64_t> ParseLength(std::wstring_view text) {
    return ParseDecimal(TrimBlanks(text));
}

std::optional<ContentRange> ParseContentRange(std::wstring_view text) {
    text = TrimBlanks(text);
    constexpr std::wstring_view kUnit = L"bytes";
    if (!StartsWithIgnoringAsciiCase(text, kUnit) || text.size() == kUnit.size() ||
        !IsSpace(text[kUnit.size()])) {
        return std::nullopt;
    }
    text = TrimBlanks(text.substr(kUnit.size()));
    const std::size_t dash = text.find(L'-');
    const std::size_t slash = text.find(L'/');
    if (dash == std::wstring_view::npos || slash == std::wstring_view::npos || slash < dash) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> first = ParseLength(text.substr(0, dash));
    const std::optional<std::uint64_t> last = ParseLength(text.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::wstring_view complete = TrimBlanks(text.substr(slash + 1));
    if (complete != L"*") {
        range.complete = ParseLength(complete);
        // Positions count from 0 and the last is inclusive, so 0-999 needs a complete size of at
        // least 1000. An unknown size ("*") stays nullopt.
        if (!range.complete || *range.complete <= *last) return std::nullopt;
    }
    return range;
}

// If-Range makes a server whose file has changed send all of it with 200 instead of a part that
// would not fit. Without `last` the range is open: "bytes=500-".
std::wstring RangeHeaders(std::uint64_t first, std::optional<std::uint64_t> last,
                          const std::wstring& validator) {
    return L"Range: bytes=" + std::to_wstring(first) + L"-" +
           (last ? std::to_wstring(*last) : std::wstring()) + L"\r\nIf-Range: " + validator +
           L"\r\n";
}

std::wstring ChooseValidator(const AnswerHead& head) {
    const std::wstring_view etag = TrimBlanks(head.etag);
    if (IsEntityTag(etag)) return std::wstring(etag);
    return std::wstring(TrimBlanks(head.lastModified));
}

bool ValidatorDiffers(const std::wstring& validator, const AnswerHead& head) {
    const std::wstring_view own =
        TrimBlanks(IsEntityTag(validator) ? head.etag : head.lastModified);
    // A 206 that leaves the header out is not held against it; only a different value is.
    return !own.empty() && own != validator;
}

Judgement JudgeFirstAnswer(const AnswerHead& head) {
    if (head.status != 200) return {Verdict::Fail, {}};
    return {Verdict::Restart, TransferState{0, head.contentLength, ChooseValidator(head)}};
}

Judgement JudgeResumeAnswer(const TransferState& state, const AnswerHead& head) {
    // The server sent the whole file, so the state begins again at offset 0 and Restart has the
    // caller empty the file before writing.
    if (head.status == 200) return JudgeFirstAnswer(head);
    // A part only answers a request for one; without a validator the resume asked for the whole.
    if (head.status != 206 || state.validator.empty()) return {Verdict::Fail, {}};

    const std::optional<ContentRange> range = ParseContentRange(head.contentRange);
    // StartOver makes the caller drop its validator and ask again without a Range. Bytes from any
    // other position would be written at the wrong offset.
    if (!range || range->first != state.offset) return {Verdict::StartOver, {}};
    // The resume asked for everything from the offset: a part that ends early, or a file of
    // another size, is not the rest of this file.
    if (range->complete && range->last + 1 != *range->complete) return {Verdict::StartOver, {}};
    if (state.total && range->complete && *range->complete != *state.total) {
        return {Verdict::StartOver, {}};
    }
    if (head.contentLength && *head.contentLength != range->last - range->first + 1) {
        return {Verdict::StartOver, {}};
    }
    if (ValidatorDiffers(state.validator, head)) return {Verdict::StartOver, {}};
    TransferState next = state;
    // A first answer without a length leaves the total open; the part's complete size, if given,
    // settles it.
    if (!next.total) next.total = range->complete;
    return {Verdict::Append, next};
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsHttpsUrl(std::wstring_view url) { return StartsWithIgnoringAsciiCase(url, L"https://"); }

std::optional<std::wstring> ResolveLocation(std::wstring_view base, std::wstring_view location) {
    location = TrimBlanks(location);
    location = location.substr(0, location.find(L'#'));
    if (location.empty()) return std::nullopt;

    const std::size_t colon = location.find(L':');
    const std::size_t delimiter = location.find_first_of(L"/?");
    // A colon counts as a scheme's end only before any slash or question mark: "a/b:c" is a
    // relative path. Schemes other than http and https are refused.
    if (colon != std::wstring_view::npos && colon < delimiter) {
        if (StartsWithIgnoringAsciiCase(location, L"http://") ||
            StartsWithIgnoringAsciiCase(location, L"https://")) {
            return std::wstring(location);
        }
        return std::nullopt;
    }

    const std::size_t schemeEnd = base.find(L"://");
    if (schemeEnd == std::wstring_view::npos) return std::nullopt;
    const std::wstring_view scheme = base.substr(0, schemeEnd);
    if (location.substr(0, 2) == L"//") return std::wstring(scheme) + L":" + std::wstring(location);

    std::size_t pathStart = base.find_first_of(L"/?#", schemeEnd + 3);
    if (pathStart == std::wstring_view::npos) pathStart = base.size();
    const std::wstring origin(base.substr(0, pathStart));
    std::wstring_view basePath = base.substr(pathStart);
    basePath = basePath.substr(0, basePath.find_first_of(L"?#"));
    if (basePath.empty()) basePath = L"/";

    std::wstring_view query;
    const std::size_t queryStart = location.find(L'?');
    if (queryStart != std::wstring_view::npos) {
        query = location.substr(queryStart);
        location = location.substr(0, queryStart);
    }
    std::wstring path;
    if (location.empty()) {
        // A location of only a query keeps the whole base path, last segment included.
        path = basePath;
    } else if (location.front() == L'/') {
        path = location;
    } else {
        path = std::wstring(basePath.substr(0, basePath.rfind(L'/') + 1)) + std::wstring(location);
    }
    return origin + RemoveDotSegments(path) + std::wstring(query);
}

std::uint32_t ResumeDelayMs(int resume) {
    // Counted from 1, the waits are 100, 200, 400, 800 and 1600 ms, then 2000; the clamp also
    // keeps the shift in range for any count.
    const int shift = std::clamp(resume - 1, 0, 5);
    return std::min<std::uint32_t>(100u << shift, 2000u);
}

void ReadSizer::Completed(std::uint32_t got, std::uint32_t elapsedMs) {
    if (got >= size_ && elapsedMs < 20) {
        // Filled at once: more is waiting.
        size_ = std::min(size_ * 2, kLargest);
    } else if (elapsedMs > 100) {
        // Slow: reads of about 50 ms at the rate this one saw.
        const std::uint64_t aimed = std::uint64_t{got} * 50 / elapsedMs;
        std::uint32_t size = kSmallest;
        while (size < aimed && size < size_) size *= 2;
        size_ = size;
    }
}
