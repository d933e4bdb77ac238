#include "pandrel/transfer.h"

#include <process.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/thread_stack.h"
#include "http/proxy_discovery.h"
#include "pandrel/pandrel.h"
#include "pandrel/parts.h"
#include "pandrel/request.h"
#include "pandrel/segment_plan.h"
#include "pandrel/target_file.h"
#include "pandrel/transfer_plan.h"
#include "pandrel/transfer_shared.h"

namespace {

using Clock = std::chrono::steady_clock;

// Beyond WinHTTP's own time-outs, for the wait this thread bounds itself: the lookup of the
// proxy settings, one request's connection and answer.
constexpr DWORD kWaitMarginMs = 2000;
// How often the thread that runs Perform reports and looks at the lanes at least.
constexpr DWORD kServeEveryMs = 100;
// The lead lane's reads, into a buffer on its own stack (see parts.cpp's kLaneReadBytes).
constexpr DWORD kLeadReadBytes = 128 * 1024;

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

std::uint32_t MsBetween(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A lead lane whose lookup of the proxy settings Perform gave up: it ends, having done nothing.
constexpr int kAbandoned = -1;

// The transfer's network work, on a thread of its own: the first request (the proxy settings,
// the attempts, the redirects), then the body as one answer after another, resumed when it
// breaks, or in parts over several lanes.
class Lead {
  public:
    Lead(std::shared_ptr<TransferShared> shared, int number, std::optional<ProxyAdvice> advice)
        : shared_(std::move(shared)),
          request_(shared_->request),
          number_(number),
          advice_(std::move(advice)) {}

    // DOWNLOAD_OK once every byte is written, else a DownloadError (or kAbandoned).
    int Run();

  private:
    class Attempt;
    struct Fetched {
        std::unique_ptr<BlockingRequest> request;
        AnswerHead head;
        std::wstring acceptRanges;
        int error = DOWNLOAD_OK;
    };
    enum class Body { Complete, Broken, WriteFailed, OverLimit, Stopped };

    bool abandoned() const { return shared_->abandoned(number_); }
    Fetched Fetch(std::wstring url, const TransferState* resume);
    std::unique_ptr<BlockingRequest> Connect(const std::wstring& url, const RequestTarget& target,
                                             const std::wstring& headers, int& error);
    HINTERNET SessionFor(const std::optional<ProxyRoute>& route);
    // The user's settings, looked up once for the whole transfer; nullopt when it is over.
    std::optional<ProxyAdvice> Consult(const std::wstring& url);
    // The rest of the file in parts; `whole` once every byte is written, else (DOWNLOAD_OK) the
    // rest is for Stream, from state_.
    int Split(std::unique_ptr<BlockingRequest> first, bool& whole);
    // The file as one answer after another from state_.offset: `current` the answer to go on
    // with, or none to resume at once.
    int Stream(std::unique_ptr<BlockingRequest> current);
    Body ReceiveBody(BlockingRequest& request);
    Body Interrupted(const BlockingRequest& request);
    int ErrorOfNoAnswer() const;
    // DOWNLOAD_OK when the size the last answer named (if any) is within the limits and fits on
    // the volume, else DOWNLOAD_ERROR_SIZE.
    int CheckNamedSize();
    bool StartOver();
    // False when the transfer is over for the lanes meanwhile.
    bool Pause(DWORD ms) { return ::WaitForSingleObject(shared_->stop(), ms) == WAIT_TIMEOUT; }
    void Failed(DWORD code) {
        lastError_ = code;
        shared_->Note([&](TransferFacts& facts) { facts.lastError = code; });
    }

    const std::shared_ptr<TransferShared> shared_;
    const TransferRequest& request_;
    const int number_;
    std::optional<ProxyAdvice> advice_;
    std::vector<std::pair<std::optional<ProxyRoute>, UniqueInternet>> sessions_;
    TransferState state_;
    ReadSizer sizer_;
    std::array<std::uint8_t, kLeadReadBytes> buffer_;  // the Lead lives on its thread's stack
    std::wstring finalUrl_;            // where the last redirect led: resumes and parts go there
    std::optional<ProxyRoute> route_;  // the last answer's (nullopt: direct): parts take it
    DWORD lastError_ = 0;              // the last system code, for the error's kind
};

// One request's attempts as the proxy settings drive them; every send opens a request anew.
class Lead::Attempt final : public ProxyAttempts::Request {
  public:
    Attempt(Lead& lead, const std::wstring& url, const RequestTarget& target,
            const std::wstring& headers)
        : lead_(lead), url_(url), target_(target), headers_(headers) {}

    bool Send() override {
        HINTERNET session = lead_.SessionFor(route_);
        if (session == nullptr) return false;
        DWORD error = 0;
        std::unique_ptr<BlockingRequest> request =
            BlockingRequest::Open(session, target_, lead_.request_.receiveTimeoutMs, error);
        if (!request) {
            lead_.Failed(error);
            return false;
        }
        if (route_ && !SetRequestProxy(request->handle(), *route_)) lead_.Failed(::GetLastError());
        if (!request->Send(headers_)) {
            lead_.Failed(request->error());
            return false;
        }
        sent_ = std::move(request);
        lead_.route_ = route_;
        const std::wstring proxy = route_ ? route_->proxy : std::wstring();
        lead_.shared_->Note([&](TransferFacts& facts) { facts.route = proxy; });
        return true;
    }
    bool Route(const ProxyRoute& route) override {
        route_ = route;  // the next send opens its request on that proxy's session
        return true;
    }
    std::optional<ProxyAdvice> Consult() override { return lead_.Consult(url_); }
    void RecordError(DWORD code) override { lead_.Failed(code); }

    std::unique_ptr<BlockingRequest> TakeSent() { return std::move(sent_); }

  private:
    Lead& lead_;
    const std::wstring& url_;
    const RequestTarget& target_;
    const std::wstring& headers_;
    std::optional<ProxyRoute> route_;  // nullopt: direct
    std::unique_ptr<BlockingRequest> sent_;
};

std::optional<ProxyAdvice> Lead::Consult(const std::wstring& url) {
    if (advice_) return advice_;
    if (shared_->stopped()) return std::nullopt;
    // Fetching a configuration script can take as long as its server lets it (Wine waits for
    // the script's answer without a limit): Perform's thread bounds the wait, and a lead lane
    // still waiting then is given up for one that goes direct.
    shared_->Consulting(number_, true);
    ProxyAdvice advice{ProxyAdvice::Kind::Unreadable, {}, 0};
    UniqueInternet session(::WinHttpOpen(request_.userAgent.c_str(),
                                         WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (session) {
        ::WinHttpSetTimeouts(session.get(), 0, request_.connectTimeoutMs, request_.receiveTimeoutMs,
                             request_.receiveTimeoutMs);
        advice = ConsultProxySettings(session.get(), url);
    } else {
        advice.error = ::GetLastError();
    }
    shared_->Consulting(number_, false);
    if (abandoned() || shared_->stopped()) return std::nullopt;
    advice_ = advice;  // the settings hold for the whole transfer
    return advice_;
}

HINTERNET Lead::SessionFor(const std::optional<ProxyRoute>& route) {
    for (const auto& [sessionRoute, session] : sessions_) {
        if (sessionRoute == route) return session.get();
    }
    UniqueInternet session = OpenSession(request_.userAgent, route, request_.connectTimeoutMs,
                                         request_.receiveTimeoutMs);
    if (!session) {
        Failed(::GetLastError());
        return nullptr;
    }
    sessions_.emplace_back(route, std::move(session));
    return sessions_.back().second.get();
}

int Lead::ErrorOfNoAnswer() const {
    if (shared_->stopped()) return DOWNLOAD_ERROR_CANCELLED;
    return IsCertificateRefusal(lastError_) ? DOWNLOAD_ERROR_CERTIFICATE : DOWNLOAD_ERROR_NO_ANSWER;
}

std::unique_ptr<BlockingRequest> Lead::Connect(const std::wstring& url, const RequestTarget& target,
                                               const std::wstring& headers, int& error) {
    ProxyAttempts attempts;
    Attempt attempt(*this, url, target, headers);
    for (int i = 0; i < kRequestAttempts && !shared_->stopped() && !abandoned(); ++i) {
        if (attempts.SendAttempt(attempt)) return attempt.TakeSent();
    }
    error = abandoned() ? kAbandoned : ErrorOfNoAnswer();
    return nullptr;
}

Lead::Fetched Lead::Fetch(std::wstring url, const TransferState* resume) {
    std::wstring headers;
    if (resume != nullptr && !resume->validator.empty()) {
        headers = RangeHeaders(resume->offset, std::nullopt, resume->validator);
    }
    Fetched fetched;
    for (int redirects = 0;; ++redirects) {
        const std::optional<RequestTarget> target = CrackTarget(url);
        if (!target) {
            fetched.error = redirects == 0 ? DOWNLOAD_ERROR_BAD_ARGUMENT : DOWNLOAD_ERROR_REDIRECT;
            return fetched;
        }
        std::unique_ptr<BlockingRequest> request = Connect(url, *target, headers, fetched.error);
        if (!request) return fetched;
        const int status = request->Status();
        shared_->Note([&](TransferFacts& facts) { facts.status = status; });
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
            shared_->Note([](TransferFacts& facts) { ++facts.redirects; });
            continue;
        }
        fetched.head = request->Head();
        fetched.acceptRanges = request->Header(WINHTTP_QUERY_ACCEPT_RANGES).value_or(L"");
        fetched.request = std::move(request);
        finalUrl_ = std::move(url);
        return fetched;
    }
}

Lead::Body Lead::Interrupted(const BlockingRequest& request) {
    if (shared_->stopped()) return Body::Stopped;
    Failed(request.error());
    if (request.error() == ERROR_WINHTTP_TIMEOUT) sizer_.Stalled();
    return Body::Broken;
}

Lead::Body Lead::ReceiveBody(BlockingRequest& request) {
    for (;;) {
        if (shared_->stopped()) return Body::Stopped;
        if (state_.total && state_.offset >= *state_.total) return Body::Complete;
        const Clock::time_point start = Clock::now();
        DWORD size = sizer_.size();
        if (sizer_.asksFirst()) {
            // Data trickles in: a read returns with what there is, not when the buffer is full.
            DWORD available = 0;
            if (!request.QueryAvailable(available)) return Interrupted(request);
            size = std::min<DWORD>(std::max<DWORD>(available, 1), ReadSizer::kLargest);
        }
        DWORD got = 0;
        if (!request.Read(buffer_.data(), std::min<DWORD>(size, kLeadReadBytes), got)) {
            return Interrupted(request);
        }
        if (shared_->stopped()) return Body::Stopped;
        if (got == 0) {
            // The answer ended: whole unless its length, or the expected size, said more.
            return state_.offset < state_.total.value_or(request_.expectedSize) ? Body::Broken
                                                                                : Body::Complete;
        }
        sizer_.Completed(got, MsBetween(start, Clock::now()));
        if (state_.total)
            got = static_cast<DWORD>(std::min<std::uint64_t>(got, *state_.total - state_.offset));
        if (!shared_->MayWrite(state_.offset, got)) return Body::OverLimit;
        DWORD error = 0;
        if (!shared_->WriteAt(state_.offset, buffer_.data(), got, error)) {
            if (error == ERROR_OPERATION_ABORTED) return Body::Stopped;
            Failed(error);
            return Body::WriteFailed;
        }
        state_.offset += got;
        const std::uint64_t offset = state_.offset;
        shared_->Note([&](TransferFacts& facts) {
            facts.received = offset;
            facts.contiguous = offset;
        });
    }
}

int Lead::CheckNamedSize() {
    const std::uint64_t expected = request_.expectedSize;
    // Told also when refused: the caller's record shows what the answer named.
    const std::uint64_t named = state_.total.value_or(expected);
    const std::optional<std::uint64_t> size = state_.total;
    shared_->Note([&](TransferFacts& facts) {
        if (named != 0) facts.named = named;
        facts.size = size;
    });
    if (!state_.total) return DOWNLOAD_OK;
    const std::uint64_t total = *state_.total;
    if (expected != 0 ? total != expected : total > request_.ceiling) return DOWNLOAD_ERROR_SIZE;
    // What is still to come must fit now: the volume is asked afresh.
    return shared_->HasRoom(total - std::min(total, state_.offset), true) ? DOWNLOAD_OK
                                                                          : DOWNLOAD_ERROR_SIZE;
}

bool Lead::StartOver() {
    DWORD error = 0;
    if (!shared_->Truncate(error)) {
        if (error != ERROR_OPERATION_ABORTED) Failed(error);
        return false;
    }
    shared_->Note([](TransferFacts& facts) { ++facts.restarts; });
    return true;
}

int Lead::Split(std::unique_ptr<BlockingRequest> first, bool& whole) {
    PartsJob job;
    job.total = *state_.total;
    job.validator = state_.validator;
    job.target = CrackTarget(finalUrl_).value_or(RequestTarget{});
    job.route = route_;
    job.session = SessionFor(route_);
    const PartsEnd end = FetchParts(shared_, job, std::move(first), buffer_);
    if (end.result != DOWNLOAD_OK) return end.result;
    switch (end.goOn) {
        case PartsEnd::GoOn::No:
            whole = true;
            state_.offset = *state_.total;
            return DOWNLOAD_OK;
        case PartsEnd::GoOn::WholeAgain:
            // Asked for without a Range: its 200 starts the file over.
            state_.validator.clear();
            break;
        case PartsEnd::GoOn::ResumeAt:
            break;
    }
    state_.offset = end.at;
    return DOWNLOAD_OK;
}

int Lead::Stream(std::unique_ptr<BlockingRequest> current) {
    for (;;) {
        if (current) {
            const Body body = ReceiveBody(*current);
            current.reset();
            if (body == Body::Complete) return DOWNLOAD_OK;
            if (body == Body::Stopped) return DOWNLOAD_ERROR_CANCELLED;
            if (body == Body::WriteFailed) return DOWNLOAD_ERROR_FILE_WRITE;
            if (body == Body::OverLimit) return DOWNLOAD_ERROR_SIZE;
        }
        // Broken: ask for the rest, or for the whole file when the rest cannot be validated.
        while (!current) {
            const std::optional<std::uint32_t> resume = shared_->CountResume();
            if (!resume) return DOWNLOAD_ERROR_INCOMPLETE;
            if (!Pause(ResumeDelayMs(static_cast<int>(*resume)))) return DOWNLOAD_ERROR_CANCELLED;
            Fetched fetched = Fetch(finalUrl_, &state_);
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
                    if (!StartOver()) {
                        return shared_->stopped() ? DOWNLOAD_ERROR_CANCELLED
                                                  : DOWNLOAD_ERROR_FILE_WRITE;
                    }
                    break;
                case Verdict::Append:
                    break;
            }
            state_ = judgement.state;
            if (const int sized = CheckNamedSize(); sized != DOWNLOAD_OK) return sized;
            current = std::move(fetched.request);
        }
    }
}

int Lead::Run() {
    Fetched fetched = Fetch(request_.url, nullptr);
    if (!fetched.request) return fetched.error;
    const Judgement first = JudgeFirstAnswer(fetched.head);
    if (first.verdict == Verdict::Fail) return DOWNLOAD_ERROR_HTTP_STATUS;
    state_ = first.state;
    if (const int sized = CheckNamedSize(); sized != DOWNLOAD_OK) return sized;
    shared_->Note([](TransferFacts& facts) { facts.parts = std::max(facts.parts, 1u); });

    std::unique_ptr<BlockingRequest> current = std::move(fetched.request);
    bool whole = false;
    if (request_.connections > 1 && MaySplit(fetched.head, fetched.acceptRanges)) {
        if (const int split = Split(std::move(current), whole); split != DOWNLOAD_OK) return split;
        const std::uint64_t offset = state_.offset;
        shared_->Note([&](TransferFacts& facts) { facts.received = offset; });
    }
    if (!whole) {
        if (const int streamed = Stream(std::move(current)); streamed != DOWNLOAD_OK) {
            return streamed;
        }
    }
    const std::uint64_t size = state_.offset;
    const bool sized = state_.total.has_value();
    shared_->Note([&](TransferFacts& facts) {
        if (!sized) facts.named = size;
        facts.size = size;
        facts.received = size;
        facts.contiguous = size;
    });
    return DOWNLOAD_OK;
}

struct LeadStart {
    std::shared_ptr<TransferShared> shared;
    int number;
    std::optional<ProxyAdvice> advice;
    int result = DOWNLOAD_ERROR_INTERNAL;
};

unsigned __stdcall LeadEntry(void* argument) {
    // Shared with Perform's thread, which reads the result once this thread has ended, unless it
    // gave the lane up meanwhile.
    const std::unique_ptr<std::shared_ptr<LeadStart>> held(
        static_cast<std::shared_ptr<LeadStart>*>(argument));
    LeadStart& start = **held;
    ReleaseUnusedStack();
    try {
        Lead lead(start.shared, start.number, start.advice);
        start.result = lead.Run();
    } catch (const std::bad_alloc&) {
        start.result = DOWNLOAD_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        start.result = DOWNLOAD_ERROR_INTERNAL;
    }
    return 0;
}

// The thread that runs Perform: starts the lead lane, reports what the lanes find (the progress
// at most every 100 ms), takes the digest as the file grows, bounds the lookup of the proxy
// settings, and ends the transfer on Cancel.
class Supervisor {
  public:
    Supervisor(const TransferRequest& request, HANDLE cancel, TransferReport& report,
               TargetFile& file)
        : request_(request),
          cancel_(cancel),
          report_(report),
          file_(file),
          shared_(std::make_shared<TransferShared>(request, file)) {
        if (request.digestTail) digest_.emplace(*request.digestTail);
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    int Run();
    std::optional<FileDigest>& digest() { return digest_; }
    DWORD last_error() { return shared_ ? shared_->facts().lastError : 0; }

  private:
    bool StartLead(std::optional<ProxyAdvice> advice);
    void Report(const TransferFacts& facts);
    bool Hash(const TransferFacts& facts);
    // A lookup of the proxy settings takes one request's connection and answer at most.
    DWORD ProxyLookupLimit() const {
        return static_cast<DWORD>(request_.connectTimeoutMs + request_.receiveTimeoutMs) +
               kWaitMarginMs;
    }

    const TransferRequest& request_;
    HANDLE cancel_;
    TransferReport& report_;
    TargetFile& file_;
    std::shared_ptr<TransferShared> shared_;
    std::optional<FileDigest> digest_;
    std::uint32_t digestGeneration_ = 0;
    std::shared_ptr<LeadStart> start_;
    UniqueHandle thread_;
    TransferFacts told_;  // what the report has been told
};

bool Supervisor::StartLead(std::optional<ProxyAdvice> advice) {
    const int number = shared_->lead() + 1;
    shared_->set_lead(number);
    start_ = std::make_shared<LeadStart>(LeadStart{shared_, number, std::move(advice)});
    auto handed = std::make_unique<std::shared_ptr<LeadStart>>(start_);
    thread_.reset(reinterpret_cast<HANDLE>(
        ::_beginthreadex(nullptr, 0, &LeadEntry, handed.get(), 0, nullptr)));
    if (!thread_) return false;
    static_cast<void>(handed.release());  // the thread's now
    return true;
}

void Supervisor::Report(const TransferFacts& facts) {
    if (facts.status != told_.status) report_.Answered(facts.status);
    if (facts.named != told_.named) report_.Sized(facts.named);
    if (facts.route && facts.route != told_.route) report_.Routed(*facts.route);
    for (std::uint32_t i = told_.redirects; i < facts.redirects; ++i) report_.Redirected();
    for (std::uint32_t i = told_.resumes; i < facts.resumes; ++i) report_.Resumed();
    for (std::uint32_t i = told_.restarts; i < facts.restarts; ++i) report_.Restarted();
    for (std::uint32_t i = told_.partsRefused; i < facts.partsRefused; ++i) report_.PartRefused();
    if (facts.parts > told_.parts) report_.Parts(facts.parts);
    report_.Received(facts.received);
    told_ = facts;
}

bool Supervisor::Hash(const TransferFacts& facts) {
    if (!digest_) return false;
    if (facts.generation != digestGeneration_) {
        // The file started over: what was hashed is of another file.
        digest_->Restart();
        digestGeneration_ = facts.generation;
    }
    return digest_->Advance(file_, facts.contiguous, facts.size);
}

int Supervisor::Run() {
    if (!shared_->ready()) return DOWNLOAD_ERROR_INTERNAL;
    if (!StartLead(std::nullopt)) return DOWNLOAD_ERROR_INTERNAL;
    int result = DOWNLOAD_OK;
    bool moreToHash = false;
    for (;;) {
        const HANDLE handles[] = {cancel_, thread_.get(), shared_->wake()};
        const DWORD woke =
            ::WaitForMultipleObjects(3, handles, FALSE, moreToHash ? 0 : kServeEveryMs);
        if (woke == WAIT_OBJECT_0) {
            result = DOWNLOAD_ERROR_CANCELLED;
            break;
        }
        const TransferFacts facts = shared_->facts();
        Report(facts);
        if (woke == WAIT_OBJECT_0 + 1) {
            result = start_->result;
            break;
        }
        const std::optional<ULONGLONG> since = shared_->consulting_since();
        if (since && ::GetTickCount64() - *since > ProxyLookupLimit()) {
            // A lookup that takes longer failed: another lead lane goes direct, and this one is
            // left to end by itself whenever the lookup returns.
            if (!StartLead(
                    ProxyAdvice{ProxyAdvice::Kind::DiscoveryFailed, {}, ERROR_WINHTTP_TIMEOUT})) {
                result = DOWNLOAD_ERROR_INTERNAL;
                break;
            }
            continue;
        }
        moreToHash = Hash(facts);
    }
    // Every lane ends, and none writes once the file is closed to them.
    shared_->Stop();
    shared_->CloseFile();
    const TransferFacts facts = shared_->facts();
    Report(facts);
    if (result != DOWNLOAD_OK) return result;
    // A digest that cannot be finished is no digest; the file stands.
    if (digest_) {
        if (facts.generation != digestGeneration_) digest_->Restart();
        if (!facts.size || !digest_->Finish(file_, *facts.size)) digest_.reset();
    }
    return DOWNLOAD_OK;
}

}  // namespace

int RunTransfer(const TransferRequest& request, HANDLE cancel, TransferReport& report,
                TransferOutcome& outcome) {
    DWORD error = 0;
    std::optional<TargetFile> file = TargetFile::CreateNew(request.path, error);
    if (!file) {
        report.Failed(error);
        return DOWNLOAD_ERROR_FILE_CREATE;
    }
    Supervisor supervisor(request, cancel, report, *file);
    const int result = supervisor.Run();
    if (result != DOWNLOAD_OK) {
        report.Failed(supervisor.last_error());
        return result;
    }
    if (!file->Finish(error, request.keepFile ? &outcome.file : nullptr)) {
        report.Failed(error);
        return DOWNLOAD_ERROR_FILE_WRITE;
    }
    outcome.digest = std::move(supervisor.digest());
    return DOWNLOAD_OK;
}
