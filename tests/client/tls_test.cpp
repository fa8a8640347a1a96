// kqClient over TLS against the gateway engine's TLS listener, with the
// throwaway certificates of the build: what verifies delivers; what does
// not is a DOWN with the TLS library's reason, stops like refused logins, and
// never lets the login (and its password) reach the gateway; a handshake
// that goes silent or is cut off is tried again; close says close_notify.
#include "harness.h"
#include "support/loopback.h"

#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kqtest {
namespace {

using testing::HasSubstr;

std::string cert(const std::string& name) { return std::string(KQ_TEST_CERTS_DIR) + "/" + name; }

// The test CA's gateway certificate on the engine's listener.
void speakTls(kq::sim::Options& o) {
    o.tlsCertFile = cert("server.crt");
    o.tlsKeyFile = cert("server.key");
}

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
    // The failure is no verdict of either side (silence, a close): the
    // client tries again with the back-off instead of stopping.
    bool retried;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class ClientTlsTest : public ClientTest {
protected:
    // Options for a TLS client of the engine, trusting the test CA.
    kqc_options tlsOptions() {
        kqc_options options = testOptions();
        options.host = "localhost";
        options.tls = 1;
        options.tls_ca_file = caPath.c_str();
        return options;
    }

    std::vector<Seen> statesOf(int state) const {
        std::vector<Seen> found;
        for (const Seen& seen : events.ofType(KQC_EVENT_STATE))
            if (seen.state == state) found.push_back(seen);
        return found;
    }

    std::string caPath = cert("ca.crt");
};

class ClientTls : public ClientTlsTest, public testing::WithParamInterface<TlsCase> {
protected:
    std::string certPath, keyPath;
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
    if (c.retried) {
        // More failures than login_refusals_to_stop, and still trying.
        ASSERT_TRUE(events.waitState(KQC_DOWN, 3)) << c.name;
        EXPECT_TRUE(statesOf(KQC_CLOSED).empty()) << statesOf(KQC_CLOSED).front().reason;
    } else {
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
        TlsCase{"TrustedByName", "server", "", true, "localhost", "ca.crt", nullptr, nullptr, "", false},
        TlsCase{"TrustedByAddress", "server", "", true, "127.0.0.1", "ca.crt", nullptr, nullptr, "", false},
        TlsCase{"ClientCertificateRequiredAndShown", "server", "ca", true, "localhost", "ca.crt", "client", nullptr, "", false},
        TlsCase{"OtherCa", "server", "", true, "localhost", "other-ca.crt", nullptr, nullptr,
                "certificate verify failed", false},
        TlsCase{"WrongName", "wrong-name", "", true, "localhost", "ca.crt", nullptr, nullptr,
                "certificate verify failed: hostname mismatch", false},
        TlsCase{"ServerNameGivenApart", "server", "", true, "127.0.0.1", "ca.crt", nullptr, "not-the-gateway.invalid",
                "certificate verify failed: hostname mismatch", false},
        TlsCase{"Expired", "expired", "", true, "localhost", "ca.crt", nullptr, nullptr,
                "certificate verify failed: certificate has expired", false},
        TlsCase{"ClientCertificateMissing", "server", "ca", true, "localhost", "ca.crt", nullptr, nullptr, "TLS", false},
        TlsCase{"ClientCertificateOfAnotherCa", "server", "ca", true, "localhost", "ca.crt", "other-client", nullptr,
                "TLS", false},
        // The gateway waits for a version request, the client for its
        // handshake's answer: silence, as a listener that never answers.
        TlsCase{"TlsClientToAPlainGateway", "", "", true, "127.0.0.1", "ca.crt", nullptr, nullptr,
                "no TLS handshake within", true},
        // Its version request is no TLS handshake: the gateway ends the session.
        TlsCase{"PlainClientToATlsGateway", "server", "", false, "127.0.0.1", "ca.crt", nullptr, nullptr,
                "closed by gateway", true}),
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

// A listener that takes each connection and closes it once the client's
// hello has come: no verdict on either side, so the client tries again.
TEST_F(ClientTlsTest, AHandshakeCutOffIsRetriedNotRefused) {
    kq::test::LoopbackListener listener;
    std::atomic<bool> stopping{false};
    std::thread cutter([&] {
        while (!stopping) {
            if (!listener.accept(100ms)) continue;
            listener.read(1, 2s);
            listener.closeClient();
        }
    });
    kqc_options options = tlsOptions();
    options.host = "127.0.0.1";
    options.port = listener.port();
    options.login_refusals_to_stop = 2;
    openClient(options);
    const bool retried = events.waitState(KQC_DOWN, 3);
    const std::vector<Seen> closed = statesOf(KQC_CLOSED);
    closeClient();
    stopping = true;
    cutter.join();
    ASSERT_TRUE(retried);
    EXPECT_THAT(statesOf(KQC_DOWN).front().reason, HasSubstr("TLS handshake failed"));
    EXPECT_TRUE(closed.empty()) << closed.front().reason;
}

// Each session ends with close_notify: the gateway reads a clean end of the
// stream, not a truncation.
TEST_F(ClientTlsTest, CloseEndsEachSessionWithCloseNotify) {
    startGateway(false, speakTls);
    kqc_options options = tlsOptions();
    options.connections = 2;
    openClient(options);
    ASSERT_TRUE(events.waitState(KQC_UP, 2));
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    closeClient();
    const auto sessions = engine->sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& session : sessions) {
        ASSERT_TRUE(session->waitClosed(Deadline));
        EXPECT_EQ(session->endReason(), "closed by client");
    }
}

// A gateway that reads nothing more never answers the close_notify: close
// waits for it a short while, not for ever.
TEST_F(ClientTlsTest, CloseWaitsBrieflyForAGatewayThatReadsNothing) {
    startGateway(false, [](kq::sim::Options& o) {
        speakTls(o);
        o.muteAfter = 1;
    });
    kqc_options options = tlsOptions();
    options.close_drain_ms = 100;
    openClient(options);
    submit();
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    const auto until = Clock::now() + Deadline;
    while (!session->wasMuted() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(session->wasMuted());
    const auto began = Clock::now();
    closeClient();
    // The drain, about a second for the answer, and room for a loaded machine.
    EXPECT_LT(Clock::now() - began, 8s);
}

// A PEM holding the certificate and its key needs no key file.
TEST_F(ClientTlsTest, ACertificateWithItsKeyInOneFileNeedsNoKeyFile) {
    startGateway(false, [](kq::sim::Options& o) {
        speakTls(o);
        o.tlsClientCaFile = cert("ca.crt");
    });
    kqc_options options = tlsOptions();
    const std::string both = cert("client-with-key.pem");
    options.tls_cert_file = both.c_str();
    openClient(options);
    const std::string id = submit();
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
}

struct BadFileCase {
    const char* name;
    const char* caFile;
    const char* certFile;  // nullptr: none
    const char* keyFile;   // nullptr: none
    const char* named;  // the file the LOG names
    const char* says;   // and what it says of it
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class ClientTlsFiles : public ClientTest, public testing::WithParamInterface<BadFileCase> {};

TEST_P(ClientTlsFiles, ThatCannotBeUsedAreRefusedAtOpenWithTheirName) {
    const BadFileCase& c = GetParam();
    kqc_options options = testOptions();
    options.tls = 1;
    const std::string ca = cert(c.caFile), certFile = c.certFile ? cert(c.certFile) : "",
                      key = c.keyFile ? cert(c.keyFile) : "";
    options.tls_ca_file = ca.c_str();
    options.tls_cert_file = c.certFile ? certFile.c_str() : nullptr;
    options.tls_key_file = c.keyFile ? key.c_str() : nullptr;
    kqc_client* made = nullptr;
    EXPECT_EQ(kqc_open(&options, &made), KQC_ERR_INVALID);
    EXPECT_EQ(made, nullptr);
    const auto logs = events.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].reason, HasSubstr(cert(c.named)));
    EXPECT_THAT(logs[0].reason, HasSubstr(c.says));
}

INSTANTIATE_TEST_SUITE_P(, ClientTlsFiles,
    testing::Values(BadFileCase{"NoSuchCa", "missing.crt", "client.crt", "client.key", "missing.crt", ""},
                    BadFileCase{"KeyAsCertificate", "ca.crt", "client.key", "client.key", "client.key", ""},
                    BadFileCase{"KeyOfAnotherCertificate", "ca.crt", "client.crt", "other-client.key",
                                "other-client.key", ""},
                    // Without a key file the key must be in the certificate's file.
                    BadFileCase{"CertificateWithoutAnyKey", "ca.crt", "client.crt", nullptr, "client.crt",
                                "holds no private key"},
                    BadFileCase{"KeyWithoutCertificate", "ca.crt", nullptr, "client.key", "client.key",
                                "without tls_cert_file"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kqtest
