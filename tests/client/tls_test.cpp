// kqClient over TLS against the gateway engine's TLS listener, with the
// throwaway certificates of the build: what verifies delivers; what does
// not is a DOWN with the TLS library's reason, stops like refused logins, and
// never lets the login (and its password) reach the gateway.
#include "harness.h"

#include <gmock/gmock.h>

#include <string>

namespace kqtest {
namespace {

using testing::HasSubstr;

std::string cert(const std::string& name) { return std::string(KQ_TEST_CERTS_DIR) + "/" + name; }

struct TlsCase {
    const char* name;
    // The gateway: its certificate ("" for plain TCP) and the CA its
    // clients must show a certificate of ("" for none).
    const char* serverCert;
    const char* clientCa;
    // The client.
    bool tls;
    const char* host;
    const char* caFile;
    const char* clientCert;  // nullptr: none
    const char* serverName;  // nullptr: the host
    // "": delivers; else what the first DOWN's reason holds.
    const char* fails;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class ClientTls : public ClientTest, public testing::WithParamInterface<TlsCase> {
protected:
    std::string caPath, certPath, keyPath;
};

TEST_P(ClientTls, VerifiesTheGatewayBeforeAnyProtocolByte) {
    const TlsCase& c = GetParam();
    startGateway(false, [&](kq::sim::Options& o) {
        if (*c.serverCert) {
            o.tlsCertFile = cert(std::string(c.serverCert) + ".crt");
            o.tlsKeyFile = cert(std::string(c.serverCert) + ".key");
        }
        if (*c.clientCa) o.tlsClientCaFile = cert(std::string(c.clientCa) + ".crt");
    });
    kqc_options options = testOptions();
    options.host = c.host;
    options.tls = c.tls ? 1 : 0;
    options.login_refusals_to_stop = 2;
    options.handshake_timeout_ms = 1000;
    caPath = cert(c.caFile);
    options.tls_ca_file = caPath.c_str();
    if (c.clientCert) {
        certPath = cert(std::string(c.clientCert) + ".crt");
        keyPath = cert(std::string(c.clientCert) + ".key");
        options.tls_cert_file = certPath.c_str();
        options.tls_key_file = keyPath.c_str();
    }
    options.tls_server_name = c.serverName;
    openClient(options);

    if (!*c.fails) {
        const std::string id = submit();
        ASSERT_TRUE(events.waitOutcomes(id, 2)) << c.name;
        EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
        return;
    }
    ASSERT_TRUE(events.waitState(KQC_DOWN, 1)) << c.name;
    EXPECT_THAT(events.ofType(KQC_EVENT_STATE).at(1).reason, HasSubstr(c.fails));
    if (c.tls) {
        // Refused like logins: CLOSED after login_refusals_to_stop in a row.
        ASSERT_TRUE(events.waitState(KQC_CLOSED, 1)) << c.name;
        EXPECT_THAT(events.ofType(KQC_EVENT_STATE).back().reason, HasSubstr(c.fails));
    }
    closeClient();
    for (const auto& session : engine->sessions())
        for (const auto& pdu : session->received())
            EXPECT_NE(fieldOf(pdu, "action"), "login") << "a login reached the gateway: " << pdu.raw;
}

INSTANTIATE_TEST_SUITE_P(, ClientTls,
    testing::Values(
        TlsCase{"TrustedByName", "server", "", true, "localhost", "ca.crt", nullptr, nullptr, ""},
        TlsCase{"TrustedByAddress", "server", "", true, "127.0.0.1", "ca.crt", nullptr, nullptr, ""},
        TlsCase{"ClientCertificateRequiredAndShown", "server", "ca", true, "localhost", "ca.crt", "client", nullptr, ""},
        TlsCase{"OtherCa", "server", "", true, "localhost", "other-ca.crt", nullptr, nullptr,
                "certificate verify failed"},
        TlsCase{"WrongName", "wrong-name", "", true, "localhost", "ca.crt", nullptr, nullptr,
                "certificate verify failed: hostname mismatch"},
        TlsCase{"ServerNameGivenApart", "server", "", true, "127.0.0.1", "ca.crt", nullptr, "not-the-gateway.invalid",
                "certificate verify failed: hostname mismatch"},
        TlsCase{"Expired", "expired", "", true, "localhost", "ca.crt", nullptr, nullptr,
                "certificate verify failed: certificate has expired"},
        TlsCase{"ClientCertificateMissing", "server", "ca", true, "localhost", "ca.crt", nullptr, nullptr, "TLS"},
        TlsCase{"ClientCertificateOfAnotherCa", "server", "ca", true, "localhost", "ca.crt", "other-client", nullptr,
                "TLS"},
        // The gateway waits for a version request, the client for its
        // handshake's answer.
        TlsCase{"TlsClientToAPlainGateway", "", "", true, "127.0.0.1", "ca.crt", nullptr, nullptr,
                "no TLS handshake within"},
        // Its version request is no TLS handshake: the gateway ends the session.
        TlsCase{"PlainClientToATlsGateway", "server", "", false, "127.0.0.1", "ca.crt", nullptr, nullptr,
                "closed by gateway"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

// Over TLS every write goes through the stream: many small PDUs and one far
// larger than a socket takes at once arrive whole and in order.
TEST_F(ClientTest, ManyMessagesAndALargeOneOverTlsArriveWhole) {
    startGateway(false, [](kq::sim::Options& o) {
        o.tlsCertFile = cert("server.crt");
        o.tlsKeyFile = cert("server.key");
    });
    kqc_options options = testOptions();
    options.host = "localhost";
    options.tls = 1;
    const std::string ca = cert("ca.crt");
    options.tls_ca_file = ca.c_str();
    options.connections = 2;
    openClient(options);
    std::vector<std::string> ids;
    const std::string large(900 * 1000, 'x');
    for (int i = 0; i < 30; ++i) ids.push_back(submit("0011111", i == 10 ? large.c_str() : "small"));
    for (const std::string& id : ids) ASSERT_TRUE(events.waitOutcomes(id, 2)) << id;
    std::size_t larges = 0;
    for (const auto& session : engine->sessions())
        for (const auto& pdu : submissions(*session)) larges += fieldOf(pdu, "messagedata") == large;
    EXPECT_EQ(larges, 1u);
    EXPECT_TRUE(events.ofType(KQC_EVENT_LOG).empty());
}

struct BadFileCase {
    const char* name;
    const char* caFile;
    const char* certFile;
    const char* keyFile;
    const char* named;  // the file the LOG names
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class ClientTlsFiles : public ClientTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(ClientTlsFiles, ThatCannotBeUsedAreRefusedAtOpenWithTheirName) {
    const BadFileCase& c = GetParam();
    kqc_options options = testOptions();
    options.tls = 1;
    const std::string ca = cert(c.caFile), certFile = cert(c.certFile), key = cert(c.keyFile);
    options.tls_ca_file = ca.c_str();
    options.tls_cert_file = certFile.c_str();
    options.tls_key_file = key.c_str();
    kqc_client* made = nullptr;
    EXPECT_EQ(kqc_open(&options, &made), KQC_ERR_INVALID);
    EXPECT_EQ(made, nullptr);
    const auto logs = events.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].reason, HasSubstr(cert(c.named)));
}

INSTANTIATE_TEST_SUITE_P(, ClientTlsFiles,
    testing::Values(BadFileCase{"NoSuchCa", "missing.crt", "client.crt", "client.key", "missing.crt"},
                    BadFileCase{"KeyAsCertificate", "ca.crt", "client.key", "client.key", "client.key"},
                    BadFileCase{"KeyOfAnotherCertificate", "ca.crt", "client.crt", "other-client.key",
                                "other-client.key"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kqtest
