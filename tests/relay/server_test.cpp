// kqRelay's HTTP server as a client meets it: a request too slow or with
// headers too large is answered before the close, pipelined requests are
// answered in order, and HTTPS with the test certificates.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Goes into the relay's configuration and into the lower bound the tests measure against, so both
// change together.
constexpr int TestTimeoutMs = 500;

// Each test gets a relay and simulator of its own, so the request counters in /metrics start from
// nothing.
class RelayServer : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests may use run->port()
    // unchecked.
    void SetUp() override {
        RelaySetup setup;
        setup.httpExtra = "request_timeout_ms = " + std::to_string(TestTimeoutMs) + "\n";
        run = std::make_unique<RelayRun>(setup);
        ASSERT_TRUE(run->started()) << run->log();
    }

    // Asked after a connection was turned away, to show that the relay itself carries on.
    void expectServing() { EXPECT_EQ(httpRequest(run->port(), "GET", "/healthz").status, 200); }

    // Destroyed with the fixture, where ~RelayRun() also checks that the relay exits with 0.
    std::unique_ptr<RelayRun> run;
};

// The assertion guards the lookups below it: [] on a const json object must not be given a missing
// key. It leaves this helper only, and the calling test goes on.
void expectError(const HttpReply& reply, int status, const char* code) {
    EXPECT_EQ(reply.status, status) << reply.body;
    const json body = reply.json();
    ASSERT_TRUE(body.is_object() && body.contains("error")) << reply.body;
    EXPECT_EQ(body["error"]["code"], code) << reply.body;
    EXPECT_EQ(reply.header("Connection"), "close");
}

struct Slow {
    const char* name;
    std::string request;  // never sent whole
    bool trickle;         // a byte at a time, as long as no answer comes
};

// Incomplete headers, an incomplete body and a slow but steady sender have to meet the same limit.
// The third case shows that arriving bytes do not extend the time.
TEST_F(RelayServer, ARequestNotCompleteInTimeIsAnswered408AndClosed) {
    const std::vector<Slow> cases = {
        {"headers left incomplete", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
        {"body left incomplete",
         "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"to\"",
         false},
        // 40 ms a byte: the whole request would take seconds, far past the limit.
        {"trickled a byte at a time", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n",
         true},
    };
    for (const auto& slow : cases) {
        SCOPED_TRACE(slow.name);
        const int fd = connectTo(run->port());
        ASSERT_GE(fd, 0);
        // Taken before anything is sent, so the span measured is no shorter than the server's own.
        // The check below allows 50 ms for coarse timers: with a limit of 500 ms, an answer before
        // 450 ms fails.
        const auto firstByte = std::chrono::steady_clock::now();
        if (slow.trickle) {
            std::size_t sent = 0;
            pollfd answer{fd, POLLIN, 0};
            // The zero timeout only asks whether an answer or a close has arrived. The poll at the
            // end of the loop is the 40 ms pause, and it ends early when the answer comes.
            while (sent < slow.request.size() && ::poll(&answer, 1, 0) == 0) {
                // With MSG_NOSIGNAL, a connection the server has already closed makes send() fail
                // instead of ending the test process with SIGPIPE.
                if (::send(fd, slow.request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
                ++sent;
                ::poll(&answer, 1, 40);
            }
            // The answer came while the request was still incomplete: at 40 ms a byte, about a
            // dozen of its 256 bytes are out after 500 ms.
            EXPECT_LT(sent, slow.request.size());
        } else {
            ASSERT_TRUE(sendAll(fd, slow.request));
        }
        const HttpReply reply = ReplyReader(fd).next(15s);
        expectError(reply, 408, "request_timeout");
        // Counted from the first byte, however the rest trickles.
        EXPECT_GE(std::chrono::steady_clock::now() - firstByte, std::chrono::milliseconds(TestTimeoutMs - 50));
        // The header only announces the close; this waits for the connection to end.
        EXPECT_TRUE(closedByPeer(fd, 10s));
        ::close(fd);
        expectServing();
    }
}

// Even requests are GET and expect 200, odd ones are DELETE and expect 405, so two neighbouring
// answers in the wrong order would show.
TEST_F(RelayServer, PipelinedRequestsAreAnsweredInOrderThenAnUnfinishedOneGets408) {
    // More than the server reads ahead of its answers, so reading waits and resumes.
    constexpr int Count = 40;
    std::string burst;
    for (int i = 0; i < Count; ++i)
        burst += std::string(i % 2 ? "DELETE" : "GET") + " /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Cut off inside the Host header, without the blank line that ends a request, so it can only
    // run into the timeout.
    burst += "GET /healthz HTTP/1.1\r\nHost: 127.0";
    const int fd = connectTo(run->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, burst));
    // One reader serves the whole connection, since a single read may bring several answers.
    ReplyReader reader(fd);
    for (int i = 0; i < Count; ++i) {
        const HttpReply reply = reader.next(15s);
        ASSERT_EQ(reply.status, i % 2 ? 405 : 200) << "answer " << i << ": " << reply.body;
        // A 405 does not end the connection; only the 408 after the last whole request does.
        EXPECT_TRUE(reply.header("Connection").empty());
    }
    expectError(reader.next(15s), 408, "request_timeout");
    EXPECT_TRUE(closedByPeer(fd, 10s));
    ::close(fd);
    // Of i = 0 to 39, 20 are odd, hence 20 DELETEs with 405. The unfinished request has to be
    // counted too, once, under 408.
    const std::string metrics = httpRequest(run->port(), "GET", "/metrics").body;
    EXPECT_NE(metrics.find("kq_http_requests_total{route=\"/healthz\",code=\"405\"} 20"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("code=\"408\"} 1"), std::string::npos) << metrics;
}

// A status of 431 also makes the test expect the error body and the close.
struct Oversized {
    const char* name;
    std::string request;
    int status;  // 200: within the bound
};

// `headers` is either empty or whole lines, each with its own CRLF; the CRLF added here is the
// blank line that ends the request.
std::string withHeaders(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// The cases enclose the bound from both sides: a header of 12 KiB passes, while 20 KiB in one
// header, or 20,000 bytes spread over four, do not. A long URL is refused with the same status as
// long headers.
TEST_F(RelayServer, HeadersPastTheBoundAreAnswered431AndClosed) {
    // These 150 lines come to only 2,440 bytes, far less than the 12 KiB that pass, so it is their
    // number that is refused.
    std::string many;
    for (int i = 0; i < 150; ++i) many += "X-Header-" + std::to_string(i) + ": v\r\n";
    std::string parts;  // each well within the bound, together past it
    for (int i = 0; i < 4; ++i) parts += "X-Part-" + std::to_string(i) + ": " + std::string(5000, 'b') + "\r\n";
    const std::vector<Oversized> cases = {
        {"12 KiB of headers", withHeaders("/healthz", "X-Big: " + std::string(12 * 1024, 'a') + "\r\n"), 200},
        {"one header of 20 KiB", withHeaders("/healthz", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"), 431},
        {"four headers of 5000 bytes", withHeaders("/healthz", parts), 431},
        {"150 headers", withHeaders("/healthz", many), 431},
        {"a URL of 17 KiB", withHeaders("/healthz?q=" + std::string(17 * 1024, 'c'), ""), 431},
    };
    for (const auto& oversized : cases) {
        SCOPED_TRACE(oversized.name);
        const int fd = connectTo(run->port());
        ASSERT_GE(fd, 0);
        // The server may answer and close before it has all of it.
        sendAll(fd, oversized.request);
        const HttpReply reply = ReplyReader(fd).next(15s);
        // A request within the bound leaves the connection usable, so no close is expected in that
        // case.
        if (oversized.status == 200) {
            EXPECT_EQ(reply.status, 200) << reply.body;
        } else {
            expectError(reply, 431, "headers_too_large");
            EXPECT_TRUE(closedByPeer(fd, 10s));
        }
        ::close(fd);
        expectServing();
    }
}

// A TLS client trusting the test CA: one connection, requests written whole.
class TlsClient {
public:
    // The context is set up before SSL_new(), which takes the verify mode over from it. With
    // SSL_VERIFY_PEER the handshake fails on a certificate the test CA did not sign, so
    // `connected` also means that the chain was verified.
    explicit TlsClient(std::uint16_t port) : context(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(context, (std::string(KQ_TEST_CERTS_DIR) + "/ca.crt").c_str(), nullptr);
        fd = connectTo(port);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        connected = fd >= 0 && SSL_connect(ssl) == 1;
        // OpenSSL keeps errors in a queue for each thread; entries left there could be taken for
        // those of a later call.
        if (!connected) ERR_clear_error();
    }
    // SSL_set_fd() does not hand over the socket, so SSL_free() leaves it open and it is closed
    // here.
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }

    // By default SSL_write() succeeds only once the whole buffer is written, so any other count is
    // a failure.
    bool send(const std::string& bytes) {
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    // Reads until `received` holds a whole reply. What arrived behind it stays there for the next
    // call, which is how two pipelined answers are told apart. A timeout, a close or an error
    // gives a default HttpReply.
    HttpReply next() {
        HttpReply reply;
        char chunk[16384];
        while (!takeReply(received, reply)) {
            pollfd ready{fd, POLLIN, 0};
            // Bytes OpenSSL has already decrypted no longer show on the socket, so SSL_pending()
            // is asked first; poll() alone could wait 15 seconds for data that is already here.
            if (SSL_pending(ssl) == 0 && ::poll(&ready, 1, 15000) <= 0) return HttpReply();
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return HttpReply();
            received.append(chunk, static_cast<std::size_t>(n));
        }
        return reply;
    }

    bool connected = false;

private:
    // Owned through plain pointers and freed in the destructor, so a TlsClient must not be copied.
    SSL_CTX* context;
    SSL* ssl = nullptr;
    int fd = -1;
    std::string received;
};

// The test certificate and key copied beside the configuration, the key
// with `keyMode`.
struct TlsFiles {
    // Works on copies, so the mode can be changed without touching the shared test key. The mode
    // is set after the copy, since cp would otherwise decide it.
    explicit TlsFiles(mode_t keyMode = 0600) {
        const std::string dir = makeTempDir();
        cert = dir + "/server.crt";
        key = dir + "/server.key";
        EXPECT_EQ(runProcess({"/bin/cp", std::string(KQ_TEST_CERTS_DIR) + "/server.crt", cert}).status, 0);
        EXPECT_EQ(runProcess({"/bin/cp", std::string(KQ_TEST_CERTS_DIR) + "/server.key", key}).status, 0);
        ::chmod(key.c_str(), keyMode);
    }
    // Lines for [http]. The certificate comes first and the key second, an order the test of the
    // refused key depends on for its line number.
    std::string settings() const { return "tls_cert = \"" + cert + "\"\ntls_key = \"" + key + "\"\n"; }
    std::string cert, key;
};

TEST(RelayHttps, RequestsOverTlsAreAnsweredAndPlainHttpIsRefused) {
    const TlsFiles files;
    RelaySetup setup;
    setup.httpExtra = files.settings() + "request_timeout_ms = 2000\n";
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    // The log has to name the protocol, so a relay that ignored the TLS settings and served plain
    // HTTP fails here.
    EXPECT_NE(run.log().find("(HTTPS)"), std::string::npos) << run.log();

    {
        TlsClient client(run.port());
        ASSERT_TRUE(client.connected);
        // Two requests on one connection, the second behind the first.
        ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\nGET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        const HttpReply health = client.next();
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.json()["status"], "ok");
        const HttpReply metrics = client.next();
        EXPECT_EQ(metrics.status, 200);
        // The health request is the first of this run and was answered before the metrics were
        // made, so its count is exactly 1.
        EXPECT_NE(metrics.body.find("kq_http_requests_total{route=\"/healthz\",code=\"200\"} 1"), std::string::npos)
            << metrics.body;
    }
    // Plain HTTP gets no HTTP answer on the TLS port, and the server goes on.
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz", {}, "", 10s).status, 0);
    TlsClient again(run.port());
    ASSERT_TRUE(again.connected);
    ASSERT_TRUE(again.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(again.next().status, 200);
}

// Starts the relay through runProcess() and not RelayRun, because it is expected to exit by itself
// and its error output is examined.
TEST(RelayHttps, AKeyFileOthersMayReadIsRefusedAtStart) {
    const TlsFiles files(0644);
    const std::string dir = makeTempDir();
    const std::string config = dir + "/relay.toml";
    writeFile(config, "data_dir = \"" + dir + "/data\"\n[http]\nlisten = [\"127.0.0.1:0\"]\n" + files.settings() +
                          "[[account]]\nname = \"shop\"\ngateways = [\"127.0.0.1:" + std::to_string(closedPort()) +
                          "\"]\nuser = \"u\"\npassword_env = \"KQ_PASSWORD_SHOP\"\n");
    ProcessOptions options;
    options.environment["KQ_PASSWORD_SHOP"] = RelayPassword;
    // Bounds the test in case the relay accepts the key and keeps running.
    options.timeout = 20s;
    const ProcessResult result = runProcess({relayBinary(), "--config", config}, options);
    EXPECT_EQ(result.status, 2);
    // The message has to give file, line and setting, and the check after this one wants the mode
    // that is accepted.
    EXPECT_NE(result.err.find(config + ":5: http.tls_key"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("0600"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kq::test
