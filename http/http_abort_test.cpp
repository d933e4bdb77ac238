// CloseHandles from another thread while SendRequest runs: each handle closed exactly once, no
// crash, and the request ends with false, whatever moment the abort hits.

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_test_support.h"
#include "testing/test_support.h"

namespace {

using http_test::HandleLedger;
using http_test::ImportHook;
using http_test::ScriptedServer;

// A WinHTTP function that, at its n-th call, first lets another thread close the client: the
// moment after the client took a handle for the call and before WinHTTP uses it.
namespace close_on_call {

std::unique_ptr<ImportHook> g_hook;
std::function<void()> g_close;  // run once
int g_callsLeft = 0;

void CloseNow() {
    if (!g_close || --g_callsLeft > 0) return;
    std::thread(std::exchange(g_close, nullptr)).join();
}

template <typename Fn>
Fn Next() {
    return reinterpret_cast<Fn>(g_hook->original());
}

BOOL WINAPI SetTimeouts(HINTERNET session, int resolve, int connect, int send, int receive) {
    CloseNow();
    return Next<decltype(&::WinHttpSetTimeouts)>()(session, resolve, connect, send, receive);
}

HINTERNET WINAPI Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    CloseNow();
    return Next<decltype(&::WinHttpConnect)>()(session, server, port, reserved);
}

BOOL WINAPI Send(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                 DWORD optionalLength, DWORD totalLength, DWORD_PTR context) {
    CloseNow();
    return Next<decltype(&::WinHttpSendRequest)>()(request, headers, headersLength, optional,
                                                   optionalLength, totalLength, context);
}

BOOL WINAPI Receive(HINTERNET request, LPVOID reserved) {
    CloseNow();
    return Next<decltype(&::WinHttpReceiveResponse)>()(request, reserved);
}

BOOL WINAPI Read(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read) {
    CloseNow();
    return Next<decltype(&::WinHttpReadData)>()(request, buffer, toRead, read);
}

}  // namespace close_on_call

TEST(HttpClientAbort, LedgerSeesADoubleClose) {
    HandleLedger ledger;
    HINTERNET session = ::WinHttpOpen(L"probe", 0, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    ::WinHttpCloseHandle(session);
    ::WinHttpCloseHandle(session);
    EXPECT_EQ(ledger.doubleCloses(), 1);
    EXPECT_EQ(ledger.openHandles(), 0u);
}

TEST(HttpClientAbort, CloseHandlesBetweenTakingAHandleAndUsingIt) {
    ScriptedServer server(R"({"default": {"body": "b", "repeat": 60000, "pieces": [4000],
        "piece_delay_ms": 5}})");
    const struct {
        const char* function;
        void* replacement;
        int call;
        bool callersProxy;  // a second session, for the proxy
    } cases[] = {
        {"WinHttpSetTimeouts", reinterpret_cast<void*>(&close_on_call::SetTimeouts), 1, false},
        {"WinHttpConnect", reinterpret_cast<void*>(&close_on_call::Connect), 1, false},
        {"WinHttpConnect", reinterpret_cast<void*>(&close_on_call::Connect), 2, true},
        {"WinHttpSendRequest", reinterpret_cast<void*>(&close_on_call::Send), 1, false},
        {"WinHttpReceiveResponse", reinterpret_cast<void*>(&close_on_call::Receive), 1, false},
        {"WinHttpReadData", reinterpret_cast<void*>(&close_on_call::Read), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.call));
        HandleLedger ledger;
        CHttpClient client(server.Url(L"/body"));
        // The server itself, named as the proxy: Wine sends it the same request.
        if (c.callersProxy) client.proxy = L"127.0.0.1:" + std::to_wstring(server.port());
        close_on_call::g_hook =
            std::make_unique<ImportHook>("winhttp.dll", c.function, c.replacement);
        close_on_call::g_callsLeft = c.call;
        close_on_call::g_close = [&client] { client.CloseHandles(); };
        EXPECT_FALSE(client.SendRequest(L"GET"));
        EXPECT_FALSE(close_on_call::g_close) << "the client never made that call";
        close_on_call::g_hook.reset();
        close_on_call::g_close = nullptr;
        EXPECT_EQ(client.lastError, static_cast<std::uint32_t>(ERROR_WINHTTP_OPERATION_CANCELLED));
        EXPECT_FALSE(client.sessionHandle || client.requestHandle);
        EXPECT_EQ(ledger.doubleCloses(), 0);
        EXPECT_EQ(ledger.opensOnClosed(), 0) << "a handle used after CloseHandles closed it";
        EXPECT_EQ(ledger.openHandles(), 0u) << "handles left open";
    }
}

TEST(HttpClientAbort, CloseHandlesFromAnotherThreadAtRandomMoments) {
    // An answer that takes about two seconds: late head, then a trickling body, so every abort
    // below lands while the request runs (in the send, the wait for the head or the body) and a
    // request that the abort does not stop is seen to read the whole body.
    constexpr std::uint32_t kBodyBytes = 90000;
    ScriptedServer server(R"({"default": {"head_delay_ms": 100, "body": "b", "repeat": 90000,
        "pieces": [1500], "piece_delay_ms": 30}})");
    HandleLedger ledger;
    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 25;
    constexpr int kLatestAbortMs = 400;

    struct Outcome {
        bool result = true;
        std::uint32_t lastError = 0;
        bool handlesLeft = true;
        ULONGLONG afterAbortMs = 0;
        std::uint32_t bodyBytes = kBodyBytes;
    };
    std::vector<Outcome> outcomes(kThreads * kRequestsEach);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t * 7919 + 1));
            std::uniform_int_distribution<int> delay(1, kLatestAbortMs);
            for (int i = 0; i < kRequestsEach; ++i) {
                Outcome& outcome = outcomes[t * kRequestsEach + i];
                CHttpClient client(server.Url(L"/slow"));
                client.receiveTimeout = 3000;
                std::atomic<bool> started{false};
                std::atomic<ULONGLONG> abortedAt{0};
                const int wait = delay(random);
                std::thread aborter([&] {
                    while (!started) ::Sleep(0);
                    ::Sleep(static_cast<DWORD>(wait));
                    abortedAt = ::GetTickCount64();
                    client.CloseHandles();
                });
                started = true;
                outcome.result = client.SendRequest(L"GET");
                const ULONGLONG ended = ::GetTickCount64();
                aborter.join();
                outcome.lastError = client.lastError;
                outcome.handlesLeft = client.sessionHandle || client.requestHandle;
                outcome.bodyBytes = client.responseBodyLength;
                outcome.afterAbortMs = ended > abortedAt ? ended - abortedAt : 0;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    // Ended by the abort, before the whole body was read.
    int cutShort = 0;
    for (const Outcome& outcome : outcomes) {
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.lastError, static_cast<std::uint32_t>(ERROR_WINHTTP_OPERATION_CANCELLED));
        EXPECT_FALSE(outcome.handlesLeft);
        // Wine lets a waiting call run to its next data or its time-out; never longer.
        EXPECT_LT(outcome.afterAbortMs, 3000u + 1000u);
        if (outcome.bodyBytes < kBodyBytes) ++cutShort;
    }
    EXPECT_EQ(cutShort, kThreads * kRequestsEach);
    EXPECT_EQ(ledger.doubleCloses(), 0);
    EXPECT_EQ(ledger.openHandles(), 0u) << "handles left open";
    EXPECT_GT(ledger.opened(), kThreads * kRequestsEach);
    EXPECT_GT(server.Requests().size(), 0u);
}

}  // namespace
