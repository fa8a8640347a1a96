// kqSim's TLS listener: clients that speak TLS (OpenSSL used directly) are
// served as plain ones are, with the byte-level faults applied to the
// plaintext; a client certificate is demanded when a CA is given; a plain
// client fails the handshake and is counted; bad files are usage errors.
#include "engine.h"
#include "protocol.h"
#include "support/pdu.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/sim_process.h"
#include "tls_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace protocol = kq::protocol;
using kq::sim::Engine;
using kq::sim::Options;
using kq::test::field;
using kq::test::TlsClient;
using kq::test::TlsClientOptions;
using namespace std::chrono_literals;

namespace {

// Bounds the waits on sessions, on the program's output and on its end; it equals the 5000 ms that
// TlsClient allows each socket read or write.
constexpr auto Deadline = 5s;
// The gateway is given this through its options or KQ_PASSWORD, and the login requests send it, so
// both sides must keep using this one constant.
constexpr char Password[] = "Sekr3t";

std::string cert(const std::string& name) { return std::string(KQ_TEST_CERTS_DIR) + "/" + name; }

// A client that checks the gateway's certificate against the test CA.
TlsClientOptions verifying() {
    TlsClientOptions options;
    options.caFile = cert("ca.crt");
    return options;
}

// Runs a gateway inside the test process. A test calls startWith first, then connects clients to
// engine->port(), and checks both ends: what the client read, and what the engine's session,
// summary and log hold.
class SimTls : public testing::Test {
protected:
    // A TLS gateway with the named server certificate (server, wrong-name, expired).
    void startWith(Options options, const std::string& server = "server") {
        // These four fields are overwritten whatever the test put in them; the rest of its options
        // pass through unchanged.
        options.password = Password;
        options.tlsCertFile = cert(server + ".crt");
        options.tlsKeyFile = cert(server + ".key");
        // The lock is needed because the test may read the lines through log() while the gateway
        // is still adding to them.
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logLock);
            logLines.push_back(line);
        };
        engine.emplace(std::move(options));
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // Version and login; the login reply, empty when none came.
    static std::string logIn(TlsClient& client) {
        // Each reply is read before the next request goes out, so the last readPdu returns the
        // login reply and not the version reply. A failed send, an ended stream and a timeout all
        // give the empty string.
        if (!client.send(protocol::versionRequest(1))) return {};
        if (client.readPdu().empty()) return {};
        if (!client.send(protocol::loginRequest(3, "admin", Password))) return {};
        return client.readPdu();
    }

    // The first session's end, which must be a failed handshake.
    void expectHandshakeFailed() {
        // Index 0 means the failing client must be the first to connect. The end reason and the
        // counts are read only once the session has closed.
        const auto session = engine->waitForSession(0, Deadline);
        ASSERT_TRUE(session && session->waitClosed(Deadline));
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the detail after it free.
        EXPECT_EQ(session->endReason().rfind("TLS handshake failed: ", 0), 0u) << session->endReason();
        // Nothing of the protocol was read, so no login either.
        EXPECT_TRUE(session->received().empty());
        EXPECT_FALSE(session->loggedIn());
        const auto summary = engine->summary();
        EXPECT_TRUE(summary.tls);
        // Exact totals for the engine's whole life: a test that also connects a good client must
        // do so after this check.
        EXPECT_EQ(summary.tlsHandshakes, 0u);
        EXPECT_EQ(summary.tlsHandshakesFailed, 1u);
    }

    std::vector<std::string> log() {
        // Returns a copy made under the lock, so callers can walk the lines while the gateway goes
        // on logging.
        std::lock_guard lock(logLock);
        return logLines;
    }

    std::mutex logLock;
    std::vector<std::string> logLines;
    // Declared last so that it is destroyed first: its log callback uses logLock and logLines,
    // which must outlive it.
    std::optional<Engine> engine;
};

// ---- Serving a TLS client ------------------------------------------------------

TEST_F(SimTls, ServesAVerifyingClientAsAPlainOne) {
    Options options;
    options.reportDelayMs = 10;
    startWith(options);
    TlsClient client(engine->port(), verifying());
    ASSERT_TRUE(client.handshakeDone()) << client.error();
    EXPECT_EQ(field(logIn(client), "statusmessage"), "active+account");
    ASSERT_TRUE(client.send(kq::test::submission(5, "QWERTYUI")));
    EXPECT_EQ(field(client.readPdu(), "messageid"), "QWERTYUI");
    // Kept whole, because the acknowledgement is built from it.
    const std::string report = client.readPdu();
    EXPECT_EQ(field(report, "action"), "deliveryreport");
    ASSERT_TRUE(client.send(kq::test::ackOf(report)));

    const auto session = engine->waitForSession(0, Deadline);
    // send returns once OpenSSL has taken the bytes, which may be before the gateway has read
    // them; without this wait the summary could be read too early.
    ASSERT_TRUE(session && session->waitForAcknowledgements(1, Deadline));
    // The ledger holds the plaintext exactly as the client wrote it.
    EXPECT_EQ(session->received().front().raw, protocol::versionRequest(1));
    const auto summary = engine->summary();
    EXPECT_EQ(summary.tlsHandshakes, 1u);
    EXPECT_EQ(summary.tlsHandshakesFailed, 0u);
    EXPECT_EQ(summary.reportsAcknowledged, 1u);
}

TEST_F(SimTls, ListensOnIPv6Loopback) {
    Options options;
    options.host = "::1";
    startWith(options);
    TlsClientOptions client = verifying();
    client.host = "::1";
    // Parsed as an address, so it is matched against the certificate's IP entries and no server
    // name is sent in the handshake.
    client.verifyName = "::1";
    TlsClient tls(engine->port(), client);
    ASSERT_TRUE(tls.handshakeDone()) << tls.error();
    EXPECT_EQ(field(logIn(tls), "statusmessage"), "active+account");
    const auto lines = log();
    // The search stops at the colon because the client's port differs from run to run.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("connected from [::1]:") != std::string::npos; }));
}

TEST_F(SimTls, SplitRepliesArriveInTwoRecords) {
    Options options;
    options.splitReplies = true;
    options.splitGapMs = 300;  // far longer than loopback delivery
    startWith(options);
    TlsClient client(engine->port(), verifying());
    ASSERT_TRUE(client.handshakeDone()) << client.error();
    ASSERT_TRUE(client.send(protocol::versionRequest(1)));
    // receiveSome returns one record at most and does not touch `pending`, so a first piece
    // without ETX shows that the reply was split.
    const std::string first = client.receiveSome();
    ASSERT_FALSE(first.empty()) << client.error();
    EXPECT_EQ(first.find(protocol::ETX), std::string::npos) << "the whole reply came at once";
    // Put back by hand, so that readPdu joins the second record to it and finds a whole PDU.
    client.pending = first;
    EXPECT_EQ(field(client.readPdu(), "action"), "getversion");
}

TEST_F(SimTls, DropEndsTheStreamWithCloseNotify) {
    Options options;
    // The version and login requests do not use up this count: both are answered, then the
    // submission is answered, and only then does the stream end.
    options.dropAfter = 1;
    // No delivery report may come here: the read after the submission's reply has to meet the end
    // of the stream, not another PDU.
    options.reportDelayMs = -1;
    startWith(options);
    TlsClient client(engine->port(), verifying());
    ASSERT_TRUE(client.handshakeDone()) << client.error();
    logIn(client);
    ASSERT_TRUE(client.send(kq::test::submission(5, "QWERTYUI")));
    EXPECT_EQ(field(client.readPdu(), "messageid"), "QWERTYUI");
    // An empty result alone could also be a timeout or an error; cleanEnd is set only when OpenSSL
    // reports the peer's close_notify.
    EXPECT_EQ(client.receiveSome(), "");
    EXPECT_TRUE(client.ended);
    EXPECT_TRUE(client.cleanEnd) << client.error();
}

// A client's close is logged as strict TLS peers log it: a truncation
// unless close_notify came first.
TEST_F(SimTls, AClientsCloseWithoutCloseNotifyIsLoggedAsATruncation) {
    struct Case {
        bool notifies;
        const char* reason;
    };
    startWith(Options{});
    const Case cases[] = {{true, "closed by client"}, {false, "closed by client without TLS close_notify"}};
    // Both cases share one gateway, so `i` is also the session's index; each pass must open
    // exactly one connection.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        {
            // The inner scope destroys the client before the session is awaited. Its destructor
            // closes the socket without sending close_notify, so only an explicit closeNotify()
            // makes the first case differ from the second.
            TlsClient client(engine->port(), verifying());
            ASSERT_TRUE(client.handshakeDone()) << client.error();
            EXPECT_EQ(field(logIn(client), "statusmessage"), "active+account");
            if (cases[i].notifies) client.closeNotify();
        }
        const auto session = engine->waitForSession(i, Deadline);
        ASSERT_TRUE(session && session->waitClosed(Deadline));
        EXPECT_EQ(session->endReason(), cases[i].reason);
    }
}

// Written while the client does not read: the socket fills, OpenSSL's write
// waits and is repeated, and a reply queued meanwhile follows in order.
TEST_F(SimTls, WritesBackedUpBehindASlowReaderArriveWholeAndInOrder) {
    Options options;
    // The gateway must write nothing by itself: the loop below takes the first entry in sent() to
    // be the big PDU.
    options.autoRespond = false;
    options.logPdus = false;
    startWith(options);
    TlsClientOptions slow = verifying();
    // Set before connecting. The 2 MiB of padding is 512 times this size, so the write backs up
    // while the client is not reading.
    slow.receiveBufferBytes = 4096;
    TlsClient client(engine->port(), slow);
    ASSERT_TRUE(client.handshakeDone()) << client.error();
    const auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);

    // Both PDUs must end in the byte that readPdu searches for and hold it nowhere else. The \x02
    // escape ends where it should because the 't' after it is not a hex digit.
    const std::string big = "\x02transactionid=2&action=keepalive&pad=" + std::string(2 * 1024 * 1024, 'p') + "\x03";
    const std::string small = "\x02transactionid=4&action=keepalive\x03";
    // Runs on its own thread, since the test thread has to be free to read before the write can
    // finish. The future is declared after `big` and `session`, so it is waited for before they
    // go.
    auto first = std::async(std::launch::async, [&] { return session->sendRaw(big); });
    // The ledger records a write as it is queued: the big one is ahead.
    for (const auto until = std::chrono::steady_clock::now() + Deadline;
         session->sent().empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    auto second = std::async(std::launch::async, [&] { return session->sendRaw(small); });

    std::this_thread::sleep_for(200ms);  // let the socket fill
    // One read yields at most 16 KiB, so this PDU takes at least 129 reads, each with its own
    // timeout. Bytes that arrive after its ETX stay in `pending` for the next call.
    EXPECT_EQ(client.readPdu(), big);
    EXPECT_EQ(client.readPdu(), small);
    // Collected only after both reads: asking sooner could wait on a write that the client has not
    // yet made room for.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// ---- Certificates ---------------------------------------------------------------

struct ClientCertCase {
    // Becomes the last part of the test's name, so it has to be unique in the suite and made of
    // letters and digits.
    const char* name;
    bool required;       // the gateway is given the test CA for clients
    const char* client;  // the client's certificate, nullptr: none
    bool served;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const ClientCertCase& c, std::ostream* out) { *out << c.name; }

// SimTls already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SimTlsClientCert : public SimTls, public testing::WithParamInterface<ClientCertCase> {};

TEST_P(SimTlsClientCert, IsDemandedOnlyWithAClientCa) {
    const ClientCertCase& c = GetParam();
    Options options;
    if (c.required) options.tlsClientCaFile = cert("ca.crt");
    startWith(options);
    TlsClientOptions client = verifying();
    if (c.client) {
        client.certFile = cert(std::string(c.client) + ".crt");
        client.keyFile = cert(std::string(c.client) + ".key");
    }
    TlsClient tls(engine->port(), client);
    // Under TLS 1.3 a refused certificate shows only at the first read.
    const std::string login = tls.handshakeDone() ? logIn(tls) : std::string();
    if (c.served) {
        EXPECT_EQ(field(login, "statusmessage"), "active+account") << tls.error();
        EXPECT_EQ(engine->summary().tlsHandshakes, 1u);
        return;
    }
    // Empty on either path: the handshake failed at the client, or it completed there and a send
    // or read in logIn then failed.
    EXPECT_EQ(login, "");
    expectHandshakeFailed();
}

// With an empty prefix the suite keeps its plain name, as in
// SimTlsClientCert.IsDemandedOnlyWithAClientCa/RequiredAndShown.
INSTANTIATE_TEST_SUITE_P(, SimTlsClientCert,
    testing::Values(ClientCertCase{"NotRequiredNoneShown", false, nullptr, true},
                    ClientCertCase{"RequiredAndShown", true, "client", true},
                    ClientCertCase{"RequiredAndMissing", true, nullptr, false},
                    ClientCertCase{"RequiredFromAnotherCa", true, "other-client", false}),
    [](const testing::TestParamInfo<ClientCertCase>& info) { return info.param.name; });

// The test certificates are what other tests take them for: a client that
// verifies accepts only the good server certificate.
struct ServerCertCase {
    const char* name;
    // A base name, to which startWith adds .crt and .key; caFile below is a full file name.
    const char* server;
    const char* caFile;
    const char* verifyName;
    // Part of OpenSSL's own text for the verification result, which TlsClient appends to its error
    // after a colon.
    const char* refusal;  // nullptr: accepted
};

void PrintTo(const ServerCertCase& c, std::ostream* out) { *out << c.name; }

class SimTlsServerCert : public SimTls, public testing::WithParamInterface<ServerCertCase> {};

TEST_P(SimTlsServerCert, IsCheckedByAVerifyingClient) {
    const ServerCertCase& c = GetParam();
    startWith({}, c.server);
    TlsClientOptions client;
    client.caFile = cert(c.caFile);
    client.verifyName = c.verifyName;
    TlsClient tls(engine->port(), client);
    if (!c.refusal) {
        EXPECT_TRUE(tls.handshakeDone()) << tls.error();
        return;
    }
    EXPECT_FALSE(tls.handshakeDone());
    EXPECT_NE(tls.error().find(c.refusal), std::string::npos) << tls.error();
    // The gateway counts the handshake its client gave up.
    expectHandshakeFailed();
}

// Each refused row has one thing wrong: the certificate's name, its dates, or the CA that the
// client trusts. ByAddress takes the IP branch of the client's check, the others the DNS one.
INSTANTIATE_TEST_SUITE_P(, SimTlsServerCert,
    testing::Values(ServerCertCase{"ByName", "server", "ca.crt", "localhost", nullptr},
                    ServerCertCase{"ByAddress", "server", "ca.crt", "127.0.0.1", nullptr},
                    ServerCertCase{"WrongName", "wrong-name", "ca.crt", "localhost", "hostname mismatch"},
                    ServerCertCase{"Expired", "expired", "ca.crt", "localhost", "certificate has expired"},
                    ServerCertCase{"UntrustedCa", "server", "other-ca.crt", "localhost", "unable to get local issuer"}),
    [](const testing::TestParamInfo<ServerCertCase>& info) { return info.param.name; });

// ---- A plain client ---------------------------------------------------------------

TEST_F(SimTls, PlainClientFailsTheHandshakeAndIsCounted) {
    startWith({});
    kq::test::RawClient plain(engine->port());
    ASSERT_TRUE(plain.ok());
    // Both requests go at once, as no reply will come to wait for. The password is the right one,
    // so a gateway that read them as plaintext would show a login.
    plain.send(protocol::versionRequest(1) + protocol::loginRequest(3, "admin", Password));
    EXPECT_TRUE(plain.waitPeerClosed());
    // At most a TLS alert came back, never a PDU.
    EXPECT_EQ(plain.pending.find(protocol::STX), std::string::npos);
    expectHandshakeFailed();
    for (const auto& line : log()) EXPECT_EQ(line.find("login"), std::string::npos) << line;

    // The listener goes on serving TLS clients.
    TlsClient client(engine->port(), verifying());
    ASSERT_TRUE(client.handshakeDone()) << client.error();
    EXPECT_EQ(field(logIn(client), "statusmessage"), "active+account");
}

// A plain listener's summary keeps its lines; a TLS one adds its counts last.
TEST(SimTlsSummary, HasItsLineOnlyWithTls) {
    kq::sim::Summary summary;
    // A failure count is set while `tls` is still false, to show that the flag and not the counts
    // brings in the line.
    summary.tlsHandshakesFailed = 2;
    const auto plain = kq::sim::formatSummary(summary);
    for (const auto& line : plain) EXPECT_EQ(line.find("TLS"), std::string::npos) << line;
    summary.tls = true;
    summary.tlsHandshakes = 3;
    const auto tls = kq::sim::formatSummary(summary);
    // Exactly one line more than the plain summary; the next check shows that it is the last one.
    ASSERT_EQ(tls.size(), plain.size() + 1);
    EXPECT_EQ(tls.back(), "  TLS handshakes completed 3, failed 2");
}

// ---- kqSim as a process -----------------------------------------------------------

std::vector<std::string> tlsArguments(const std::string& server = "server") {
    return {"--tls-cert", cert(server + ".crt"), "--tls-key", cert(server + ".key")};
}

TEST(SimTlsProgram, CountsHandshakesInItsSummary) {
    kq::test::SimOptions options;
    options.password = Password;
    auto arguments = tlsArguments();
    arguments.insert(arguments.end(), {"--host", "::1", "--tls-client-ca", cert("ca.crt")});
    kq::test::SimProcess sim(arguments, options);
    ASSERT_TRUE(sim.started()) << sim.output();
    EXPECT_EQ(sim.host(), "::1");
    {
        TlsClientOptions client = verifying();
        client.host = "::1";
        client.verifyName = "::1";
        client.certFile = cert("client.crt");
        client.keyFile = cert("client.key");
        TlsClient tls(sim.port(), client);
        ASSERT_TRUE(tls.handshakeDone()) << tls.error();
        // A reply to this proves that the gateway accepted the certificate, which the client's
        // finished handshake alone does not under TLS 1.3.
        ASSERT_TRUE(tls.send(protocol::versionRequest(1)));
        EXPECT_EQ(field(tls.readPdu(), "action"), "getversion");
        TlsClientOptions anonymous = verifying();
        anonymous.host = "::1";
        anonymous.verifyName = "::1";
        TlsClient refused(sim.port(), anonymous);
        // Either outcome is a refusal: the handshake fails at the client, or it seems complete and
        // the first read then yields nothing.
        if (refused.handshakeDone()) {
            EXPECT_EQ(refused.receiveSome(), "");
        }
    }
    // Stopping before this line appears could end the program with the second handshake not yet
    // counted.
    ASSERT_TRUE(sim.waitForOutput("TLS handshake failed", Deadline)) << sim.output();
    const auto result = sim.stop(Deadline);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("TLS handshakes completed 1, failed 1"), std::string::npos) << result.out;
}

struct BadFileCase {
    const char* name;
    // "build:" marks a file among the test certificates; other names lie in the test's temporary
    // directory, where only garbage.pem is created, so "none.crt" does not exist.
    std::vector<std::string> files;  // cert, key, client CA ("" for none)
    // An index into `files`: 0 the certificate, 1 the key, 2 the client CA.
    int named;                       // which of them the line names
    const char* problem;
};

void PrintTo(const BadFileCase& c, std::ostream* out) { *out << c.name; }

class SimTlsBadFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(SimTlsBadFile, IsAUsageErrorNamingIt) {
    const BadFileCase& c = GetParam();
    const std::string directory = kq::test::makeTempDir();
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the program runs.
    std::ofstream(directory + "/garbage.pem") << "not a certificate\n";
    const auto path = [&](const std::string& name) {
        // 6 is the length of "build:", so "build:server.key" becomes server.key in the
        // certificates' directory.
        if (name.rfind("build:", 0) == 0) return cert(name.substr(6));
        return directory + "/" + name;
    };
    std::vector<std::string> argv{kq::test::binDir() + "/kqSim", "--port", "0", "--tls-cert", path(c.files[0]),
                                  "--tls-key", path(c.files[1])};
    // With no CA the option is left out altogether, not passed with an empty value.
    if (!c.files[2].empty()) argv.insert(argv.end(), {"--tls-client-ca", path(c.files[2])});
    kq::test::ProcessOptions run;
    run.environment["KQ_PASSWORD"] = Password;
    // A program that accepted the files would go on serving; the timeout keeps such a failure from
    // hanging the test.
    run.timeout = Deadline;
    const auto result = kq::test::runProcess(argv, run);
    // Removed before the checks, so a failed one leaves nothing behind; path() below only builds
    // strings and does not need the files.
    std::filesystem::remove_all(directory);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("kqSim: " + path(c.files[static_cast<std::size_t>(c.named)]) + ": ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
}

// In KeyOfAnotherCertificate both files are valid by themselves; the mismatch is reported against
// the key, hence index 1.
INSTANTIATE_TEST_SUITE_P(, SimTlsBadFile,
    testing::Values(
        BadFileCase{"MissingCertificate", {"none.crt", "build:server.key", ""}, 0, "No such file or directory"},
        BadFileCase{"CertificateNotPem", {"garbage.pem", "build:server.key", ""}, 0, "not a PEM certificate"},
        BadFileCase{"MissingKey", {"build:server.crt", "none.key", ""}, 1, "No such file or directory"},
        BadFileCase{"KeyNotPem", {"build:server.crt", "garbage.pem", ""}, 1, "not a PEM private key"},
        BadFileCase{"KeyOfAnotherCertificate", {"build:server.crt", "build:client.key", ""}, 1, "does not match"},
        BadFileCase{"ClientCaNotPem", {"build:server.crt", "build:server.key", "garbage.pem"}, 2, "not a PEM CA"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

}  // namespace
