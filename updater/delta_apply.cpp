#include "updater/delta_apply.h"

#define ZSTD_STATIC_LINKING_ONLY  // the block-by-block decoder and a prefix taken as raw bytes
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

#include "package/sha256.h"

namespace {

// Hashed at a time, and how much the decoder makes before the result's hasher hears of it.
constexpr std::size_t kHashPiece = 1 << 20;
// The decoder waits while it is this far ahead of the result's hash, so that the pages not yet
// hashed stay few; the pages behind the hashes leave the working set in steps of kTrimStep, but
// for the last stretch, which the decoder is the likeliest to read again.
constexpr std::size_t kDecodeLead = 16 << 20;
constexpr std::size_t kTrimStep = 1 << 20;
constexpr std::size_t kKeepBehind = 2 << 20;
// Several patches at once: no more than this many, and the files they map within this budget.
constexpr int kPatchesAtOnce = 4;
constexpr std::uint64_t kMappedBudget = 640u << 20;

struct DctxFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct DdictFree {
    void operator()(ZSTD_DDict* prefix) const { ZSTD_freeDDict(prefix); }
};

PatchOutcome Failed(PatchResult result, std::uint32_t code = 0) { return {result, code}; }

// A view of the whole of `file` (of `size` bytes, above 0), read-only or writable.
UniqueMappedView MapWhole(HANDLE file, std::uint64_t size, bool writable, DWORD* error) {
    const UniqueHandle mapping(
        ::CreateFileMappingW(file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
                             static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr));
    if (!mapping) {
        *error = ::GetLastError();
        return UniqueMappedView();
    }
    // The view keeps the mapping alive after its handle is closed.
    UniqueMappedView view(::MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ,
                                          0, 0, static_cast<SIZE_T>(size)));
    if (!view) *error = ::GetLastError();
    return view;
}

// The SHA-256 of a view's bytes, taken on a thread of its own as a producer makes them final
// (all at once for the base, block by block for the result). The view is the file's own pages,
// so what is hashed is what the file holds. Without a thread to be had it is taken in Finish.
class ViewHash {
  public:
    ViewHash(const std::uint8_t* view, std::size_t size) : view_(view), size_(size) {}
    ViewHash(const ViewHash&) = delete;
    ViewHash& operator=(const ViewHash&) = delete;
    ~ViewHash() { Stop(); }

    // `afterPiece` is called on the hashing thread with the bytes hashed so far.
    void Start(std::size_t ready, std::function<void(std::size_t)> afterPiece = {}) {
        ready_ = ready;
        afterPiece_ = std::move(afterPiece);
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (...) {
            // Hashed in Finish, on the caller's thread.
        }
    }
    // The view's first `bytes` are final.
    void Ready(std::size_t bytes) {
        {
            const std::lock_guard held(lock_);
            ready_ = bytes;
        }
        changed_.notify_one();
    }
    // No more bytes come: the hash ends as soon as it can, without a digest.
    void Abandon() {
        abandoned_ = true;
        {
            const std::lock_guard held(lock_);
            stopped_ = true;
        }
        changed_.notify_one();
    }
    // Abandons the hash and waits for its thread.
    void Stop() {
        Abandon();
        if (thread_.joinable()) thread_.join();
    }
    // The hash has ended: digest() may be read without waiting.
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // Waits until `bytes` are hashed, or the hash has ended (or runs in Finish, on this thread).
    void WaitFor(std::size_t bytes) {
        if (!thread_.joinable()) return;
        std::unique_lock held(lock_);
        progressed_.wait(held, [&] { return hashed() >= bytes || ended() || stopped_; });
    }
    std::size_t hashed() const { return hashed_.load(std::memory_order_relaxed); }
    // Waits for the end: the digest of every byte of the view, or none when abandoned first or
    // when CNG failed (status()).
    const std::optional<package_auth::Digest>& Finish() {
        if (thread_.joinable()) {
            thread_.join();
        } else if (!ended()) {
            {
                const std::lock_guard held(lock_);
                stopped_ = true;  // all that is ready, and no waiting for more
            }
            Run();
        }
        return digest_;
    }
    const std::optional<package_auth::Digest>& digest() const { return digest_; }
    NTSTATUS status() const { return hash_.status(); }

  private:
    void Run() {
        try {
            std::size_t at = 0;
            while (at < size_ && !abandoned_) {
                std::size_t until = 0;
                {
                    std::unique_lock held(lock_);
                    changed_.wait(held, [&] { return stopped_ || ready_ > at; });
                    until = std::min(ready_, size_);
                }
                if (until <= at) break;  // stopped with nothing more ready
                while (at < until && !abandoned_) {
                    const std::size_t piece = std::min(kHashPiece, until - at);
                    hash_.Add(std::span(view_ + at, piece));
                    at += piece;
                    {
                        const std::lock_guard held(lock_);
                        hashed_.store(at, std::memory_order_relaxed);
                    }
                    progressed_.notify_all();
                    if (afterPiece_) afterPiece_(at);
                }
            }
            if (at == size_ && !abandoned_) digest_ = hash_.Finish();
        } catch (...) {
            digest_.reset();  // a lock that failed: no digest
        }
        try {
            const std::lock_guard held(lock_);
            ended_.store(true, std::memory_order_release);
        } catch (...) {
            ended_.store(true, std::memory_order_release);
        }
        progressed_.notify_all();
    }

    const std::uint8_t* const view_;
    const std::size_t size_;
    std::function<void(std::size_t)> afterPiece_;
    Sha256 hash_;
    std::optional<package_auth::Digest> digest_;
    std::atomic<std::size_t> hashed_{0};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> ended_{false};
    std::mutex lock_;                     // guards what follows
    std::condition_variable changed_;     // more is ready, or no more comes
    std::condition_variable progressed_;  // more is hashed, or the hash ended
    std::size_t ready_ = 0;
    bool stopped_ = false;
    std::thread thread_;  // last: started once the rest is in place
};

// Takes a view's pages below a point out of the working set as the apply moves past them:
// VirtualUnlock on pages that are not locked removes them from it (they fault back in, from the
// file or the system's cache, should the decoder read them again). Wine keeps them resident.
class WorkingSetTrim {
  public:
    explicit WorkingSetTrim(const std::uint8_t* view) : view_(view) {}
    void To(std::size_t offset) {
        const std::size_t end = offset - offset % kTrimStep;
        if (!view_ || end <= done_) return;
        ::VirtualUnlock(const_cast<std::uint8_t*>(view_) + done_, end - done_);
        done_ = end;
    }

  private:
    const std::uint8_t* const view_;
    std::size_t done_ = 0;
};

// Decodes `patch` into the mapped output with the mapped base as its prefix, the base and the
// result hashed meanwhile. The base's digest is looked at first: nothing decoded from a wrong
// base counts, and its decode stops as soon as the base is known to be wrong.
PatchOutcome Decode(HANDLE base, std::uint64_t baseBytes, const package_auth::Digest& baseSha256,
                    std::span<const std::uint8_t> patch, HANDLE output,
                    const package_auth::ManifestFile& result) {
    // Below the cap, so both fit in the address space's sizes.
    const auto resultBytes = static_cast<std::size_t>(result.size);
    DWORD error = 0;
    // An empty file cannot be mapped; it is its own view.
    UniqueMappedView baseView, outputView;
    if (baseBytes != 0 && !(baseView = MapWhole(base, baseBytes, false, &error))) {
        return Failed(PatchResult::kCannotMap, error);
    }
    if (resultBytes != 0 && !(outputView = MapWhole(output, result.size, true, &error))) {
        return Failed(PatchResult::kCannotMap, error);
    }
    const auto* baseData = static_cast<const std::uint8_t*>(baseView.get());
    auto* outputData = static_cast<std::uint8_t*>(outputView.get());
    // The base's pages behind the decoder, by the result's hasher as it follows the decoder and by
    // the base's own once the result's has ended; the result's behind its hash.
    WorkingSetTrim baseTrim(baseData), baseTrimLater(baseData), outputTrim(outputData);
    // Declared after the views: the hashes end before the views go.
    ViewHash baseHash(baseData, static_cast<std::size_t>(baseBytes));
    ViewHash resultHash(outputData, resultBytes);
    // Each hash's thread looks at the other's progress: both end before either goes.
    struct StopBoth {
        ViewHash& one;
        ViewHash& other;
        ~StopBoth() {
            one.Stop();
            other.Stop();
        }
    } stopBoth{baseHash, resultHash};
    baseHash.Start(static_cast<std::size_t>(baseBytes), [&](std::size_t hashed) {
        if (resultHash.ended() && hashed > kKeepBehind) baseTrimLater.To(hashed - kKeepBehind);
    });
    resultHash.Start(0, [&](std::size_t hashed) {
        if (hashed <= kKeepBehind) return;
        outputTrim.To(hashed - kKeepBehind);
        const std::size_t behind = std::min(hashed, baseHash.hashed());
        if (behind > kKeepBehind) baseTrim.To(behind - kKeepBehind);
    });
    const auto baseIsWrong = [&] { return baseHash.digest() != baseSha256; };

    const std::unique_ptr<ZSTD_DCtx, DctxFree> context(ZSTD_createDCtx());
    // The base as raw bytes, referenced where it lies, whatever it begins with.
    std::unique_ptr<ZSTD_DDict, DdictFree> prefix;
    if (context && baseBytes != 0) {
        prefix.reset(ZSTD_createDDict_advanced(baseData, static_cast<std::size_t>(baseBytes),
                                               ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                               ZSTD_defaultCMem));
    }
    if (!context || (baseBytes != 0 && !prefix)) return Failed(PatchResult::kDecodeFailed);
    std::size_t made = ZSTD_decompressBegin_usingDDict(context.get(), prefix.get());
    std::uint8_t none = 0;
    std::uint8_t* const out = outputData ? outputData : &none;
    std::size_t used = 0, produced = 0, told = 0;
    bool wrongBase = false;
    // One block at a time (at most 128 KiB of result each), so the hasher follows closely.
    while (!ZSTD_isError(made)) {
        const std::size_t next = ZSTD_nextSrcSizeToDecompress(context.get());
        if (next == 0) break;  // the frame's end
        if (next > patch.size() - used) {
            made = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);
            break;
        }
        if (baseHash.ended() && baseIsWrong()) {
            wrongBase = true;
            break;
        }
        made = ZSTD_decompressContinue(context.get(), out + produced, resultBytes - produced,
                                       patch.data() + used, next);
        if (ZSTD_isError(made)) break;
        used += next;
        produced += made;
        if (produced - told >= kHashPiece) {
            resultHash.Ready(produced);
            told = produced;
            if (produced > kDecodeLead) resultHash.WaitFor(produced - kDecodeLead);
        }
    }
    const bool decoded =
        !wrongBase && !ZSTD_isError(made) && used == patch.size() && produced == resultBytes;
    if (decoded) {
        resultHash.Ready(produced);
    } else {
        resultHash.Abandon();
    }
    if (!baseHash.Finish()) {
        return Failed(PatchResult::kCannotRead, static_cast<std::uint32_t>(baseHash.status()));
    }
    if (baseIsWrong()) return Failed(PatchResult::kWrongBase);
    if (!decoded) {
        return Failed(PatchResult::kDecodeFailed,
                      ZSTD_isError(made) ? static_cast<std::uint32_t>(ZSTD_getErrorCode(made)) : 0);
    }
    const std::optional<package_auth::Digest>& digest = resultHash.Finish();
    if (!digest) {
        return Failed(PatchResult::kCannotRead, static_cast<std::uint32_t>(resultHash.status()));
    }
    if (outputView && !::FlushViewOfFile(outputView.get(), 0)) {
        return Failed(PatchResult::kCannotMap, ::GetLastError());
    }
    if (*digest != result.sha256) return Failed(PatchResult::kWrongResult);
    return {};
}

}  // namespace

PatchOutcome ApplyPatch(HANDLE base, const package_auth::Digest& baseSha256,
                        std::span<const std::uint8_t> patch, HANDLE output,
                        const package_auth::ManifestFile& result) {
    LARGE_INTEGER baseSize{};
    if (!::GetFileSizeEx(base, &baseSize)) return Failed(PatchResult::kCannotMap, ::GetLastError());
    const auto baseBytes = static_cast<std::uint64_t>(baseSize.QuadPart);
    if (package_auth::CheckPatchHeader(patch, baseBytes, result.size) !=
        package_auth::PatchProblem::kNone) {
        return Failed(PatchResult::kBadHeader);
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(result.size);
    if (!::SetFilePointerEx(output, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(output)) {
        return Failed(PatchResult::kCannotMap, ::GetLastError());
    }
    const PatchOutcome outcome = Decode(base, baseBytes, baseSha256, patch, output, result);
    if (outcome.result != PatchResult::kApplied) {
        // The views are gone: the file can be cut.
        const LARGE_INTEGER start{};
        ::SetFilePointerEx(output, start, nullptr, FILE_BEGIN);
        ::SetEndOfFile(output);
    }
    return outcome;
}

const wchar_t* DescribePatchResult(PatchResult result) {
    switch (result) {
        case PatchResult::kApplied:
            return L"applied";
        case PatchResult::kWrongBase:
            return L"the installed file is not the patch's base";
        case PatchResult::kBadHeader:
            return L"the patch is no frame for this base and result";
        case PatchResult::kCannotMap:
            return L"a file cannot be mapped";
        case PatchResult::kDecodeFailed:
            return L"the patch cannot be decoded";
        case PatchResult::kWrongResult:
            return L"the patch's result is not the manifest's file";
        case PatchResult::kCannotRead:
            return L"a file cannot be read";
    }
    return L"unknown";
}

PatchRunner::~PatchRunner() { Finish(); }

bool PatchRunner::Start(std::unique_ptr<PatchJob> job) {
    auto slot = std::make_unique<Slot>();
    LARGE_INTEGER baseSize{};
    ::GetFileSizeEx(job->base.get(), &baseSize);
    slot->bytes = static_cast<std::uint64_t>(std::max<LONGLONG>(baseSize.QuadPart, 0)) +
                  job->result.size + job->patch.size();
    slot->job = std::move(job);
    {
        std::unique_lock held(lock_);
        ended_.wait(held, [&] {
            return failed_ || running_ == 0 ||
                   (running_ < kPatchesAtOnce && bytesInUse_ + slot->bytes <= kMappedBudget);
        });
        if (failed_) return false;
        bytesInUse_ += slot->bytes;
        ++running_;
    }
    Slot& started = *slot;
    slots_.push_back(std::move(slot));
    try {
        started.thread = std::thread([this, &started] { Run(started); });
    } catch (...) {
        Run(started);
    }
    return true;
}

void PatchRunner::Run(Slot& slot) {
    PatchJob& job = *slot.job;
    try {
        job.outcome = ApplyPatch(
            job.base.get(), job.baseSha256,
            std::span(reinterpret_cast<const std::uint8_t*>(job.patch.data()), job.patch.size()),
            job.output.get(), job.result);
    } catch (...) {
        job.outcome = Failed(PatchResult::kCannotMap, ERROR_NOT_ENOUGH_MEMORY);
    }
    job.base.reset();
    job.output.reset();
    std::string().swap(job.patch);
    {
        const std::lock_guard held(lock_);
        bytesInUse_ -= slot.bytes;
        --running_;
        if (job.outcome.result != PatchResult::kApplied) failed_ = true;
    }
    ended_.notify_all();
}

const PatchJob* PatchRunner::Finish() {
    for (const auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
    for (const auto& slot : slots_) {
        if (slot->job->outcome.result != PatchResult::kApplied) return slot->job.get();
    }
    return nullptr;
}

std::size_t FirstFailing(std::size_t count, int threads,
                         const std::function<bool(std::size_t)>& check) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first{count};
    const auto work = [&] {
        for (std::size_t index = next++; index < count && index < first; index = next++) {
            bool passed = false;
            try {
                passed = check(index);
            } catch (...) {
                // Out of memory: no check passed.
            }
            if (passed) continue;
            for (std::size_t seen = first;
                 index < seen && !first.compare_exchange_weak(seen, index);) {
            }
        }
    };
    std::vector<std::thread> others;
    for (int started = 1; started < threads && static_cast<std::size_t>(started) < count;
         ++started) {
        try {
            others.emplace_back(work);
        } catch (...) {
            break;  // fewer threads, the same checks
        }
    }
    work();
    for (std::thread& thread : others) thread.join();
    return first;
}
