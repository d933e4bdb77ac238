// Pandrel.dll against real servers on 127.0.0.1: nginx for packages served as they are in the
// field, the scripted server for the faults (drops, resets, stalls, short bodies, silent servers,
// validators that change, redirects).

#include "pandrel/pandrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_test_support.h"
#include "pandrel/pandrel_test_support.h"
#include "testing/package_server.h"
#include "testing/test_support.h"

namespace {

using http_test::ScriptedServer;
using luau_test::PackageServer;
using namespace std::chrono_literals;
using pandrel_test::Download;
using pandrel_test::FilePlan;
using pandrel_test::Outcome;
using pandrel_test::PackageOnDisk;
using pandrel_test::RandomBytes;

std::wstring Target(const wchar_t* name) { return luau_test::ScratchDir() + name; }

bool HoldsExactly(const std::wstring& path, const std::string& bytes) {
    const std::optional<std::string> held = luau_test::ReadFileBytes(path);
    return held && *held == bytes;
}

bool Finished(const Outcome& outcome) {
    return !outcome.events.empty() && outcome.events.back().event == DOWNLOAD_EVENT_FINISH;
}

TEST(PandrelEvents, InOrderAtMostEvery100Ms) {
    // 2 MiB in pieces of 16 KiB every 15 ms: about two seconds, a few hundred network reads.
    const std::string package = RandomBytes(2 << 20, 1);
    ScriptedServer server(R"({"routes": {"/package": )" +
                          FilePlan(PackageOnDisk(L"events.bin", package),
                                   R"("pieces": [16384], "piece_delay_ms": 15)") +
                          "}}");
    Download download;
    const std::wstring path = Target(L"package");
    const Outcome outcome = download.Run(server.Url(L"/package"), path);

    ASSERT_EQ(outcome.result, 1) << outcome.error;
    EXPECT_EQ(outcome.error, DOWNLOAD_OK);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.total, package.size());
    EXPECT_EQ(outcome.received, package.size());
    EXPECT_TRUE(HoldsExactly(path, package));

    const auto& events = outcome.events;
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().event, DOWNLOAD_EVENT_START);
    EXPECT_EQ(events.front().value, 0);
    EXPECT_EQ(events.back().event, DOWNLOAD_EVENT_FINISH);
    EXPECT_EQ(events.back().value, 100);
    const auto& last = events[events.size() - 2];
    EXPECT_EQ(last.event, DOWNLOAD_EVENT_PROGRESS);
    EXPECT_EQ(last.value, 100);
    EXPECT_EQ(last.received, package.size());
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].event, DOWNLOAD_EVENT_PROGRESS);
        EXPECT_GE(events[i].value, events[i - 1].value);
        EXPECT_GE(events[i].received, events[i - 1].received);
        // At most one per 100 ms (the recorder's clock runs a little after the library's); only
        // the last one, when the file is whole, may follow sooner.
        if (i >= 2 && i + 2 < events.size()) {
            EXPECT_GE(events[i].at - events[i - 1].at, 95ms);
        }
    }
    for (const auto& event : events) EXPECT_EQ(event.thread, outcome.performThread);
    // Not one per network read, yet the display keeps moving: at least one each half second.
    EXPECT_LE(events.size(), 2 + outcome.took / 100ms + 2);
    EXPECT_GE(events.size(), 2 + outcome.took / 500ms);
}

TEST(PandrelEvents, ObjectReachedByTablePositions) {
    // As a program built apart from the library calls it: by position, not by name; the package
    // served by nginx.
    PackageServer server;
    const std::string package = RandomBytes(100000, 2);
    luau_test::WriteFileBytes(server.root() + L"p.bin", package);
    pandrel_test::Recorder recorder;
    IDownloadObject* object = CreateDownloadObject();
    ASSERT_NE(object, nullptr);
    const std::wstring url = server.Url(L"/p.bin");
    const std::wstring path = Target(L"by-position");
    using luau_test::CallSlot;
    CallSlot<void>(object, 1, static_cast<IHttpAsyncObserver*>(&recorder));
    CallSlot<void>(object, 4, 0, 0, 0, L"", L"");
    CallSlot<void>(object, 5, std::uint64_t{package.size()}, std::uint64_t{0}, std::uint64_t{0});
    CallSlot<void>(object, 3, url.c_str(), path.c_str());
    EXPECT_NE(CallSlot<int>(object, 8, 1), 0);
    EXPECT_EQ(CallSlot<int>(object, 10), 0);
    const auto* status = CallSlot<const DownloadStatus*>(object, 12);
    EXPECT_EQ(*reinterpret_cast<const std::int32_t*>(status), 200);
    EXPECT_EQ(*reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const char*>(status) + 8),
              package.size());
    void* progress = CallSlot<void*>(object, 13);
    EXPECT_EQ(CallSlot<std::uint32_t>(progress, 0), package.size());
    EXPECT_EQ(CallSlot<std::uint64_t>(progress, 1), package.size());
    // The observer is called at its position 0 with (source, event, value).
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.back().event, DOWNLOAD_EVENT_FINISH);
    CallSlot<void>(object, 9);  // Cancel after the end: harmless
    CallSlot<void>(object, 0);
    EXPECT_TRUE(HoldsExactly(path, package));

    ASSERT_TRUE(server.WaitForRequests(1, 5000));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].uri, "/p.bin");
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].bodyBytes, package.size());
    EXPECT_EQ(requests[0].range, "-");
}

TEST(PandrelEvents, PackageServerTakesTheReportPost) {
    // The fixture the updater's end-to-end tests use: the report goes out as the updater sends
    // it (a POST without body from the HTTP client) and shows in nginx's log with its query.
    PackageServer server;
    CHttpClient report(server.Url(L"/report/done?version=2.1.0.7&mode=0"));
    ASSERT_TRUE(report.SendRequest(L"POST")) << report.lastError;
    EXPECT_EQ(report.statusCode, L"200");
    ASSERT_TRUE(server.WaitForRequests(1, 5000));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "/report/done?version=2.1.0.7&mode=0");
    EXPECT_EQ(requests[0].status, 200);
}

// Each case: the answers of the package's path in turn; the download must end with `expected`.
struct ResumeCase {
    const char* name;
    std::string sequence;  // JSON list of plans
    std::string expected;
    int requests;
    bool rangeAsked;  // whether the second request carried Range and If-Range
    const char* validator;
    int receiveTimeoutMs = 0;
};

TEST(PandrelResume, BrokenTransfersEndWithTheWholeFile) {
    constexpr std::size_t kSize = 2 << 20;
    const std::string first = RandomBytes(kSize, 3);
    const std::string changed = RandomBytes(kSize + 12345, 4);
    const std::string file = PackageOnDisk(L"first.bin", first);
    const std::string newer = PackageOnDisk(L"changed.bin", changed);
    const std::string tag = R"("headers": ["ETag: \"v1\""], "ranges": true)";
    const std::string date =
        R"("headers": ["Last-Modified: Tue, 01 Oct 2024 10:00:00 GMT"], "ranges": true)";
    auto at = [&](double share) { return std::to_string(static_cast<std::size_t>(kSize * share)); };
    const ResumeCase cases[] = {
        {"drop at 10 %",
         "[" + FilePlan(file, tag + ", \"drop_at\": " + at(0.1)) + ", " + FilePlan(file, tag) + "]",
         first, 2, true, "\"v1\""},
        {"drop at 90 %",
         "[" + FilePlan(file, tag + ", \"drop_at\": " + at(0.9)) + ", " + FilePlan(file, tag) + "]",
         first, 2, true, "\"v1\""},
        {"reset at 50 %",
         "[" + FilePlan(file, tag + ", \"reset_at\": " + at(0.5)) + ", " + FilePlan(file, tag) +
             "]",
         first, 2, true, "\"v1\""},
        {"stall at 50 %",
         "[" + FilePlan(file, tag + ", \"stall_after\": " + at(0.5)) + ", " + FilePlan(file, tag) +
             "]",
         first, 2, true, "\"v1\"", 1000},
        {"validated by date",
         "[" + FilePlan(file, date + ", \"drop_at\": " + at(0.3)) + ", " + FilePlan(file, date) +
             "]",
         first, 2, true, "Tue, 01 Oct 2024 10:00:00 GMT"},
        // A 200 to the Range request: the file starts over with it.
        {"range ignored",
         "[" + FilePlan(file, R"("headers": ["ETag: \"v1\""], "drop_at": )" + at(0.3)) + ", " +
             FilePlan(file, R"("headers": ["ETag: \"v1\""])") + "]",
         first, 2, true, "\"v1\""},
        // If-Range names the old tag: the server sends its new file whole.
        {"etag changed",
         "[" + FilePlan(file, tag + ", \"drop_at\": " + at(0.3)) + ", " +
             FilePlan(newer, R"("headers": ["ETag: \"v2\""], "ranges": true)") + "]",
         changed, 2, true, "\"v1\""},
        // Nothing to validate a part with: the whole file again, never an unchecked append.
        {"no validator",
         "[" + FilePlan(file, "\"ranges\": true, \"drop_at\": " + at(0.3)) + ", " +
             FilePlan(file, "\"ranges\": true") + "]",
         first, 2, false, ""},
        {"weak tag only",
         "[" +
             FilePlan(file,
                      R"("headers": ["ETag: W/\"v1\""], "ranges": true, "drop_at": )" + at(0.3)) +
             ", " + FilePlan(file, R"("headers": ["ETag: W/\"v1\""], "ranges": true)") + "]",
         first, 2, false, ""},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(R"({"routes": {"/package": {"sequence": )" + c.sequence + "}}}");
        Download download;
        const std::wstring path = Target(luau_test::Widen(std::string("resume ") + c.name).c_str());
        const Outcome outcome = download.Run(server.Url(L"/package"), path, c.receiveTimeoutMs);
        EXPECT_EQ(outcome.result, 1) << outcome.error;
        EXPECT_TRUE(HoldsExactly(path, c.expected));
        EXPECT_EQ(outcome.total, c.expected.size());
        EXPECT_TRUE(Finished(outcome));
        // The record tells one resume, and whether the file had to start over.
        const bool startedOver =
            c.expected != first || !c.rangeAsked || std::string(c.name) == "range ignored";
        EXPECT_EQ(outcome.record.resumes, 1u);
        EXPECT_EQ(outcome.record.restarts, startedOver ? 1u : 0u);
        EXPECT_EQ(std::wstring(outcome.record.proxy), L"");
        EXPECT_GE(outcome.record.elapsedMs, 1u);

        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.requests));
        EXPECT_FALSE(requests[0].Header("Range"));
        const auto range = requests[1].Header("Range");
        EXPECT_EQ(range.has_value(), c.rangeAsked);
        if (c.rangeAsked) {
            // From a byte the first answer really delivered (a read cut short is asked again).
            const std::string prefix = "bytes=";
            ASSERT_EQ(range->substr(0, prefix.size()), prefix);
            const std::size_t from = std::stoul(range->substr(prefix.size()));
            EXPECT_GT(from, 0u);
            EXPECT_EQ(range->back(), '-');
            EXPECT_EQ(requests[1].Header("If-Range").value_or(""), c.validator);
        }
    }
}

TEST(PandrelFailures, NeverReportedAsSuccess) {
    constexpr std::size_t kSize = 1 << 20;
    const std::string file = PackageOnDisk(L"failing.bin", RandomBytes(kSize, 5));
    const std::string tag = R"("headers": ["ETag: \"v1\""], "ranges": true)";
    // Each answer breaks after 100 KB of its part: six of them never reach the end.
    const std::string drop = FilePlan(file, tag + ", \"drop_at\": 100000");
    const struct {
        const char* name;
        std::string plan;
        int error;
        int status;
        int requests;  // at the package's path
    } cases[] = {
        // The first answer and five resumes all break.
        {"drops in a row",
         R"({"sequence": [)" + drop + "," + drop + "," + drop + "," + drop + "," + drop + "," +
             drop + "," + FilePlan(file, tag) + "]}",
         DOWNLOAD_ERROR_INCOMPLETE, 206, 6},
        // Content-Length announces more than ever comes; nothing to validate a part with.
        {"body cut short", FilePlan(file, "\"length\": 1100000, \"close\": true"),
         DOWNLOAD_ERROR_INCOMPLETE, 200, 6},
        {"not found", R"({"status": "404 Not Found", "body": "missing"})",
         DOWNLOAD_ERROR_HTTP_STATUS, 404, 1},
        {"server error", R"({"status": "500 Internal Server Error", "body": "oops"})",
         DOWNLOAD_ERROR_HTTP_STATUS, 500, 1},
        {"resume refused",
         R"({"sequence": [)" + drop + R"(, {"status": "503 Busy", "body": "x"}]})",
         DOWNLOAD_ERROR_HTTP_STATUS, 503, 2},
        {"partial content unasked", R"({"status": "206 Partial Content", "body": "part"})",
         DOWNLOAD_ERROR_HTTP_STATUS, 206, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(R"({"routes": {"/package": )" + c.plan + "}}");
        Download download;
        const std::wstring path = Target(luau_test::Widen(std::string("failed ") + c.name).c_str());
        const Outcome outcome = download.Run(server.Url(L"/package"), path);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_FALSE(Finished(outcome));
        EXPECT_FALSE(luau_test::PathExists(path)) << "a failed transfer leaves its file behind";
        EXPECT_EQ(server.Count("/package"), c.requests);
    }

    // No server at all.
    Download download;
    const Outcome outcome = download.Run(L"http://127.0.0.1:1/package", Target(L"unreachable"));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_NO_ANSWER);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.record.systemError, 0u) << "the record names why";
}

// The bounds of SetLimits. With an expected size, an answer that names another one fails before
// a byte is written, a body that goes past it fails there, one that ends short of it is resumed
// like any broken body; without one, the ceiling bounds the file the same way. A body without an
// end stops at the bound.
TEST(PandrelLimits, TransfersStayWithinTheirBounds) {
    constexpr std::uint64_t kSize = 300000;
    const std::string package = RandomBytes(kSize, 12);
    const std::string file = PackageOnDisk(L"bounded.bin", package);
    ScriptedServer server(
        R"({"routes": {"/endless": {"endless": true, "length": "none"}, "/sized": )" +
        FilePlan(file) + R"(, "/unsized": )" + FilePlan(file, R"("length": "none")") +
        R"(, "/chunked": )" + FilePlan(file, R"("chunked": [65536])") + "}}");
    const struct {
        const char* name;
        const wchar_t* path;
        std::uint64_t expected;
        std::uint64_t ceiling;
        int error;
        int requests;
        bool nothingWritten;
    } cases[] = {
        {"expected, endless body", L"/endless", kSize, 0, DOWNLOAD_ERROR_SIZE, 1, false},
        {"expected, longer length named", L"/sized", kSize - 1, 0, DOWNLOAD_ERROR_SIZE, 1, true},
        {"expected, shorter length named", L"/sized", kSize + 1, 0, DOWNLOAD_ERROR_SIZE, 1, true},
        {"expected, longer body without length", L"/unsized", kSize - 1, 0, DOWNLOAD_ERROR_SIZE, 1,
         false},
        {"expected, longer chunked body", L"/chunked", kSize - 1, 0, DOWNLOAD_ERROR_SIZE, 1, false},
        {"expected, shorter body without length", L"/unsized", kSize + 1, 0,
         DOWNLOAD_ERROR_INCOMPLETE, 1 + DOWNLOAD_MAX_RESUMES, false},
        {"expected, body without length", L"/unsized", kSize, 0, DOWNLOAD_OK, 1, false},
        {"expected, chunked body", L"/chunked", kSize, 0, DOWNLOAD_OK, 1, false},
        {"ceiling, endless body", L"/endless", 0, 1 << 20, DOWNLOAD_ERROR_SIZE, 1, false},
        {"ceiling, longer length named", L"/sized", 0, kSize - 1, DOWNLOAD_ERROR_SIZE, 1, true},
        {"ceiling, longer body without length", L"/unsized", 0, kSize - 1, DOWNLOAD_ERROR_SIZE, 1,
         false},
        {"ceiling, body as long as the ceiling", L"/unsized", 0, kSize, DOWNLOAD_OK, 1, false},
        {"ceiling, length named as long", L"/sized", 0, kSize, DOWNLOAD_OK, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = server.Count(luau_test::Narrow(c.path));
        Download download;
        download.object()->SetLimits(c.expected, c.ceiling, 0);
        const std::wstring path =
            Target(luau_test::Widen(std::string("bounded ") + c.name).c_str());
        pandrel_test::BackgroundRun run(download, server.Url(c.path), path);
        ASSERT_TRUE(run.WaitDone(60000)) << "the transfer went on past its bound";
        const Outcome& outcome = run.Finish();
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(server.Count(luau_test::Narrow(c.path)) - before, c.requests);
        if (c.error == DOWNLOAD_OK) {
            EXPECT_EQ(outcome.result, 1);
            EXPECT_TRUE(HoldsExactly(path, package));
            EXPECT_EQ(outcome.total, kSize);
            continue;
        }
        EXPECT_EQ(outcome.result, 0);
        EXPECT_FALSE(Finished(outcome));
        EXPECT_FALSE(luau_test::PathExists(path)) << "the refused file stays";
        const std::uint64_t bound = c.expected != 0 ? c.expected : c.ceiling;
        EXPECT_LE(outcome.received64, bound);
        // Refused by the answer's head, or in the body.
        if (c.nothingWritten) {
            EXPECT_EQ(outcome.received64, 0u);
        } else {
            EXPECT_GT(outcome.received64, 0u);
        }
    }
}

TEST(PandrelRedirects, FollowedUpToTen) {
    const std::string package = RandomBytes(300000, 6);
    const std::string file = PackageOnDisk(L"redirected.bin", package);
    auto to = [](const char* status, const std::string& location) {
        return R"({"status": ")" + std::string(status) + R"(", "headers": ["Location: )" +
               location + R"("], "body": ""})";
    };
    std::string routes = R"("/a": )" + to("301 Moved Permanently", "b") + R"(, "/b": )" +
                         to("302 Found", "http://127.0.0.1:{port}/c/") + R"(, "/c/": )" +
                         to("307 Temporary Redirect", "../files/p.bin?x=1") +
                         R"(, "/files/p.bin": )" + FilePlan(file);
    for (int i = 0; i < 11; ++i) {
        routes += ", \"/hop" + std::to_string(i) +
                  "\": " + to("302 Found", "/hop" + std::to_string(i + 1));
    }
    routes += R"(, "/hop11": )" + FilePlan(file);
    routes += R"(, "/elsewhere": )" + to("302 Found", "ftp://127.0.0.1/p.bin");
    ScriptedServer server(R"({"routes": {)" + routes + "}}");

    Download download;
    const std::wstring path = Target(L"redirected");
    const Outcome chain = download.Run(server.Url(L"/a"), path);
    EXPECT_EQ(chain.result, 1) << chain.error;
    EXPECT_EQ(chain.status, 200);
    EXPECT_TRUE(HoldsExactly(path, package));
    EXPECT_EQ(chain.record.redirects, 3u);
    for (const char* hop : {"/a", "/b", "/c/", "/files/p.bin"})
        EXPECT_EQ(server.Count(hop), 1) << hop;

    // /hop1 to /hop10 are the ten redirects followed; /hop10's own redirect is one too many.
    Download tooMany;
    const Outcome loop = tooMany.Run(server.Url(L"/hop0"), Target(L"too many"));
    EXPECT_EQ(loop.result, 0);
    EXPECT_EQ(loop.error, DOWNLOAD_ERROR_REDIRECT);
    EXPECT_EQ(server.Count("/hop10"), 1);
    EXPECT_EQ(server.Count("/hop11"), 0);
    EXPECT_FALSE(luau_test::PathExists(Target(L"too many")));

    Download otherScheme;
    const Outcome ftp = otherScheme.Run(server.Url(L"/elsewhere"), Target(L"ftp"));
    EXPECT_EQ(ftp.error, DOWNLOAD_ERROR_REDIRECT);
}

TEST(PandrelCancel, PerformReturnsPromptly) {
    const std::string file = PackageOnDisk(L"trickle.bin", RandomBytes(20000, 7));
    const struct {
        const char* name;
        std::string plan;
        bool afterProgress;  // cancel once bytes have arrived, else once the request is in
    } cases[] = {
        {"silent server", R"({"silent": true})", false},
        {"a byte a second", FilePlan(file, R"("pieces": [1], "piece_delay_ms": 1000)"), true},
        {"slow head", R"({"head_delay_ms": 60000, "body": "late"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(R"({"routes": {"/package": )" + c.plan + "}}");
        Download download;
        const std::wstring path =
            Target(luau_test::Widen(std::string("cancelled ") + c.name).c_str());
        pandrel_test::BackgroundRun run(download, server.Url(L"/package"), path);
        ASSERT_TRUE(luau_test::WaitUntil(
            [&] {
                return c.afterProgress ? download.object()->GetProgress()->GetReceived() > 0
                                       : server.Count("/package") > 0;
            },
            10000));
        ::Sleep(300);  // well inside the wait for the server
        const auto cancelled = std::chrono::steady_clock::now();
        download.object()->Cancel();
        const bool returned = run.WaitDone(2000);
        const auto took = std::chrono::steady_clock::now() - cancelled;
        const Outcome& outcome = run.Finish();
        EXPECT_TRUE(returned) << "Perform still ran 2 s after Cancel";
        EXPECT_LT(took, 2s);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_CANCELLED);
        EXPECT_FALSE(Finished(outcome));
        EXPECT_FALSE(luau_test::PathExists(path));
    }
}

TEST(PandrelCancel, CancelledObjectStaysCancelled) {
    ScriptedServer server(R"({"default": {"body": "data"}})");
    Download download;
    download.object()->Cancel();
    const Outcome outcome = download.Run(server.Url(L"/package"), Target(L"never"));
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_CANCELLED);
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_FALSE(luau_test::PathExists(Target(L"never")));
}

TEST(PandrelTarget, CreatedNewOrNotAtAll) {
    PackageServer server;
    luau_test::WriteFileBytes(server.root() + L"p.bin", "package");
    const std::wstring existing = Target(L"existing");
    luau_test::WriteFileBytes(existing, "kept");
    const std::wstring outside = Target(L"outside\\precious.txt");
    luau_test::WriteFileBytes(outside, "precious");
    const std::wstring link = Target(L"link");
    luau_test::PlantUnixLink(outside, link);
    const std::wstring dangling = Target(L"dangling");
    luau_test::WriteFileBytes(Target(L"outside\\not-yet"), "");
    luau_test::PlantUnixLink(Target(L"outside\\not-yet"), dangling);
    ASSERT_TRUE(::DeleteFileW(Target(L"outside\\not-yet").c_str()));
    const std::wstring url = server.Url(L"/p.bin");

    const struct {
        const char* name;
        std::wstring url;
        std::wstring path;
        int flags;
        int error;
    } cases[] = {
        {"file exists", url, existing, 1, DOWNLOAD_ERROR_FILE_CREATE},
        {"link to a file", url, link, 1, DOWNLOAD_ERROR_FILE_CREATE},
        {"dangling link", url, dangling, 1, DOWNLOAD_ERROR_FILE_CREATE},
        {"no folder", url, Target(L"missing\\p.bin"), 1, DOWNLOAD_ERROR_FILE_CREATE},
        {"no path", url, L"", 1, DOWNLOAD_ERROR_BAD_ARGUMENT},
        {"no url", L"", Target(L"a"), 1, DOWNLOAD_ERROR_BAD_ARGUMENT},
        {"not http", L"ftp://127.0.0.1/p.bin", Target(L"b"), 1, DOWNLOAD_ERROR_BAD_ARGUMENT},
        {"not a url", L"package.zip", Target(L"c"), 1, DOWNLOAD_ERROR_BAD_ARGUMENT},
        {"other flags", url, Target(L"d"), 0, DOWNLOAD_ERROR_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IDownloadObject* object = CreateDownloadObject();
        ASSERT_NE(object, nullptr);
        object->SetTarget(c.url.c_str(), c.path.c_str());
        EXPECT_EQ(object->Perform(c.flags), 0);
        EXPECT_EQ(object->GetErrorCode(), c.error);
        object->Destroy();
    }
    EXPECT_EQ(luau_test::ReadFileBytes(existing), "kept");
    EXPECT_EQ(luau_test::ReadFileBytes(outside), "precious");
    EXPECT_FALSE(luau_test::PathExists(Target(L"outside\\not-yet")));
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(PandrelTarget, FileHeldWhileWritten) {
    // Nobody may write to, rename or delete the file while the transfer writes it.
    const std::string package = RandomBytes(600000, 8);
    ScriptedServer server(R"({"routes": {"/package": )" +
                          FilePlan(PackageOnDisk(L"held.bin", package),
                                   R"("pieces": [16384], "piece_delay_ms": 100)") +
                          "}}");
    Download download;
    const std::wstring path = Target(L"held");
    pandrel_test::BackgroundRun run(download, server.Url(L"/package"), path);
    ASSERT_TRUE(luau_test::WaitUntil(
        [&] { return download.object()->GetProgress()->GetReceived() > 0; }, 10000));
    UniqueFile writer(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer) << "opened for writing meanwhile";
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_FALSE(::MoveFileW(path.c_str(), Target(L"moved").c_str()));
    UniqueFile reader(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(reader) << "reading along is allowed";
    reader.reset();
    EXPECT_FALSE(run.done()) << "the transfer ended before the checks: they proved nothing";
    const Outcome& outcome = run.Finish();
    EXPECT_EQ(outcome.result, 1) << outcome.error;
    EXPECT_TRUE(HoldsExactly(path, package));
}

TEST(PandrelTarget, FullDiskFails) {
    // A 2 MiB tmpfs mounted by the fixture (full_disk.sh); a 4 MiB package cannot fit. Its size
    // is given, so no free-space floor stops it first: the disk fills.
    const std::string unixDir = LUAU_PANDREL_FULL_DISK;
    std::wstring dir = L"Z:" + luau_test::Widen(unixDir);
    std::replace(dir.begin(), dir.end(), L'/', L'\\');
    if (!luau_test::PathExists(dir + L"\\.mounted")) {
        GTEST_SKIP() << "no small disk mounted on " << unixDir << " (mounting a tmpfs needs root)";
    }
    PackageServer server;
    luau_test::WriteFileBytes(server.root() + L"big.bin", RandomBytes(4 << 20, 9));
    const std::wstring path = dir + L"\\package";
    {
        Download download;
        download.object()->SetLimits(4 << 20, 0, 0);
        const Outcome outcome = download.Run(server.Url(L"/big.bin"), path);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_FILE_WRITE);
        EXPECT_FALSE(Finished(outcome));
        EXPECT_FALSE(luau_test::PathExists(path)) << "the partial file stays on the full disk";
    }

    // Without a size, no write may leave less than the floor free: the default 64 MiB is more
    // than the whole disk, so even 1 MiB that names its length is refused before a byte is
    // written; a body without a length stops at the floor given; one that leaves it free is
    // written whole. Each case here waits for the file of the one before to be gone.
    const std::string mib = RandomBytes(1 << 20, 10);
    const std::string unsized = PackageOnDisk(L"floor.bin", RandomBytes(3 << 19, 11));
    luau_test::WriteFileBytes(server.root() + L"mib.bin", mib);
    ScriptedServer scripted(R"({"routes": {"/unsized": )" +
                            FilePlan(unsized, R"("length": "none")") + R"(, "/mib": )" +
                            FilePlan(PackageOnDisk(L"mib.bin", mib), R"("length": "none")") + "}}");
    const struct {
        const char* name;
        std::wstring url;
        std::uint64_t floor;  // 0: the default
        bool whole;
    } cases[] = {
        {"default floor, length named", server.Url(L"/mib.bin"), 0, false},
        {"default floor, no length", scripted.Url(L"/mib"), 0, false},
        {"1 MiB floor, 1.5 MiB without a length", scripted.Url(L"/unsized"), 1 << 20, false},
        {"512 KiB floor, 1 MiB without a length", scripted.Url(L"/mib"), 1 << 19, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Download download;
        download.object()->SetLimits(0, 0, c.floor);
        const Outcome outcome = download.Run(c.url, path);
        if (c.whole) {
            EXPECT_EQ(outcome.result, 1) << outcome.error;
            EXPECT_TRUE(HoldsExactly(path, mib));
            EXPECT_TRUE(::DeleteFileW(path.c_str()));
            continue;
        }
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_SIZE);
        EXPECT_EQ(outcome.record.systemError, static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_FALSE(luau_test::PathExists(path));
        ULARGE_INTEGER free{};
        ASSERT_TRUE(::GetDiskFreeSpaceExW((dir + L"\\").c_str(), &free, nullptr, nullptr));
        if (c.floor == 0) {
            EXPECT_EQ(outcome.received, 0u) << "written although the disk is below the floor";
        } else {
            // It wrote up to the floor: what it wrote and what is free now came to the disk.
            // It wrote until the next write would have crossed the floor.
            EXPECT_GT(outcome.received, 0u);
            EXPECT_LE(outcome.received + c.floor, free.QuadPart + (64 << 10));
        }
    }
}

}  // namespace

namespace {

using pandrel_test::PartedPlan;
using pandrel_test::Sha256;

constexpr std::uint64_t kPart = 4 << 20;  // Perform's part (pandrel.h)

// Requests that asked for a part: "bytes=FIRST-LAST" read into [first, last + 1).
struct AskedRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};
std::optional<AskedRange> ParseAsked(const std::string& range) {
    const std::string prefix = "bytes=";
    if (range.rfind(prefix, 0) != 0) return std::nullopt;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || dash + 1 == range.size()) return std::nullopt;
    return AskedRange{std::stoull(range.substr(prefix.size(), dash - prefix.size())),
                      std::stoull(range.substr(dash + 1)) + 1};
}

// Whether the parts asked for, with the first answer's part 0, cover bytes [0, size).
bool CoverTheFile(std::vector<AskedRange> asked, std::uint64_t size) {
    asked.push_back({0, std::min(size, kPart)});
    std::sort(asked.begin(), asked.end(),
              [](const AskedRange& a, const AskedRange& b) { return a.first < b.first; });
    std::uint64_t covered = 0;
    for (const AskedRange& range : asked) {
        if (range.first > covered) return false;
        covered = std::max(covered, range.end);
    }
    return covered >= size;
}

bool ProgressOnlyGrows(const Outcome& outcome) {
    for (std::size_t i = 1; i < outcome.events.size(); ++i) {
        if (outcome.events[i].received < outcome.events[i - 1].received) return false;
    }
    return true;
}

// Files of every size from nginx, as they are served in the field: one that has more than one
// part comes over as many connections as asked, each asking for its part by Range with If-Range
// on the file's ETag, their bytes at their offsets; the progress counts them all. A file of one
// part, or one connection asked for, comes as one answer as before.
TEST(PandrelParts, FilesOfEverySizeArriveWhole) {
    PackageServer server;
    const struct {
        const char* name;
        std::uint64_t size;
        int connections;  // SetOptions' (0: the default, 4)
        bool split;
    } cases[] = {
        {"one byte", 1, 0, false},
        {"a part and a bit", kPart + kPart / 8, 0, false},
        {"two parts", 2 * kPart, 0, true},
        {"exactly four parts", 4 * kPart, 4, true},
        {"exactly four parts, one connection", 4 * kPart, 1, false},
        {"four parts and some", 4 * kPart + 12345, 0, true},
        {"eight connections", 8 * kPart + 1, 8, true},
        {"more connections than the most", 3 * kPart, 50, true},
    };
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = RandomBytes(static_cast<std::size_t>(c.size), ++seed);
        const std::wstring name = L"p" + std::to_wstring(seed) + L".bin";
        luau_test::WriteFileBytes(server.root() + name, package);
        const std::size_t before = server.Requests().size();
        Download download;
        const std::wstring path = Target(luau_test::Widen(std::string("parts ") + c.name).c_str());
        const Outcome outcome = download.Run(server.Url(L"/" + name), path, 0, 0, c.connections);
        ASSERT_EQ(outcome.result, 1) << outcome.error;
        EXPECT_TRUE(HoldsExactly(path, package));
        EXPECT_EQ(outcome.total, c.size);
        EXPECT_EQ(outcome.received64, c.size);
        EXPECT_TRUE(Finished(outcome));
        EXPECT_TRUE(ProgressOnlyGrows(outcome));
        const DownloadRecord& record = outcome.record;
        EXPECT_EQ(record.resumes, 0u);
        EXPECT_EQ(record.restarts, 0u);
        EXPECT_EQ(record.partsRefused, 0u);

        const std::size_t requests =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, c.size / kPart));
        ASSERT_TRUE(server.WaitForRequests(before + (c.split ? 2 : 1), 10000));
        const auto logged = server.Requests();
        const std::vector<PackageServer::LoggedRequest> mine(logged.begin() + before, logged.end());
        // nginx logs a request when it has ended: the first one, cut short after its part, may
        // come after others.
        const auto whole = std::count_if(mine.begin(), mine.end(),
                                         [](const auto& request) { return request.range == "-"; });
        EXPECT_EQ(whole, 1) << "one request asks for the whole file, the first";
        if (!c.split) {
            EXPECT_EQ(record.parts, 1u);
            EXPECT_EQ(mine.size(), 1u);
            continue;
        }
        const int most = c.connections == 0 ? DOWNLOAD_DEFAULT_CONNECTIONS
                                            : std::min(c.connections, DOWNLOAD_MAX_CONNECTIONS);
        EXPECT_GE(record.parts, 2u);
        EXPECT_LE(record.parts, static_cast<std::uint32_t>(std::min<std::size_t>(most, requests)));
        // Every other request asks for a part of this file, by its tag.
        std::vector<AskedRange> asked;
        for (const auto& request : mine) {
            if (request.range == "-") continue;
            SCOPED_TRACE(request.range);
            const std::optional<AskedRange> range = ParseAsked(request.range);
            ASSERT_TRUE(range);
            EXPECT_LT(range->first, range->end);
            EXPECT_LE(range->end, c.size);
            EXPECT_EQ(request.status, 206);
            // nginx logs the tag's quotes as \x22.
            EXPECT_EQ(request.ifRange.rfind("\\x22", 0), 0u) << "If-Range names the ETag";
            asked.push_back(*range);
        }
        EXPECT_GE(mine.size(), requests) << "at least a request a part";
        EXPECT_TRUE(CoverTheFile(asked, c.size));
    }
}

}  // namespace

namespace {

using pandrel_test::PartedPlan;

constexpr std::uint64_t kSplitPart = 4 << 20;  // Perform's part (pandrel.h)

// What the scripted server did with a request for a part: "bytes=FIRST-LAST".
std::optional<std::pair<std::uint64_t, std::uint64_t>> RangeOf(const http_test::LoggedRequest& r) {
    const std::optional<std::string> range = r.Header("Range");
    if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
    const std::size_t dash = range->find('-');
    if (dash == std::string::npos || dash + 1 == range->size()) return std::nullopt;
    return std::make_pair(std::stoull(range->substr(6, dash - 6)),
                          std::stoull(range->substr(dash + 1)));
}

// A file of three parts and some from servers that fail its parts in the ways of the field:
// the transfer goes on with fewer connections, or one, or starts over when the file changed,
// and ends with exactly the file the server has; never a byte appended that it did not check.
// The sequence counts the requests for the path in the order they came: 0 is the first
// answer, the whole file; 1 and on ask for parts.
TEST(PandrelParts, PartsThatFailLeaveTheRestToOthersAndTheFileWhole) {
    enum Over { kNever, kAlways, kMay };
    constexpr std::uint64_t kSize = 3 * kSplitPart + 100;
    const std::string first = RandomBytes(kSize, 41);
    const std::string changed = RandomBytes(kSize + 4321, 42);
    const std::string file = PackageOnDisk(L"parted.bin", first);
    const std::string newer = PackageOnDisk(L"parted-newer.bin", changed);
    const std::string parted = PartedPlan(file);
    const std::string noRanges =
        FilePlan(file, R"("headers": ["ETag: \"v1\""], "pieces": [65536], "piece_delay_ms": 2)");
    const struct {
        const char* name;
        std::string sequence;
        const std::string& expected;
        std::uint32_t resumes;  // at most, when it may start over
        std::uint32_t minRefused;
        std::uint32_t maxRefused;
        Over startsOver;
    } cases[] = {
        // The second part's answer breaks after 1 MiB: that part alone is asked again, from
        // the byte it reached.
        {"a drop in one part",
         "[" + parted + ", " + parted + ", " + PartedPlan(file, "v1", R"("drop_at": 1048576)") +
             ", " + parted + "]",
         first, 1, 0, 0, kNever},
        {"429 on the third connection",
         "[" + parted + ", " + parted +
             R"(, {"status": "429 Too Many Requests", "body": "busy"}, )" + parted + "]",
         first, 0, 1, 1, kNever},
        {"503 on the second connection",
         "[" + parted + R"(, {"status": "503 Service Unavailable", "body": "busy"}, )" + parted +
             "]",
         first, 0, 1, 1, kNever},
        // The first part request gets its bytes; every later one gets the whole file: those
        // connections are given up and the rest comes over those still running, or, once none
        // is, as one answer, which the server sends whole: the file starts over with it.
        {"Range honoured first, then not", "[" + parted + ", " + parted + ", " + noRanges + "]",
         first, 1, 1, DOWNLOAD_MAX_CONNECTIONS + 4, kMay},
        // From the third request on the server has another file: If-Range names the old tag,
        // so the answer is the new file whole, and the transfer starts over with it (asking
        // for it once more counts as its one resume).
        {"the validator changes mid-transfer",
         "[" + parted + ", " + parted + ", " + PartedPlan(newer, "v2") + "]", changed, 1, 0,
         DOWNLOAD_MAX_CONNECTIONS + 4, kAlways},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(R"({"routes": {"/package": {"sequence": )" + c.sequence + "}}}");
        Download download;
        const std::wstring path =
            Target(luau_test::Widen(std::string("faulty parts ") + c.name).c_str());
        const Outcome outcome = download.Run(server.Url(L"/package"), path, 0, 0, 4);
        ASSERT_EQ(outcome.result, 1) << outcome.error;
        EXPECT_TRUE(HoldsExactly(path, c.expected));
        EXPECT_EQ(outcome.total, c.expected.size());
        EXPECT_TRUE(Finished(outcome));
        const DownloadRecord& record = outcome.record;
        if (c.startsOver == kMay) {
            EXPECT_LE(record.resumes, c.resumes);
            EXPECT_LE(record.restarts, 1u);
        } else {
            EXPECT_EQ(record.resumes, c.resumes);
            EXPECT_EQ(record.restarts, c.startsOver == kAlways ? 1u : 0u);
        }
        EXPECT_GE(record.partsRefused, c.minRefused);
        EXPECT_LE(record.partsRefused, c.maxRefused);
        // A file that starts over may do so before a second part has begun.
        if (c.startsOver == kNever) {
            EXPECT_GE(record.parts, 2u) << "no parts ran at once";
        }
        const auto requests = server.Requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_FALSE(requests[0].Header("Range"));
        if (c.resumes == 0 || c.startsOver != kNever) continue;
        // The broken part is asked for again from past its first byte, up to its own end at
        // most (an idle connection may have taken the second half of what it had left).
        const auto broken = RangeOf(requests[2]);
        ASSERT_TRUE(broken);
        const bool resumed = std::any_of(requests.begin() + 3, requests.end(), [&](const auto& r) {
            const auto range = RangeOf(r);
            return range && range->first > broken->first &&
                   range->first <= broken->first + (1 << 20) && range->second <= broken->second &&
                   r.Header("If-Range").value_or("") == "\"v1\"";
        });
        std::string asked;
        for (const auto& r : requests) asked += r.Header("Range").value_or("-") + " ";
        EXPECT_TRUE(resumed) << "no request resumed the broken part: " << asked;
    }
}

// Cancel while four parts come from nginx's slow location: Perform returns, and every one of
// its connections ends (nginx then holds none open); the file is gone.
TEST(PandrelParts, CancelEndsEveryPart) {
    PackageServer server;
    const std::string package = RandomBytes(static_cast<std::size_t>(4 * kSplitPart), 43);
    luau_test::WriteFileBytes(server.root() + L"cancelled-parts.bin", package);
    Download download;
    const std::wstring path = Target(L"cancelled parts");
    pandrel_test::BackgroundRun run(download, server.Url(L"/slow/cancelled-parts.bin"), path, 0, 0,
                                    4);
    // At 1 MiB/s a connection, 2 MiB come within a second over four, in two over one.
    ASSERT_TRUE(luau_test::WaitUntil(
        [&] { return download.object()->GetProgress()->GetReceived64() >= (2u << 20); }, 20000));
    download.object()->Cancel();
    ASSERT_TRUE(run.WaitDone(10000)) << "Perform still ran 10 s after Cancel";
    const Outcome& outcome = run.Finish();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_CANCELLED);
    EXPECT_GE(outcome.record.parts, 2u);
    EXPECT_FALSE(luau_test::PathExists(path));
    EXPECT_TRUE(server.WaitUntilIdle(20000)) << "a part's connection stayed open after Cancel";
    // nginx logged each part's request as it ended: none sent its whole part.
    for (const auto& request : server.Requests()) {
        if (request.uri != "/slow/cancelled-parts.bin") continue;
        EXPECT_LT(request.bodyBytes, request.range == "-" ? package.size() : kSplitPart);
    }
}

std::uint64_t SizeOnDisk(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// A process killed while four parts come leaves a file shorter than the whole one (its last
// byte is written last), whatever parts were written; a next run never takes it for its own.
TEST(PandrelParts, AKilledTransferLeavesAFileShorterThanTheWhole) {
    PackageServer server;
    const std::string package = RandomBytes(static_cast<std::size_t>(4 * kSplitPart), 44);
    luau_test::WriteFileBytes(server.root() + L"killed-parts.bin", package);
    const std::wstring url = server.Url(L"/slow/killed-parts.bin");
    const struct {
        const char* name;
        std::uint64_t size;  // the file's size on disk at the kill
    } moments[] = {
        {"once the last part has begun", 3 * kSplitPart + 1},
        {"most of the file written", 4 * kSplitPart - (512 << 10)},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const std::wstring path =
            Target(luau_test::Widen(std::string("killed ") + moment.name).c_str());
        luau_test::ChildProcess fetch =
            luau_test::ChildProcess::Start(luau_test::BinDir() + L"luau_fetch.exe",
                                           L"--connections 4 " + url + L" \"" + path + L"\"");
        ASSERT_TRUE(fetch.started());
        // How much is written shows in the size only where a part ends the file: the last part.
        ASSERT_TRUE(luau_test::WaitUntil([&] { return SizeOnDisk(path) >= moment.size; }, 60000));
        fetch.Terminate();
        ASSERT_TRUE(fetch.Wait(10000));
        EXPECT_LT(SizeOnDisk(path), package.size());
        // The next transfer to that name creates its file new or not at all.
        Download again;
        const Outcome outcome = again.Run(server.Url(L"/killed-parts.bin"), path);
        EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_FILE_CREATE);
        EXPECT_LT(SizeOnDisk(path), package.size());
        ::DeleteFileW(path.c_str());
    }
}

}  // namespace
