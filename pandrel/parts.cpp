#include "pandrel/parts.h"

#include <process.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>

#include "common/thread_stack.h"
#include "pandrel/pandrel.h"
#include "pandrel/segment_plan.h"
#include "pandrel/transfer_plan.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a lane's step came to, besides a DownloadError.
constexpr int kStopped = -2;    // cancelled, or the transfer is over for the lanes
constexpr int kBroken = -3;     // the answer broke: resume the part
constexpr int kStalled = -4;    // the same, after a silence
constexpr int kGone = -5;       // the server turned the lane's request down: it is gone
constexpr int kGoOnAsOne = -6;  // the rest is for one answer after another (Parts::goOn)

// How long FetchParts waits for lanes once the transfer is over for them, before it leaves those
// that wait for a silent server to end by themselves.
constexpr DWORD kLeaveLanesAfterMs = 100;

// A part lane's reads, into a buffer on the lane's own stack (the stack Wine made resident at
// the thread's start is given back first: only this much of it stays). A lane reads a fifth
// slower with 32 KiB, no faster with more.
constexpr DWORD kLaneReadBytes = 128 * 1024;

std::uint32_t MsBetween(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

bool IsSet(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// What the lanes of one split share besides the transfer. A lane holds it as long as it runs,
// which may be past the end of FetchParts; it writes only while `open`.
struct Parts {
    Parts(const PartsJob& job, std::shared_ptr<TransferShared> shared)
        : total(job.total),
          validator(job.validator),
          target(job.target),
          route(job.route),
          transfer(std::move(shared)),
          plan(job.total) {}

    const std::uint64_t total;
    const std::wstring validator;
    const RequestTarget target;
    const std::optional<ProxyRoute> route;
    const std::shared_ptr<TransferShared> transfer;
    UniqueInternet session;  // of the lanes but lane 0: the first answer's route
    UniqueHandle stop{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle lanesEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    std::mutex lock;  // guards what follows
    std::condition_variable writesEnded;
    SegmentPlan plan;
    std::array<bool, kMostLanes> running{};  // neither gone nor out of work
    std::uint32_t receiving = 0;             // lanes reading a body now
    int result = DOWNLOAD_OK;                // the first that ended the split for every lane
    PartsEnd::GoOn goOn = PartsEnd::GoOn::No;
    // The file's last byte, held until every other is written: a file cut short at any moment
    // is shorter than the whole one.
    std::optional<std::uint8_t> end;
    bool open = true;  // the lanes may write
    int writing = 0;
    int lanesOn = 0;  // lanes on threads of their own that have not ended

    bool ready() const { return stop && lanesEnded; }
    bool stopped() const { return IsSet(stop.get()) || transfer->stopped(); }
    // Ends the split for every lane (the first result counts).
    void End(int why, PartsEnd::GoOn how = PartsEnd::GoOn::No) {
        std::lock_guard<std::mutex> hold(lock);
        if (result != DOWNLOAD_OK) return;
        result = why;
        goOn = how;
        ::SetEvent(stop.get());
    }
};

class Lane {
  public:
    Lane(std::shared_ptr<Parts> parts, int index, HINTERNET session, std::span<std::uint8_t> buffer)
        : parts_(std::move(parts)), index_(index), session_(session), buffer_(buffer) {}

    int Run(std::unique_ptr<BlockingRequest> first);

  private:
    std::unique_ptr<BlockingRequest> Ask(const Span& part, int& result);
    int Body(BlockingRequest& request, const Span& asked, bool whole);
    int Resume();
    int Refuse(PartVerdict verdict);
    int Write(std::uint64_t offset, const std::uint8_t* data, DWORD size);
    int Interrupted(const BlockingRequest& request);
    void Failed(DWORD code) {
        parts_->transfer->Note([&](TransferFacts& facts) { facts.lastError = code; });
    }

    std::shared_ptr<Parts> parts_;
    const int index_;
    HINTERNET session_;
    const std::span<std::uint8_t> buffer_;
    ReadSizer sizer_;
};

int Lane::Run(std::unique_ptr<BlockingRequest> request) {
    const std::size_t index = static_cast<std::size_t>(index_);
    // Lane 0 starts with the first answer, the whole file's body.
    bool whole = request != nullptr;
    Span asked{0, parts_->total};
    for (;;) {
        if (!request) {
            std::optional<Span> part;
            {
                std::lock_guard<std::mutex> hold(parts_->lock);
                if (parts_->result != DOWNLOAD_OK) return kStopped;
                // What it holds after a break, else the next bytes.
                part = parts_->plan.Held(index_);
                if (!part) part = parts_->plan.Claim(index_);
                if (!part) {
                    parts_->running[index] = false;
                    return DOWNLOAD_OK;
                }
            }
            int refused = DOWNLOAD_OK;
            request = Ask(*part, refused);
            if (!request) return refused;
            asked = *part;
            whole = false;
        }
        const int read = Body(*request, asked, whole);
        request.reset();
        whole = false;
        if (read == kBroken || read == kStalled) {
            if (read == kStalled) sizer_.Stalled();
            if (const int resumed = Resume(); resumed != DOWNLOAD_OK) return resumed;
        } else if (read != DOWNLOAD_OK) {
            return read;
        }
    }
}

std::unique_ptr<BlockingRequest> Lane::Ask(const Span& part, int& result) {
    if (parts_->stopped()) {
        result = kStopped;
        return nullptr;
    }
    DWORD error = 0;
    // The first answer's route and certificate rules for every part.
    std::unique_ptr<BlockingRequest> request = BlockingRequest::Open(
        session_, parts_->target, parts_->transfer->request.receiveTimeoutMs, error);
    bool sent = false;
    if (request) {
        if (parts_->route && !SetRequestProxy(request->handle(), *parts_->route)) {
            Failed(::GetLastError());
        }
        sent = request->Send(RangeHeaders(part.first, part.end - 1, parts_->validator));
        error = request->error();
    }
    if (parts_->stopped()) {
        result = kStopped;
        return nullptr;
    }
    if (!sent) {
        Failed(error);
        result = Refuse(PartVerdict::Unusable);
        return nullptr;
    }
    const PartVerdict verdict =
        JudgePartAnswer(part, parts_->total, parts_->validator, request->Head());
    if (verdict == PartVerdict::Use) return request;
    result = Refuse(verdict);
    return nullptr;
}

int Lane::Interrupted(const BlockingRequest& request) {
    if (parts_->stopped()) return kStopped;
    Failed(request.error());
    return request.error() == ERROR_WINHTTP_TIMEOUT ? kStalled : kBroken;
}

int Lane::Body(BlockingRequest& request, const Span& asked, bool whole) {
    struct Receiving {
        Parts& parts;
        explicit Receiving(Parts& p) : parts(p) {
            std::uint32_t now = 0;
            {
                std::lock_guard<std::mutex> hold(parts.lock);
                now = ++parts.receiving;
            }
            parts.transfer->Note(
                [&](TransferFacts& facts) { facts.parts = std::max(facts.parts, now); });
        }
        ~Receiving() {
            std::lock_guard<std::mutex> hold(parts.lock);
            --parts.receiving;
        }
    } receiving(*parts_);
    std::uint64_t at = asked.first;
    for (;;) {
        if (parts_->stopped()) return kStopped;
        std::optional<Span> held;
        {
            std::lock_guard<std::mutex> hold(parts_->lock);
            held = parts_->plan.Held(index_);
            // The whole file's body goes on into the next part while nobody holds it.
            if (!held && whole) held = parts_->plan.ClaimAt(index_, at);
        }
        if (!held) break;
        DWORD size = sizer_.size();
        if (sizer_.asksFirst()) {
            // Data trickles in: a read returns with what there is, not when the buffer is full.
            DWORD available = 0;
            if (!request.QueryAvailable(available)) return Interrupted(request);
            size = std::max<DWORD>(available, 1);
        }
        // Never past what the lane holds: the next bytes may be another lane's.
        size = static_cast<DWORD>(std::min<std::uint64_t>(
            {size, held->size(), static_cast<std::uint64_t>(buffer_.size())}));
        const Clock::time_point start = Clock::now();
        DWORD got = 0;
        if (!request.Read(buffer_.data(), size, got)) return Interrupted(request);
        if (got == 0) return parts_->stopped() ? kStopped : kBroken;  // ended too soon
        sizer_.Completed(got, MsBetween(start, Clock::now()));
        if (const int written = Write(at, buffer_.data(), got); written != DOWNLOAD_OK) {
            return written;
        }
        std::uint64_t written = 0;
        std::uint64_t prefix = 0;
        {
            std::lock_guard<std::mutex> hold(parts_->lock);
            parts_->plan.Advance(index_, got);
            written = parts_->plan.written();
            prefix = parts_->plan.prefix();
        }
        // Lanes tell in any order: the counts only grow.
        parts_->transfer->Note([&](TransferFacts& facts) {
            facts.received = std::max(facts.received, written);
            facts.contiguous = std::max(facts.contiguous, prefix);
        });
        at += got;
    }
    // An answer read to its last byte gives its connection back for the next request once a
    // read has seen its end; one cut short (a split lowered the part's end, or the whole file's
    // body goes on into bytes others hold) is closed.
    if (!whole && at == asked.end) {
        DWORD got = 0;
        request.Read(buffer_.data(), static_cast<DWORD>(buffer_.size()), got);
    }
    return DOWNLOAD_OK;
}

int Lane::Resume() {
    const std::optional<std::uint32_t> resume = parts_->transfer->CountResume();
    if (!resume) return DOWNLOAD_ERROR_INCOMPLETE;
    const HANDLE handles[] = {parts_->stop.get(), parts_->transfer->stop()};
    return ::WaitForMultipleObjects(2, handles, FALSE, ResumeDelayMs(static_cast<int>(*resume))) ==
                   WAIT_TIMEOUT
               ? DOWNLOAD_OK
               : kStopped;
}

int Lane::Refuse(PartVerdict verdict) {
    // Another version of the file: nothing written so far is of it.
    if (verdict == PartVerdict::Changed) {
        parts_->End(kGoOnAsOne, PartsEnd::GoOn::WholeAgain);
        return kStopped;
    }
    bool othersLeft = false;
    {
        std::lock_guard<std::mutex> hold(parts_->lock);
        for (int other = 0; other < kMostLanes; ++other) {
            othersLeft =
                othersLeft || (other != index_ && parts_->running[static_cast<std::size_t>(other)]);
        }
        if (othersLeft) {
            // Left to the others: whoever claims next takes what it held.
            parts_->plan.Release(index_);
            parts_->running[static_cast<std::size_t>(index_)] = false;
        }
    }
    if (othersLeft) {
        parts_->transfer->Tell([](TransferFacts& facts) { ++facts.partsRefused; });
        return kGone;
    }
    // The last lane: the rest as one answer after another, from the first byte not written; a
    // server that sends only whole files is asked for the whole file.
    parts_->End(kGoOnAsOne, verdict == PartVerdict::RangeIgnored ? PartsEnd::GoOn::WholeAgain
                                                                 : PartsEnd::GoOn::ResumeAt);
    return kStopped;
}

int Lane::Write(std::uint64_t offset, const std::uint8_t* data, DWORD size) {
    if (!parts_->transfer->MayWrite(offset, size)) return DOWNLOAD_ERROR_SIZE;
    {
        std::lock_guard<std::mutex> hold(parts_->lock);
        if (!parts_->open) return kStopped;
        const std::uint64_t total = parts_->total;
        if (offset + size == total && parts_->plan.written() + size < total) {
            parts_->end = data[size - 1];
            --size;
        }
        ++parts_->writing;
    }
    DWORD error = 0;
    const bool written = size == 0 || parts_->transfer->WriteAt(offset, data, size, error);
    {
        std::lock_guard<std::mutex> hold(parts_->lock);
        --parts_->writing;
    }
    parts_->writesEnded.notify_all();
    if (written) return DOWNLOAD_OK;
    if (error == ERROR_OPERATION_ABORTED) return kStopped;
    Failed(error);
    return DOWNLOAD_ERROR_FILE_WRITE;
}

struct LaneStart {
    std::shared_ptr<Parts> parts;
    int index;
};

unsigned __stdcall LaneEntry(void* argument) {
    std::unique_ptr<LaneStart> start(static_cast<LaneStart*>(argument));
    const std::shared_ptr<Parts> parts = start->parts;
    ReleaseUnusedStack();
    int result = DOWNLOAD_ERROR_INTERNAL;
    try {
        std::array<std::uint8_t, kLaneReadBytes> buffer;
        Lane lane(parts, start->index, parts->session.get(), buffer);
        start.reset();
        result = lane.Run(nullptr);
    } catch (const std::bad_alloc&) {
        result = DOWNLOAD_ERROR_OUT_OF_MEMORY;
    } catch (...) {
    }
    if (result != DOWNLOAD_OK && result != kGone && result != kStopped) parts->End(result);
    std::lock_guard<std::mutex> hold(parts->lock);
    if (--parts->lanesOn == 0) ::SetEvent(parts->lanesEnded.get());
    return 0;
}

}  // namespace

PartsEnd FetchParts(const std::shared_ptr<TransferShared>& shared, const PartsJob& job,
                    std::unique_ptr<BlockingRequest> first, std::span<std::uint8_t> buffer) {
    auto parts = std::make_shared<Parts>(job, shared);
    PartsEnd end;
    if (!parts->ready()) {
        end.result = DOWNLOAD_ERROR_INTERNAL;
        return end;
    }
    const TransferRequest& request = shared->request;
    const int lanes = static_cast<int>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(std::max(request.connections, 1)),
                                 PartCount(job.total), static_cast<std::uint64_t>(kMostLanes)}));
    {
        std::lock_guard<std::mutex> hold(parts->lock);
        parts->plan.ClaimAt(0, 0);
        parts->running[0] = true;
    }
    if (lanes > 1) {
        parts->session = OpenSession(request.userAgent, job.route, request.connectTimeoutMs,
                                     request.receiveTimeoutMs);
    }
    for (int index = 1; index < lanes && parts->session; ++index) {
        auto start = std::make_unique<LaneStart>(LaneStart{parts, index});
        std::lock_guard<std::mutex> hold(parts->lock);
        const UniqueHandle thread(reinterpret_cast<HANDLE>(
            ::_beginthreadex(nullptr, 0, &LaneEntry, start.get(), 0, nullptr)));
        if (!thread) break;                  // no thread to be had: fewer lanes
        static_cast<void>(start.release());  // the lane's now
        parts->running[static_cast<std::size_t>(index)] = true;
        ++parts->lanesOn;
    }
    {
        std::lock_guard<std::mutex> hold(parts->lock);
        if (parts->lanesOn == 0) ::SetEvent(parts->lanesEnded.get());
    }

    Lane own(parts, 0, job.session, buffer);
    const int result = own.Run(std::move(first));
    if (result != DOWNLOAD_OK && result != kGone && result != kStopped) parts->End(result);
    // The other lanes to their end; once the split is over for them, those that still wait for
    // a silent server are left to end by themselves.
    const HANDLE ended[] = {parts->lanesEnded.get(), parts->stop.get(), shared->stop()};
    if (::WaitForMultipleObjects(3, ended, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::WaitForSingleObject(parts->lanesEnded.get(), kLeaveLanesAfterMs);
    }
    {
        std::unique_lock<std::mutex> hold(parts->lock);
        parts->open = false;
        ::SetEvent(parts->stop.get());
        parts->writesEnded.wait(hold, [&] { return parts->writing == 0; });
        end.at = parts->plan.prefix();
        if (shared->stopped()) {
            end.result = DOWNLOAD_ERROR_CANCELLED;
        } else if (parts->result != DOWNLOAD_OK) {
            end.result = parts->goOn != PartsEnd::GoOn::No ? DOWNLOAD_OK : parts->result;
            end.goOn = parts->goOn;
        } else if (!parts->plan.complete()) {
            end.result = DOWNLOAD_ERROR_INTERNAL;  // every lane gone, bytes missing
        }
    }
    if (end.result == DOWNLOAD_OK && end.goOn == PartsEnd::GoOn::No && parts->end) {
        DWORD error = 0;
        if (!shared->WriteAt(job.total - 1, &*parts->end, 1, error)) {
            shared->Note([&](TransferFacts& facts) { facts.lastError = error; });
            end.result = DOWNLOAD_ERROR_FILE_WRITE;
        }
    }
    return end;
}
