#pragma once
// The decisions of a download that need no Win32: what an answer means for the file, where a
// redirect leads, how much to read at a time. Also built natively, for the sanitizers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a transfer needs of one answer's head.
struct AnswerHead {
    int status = 0;
    std::optional<std::uint64_t> contentLength;
    std::wstring contentRange;  // empty: none
    std::wstring etag;
    std::wstring lastModified;
};

// The file as far as it has arrived.
struct TransferState {
    std::uint64_t offset = 0;            // bytes in the file
    std::optional<std::uint64_t> total;  // the whole file's size, when an answer named it
    std::wstring validator;  // If-Range of a resume; empty: a resume asks for the whole file
};

// "Content-Length" and the like: digits only, no sign, no overflow.
std::optional<std::uint64_t> ParseLength(std::wstring_view text);

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> complete;  // "*": unknown
};
std::optional<ContentRange> ParseContentRange(std::wstring_view text);

// The headers of a request for bytes `first` to `last` (to the end without it), as long as the
// file is still the one `validator` names.
std::wstring RangeHeaders(std::uint64_t first, std::optional<std::uint64_t> last,
                          const std::wstring& validator);

// The validator a resume sends in If-Range: a strong ETag, else Last-Modified (a weak ETag cannot
// validate a range); empty when the answer has neither.
std::wstring ChooseValidator(const AnswerHead& head);

// Whether an answer's own ETag (when `validator` is one) or Last-Modified (otherwise) names
// another version of the file than `validator`: how a server that honours Range but not If-Range
// shows a change. An answer without it says nothing.
bool ValidatorDiffers(const std::wstring& validator, const AnswerHead& head);

enum class Verdict {
    Append,     // the answer continues the file at its offset
    Restart,    // the answer is the whole file: the file starts over with it
    StartOver,  // the answer cannot be used, but the whole file can be asked for again
    Fail,       // the answer's status ends the transfer
};

struct Judgement {
    Verdict verdict = Verdict::Fail;
    TransferState state;  // the state to go on with (Append, Restart)
};

// The first answer (redirects followed): 200 starts the file.
Judgement JudgeFirstAnswer(const AnswerHead& head);

// The answer to a resume sent for `state` (with Range and If-Range when it has a validator).
Judgement JudgeResumeAnswer(const TransferState& state, const AnswerHead& head);

bool IsRedirect(int status);

// The absolute URL a Location header names, seen from `base`; nullopt when it is empty or names
// a scheme other than http and https. The fragment is dropped.
std::optional<std::wstring> ResolveLocation(std::wstring_view base, std::wstring_view location);

bool IsHttpsUrl(std::wstring_view url);

// The wait before resume number `resume` (from 1).
std::uint32_t ResumeDelayMs(int resume);

// Read sizes that follow the link: large while reads fill fast, small when data trickles in, so
// that progress stays current and a slow server does not hold one read for long. At the smallest
// size the caller asks how much is available before reading.
class ReadSizer {
  public:
    static constexpr std::uint32_t kSmallest = 8 * 1024;
    // Under Wine a connection brings no more with larger reads (its WinHTTP reads the socket
    // 8 KiB at a time), and every byte of a read buffer is memory while the read runs.
    static constexpr std::uint32_t kLargest = 256 * 1024;

    std::uint32_t size() const { return size_; }
    bool asksFirst() const { return size_ == kSmallest; }
    // A read of size() bytes (or of what was available) brought `got` in `elapsedMs`.
    void Completed(std::uint32_t got, std::uint32_t elapsedMs);
    // A read brought nothing for too long.
    void Stalled() { size_ = kSmallest; }

  private:
    std::uint32_t size_ = kSmallest;
};
