// HTTPS downloads against servers with the certificates the HTTP client's tests make: the test
// root is trusted in the TLS tests' own prefix only (http/run_with_ca_bundle.sh).

#include "pandrel/pandrel.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_test_support.h"
#include "pandrel/pandrel_test_support.h"
#include "testing/test_support.h"

namespace {

using http_test::ScriptedServer;
using pandrel_test::Download;
using pandrel_test::Outcome;

// Each certificate gets its own server and download object, so no connection or error carries over
// from one case to the next. All three refused certificates must end in the same error code.
TEST(PandrelTls, CertificatesVerified) {
    const std::string package = pandrel_test::RandomBytes(500000, 11);
    const std::string plan =
        R"({"default": )" +
        pandrel_test::FilePlan(pandrel_test::PackageOnDisk(L"secure.bin", package)) + "}";
    const struct {
        const char* certificate;
        bool accepted;
    } cases[] = {{"good", true}, {"expired", false}, {"otherhost", false}, {"unknown", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        ScriptedServer server(plan, http_test::TlsCertificate(c.certificate));
        Download download;
        // The target is named after the certificate, so the file the good case leaves behind
        // cannot be mistaken for one written by a refused case.
        const std::wstring path = luau_test::ScratchDir() + luau_test::Widen(c.certificate);
        const Outcome outcome = download.Run(server.Url(L"/package"), path);
        EXPECT_EQ(outcome.result, c.accepted ? 1 : 0) << "error " << outcome.error;
        if (c.accepted) {
            EXPECT_TRUE(luau_test::ReadFileBytes(path) == package);
        } else {
            EXPECT_EQ(outcome.error, DOWNLOAD_ERROR_CERTIFICATE);
            EXPECT_FALSE(luau_test::PathExists(path));
            EXPECT_EQ(server.Count("/package"), 0) << "a request went out over a refused channel";
        }
    }
}

// The plain server starts first because its URL goes into the secure server's Location header. It
// would serve the real file if asked, so a redirect that was followed would show up as a success
// and as a logged request.
TEST(PandrelTls, NoRedirectFromHttpsToHttp) {
    const std::string package = pandrel_test::RandomBytes(100000, 12);
    const std::string file = pandrel_test::PackageOnDisk(L"plain.bin", package);
    ScriptedServer plain(R"({"default": )" + pandrel_test::FilePlan(file) + "}");
    const std::string toPlain = luau_test::Narrow(plain.Url(L"/package"));
    ScriptedServer secure(R"({"routes": {
        "/down": {"status": "302 Found", "headers": ["Location: )" +
                              toPlain + R"("]},
        "/across": {"status": "301 Moved", "headers": ["Location: /package"]},
        "/package": )" + pandrel_test::FilePlan(file) +
                              "}}",
                          http_test::TlsCertificate("good"));

    // One object does both runs, so the second also shows that a refused redirect does not keep it
    // from downloading again.
    Download download;
    const Outcome down = download.Run(secure.Url(L"/down"), luau_test::ScratchDir() + L"down");
    EXPECT_EQ(down.result, 0);
    EXPECT_EQ(down.error, DOWNLOAD_ERROR_REDIRECT);
    EXPECT_EQ(plain.Requests().size(), 0u) << "followed a redirect from HTTPS to HTTP";

    // The relative Location resolves against the HTTPS address, so this redirect stays on the
    // secure server and must be followed to the file's bytes.
    const std::wstring path = luau_test::ScratchDir() + L"across";
    const Outcome across = download.Run(secure.Url(L"/across"), path);
    EXPECT_EQ(across.result, 1) << across.error;
    EXPECT_TRUE(luau_test::ReadFileBytes(path) == package);
}

}  // namespace
