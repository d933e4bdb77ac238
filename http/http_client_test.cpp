// The client against a scripted server on 127.0.0.1, with the user's proxy settings as the test
// prefix has them (none: the first attempt only consults them, the second one sends).

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_test_support.h"
#include "testing/test_support.h"

namespace {

using http_test::ScriptedServer;
using luau_test::Widen;

// Takes the length from responseBodyLength because the vector is larger than the body and filled
// up with zeros. Built by length, the string also keeps zero bytes inside the body.
std::string Body(const CHttpClient& client) {
    return std::string(reinterpret_cast<const char*>(client.responseBody.data()),
                       client.responseBodyLength);
}

// Every byte different from its neighbours, so a lost or doubled piece shows.
std::string PatternBytes(std::size_t size) {
    // Letters and digits alone, so the text can stand in the server's JSON script without escapes.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes(size, '\0');
    // Steps of 7 visit all 62 characters before repeating, and i / 61 shifts the sequence by one
    // every 61 bytes. So byte 0 is 'A' and byte 1 is 'H', but byte 62 is 'B' and not 'A' again: a
    // piece lost at that distance shows too.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = kAlphabet[(i * 7 + i / 61) % 62];
    return bytes;
}

TEST(HttpClientVerbs, OnlyGetAndPostInAnyCase) {
    ScriptedServer server(R"({"default": {"body": "done"}})");
    const struct {
        const wchar_t* verb;
        bool result;
        const char* sentAs;  // nullptr: nothing reaches the server
        std::uint32_t lastError;
    } cases[] = {
        {L"post", true, "POST", 0},
        {L"Get", true, "GET", 0},
        {L"PUT", false, nullptr, ERROR_INVALID_PARAMETER},
        {L"", false, nullptr, ERROR_INVALID_PARAMETER},
        {L"POSTX", false, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(luau_test::Narrow(c.verb));
        // One server serves all cases and its log keeps growing, so each case is measured against
        // the count before it.
        const std::size_t before = server.Requests().size();
        CHttpClient client(server.Url(L"/verb"));
        EXPECT_EQ(client.SendRequest(c.verb), c.result);
        EXPECT_EQ(client.lastError, c.lastError);
        const std::vector<http_test::LoggedRequest> requests = server.Requests();
        if (c.sentAs != nullptr) {
            // An assertion, since back() on an empty log would be undefined.
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().method, c.sentAs);
            EXPECT_EQ(requests.back().Header("User-Agent").value_or(""), "LuAutoUpdate");
            EXPECT_EQ(client.responseContent, L"done");
        } else {
            EXPECT_EQ(requests.size(), before);
            // The verb is checked before WinHttpOpen, so a refused one must leave no session
            // behind.
            EXPECT_FALSE(client.sessionHandle) << "opened a session for a refused verb";
        }
        // Holds for both kinds of case: a run closes its request handle at the end, and a refused
        // verb does not open one.
        EXPECT_FALSE(client.requestHandle);
    }
}

// The empty URL is caught before the session is opened, and has its own error code.
TEST(HttpClientVerbs, EmptyUrlOpensNothing) {
    CHttpClient client(L"");
    EXPECT_FALSE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.lastError, static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(client.sessionHandle);
}

TEST(HttpClientVerbs, UnusableUrlsFailBeforeSending) {
    ScriptedServer server(R"({"default": {"body": "x"}})");
    // 1400 characters exceed the 1300 the client has for path and query. The host below has 308
    // with its ending, against room for 260. Both must be refused whole, not cut and sent.
    const std::wstring longPath = server.Url(L"/") + std::wstring(1400, L'p');
    const std::wstring longHost = L"http://" + std::wstring(300, L'h') + L".invalid/";
    for (const std::wstring& url : {std::wstring(L"not a url"), longPath, longHost}) {
        CHttpClient client(url);
        EXPECT_FALSE(client.SendRequest(L"GET"));
        EXPECT_FALSE(client.requestHandle);
        // Just that a code is set: the three URLs fail in different ways inside WinHttpCrackUrl.
        EXPECT_NE(client.lastError, 0u) << "a failure that says why";
    }
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(HttpClientAttempts, DirectConnectionSendsInTheSecondAttempt) {
    // The odd letter case of the tags shows that the page check ignores case. The sequence route
    // answers its first request with a cut page and the next with a whole one.
    ScriptedServer server(R"({"routes": {
        "/page": {"headers": ["Content-Type: text/html"], "body": "<html><p>ok</p></HTML>"},
        "/cut": {"body": "<HTML><body>cut off"},
        "/cutThenWhole": {"sequence": [{"body": "<html>cut"}, {"body": "<Html>whole</hTml>"}]},
        "/empty": {"body": ""},
        "/postCut": {"body": "<html>cut"},
        "/status": {"status": "404 Not Found", "body": "missing"}}})");
    // "/cutThenWhole" succeeds and still ends with ERROR_INVALID_DATA, because the code of the
    // first, incomplete page is not reset. "/postCut" is accepted as it stands, since a POST skips
    // the page check, and "/status" shows that a 404 is an answer like any other.
    const struct {
        const char* path;
        const wchar_t* verb;
        bool result;
        int requests;
        std::uint32_t lastError;
    } cases[] = {
        {"/page", L"GET", true, 1, 0},
        // Only two attempts reach a server on a direct connection.
        {"/cut", L"GET", false, 2, ERROR_INVALID_DATA},
        {"/cutThenWhole", L"GET", true, 2, ERROR_INVALID_DATA},
        {"/empty", L"GET", true, 1, 0},
        {"/postCut", L"POST", true, 1, 0},
        {"/status", L"GET", true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CHttpClient client(server.Url(Widen(c.path)));
        EXPECT_EQ(client.SendRequest(c.verb), c.result);
        // Counts what reached the server, not attempts: the first attempt just consults the proxy
        // settings.
        EXPECT_EQ(server.Count(c.path), c.requests);
        EXPECT_EQ(client.lastError, c.lastError);
        EXPECT_FALSE(client.requestHandle);
        // The session is kept for the next request on the same object, while the request handle is
        // gone.
        EXPECT_TRUE(client.sessionHandle);
    }
}

TEST(HttpClientAttempts, ClosedPortFailsWithTheSystemCode) {
    std::wstring url;
    {
        // The server lives in this inner block so that its port is closed again, with nobody
        // listening, when the client tries it.
        ScriptedServer server(R"({})");
        url = server.Url(L"/");
    }
    CHttpClient client(url);
    EXPECT_FALSE(client.SendRequest(L"GET"));
    // The code of the failed send must survive the further attempts and the cleanup at the end of
    // the run.
    EXPECT_EQ(client.lastError, static_cast<std::uint32_t>(ERROR_WINHTTP_CANNOT_CONNECT));
}

TEST(HttpClientAnswer, HeaderFieldsAndQuery) {
    // Two Location lines, the first in small letters, check at once that the name matches in any
    // case and that the first one wins.
    ScriptedServer server(R"({"routes": {
        "/moved": {"status": "201 Created", "headers": ["location: http://127.0.0.1/next?a=1",
            "Location: http://127.0.0.1/second", "X-Other: 1"], "body": "see there"}}})");
    CHttpClient client(server.Url(L"/moved?q=1&r=two"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.statusCode, L"201");
    EXPECT_EQ(client.location, L"http://127.0.0.1/next?a=1");
    EXPECT_EQ(client.host, L"127.0.0.1");
    EXPECT_NE(client.responseHeader.find(L"X-Other: 1\r\n"), std::wstring::npos);
    // The header is kept raw, with the empty line that ends it.
    EXPECT_EQ(client.responseHeader.substr(client.responseHeader.size() - 4), L"\r\n\r\n");
    ASSERT_EQ(server.Requests().size(), 1u);
    // The query has to reach the server together with the path, in one piece.
    EXPECT_EQ(server.Requests()[0].target, "/moved?q=1&r=two");
}

TEST(HttpClientAnswer, RequestDataHeadersAndCookiesGoOutOnce) {
    ScriptedServer server(R"({"default": {"body": "posted"}})");
    // The two control characters at the end make it 15 bytes that are not plain text, sent by
    // count.
    const std::string data = "name=value&x=\x01\x02";
    CHttpClient client(server.Url(L"/form"));
    client.requestData = reinterpret_cast<const std::uint8_t*>(data.data());
    client.requestDataLength = static_cast<std::uint32_t>(data.size());
    // Several headers go in one text with CRLF between them and none at the end.
    client.additionalHeaders = L"X-Token: abc\r\nContent-Type: application/x-www-form-urlencoded";
    client.requestCookies = L"session=1; theme=dark";
    client.userAgent = L"Agent/2";
    ASSERT_TRUE(client.SendRequest(L"POST"));
    const std::vector<http_test::LoggedRequest> requests = server.Requests();
    // A single request, though the client went through more than one attempt: the one that
    // consulted the settings sent nothing.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bodyLength, data.size());
    EXPECT_EQ(requests[0].Header("X-Token").value_or(""), "abc");
    EXPECT_EQ(requests[0].Header("Cookie").value_or(""), "session=1; theme=dark");
    // Headers are added when the request handle is prepared, not in every attempt, so the cookies
    // must not appear twice.
    EXPECT_EQ(requests[0].HeaderCount("Cookie"), 1);
    EXPECT_EQ(requests[0].Header("User-Agent").value_or(""), "Agent/2");
}

TEST(HttpClientAnswer, CharsetChoosesTheConversion) {
    // "é" in UTF-8 is C3 A9; read in the ANSI code page (1252) it is two characters.
    ScriptedServer server(R"({"routes": {
        "/upper": {"headers": ["Content-Type: text/plain; charset=UTF-8"], "body": "caf\u00c3\u00a9"},
        "/mixed": {"headers": ["Content-Type: text/plain; CharSet=uTf-8"], "body": "caf\u00c3\u00a9"},
        "/utf8": {"headers": ["Content-Type: text/plain; charset=utf8"], "body": "caf\u00c3\u00a9"},
        "/latin": {"headers": ["Content-Type: text/plain; charset=iso-8859-1"], "body": "caf\u00e9"},
        "/none": {"body": "caf\u00e9"},
        "/badUtf8": {"headers": ["Content-Type: text/plain; charset=utf-8"], "body": "caf\u00e9"}}})");
    // "utf8" without the hyphen does not count as UTF-8, so its two bytes become two characters.
    // Any other name, or none, leads to the system's code page; the expected texts for those cases
    // rely on that page being 1252.
    const struct {
        const char* path;
        const wchar_t* content;
        const wchar_t* charset;
    } cases[] = {
        {"/upper", L"caf\u00e9", L"UTF-8"},
        {"/mixed", L"caf\u00e9", L"uTf-8"},
        {"/utf8", L"caf\u00c3\u00a9", L"utf8"},
        {"/latin", L"caf\u00e9", L"iso-8859-1"},
        {"/none", L"caf\u00e9", L""},
        // Not UTF-8 at all: MultiByteToWideChar replaces the broken byte.
        {"/badUtf8", L"caf\ufffd", L"utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CHttpClient client(server.Url(Widen(c.path)));
        ASSERT_TRUE(client.SendRequest(L"GET"));
        EXPECT_EQ(client.responseContent, c.content);
        EXPECT_EQ(client.responseCharset, c.charset);
    }
}

TEST(HttpClientAnswer, ForcedCharsetIsKept) {
    // The server names another charset than the body uses. If the header won over the forced
    // value, the two bytes of the last letter would come out as two characters.
    ScriptedServer server(
        R"({"default": {"headers": ["Content-Type: text/plain; charset=windows-1252"],
        "body": "caf\u00c3\u00a9"}})");
    CHttpClient client(server.Url(L"/"));
    client.forceCharset = true;
    // Mixed case, as the comparison ignores it, and the caller's spelling must still be there
    // afterwards.
    client.responseCharset = L"Utf-8";
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.responseCharset, L"Utf-8");
    EXPECT_EQ(client.responseContent, L"caf\u00e9");
}

TEST(HttpClientAnswer, CookiesJoinedAcrossRequests) {
    // The third cookie of "/first" equals the first one except for letter case, so it counts as
    // already held. The blanks around the second one must not end up in the joined text.
    ScriptedServer server(R"({"routes": {
        "/first": {"headers": ["Set-Cookie: id=abc; Path=/", "Set-Cookie:   theme=dark  ",
                               "set-cookie: ID=ABC; path=/"], "body": "1"},
        "/second": {"headers": ["Set-Cookie: lang=en", "Set-Cookie: id=abc; Path=/"], "body": "2"},
        "/none": {"body": "3"}}})");
    CHttpClient client(server.Url(L"/first"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.responseCookies, L"id=abc; Path=/; theme=dark;");
    // The same object goes on to another URL, so the cookies of the first answer are still in
    // place.
    client.url = server.Url(L"/second");
    ASSERT_TRUE(client.SendRequest(L"GET"));
    // The id cookie came again: taken once.
    EXPECT_EQ(client.responseCookies, L"id=abc; Path=/; theme=dark;lang=en;");
    client.url = server.Url(L"/none");
    ASSERT_TRUE(client.SendRequest(L"GET"));
    // An answer without cookies leaves the text exactly as it was, with no second semicolon.
    EXPECT_EQ(client.responseCookies, L"id=abc; Path=/; theme=dark;lang=en;");
}

TEST(HttpClientAnswer, ProgressOnlyWithContentLength) {
    // Far more than the first buffer of 10240 bytes, so the body takes several reads and progress
    // is told several times.
    const std::string body = PatternBytes(300001);
    ScriptedServer server(R"({"routes": {
        "/announced": {"body": ")" +
                          body + R"(", "pieces": [7001, 65536, 3], "piece_delay_ms": 1},
        "/chunked": {"body": "abc", "repeat": 5000, "chunked": [999, 4097]}}})");
    CHttpClient client(server.Url(L"/announced"));
    std::vector<double> reports;
    client.progressCallback = [&](double percent) { reports.push_back(percent); };
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.contentLength, body.size());
    ASSERT_GE(reports.size(), 3u);
    // Progress is told before the first chunk is read, hence zero.
    EXPECT_EQ(reports.front(), 0.0);
    // The report after the loop covers the last bytes, so the end is exactly 100.
    EXPECT_DOUBLE_EQ(reports.back(), 100.0);
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);

    reports.clear();
    client.url = server.Url(L"/chunked");
    ASSERT_TRUE(client.SendRequest(L"GET"));
    // A chunked answer announces no length. The contentLength left from the first request must not
    // serve as the base for percentages.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(client.contentLength, body.size()) << "kept from the earlier answer";
    // "abc" 5000 times.
    EXPECT_EQ(client.responseBodyLength, 15000u);
}

TEST(HttpClientAnswer, LengthPast32BitsOrWithJunkIsUnknown) {
    // The bodies end with their connection; only the header's length differs.
    ScriptedServer server(R"({"routes": {
        "/known": {"body": "abc"},
        "/max": {"body": "z", "length": "4294967295", "close": true},
        "/past": {"body": "z", "length": "4294967296", "close": true},
        "/huge": {"body": "z", "length": "99999999999999999999", "close": true},
        "/junk": {"body": "z", "length": "1x", "close": true}}})");
    // 4294967295 is the largest value that fits 32 bits and is accepted; one more is not. Cut to
    // 32 bits, "/past" would have become 0.
    const struct {
        const char* path;
        bool known;
        std::uint32_t contentLength;
    } cases[] = {
        {"/max", true, 4294967295u},
        {"/past", false, 3},
        {"/huge", false, 3},
        {"/junk", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A first request sets contentLength to 3, so a value that was kept can be told from one
        // that was reset to zero.
        CHttpClient client(server.Url(L"/known"));
        ASSERT_TRUE(client.SendRequest(L"GET"));
        ASSERT_EQ(client.contentLength, 3u);
        std::vector<double> reports;
        client.progressCallback = [&](double percent) { reports.push_back(percent); };
        client.url = server.Url(Widen(c.path));
        // One byte arrives where "/max" announces four billion, and the call still succeeds: the
        // early end of the connection stops the reading without discarding the body.
        ASSERT_TRUE(client.SendRequest(L"GET")) << "last error " << client.lastError;
        EXPECT_EQ(client.responseBodyLength, 1u);
        // Unknown: the earlier value stays and no progress is told.
        EXPECT_EQ(client.contentLength, c.contentLength);
        EXPECT_EQ(reports.empty(), !c.known);
    }
}

TEST(HttpClientAnswer, ZeroByteEndsTheTextButNotTheBody) {
    ScriptedServer server(R"({"default": {"body": "before\u0000after"}})");
    CHttpClient client(server.Url(L"/"));
    ASSERT_TRUE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.responseContent, L"before");
    EXPECT_EQ(client.responseBodyLength, 12u);
    // The explicit 12 (6 + 1 + 5) is needed, as the string would otherwise end at the zero byte.
    EXPECT_EQ(Body(client), std::string("before\0after", 12));
    // Asserted first, because the next line reads the byte after the data.
    ASSERT_GT(client.responseBody.size(), 12u);
    EXPECT_EQ(client.responseBody[12], 0);
}

TEST(HttpClientAnswer, LargeBodiesArriveWhole) {
    const std::string piece = PatternBytes(100003);
    // The piece sizes lie on both sides of the first buffer size (10239, 10240, 10241) and mix
    // tiny with large ones, so chunks end before, at and past the point where the buffer must
    // grow. The routes mark the end of the body by length, by chunks and by closing the
    // connection.
    ScriptedServer server(R"({"routes": {
        "/length": {"body": ")" +
                          piece + R"(", "repeat": 7, "pieces": [1, 4093, 10241, 65537]},
        "/chunked": {"body": ")" +
                          piece + R"(", "repeat": 7, "chunked": [1, 10239, 10240, 10241, 99991]},
        "/close": {"body": ")" +
                          piece + R"(", "repeat": 7, "length": "none", "pieces": [8191, 3]}}})");
    // Seven times 100003, or 700021 bytes.
    std::string expected;
    for (int i = 0; i < 7; ++i) expected += piece;
    for (const char* path : {"/length", "/chunked", "/close"}) {
        SCOPED_TRACE(path);
        CHttpClient client(server.Url(Widen(path)));
        ASSERT_TRUE(client.SendRequest(L"GET"));
        ASSERT_EQ(client.responseBodyLength, expected.size());
        // Compared inside EXPECT_TRUE so that a failure does not print both texts of 700 KB.
        EXPECT_TRUE(Body(client) == expected);
        // The buffer grew from 10240 bytes by doubling and keeps a zero after the data.
        std::size_t size = 10240;
        while (size < expected.size() + 1) size *= 2;
        // 700022 bytes are needed with the zero. Six doublings give 655360, too few, so the
        // seventh makes it 1310720.
        EXPECT_EQ(client.responseBody.size(), size);
        EXPECT_EQ(client.responseBody[expected.size()], 0);
        // The bytes are plain ASCII, so each one becomes one character in whatever code page is
        // used.
        EXPECT_EQ(client.responseContent.size(), expected.size());
    }
}

TEST(HttpClientBadInput, BoundedByTheTimeOuts) {
    // 256 KB for each of two headers; QueryHeaderText asks for the size first and so has no fixed
    // limit to run into.
    const std::string bigValue(256 * 1024, 'v');
    ScriptedServer server(R"({"routes": {
        "/bigHeader": {"headers": ["X-Big: )" +
                          bigValue + R"(", "Set-Cookie: big=)" + bigValue + R"("], "body": "ok"},
        "/announcesMore": {"body": "x", "repeat": 5000, "length": 100000, "close": true},
        "/announcesLess": {"body": "y", "repeat": 5000, "length": 10, "close": true},
        "/hugeLength": {"body": "z", "length": "99999999999999999999", "close": true},
        "/silent": {"silent": true},
        "/stalls": {"body": "s", "repeat": 50000, "stall_after": 20000},
        "/slowHead": {"head_delay_ms": 6000, "body": "late"}}})");
    // A range for the body because the result may differ between platforms. "/announcesMore" and
    // "/stalls" succeed with what arrived, since an error while reading the body just ends the
    // reading. "/silent" and "/slowHead" get no header in time and fail.
    const struct {
        const char* path;
        bool result;
        std::uint32_t minBody;
        std::uint32_t maxBody;
        int maxSeconds;
    } cases[] = {
        {"/bigHeader", true, 2, 2, 10},
        {"/announcesMore", true, 5000, 5000, 10},
        // Windows stops at the announced length; Wine reads on to what the server sent. The
        // connection closes after it: Wine pools connections for the whole process, and the
        // next case would otherwise read the late bytes as its answer.
        {"/announcesLess", true, 10, 5000, 10},
        {"/hugeLength", true, 1, 1, 10},
        // Nothing ever comes: two sends, each ended by the receive time-out.
        {"/silent", false, 0, 0, 10},
        {"/stalls", true, 20000, 20000, 10},
        {"/slowHead", false, 0, 0, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CHttpClient client(server.Url(Widen(c.path)));
        // The defaults of 60 and 30 seconds would make the silent cases far too slow. With 1500 ms
        // for receiving, two sends that get no answer take about 3 seconds, and the header held
        // back for 6000 ms comes too late.
        client.connectTimeout = 2000;
        client.sendTimeout = 2000;
        client.receiveTimeout = 1500;
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_EQ(client.SendRequest(L"GET"), c.result) << "last error " << client.lastError;
        EXPECT_LT(::GetTickCount64() - start, static_cast<ULONGLONG>(c.maxSeconds) * 1000);
        EXPECT_GE(client.responseBodyLength, c.minBody);
        EXPECT_LE(client.responseBodyLength, c.maxBody);
        EXPECT_FALSE(client.requestHandle);
    }
}

TEST(HttpClientBadInput, EndlessBodyStopsWhenTheBufferCannotGrow) {
    // The body is the one thing that grows: doubling ends when the 32-bit process has no room.
    ScriptedServer server(R"({"default": {"endless": true, "length": "none"}})");
    CHttpClient client(server.Url(L"/endless"));
    const ULONGLONG start = ::GetTickCount64();
    // POST, because an answered one is not repeated, so the endless body is fetched once. The call
    // fails since the body counts as truncated.
    EXPECT_FALSE(client.SendRequest(L"POST"));
    EXPECT_LT(::GetTickCount64() - start, 120000u);
    // The part received before the buffer could no longer grow stays available, here more than 64
    // MB.
    EXPECT_GT(client.responseBodyLength, 64u * 1024 * 1024);
    EXPECT_FALSE(client.requestHandle);
}

TEST(HttpClientClose, AfterCloseHandlesNothingIsSent) {
    ScriptedServer server(R"({"default": {"body": "x"}})");
    CHttpClient client(server.Url(L"/"));
    // Leaves an open session behind, so that the close below has something to close.
    ASSERT_TRUE(client.SendRequest(L"GET"));
    // No request is running, so the session is closed here directly and not left to a run.
    client.CloseHandles();
    EXPECT_FALSE(client.sessionHandle);
    EXPECT_FALSE(client.SendRequest(L"GET"));
    EXPECT_EQ(client.lastError, static_cast<std::uint32_t>(ERROR_WINHTTP_OPERATION_CANCELLED));
    // Still the one from before the close: the refused call ended before it opened anything.
    EXPECT_EQ(server.Requests().size(), 1u);
    client.CloseHandles();  // a second time is harmless
}

}  // namespace
