#include "pandrel/transfer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/proxy_discovery.h"
#include "pandrel/async_request.h"
#include "pandrel/pandrel.h"
#include "pandrel/target_file.h"
#include "pandrel/transfer_plan.h"

namespace {

// Beyond WinHTTP's own time-outs, in case it does not keep them.
constexpr DWORD kWaitMarginMs = 2000;
// How often a transfer without an expected size asks the volume again how much room it has,
// should someone else fill it meanwhile.
constexpr std::uint64_t kRoomRecheckBytes = 8 << 20;

bool IsCertificateRefusal(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // how Wine reports a refused certificate
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
            return true;
        default:
            return false;
    }
}

bool IsSet(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// The user's proxy settings for `url`, read on a thread of their own: fetching a configuration
// script can take as long as its server lets it (Wine waits for the script's answer without a
// limit), and neither a Cancel nor the transfer waits for it longer than `limitMs`: a lookup
// that takes longer failed. nullopt when cancelled; the thread then ends by itself.
std::optional<ProxyAdvice> ConsultInBackground(const TransferRequest& request,
                                               const std::wstring& url, HANDLE cancel,
                                               DWORD limitMs) {
    struct Job {
        std::wstring userAgent;
        std::wstring url;
        int connectTimeoutMs;
        int receiveTimeoutMs;
        ProxyAdvice advice;
        UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    };
    auto job = std::make_shared<Job>(
        Job{request.userAgent, url, request.connectTimeoutMs, request.receiveTimeoutMs, {}});
    if (!job->done) return ProxyAdvice{ProxyAdvice::Kind::Unreadable, {}, ::GetLastError()};
    auto consult = [job]() noexcept {
        try {
            UniqueInternet session(
                ::WinHttpOpen(job->userAgent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
            if (session) {
                ::WinHttpSetTimeouts(session.get(), 0, job->connectTimeoutMs, job->receiveTimeoutMs,
                                     job->receiveTimeoutMs);
                job->advice = ConsultProxySettings(session.get(), job->url);
            } else {
                job->advice = ProxyAdvice{ProxyAdvice::Kind::Unreadable, {}, ::GetLastError()};
            }
        } catch (...) {
            job->advice = ProxyAdvice{ProxyAdvice::Kind::Unreadable, {}, ERROR_NOT_ENOUGH_MEMORY};
        }
        ::SetEvent(job->done.get());
    };
    try {
        std::thread(consult).detach();
    } catch (const std::system_error&) {
        consult();  // no thread to be had: ask here
    }
    const HANDLE handles[] = {job->done.get(), cancel};
    switch (::WaitForMultipleObjects(2, handles, FALSE, limitMs)) {
        case WAIT_OBJECT_0:
            return job->advice;
        case WAIT_TIMEOUT:
            return ProxyAdvice{ProxyAdvice::Kind::DiscoveryFailed, {}, ERROR_WINHTTP_TIMEOUT};
        default:
            return std::nullopt;
    }
}

class Transfer {
  public:
    Transfer(const TransferRequest& request, HANDLE cancel, TransferReport& report)
        : request_(request), cancel_(cancel), report_(report) {}

    int Run();
    // The last system code seen, for the caller's record.
    DWORD last_error() const { return lastError_; }

  private:
    class Attempt;
    struct Fetched {
        std::unique_ptr<AsyncRequest> request;
        AnswerHead head;
        int error = DOWNLOAD_OK;
    };
    enum class Body { Complete, Broken, WriteFailed, OverLimit, Cancelled };

    Fetched Fetch(std::wstring url, const TransferState* resume);
    std::unique_ptr<AsyncRequest> Connect(const std::wstring& url, const RequestTarget& target,
                                          const std::wstring& headers, int& error);
    HINTERNET SessionFor(const std::optional<ProxyRoute>& route);
    Body ReceiveBody(AsyncRequest& request, TargetFile& file);
    Body Interrupted(WaitResult result);
    int ErrorOfNoAnswer() const;
    // DOWNLOAD_OK when the size the last answer named (if any) is within the limits and fits on
    // the volume, else DOWNLOAD_ERROR_SIZE.
    int CheckNamedSize(TargetFile& file);
    // Whether `bytes` more may be written: past the expected size or the ceiling, or below the
    // free-space floor, they may not.
    bool MayWrite(TargetFile& file, std::uint64_t bytes);
    // Whether `bytes` more leave the free-space floor free (true with an expected size).
    bool HasRoom(TargetFile& file, std::uint64_t bytes);
    std::uint64_t Limit() const {
        return request_.expectedSize != 0 ? request_.expectedSize : request_.ceiling;
    }

    // A wait for the head also covers the connection (Wine waits for the head inside the send).
    DWORD HeadLimit() const {
        return static_cast<DWORD>(request_.connectTimeoutMs + request_.receiveTimeoutMs) +
               kWaitMarginMs;
    }
    DWORD ReadLimit() const {
        return static_cast<DWORD>(request_.receiveTimeoutMs) + kWaitMarginMs;
    }
    // Fetching a configuration script is one request: its connection and its answer.
    DWORD ProxyLookupLimit() const { return HeadLimit(); }

    const TransferRequest& request_;
    HANDLE cancel_;
    TransferReport& report_;
    std::vector<std::pair<std::optional<ProxyRoute>, UniqueInternet>> sessions_;
    TransferState state_;
    ReadSizer sizer_;
    std::wstring finalUrl_;  // where the last redirect led: resumes go there
    DWORD lastError_ = 0;    // the last system code, for the error's kind
    // Bytes that may still be written above the free-space floor as the volume last told, and
    // the bytes written since it was asked; nullopt: to be asked.
    std::optional<std::uint64_t> room_;
    std::uint64_t writtenSinceAsked_ = 0;
};

// One request's attempts as the proxy settings drive them; every send opens a request anew.
class Transfer::Attempt final : public ProxyAttempts::Request {
  public:
    Attempt(Transfer& transfer, const std::wstring& url, const RequestTarget& target,
            const std::wstring& headers)
        : transfer_(transfer), url_(url), target_(target), headers_(headers) {}

    bool Send() override {
        HINTERNET session = transfer_.SessionFor(route_);
        if (session == nullptr) return false;
        DWORD error = 0;
        std::unique_ptr<AsyncRequest> request =
            AsyncRequest::Open(session, target_, transfer_.request_.receiveTimeoutMs, error);
        if (!request) {
            transfer_.lastError_ = error;
            return false;
        }
        if (route_ && !SetRequestProxy(request->handle(), *route_)) {
            transfer_.lastError_ = ::GetLastError();
        }
        if (request->Send(headers_, transfer_.cancel_, transfer_.HeadLimit()) !=
            WaitResult::Completed) {
            transfer_.lastError_ = request->error();
            return false;
        }
        sent_ = std::move(request);
        transfer_.report_.Routed(route_ ? route_->proxy : std::wstring());
        return true;
    }
    bool Route(const ProxyRoute& route) override {
        route_ = route;  // the next send opens its request on that proxy's session
        return true;
    }
    std::optional<ProxyAdvice> Consult() override {
        if (IsSet(transfer_.cancel_)) return std::nullopt;
        return ConsultInBackground(transfer_.request_, url_, transfer_.cancel_,
                                   transfer_.ProxyLookupLimit());
    }
    void RecordError(DWORD code) override { transfer_.lastError_ = code; }

    std::unique_ptr<AsyncRequest> TakeSent() { return std::move(sent_); }

  private:
    Transfer& transfer_;
    const std::wstring& url_;
    const RequestTarget& target_;
    const std::wstring& headers_;
    std::optional<ProxyRoute> route_;  // nullopt: direct
    std::unique_ptr<AsyncRequest> sent_;
};

HINTERNET Transfer::SessionFor(const std::optional<ProxyRoute>& route) {
    for (const auto& [sessionRoute, session] : sessions_) {
        if (sessionRoute == route) return session.get();
    }
    UniqueInternet session = OpenAsyncSession(request_.userAgent, route, request_.connectTimeoutMs,
                                              request_.receiveTimeoutMs);
    if (!session) {
        lastError_ = ::GetLastError();
        return nullptr;
    }
    sessions_.emplace_back(route, std::move(session));
    return sessions_.back().second.get();
}

int Transfer::ErrorOfNoAnswer() const {
    if (IsSet(cancel_)) return DOWNLOAD_ERROR_CANCELLED;
    return IsCertificateRefusal(lastError_) ? DOWNLOAD_ERROR_CERTIFICATE : DOWNLOAD_ERROR_NO_ANSWER;
}

std::unique_ptr<AsyncRequest> Transfer::Connect(const std::wstring& url,
                                                const RequestTarget& target,
                                                const std::wstring& headers, int& error) {
    ProxyAttempts attempts;
    Attempt attempt(*this, url, target, headers);
    for (int i = 0; i < kRequestAttempts && !IsSet(cancel_); ++i) {
        if (!attempts.SendAttempt(attempt)) continue;
        std::unique_ptr<AsyncRequest> request = attempt.TakeSent();
        if (request->ReceiveHead(cancel_, HeadLimit()) == WaitResult::Completed) return request;
        lastError_ = request->error();
    }
    error = ErrorOfNoAnswer();
    return nullptr;
}

Transfer::Fetched Transfer::Fetch(std::wstring url, const TransferState* resume) {
    std::wstring headers;
    if (resume != nullptr && !resume->validator.empty()) {
        headers = L"Range: bytes=" + std::to_wstring(resume->offset) + L"-\r\nIf-Range: " +
                  resume->validator + L"\r\n";
    }
    Fetched fetched;
    for (int redirects = 0;; ++redirects) {
        const std::optional<RequestTarget> target = CrackTarget(url);
        if (!target) {
            fetched.error = redirects == 0 ? DOWNLOAD_ERROR_BAD_ARGUMENT : DOWNLOAD_ERROR_REDIRECT;
            return fetched;
        }
        std::unique_ptr<AsyncRequest> request = Connect(url, *target, headers, fetched.error);
        if (!request) return fetched;
        const int status = request->Status();
        report_.Answered(status);
        if (IsRedirect(status)) {
            const std::optional<std::wstring> location = request->Header(WINHTTP_QUERY_LOCATION);
            const std::optional<std::wstring> next =
                location ? ResolveLocation(url, *location) : std::nullopt;
            if (redirects == DOWNLOAD_MAX_REDIRECTS || !next ||
                (IsHttpsUrl(url) && !IsHttpsUrl(*next))) {
                fetched.error = DOWNLOAD_ERROR_REDIRECT;
                return fetched;
            }
            url = *next;
            report_.Redirected();
            continue;
        }
        fetched.head.status = status;
        if (const auto length = request->Header(WINHTTP_QUERY_CONTENT_LENGTH)) {
            fetched.head.contentLength = ParseLength(*length);
        }
        fetched.head.contentRange =
            request->Header(WINHTTP_QUERY_CUSTOM, L"Content-Range").value_or(L"");
        fetched.head.etag = request->Header(WINHTTP_QUERY_ETAG).value_or(L"");
        fetched.head.lastModified = request->Header(WINHTTP_QUERY_LAST_MODIFIED).value_or(L"");
        fetched.request = std::move(request);
        finalUrl_ = std::move(url);
        return fetched;
    }
}

Transfer::Body Transfer::Interrupted(WaitResult result) {
    if (result == WaitResult::Cancelled) return Body::Cancelled;
    if (result == WaitResult::TimedOut) sizer_.Stalled();
    return Body::Broken;
}

Transfer::Body Transfer::ReceiveBody(AsyncRequest& request, TargetFile& file) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (state_.total && state_.offset >= *state_.total) return Body::Complete;
        const Clock::time_point start = Clock::now();
        DWORD size = sizer_.size();
        if (sizer_.asksFirst()) {
            // Data trickles in: a read returns with what there is, not when the buffer is full.
            DWORD available = 0;
            const WaitResult asked = request.QueryAvailable(cancel_, ReadLimit(), available);
            if (asked != WaitResult::Completed) {
                lastError_ = request.error();
                return Interrupted(asked);
            }
            size = std::min<DWORD>(std::max<DWORD>(available, 1), ReadSizer::kLargest);
        }
        DWORD got = 0;
        const WaitResult read = request.Read(size, cancel_, ReadLimit(), got);
        if (read != WaitResult::Completed) {
            lastError_ = request.error();
            return Interrupted(read);
        }
        if (got == 0) {
            // The answer ended: whole unless its length, or the expected size, said more.
            return state_.offset < state_.total.value_or(request_.expectedSize) ? Body::Broken
                                                                                : Body::Complete;
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        sizer_.Completed(got, static_cast<std::uint32_t>(elapsed));
        if (state_.total)
            got = static_cast<DWORD>(std::min<std::uint64_t>(got, *state_.total - state_.offset));
        if (!MayWrite(file, got)) return Body::OverLimit;
        DWORD error = 0;
        if (!file.Write(request.data(), got, error)) {
            lastError_ = error;
            return Body::WriteFailed;
        }
        state_.offset += got;
        report_.Received(state_.offset);
    }
}

bool Transfer::HasRoom(TargetFile& file, std::uint64_t bytes) {
    if (request_.expectedSize != 0) return true;
    if (!room_ || *room_ < bytes || writtenSinceAsked_ >= kRoomRecheckBytes) {
        writtenSinceAsked_ = 0;
        const std::optional<std::uint64_t> free = file.FreeSpace();
        const std::uint64_t floor = request_.freeSpaceFloor;
        // A volume that does not tell leaves the bound to the ceiling.
        room_ = !free ? UINT64_MAX : *free > floor ? *free - floor : 0;
    }
    if (*room_ >= bytes) return true;
    lastError_ = ERROR_DISK_FULL;
    return false;
}

bool Transfer::MayWrite(TargetFile& file, std::uint64_t bytes) {
    const std::uint64_t limit = Limit();
    if (state_.offset > limit || bytes > limit - state_.offset) return false;
    if (!HasRoom(file, bytes)) return false;
    if (room_) *room_ -= std::min(*room_, bytes);
    writtenSinceAsked_ += bytes;
    return true;
}

int Transfer::CheckNamedSize(TargetFile& file) {
    const std::uint64_t expected = request_.expectedSize;
    // Told also when refused: the caller's record shows what the answer named.
    const std::uint64_t named = state_.total.value_or(expected);
    if (named != 0) report_.Sized(named);
    if (!state_.total) return DOWNLOAD_OK;
    const std::uint64_t total = *state_.total;
    if (expected != 0 ? total != expected : total > request_.ceiling) return DOWNLOAD_ERROR_SIZE;
    // What is still to come must fit now: the volume is asked afresh.
    room_.reset();
    return HasRoom(file, total - std::min(total, state_.offset)) ? DOWNLOAD_OK
                                                                 : DOWNLOAD_ERROR_SIZE;
}

int Transfer::Run() {
    DWORD error = 0;
    std::optional<TargetFile> file = TargetFile::CreateNew(request_.path, error);
    if (!file) {
        lastError_ = error;
        return DOWNLOAD_ERROR_FILE_CREATE;
    }
    Fetched fetched = Fetch(request_.url, nullptr);
    if (!fetched.request) return fetched.error;
    const Judgement first = JudgeFirstAnswer(fetched.head);
    if (first.verdict == Verdict::Fail) return DOWNLOAD_ERROR_HTTP_STATUS;
    state_ = first.state;
    if (const int sized = CheckNamedSize(*file); sized != DOWNLOAD_OK) return sized;

    std::unique_ptr<AsyncRequest> current = std::move(fetched.request);
    int resumes = 0;
    for (;;) {
        const Body body = ReceiveBody(*current, *file);
        current.reset();
        if (body == Body::Complete) break;
        if (body == Body::Cancelled) return DOWNLOAD_ERROR_CANCELLED;
        if (body == Body::WriteFailed) return DOWNLOAD_ERROR_FILE_WRITE;
        if (body == Body::OverLimit) return DOWNLOAD_ERROR_SIZE;

        // Broken: ask for the rest, or for the whole file when the rest cannot be validated.
        while (!current) {
            if (resumes == DOWNLOAD_MAX_RESUMES) return DOWNLOAD_ERROR_INCOMPLETE;
            ++resumes;
            report_.Resumed();
            if (::WaitForSingleObject(cancel_, ResumeDelayMs(resumes)) == WAIT_OBJECT_0) {
                return DOWNLOAD_ERROR_CANCELLED;
            }
            fetched = Fetch(finalUrl_, &state_);
            if (!fetched.request) {
                // A server that cannot be reached now may answer the next resume.
                if (fetched.error == DOWNLOAD_ERROR_NO_ANSWER) continue;
                return fetched.error;
            }
            const Judgement judgement = JudgeResumeAnswer(state_, fetched.head);
            switch (judgement.verdict) {
                case Verdict::Fail:
                    return DOWNLOAD_ERROR_HTTP_STATUS;
                case Verdict::StartOver:
                    state_.validator.clear();
                    continue;
                case Verdict::Restart:
                    if (!file->Truncate(error)) {
                        lastError_ = error;
                        return DOWNLOAD_ERROR_FILE_WRITE;
                    }
                    report_.Restarted();
                    report_.Received(0);
                    break;
                case Verdict::Append:
                    break;
            }
            state_ = judgement.state;
            if (const int sized = CheckNamedSize(*file); sized != DOWNLOAD_OK) return sized;
            current = std::move(fetched.request);
        }
    }
    if (!state_.total) report_.Sized(state_.offset);
    if (!file->Finish(error)) {
        lastError_ = error;
        return DOWNLOAD_ERROR_FILE_WRITE;
    }
    return DOWNLOAD_OK;
}

}  // namespace

int RunTransfer(const TransferRequest& request, HANDLE cancel, TransferReport& report) {
    Transfer transfer(request, cancel, report);
    const int result = transfer.Run();
    if (result != DOWNLOAD_OK) report.Failed(transfer.last_error());
    return result;
}
