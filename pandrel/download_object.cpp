// The exported download object: the table of operations over RunTransfer. Nothing thrown leaves
// an operation or the export.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "common/unique_handle.h"
#include "pandrel/pandrel.h"
#include "pandrel/transfer.h"

namespace {

// These stand in for values the caller leaves at zero, negative, null or empty.
constexpr int kDefaultReceiveTimeoutMs = 30000;
constexpr int kDefaultConnectTimeoutMs = 60000;
constexpr wchar_t kDefaultUserAgent[] = L"LuAutoUpdate";
// The least time between two progress events during a transfer, however often bytes arrive.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Keeps the settings for the next Perform and the results of the last one. The setters write plain
// fields that a running transfer reads, so they belong before Perform; Cancel is meant to be
// called from another thread meanwhile.
class DownloadObject final : public IDownloadObject {
  public:
    DownloadObject() : report_(*this) {}
    // False when the cancel event could not be created; CreateDownloadObject then discards the
    // object.
    bool ready() const { return cancel_.is_valid(); }

    // Frees the object itself, so no Perform may be running and pointers from GetStatus,
    // GetProgress and GetRecord end here.
    void Destroy() override { delete this; }

    // Not owned: the observer must outlive its use here. Null turns events off.
    void SetObserver(IHttpAsyncObserver* observer) override { observer_ = observer; }

    // Null becomes an empty string, which Perform refuses as a bad argument.
    void SetTarget(const wchar_t* url, const wchar_t* filePath) override {
        try {
            request_.url = url != nullptr ? url : L"";
            request_.path = filePath != nullptr ? filePath : L"";
        } catch (...) {
            request_.url.clear();  // Perform then refuses the target
        }
    }

    // Ownership passes to the caller, who has to close the handle; this object no longer does.
    void* TakeFile() override { return kept_.release(); }

    // Each call sets all options anew, so a zero or empty argument brings back the default rather
    // than keeping an earlier value. The last argument is ignored.
    void SetOptions(int receiveTimeoutMs, int connectTimeoutMs, int connections,
                    const wchar_t* userAgent, const wchar_t*) override {
        try {
            request_.receiveTimeoutMs =
                receiveTimeoutMs > 0 ? receiveTimeoutMs : kDefaultReceiveTimeoutMs;
            request_.connectTimeoutMs =
                connectTimeoutMs > 0 ? connectTimeoutMs : kDefaultConnectTimeoutMs;
            // Zero or less picks the default count; anything above DOWNLOAD_MAX_CONNECTIONS is cut
            // to it.
            request_.connections = connections <= 0
                                       ? DOWNLOAD_DEFAULT_CONNECTIONS
                                       : std::min(connections, DOWNLOAD_MAX_CONNECTIONS);
            request_.userAgent =
                userAgent != nullptr && *userAgent != L'\0' ? userAgent : kDefaultUserAgent;
        } catch (...) {
            // An empty agent marks the failed copy; RunOnce puts the default in its place.
            request_.userAgent = std::wstring();
        }
    }

    void SetLimits(std::uint64_t expectedSize, std::uint64_t ceiling,
                   std::uint64_t freeSpaceFloor) override {
        // Passed on as given, zero included, while a zero in the other two picks their defaults.
        request_.expectedSize = expectedSize;
        request_.ceiling = ceiling != 0 ? ceiling : DOWNLOAD_DEFAULT_CEILING;
        request_.freeSpaceFloor =
            freeSpaceFloor != 0 ? freeSpaceFloor : DOWNLOAD_DEFAULT_FREE_SPACE_FLOOR;
    }

    // Checks before it stores: an unknown flag or too long a tail returns 0 and leaves the earlier
    // settings in force.
    int SetHandOver(int flags, std::uint32_t digestTail) override {
        constexpr int kKnown = DOWNLOAD_HAND_OVER_DIGEST | DOWNLOAD_HAND_OVER_FILE;
        if ((flags & ~kKnown) != 0 || digestTail > DOWNLOAD_MAX_DIGEST_TAIL) return 0;
        // Without the digest flag `digestTail` is dropped; a tail of 0 with the flag still asks
        // for a digest.
        request_.digestTail = (flags & DOWNLOAD_HAND_OVER_DIGEST) != 0
                                  ? std::optional<std::uint32_t>(digestTail)
                                  : std::nullopt;
        request_.keepFile = (flags & DOWNLOAD_HAND_OVER_FILE) != 0;
        return 1;
    }

    // Gives 0 when no digest was asked for or handed over, or when FileDigest cannot answer for
    // that length.
    int GetDigest(std::uint64_t length, std::uint8_t* sha256) override {
        return digest_ && digest_->Get(length, sha256) ? 1 : 0;
    }

    // Runs one transfer on the calling thread and returns 1 for success, 0 otherwise. Exceptions
    // become error codes, so none crosses the library's boundary.
    int Perform(int flags) override {
        bool idle = false;
        // A second Perform while one runs changes nothing of the running one.
        if (!running_.compare_exchange_strong(idle, true)) return 0;
        int result = 0;
        try {
            result = Run(flags);
        } catch (const std::bad_alloc&) {
            error_ = DOWNLOAD_ERROR_OUT_OF_MEMORY;
        } catch (...) {
            error_ = DOWNLOAD_ERROR_INTERNAL;
        }
        // Reached after a caught exception too; otherwise the object would refuse each later
        // Perform.
        running_ = false;
        return result;
    }

    // Only sets the event, so it returns at once; the transfer stops when it next looks at or
    // waits on that event.
    void Cancel() override { ::SetEvent(cancel_.get()); }

    int GetErrorCode() override { return error_; }
    // Points into this object: the contents change while a transfer runs and are reset by the next
    // Perform.
    const DownloadStatus* GetStatus() override { return &status_; }
    IDownloadProgress* GetProgress() override { return &progress_; }
    const DownloadRecord* GetRecord() override { return &record_; }

  private:
    // The byte count is atomic because a caller may poll it while the transfer writes it. Relaxed
    // order is enough, as no other data depends on it.
    class Progress final : public IDownloadProgress {
      public:
        // Keeps the low 32 bits: 4294967297 bytes read as 1. Larger files need GetReceived64.
        std::uint32_t GetReceived() override { return static_cast<std::uint32_t>(GetReceived64()); }
        std::uint64_t GetReceived64() override { return received.load(std::memory_order_relaxed); }
        std::atomic<std::uint64_t> received{0};
    };

    // Takes what RunTransfer reports and writes it into the object's status, record and progress.
    class Report final : public TransferReport {
      public:
        explicit Report(DownloadObject& object) : object_(object) {}
        void Answered(int status) override { object_.status_.statusCode = status; }
        void Sized(std::uint64_t total) override { object_.status_.totalSize = total; }
        void Received(std::uint64_t bytes) override {
            // Updated on each report, even when no event follows, so polling sees the newest
            // count.
            object_.progress_.received = bytes;
            const auto now = std::chrono::steady_clock::now();
            if (now - object_.lastProgressEvent_ >= kProgressInterval) {
                object_.lastProgressEvent_ = now;
                object_.Notify(DOWNLOAD_EVENT_PROGRESS, object_.Percent());
            }
        }

        void Routed(const std::wstring& proxy) override {
            DownloadRecord& record = object_.record_;
            // A proxy named with credentials keeps only its host.
            const std::size_t at = proxy.rfind(L'@');
            // "user:pw@proxy:8080" is kept as "proxy:8080". The last '@' counts, so one inside the
            // password does no harm.
            const std::wstring host = at == std::wstring::npos ? proxy : proxy.substr(at + 1);
            // Leaves room for the terminator; a longer name is cut.
            const std::size_t count = std::min(host.size(), std::size(record.proxy) - 1);
            host.copy(record.proxy, count);
            record.proxy[count] = L'\0';
        }
        void Redirected() override { ++object_.record_.redirects; }
        void Resumed() override { ++object_.record_.resumes; }
        void Restarted() override { ++object_.record_.restarts; }
        void Parts(std::uint32_t parts) override {
            // Keeps the highest number reported during this Perform, not the latest.
            object_.record_.parts = std::max(object_.record_.parts, parts);
        }
        void PartRefused() override { ++object_.record_.partsRefused; }
        void Failed(DWORD systemError) override { object_.record_.systemError = systemError; }

      private:
        DownloadObject& object_;
    };

    // Wraps RunOnce to time it, so the early refusals get an elapsed time as well.
    int Run(int flags) {
        record_ = DownloadRecord{};
        const auto started = std::chrono::steady_clock::now();
        const int result = RunOnce(flags);
        record_.elapsedMs =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        return result;
    }

    // Clears the last results, checks the cancel and the arguments, then runs the transfer. START
    // is sent only past those checks, and FINISH only after success.
    int RunOnce(int flags) {
        status_ = DownloadStatus{};
        progress_.received = 0;
        error_ = DOWNLOAD_OK;
        // Whatever was not taken from the last Perform is given up here, even if this one is then
        // refused.
        kept_.reset();
        digest_.reset();
        // A zero timeout only polls. The event is manual-reset, so looking at it does not use up
        // the cancel.
        if (::WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0) {
            error_ = DOWNLOAD_ERROR_CANCELLED;
            return 0;
        }
        if (flags != DOWNLOAD_PERFORM_BLOCKING || request_.url.empty() || request_.path.empty()) {
            error_ = DOWNLOAD_ERROR_BAD_ARGUMENT;
            return 0;
        }
        if (request_.userAgent.empty()) request_.userAgent = kDefaultUserAgent;

        // Counts from the start, so the first throttled progress event comes at least 100 ms
        // later.
        lastProgressEvent_ = std::chrono::steady_clock::now();
        Notify(DOWNLOAD_EVENT_START, 0);
        TransferOutcome outcome;
        error_ = RunTransfer(request_, cancel_.get(), report_, outcome);
        if (error_ != DOWNLOAD_OK) return 0;
        // Moved before FINISH is sent, so the observer can already call TakeFile or GetDigest from
        // that event.
        kept_ = std::move(outcome.file);
        digest_ = std::move(outcome.digest);
        // Sent regardless of the interval, as the last bytes may have fallen within it.
        Notify(DOWNLOAD_EVENT_PROGRESS, Percent());
        Notify(DOWNLOAD_EVENT_FINISH, 100);
        return 1;
    }

    // 50 of 200 bytes give 25. An unknown total, 0, gives 0, and a count at or past the total
    // gives 100.
    int Percent() const {
        const std::uint64_t total = status_.totalSize;
        const std::uint64_t received = progress_.received.load(std::memory_order_relaxed);
        if (total == 0) return 0;
        if (received >= total) return 100;
        // received < total: the quotient is below 100 either way; the second form cannot overflow.
        return static_cast<int>(received <= UINT64_MAX / 100 ? received * 100 / total
                                                             : received / (total / 100));
    }

    // Calls the observer directly, so a slow one holds up the thread that reports.
    void Notify(int event, int value) {
        if (observer_ == nullptr) return;
        try {
            observer_->OnDownloadEvent(this, event, value);
        } catch (...) {
            // The observer's trouble is not the transfer's.
        }
    }

    IHttpAsyncObserver* observer_ = nullptr;
    // Filled by position: the order has to match TransferRequest's fields.
    TransferRequest request_{L"",
                             L"",
                             kDefaultUserAgent,
                             kDefaultReceiveTimeoutMs,
                             kDefaultConnectTimeoutMs,
                             0,
                             DOWNLOAD_DEFAULT_CEILING,
                             DOWNLOAD_DEFAULT_FREE_SPACE_FLOOR,
                             DOWNLOAD_DEFAULT_CONNECTIONS,
                             std::nullopt,
                             false};
    // What the last good Perform handed over, until taken.
    UniqueFile kept_;
    std::optional<FileDigest> digest_;
    DownloadStatus status_{};
    DownloadRecord record_{};
    Progress progress_;
    Report report_;
    std::chrono::steady_clock::time_point lastProgressEvent_;
    // Atomic, like running_, so that another thread can read it during a Perform.
    std::atomic<int> error_{DOWNLOAD_OK};
    std::atomic<bool> running_{false};
    // Set once by Cancel, never reset: a cancelled object stays cancelled.
    UniqueHandle cancel_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

}  // namespace

// Returns null when memory or the cancel event cannot be had. The caller frees the object with
// Destroy.
extern "C" PANDREL_API IDownloadObject* CreateDownloadObject() {
    try {
        // WinHTTP may report to this library after a cancelled Perform returned, and a proxy
        // lookup may still run on its thread: the library stays loaded for the process's life.
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&CreateDownloadObject), &self);
        DownloadObject* object = new (std::nothrow) DownloadObject;
        if (object != nullptr && !object->ready()) {
            object->Destroy();
            object = nullptr;
        }
        return object;
    } catch (...) {
        return nullptr;
    }
}
