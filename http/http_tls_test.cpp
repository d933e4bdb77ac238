// HTTPS against servers whose certificates were made for this run (make_test_certs.sh): the
// test root is trusted in the TLS tests' own prefix only (run_with_ca_bundle.sh binds a CA
// bundle that holds it).

#include "http/http_client.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_test_support.h"
#include "testing/test_support.h"

namespace {

using http_test::ScriptedServer;

// Windows reports a refused certificate as 12175; Wine as 12157.
bool IsCertificateRefusal(std::uint32_t code) {
    return code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
}

TEST(HttpTls, CertificatesCheckedUnlessVerificationIsOff) {
    const struct {
        const char* certificate;
        bool acceptedWhenVerified;
    } cases[] = {
        {"good", true},
        {"expired", false},
        {"otherhost", false},
        {"unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        ScriptedServer server(R"({"default": {"body": "<html>secret</html>"}})",
                              http_test::TlsCertificate(c.certificate));
        for (bool verify : {true, false}) {
            SCOPED_TRACE(verify ? "verified" : "not verified");
            CHttpClient client(server.Url(L"/page"));
            client.verifyCertificate = verify;
            client.receiveTimeout = 10000;
            const bool accepted = !verify || c.acceptedWhenVerified;
            EXPECT_EQ(client.SendRequest(L"GET"), accepted) << "last error " << client.lastError;
            if (accepted) {
                EXPECT_EQ(client.responseContent, L"<html>secret</html>");
                EXPECT_EQ(client.statusCode, L"200");
            } else {
                EXPECT_TRUE(IsCertificateRefusal(client.lastError)) << client.lastError;
                EXPECT_TRUE(client.responseContent.empty());
            }
        }
        // Nothing was answered over a refused channel.
        EXPECT_EQ(server.Count("/page"), c.acceptedWhenVerified ? 2 : 1);
    }
}

}  // namespace
