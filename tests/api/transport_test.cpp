// connect, sendPdu and close against a bare loopback listener.
#include "kqConnection.h"
#include "support/connection_peer.h"
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using kq::test::LoopbackListener;

namespace {

// Holds no sockets of its own: the tests create listener and connection as locals, and a death
// test does so inside its statement, so that they exist in the child process alone.
// kqConnectionTestPeer reaches sendPdu and the state checks directly, which lets most of these
// tests do without a login.
class ApiTransport : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ApiTransport, SendPduWritesExactlyTheFramedBytes) {
    LoopbackListener gateway;
    kqConnection connection;
    ASSERT_EQ(connection.connect("127.0.0.1", gateway.port()), 0);
    // connect succeeds as soon as the listening socket's backlog has the connection, which is why
    // one thread can connect first and accept afterwards.
    ASSERT_TRUE(gateway.accept());

    const std::string pdu = "\x02transactionid=1&action=getversion&responseformat=urlencoded\x03";
    // The explicit length of 6 keeps the bytes from the NUL onwards; without it the string would
    // end after "=". A send that measured its data as a C string would lose the same bytes.
    const std::string binary("\x02x=\0\xff\x03", 6);
    EXPECT_EQ(kqConnectionTestPeer(connection).sendPdu(pdu), 0);
    EXPECT_EQ(kqConnectionTestPeer(connection).sendPdu(binary), 0);
    // TCP keeps no boundaries between writes, so both PDUs are read as one run of bytes.
    EXPECT_EQ(gateway.read(pdu.size() + binary.size()), pdu + binary);
    EXPECT_EQ(connection.close(), 0);
}

TEST_F(ApiTransport, EmptyPduSendsNothing) {
    LoopbackListener gateway;
    kqConnection connection;
    ASSERT_EQ(connection.connect("127.0.0.1", gateway.port()), 0);
    ASSERT_TRUE(gateway.accept());
    testing::internal::CaptureStderr();
    // An empty PDU is turned away with -1 and the process continues, unlike a send that fails on
    // the socket.
    EXPECT_EQ(kqConnectionTestPeer(connection).sendPdu(""), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Silence has no event to wait for, so the read is limited to 100 ms.
    EXPECT_EQ(gateway.read(1, std::chrono::milliseconds(100)), "");
}

TEST_F(ApiTransport, ConnectFailuresReportAndReturnMinusOne) {
    struct Case {
        std::string host;
        std::uint16_t port;
    };
    const std::uint16_t closedPort = kq::test::unusedPort();
    // "localhost" is paired with the closed port, so the case fails whether or not host names are
    // resolved.
    for (const Case& c : {Case{"127.0.0.1", closedPort}, Case{"localhost", closedPort},
                          Case{"not-an-address", 9500}}) {
        kqConnection connection;
        testing::internal::CaptureStderr();
        EXPECT_EQ(connection.connect(c.host, c.port), -1) << c.host;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to connect.\n") << c.host;
        // A failed connect must not leave a handle behind, and close still has to return 0 without
        // one.
        EXPECT_EQ(kqConnectionTestPeer(connection).socketHandle(), kq::platform::InvalidSocket);
        EXPECT_EQ(connection.close(), 0);
    }
}

TEST_F(ApiTransport, SendAfterFailedConnectEndsTheProcess) {
    // Status 255 marks a failed send, while a loss noticed after login ends the process with 1.
    EXPECT_EXIT(
        {
            kqConnection connection;
            connection.connect("127.0.0.1", kq::test::unusedPort());
            kqConnectionTestPeer(connection).sendPdu("\x02x=1\x03");
        },
        testing::ExitedWithCode(255), "send\\(\\) failed\\.");
}

TEST_F(ApiTransport, SendToAPeerThatClosedEndsTheProcessWithoutSigpipe) {
    // Death by SIGPIPE would not count as an exit with a code, so the matcher also proves that the
    // signal is suppressed. The loop gives the peer's reset about a second to arrive; exit code 0
    // means no send failed.
    EXPECT_EXIT(
        {
            LoopbackListener gateway;
            kqConnection connection;
            connection.connect("127.0.0.1", gateway.port());
            gateway.accept();
            gateway.closeClient();
            // The first write may still be taken; the reset makes a later one fail.
            for (int i = 0; i < 50; ++i) {
                kqConnectionTestPeer(connection).sendPdu("\x02x=1\x03");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::exit(0);
        },
        testing::ExitedWithCode(255), "send\\(\\) failed\\.");
}

TEST_F(ApiTransport, ExceptionalConditionEndsOnlyTheWorker) {
    LoopbackListener gateway;
    kqConnection connection;
    ASSERT_EQ(connection.connect("127.0.0.1", gateway.port()), 0);
    ASSERT_TRUE(gateway.accept());
    // The handshake answered by hand, then one byte of urgent data.
    gateway.write("\x02transactionid=1&action=getversion\x03");
    // Both replies are written before login is called and wait in the socket buffer, since login
    // blocks this thread. It may read them together and must still take them as two PDUs.
    gateway.write("\x02transactionid=3&action=login&statusmessage=active+account\x03");
    ASSERT_TRUE(connection.login("admin", "pw"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(gateway.write("!", true));

    // The worker ends on its own thread, so its state is polled, with a deadline that turns a hang
    // into a failed check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kqConnectionTestPeer(connection).workerActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(kqConnectionTestPeer(connection).workerActive());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR.\n");
    // The process goes on, and close finds the worker gone.
    EXPECT_EQ(connection.close(), 0);
}

TEST_F(ApiTransport, CloseIsAlwaysZeroAndRepeatable) {
    LoopbackListener gateway;
    kqConnection connection;
    // Closing before any connect must not use the object up: the connect that follows has to
    // succeed.
    EXPECT_EQ(connection.close(), 0);  // never connected
    ASSERT_EQ(connection.connect("127.0.0.1", gateway.port()), 0);
    EXPECT_EQ(connection.close(), 0);
    EXPECT_EQ(kqConnectionTestPeer(connection).socketHandle(), kq::platform::InvalidSocket);
    EXPECT_EQ(connection.close(), 0);
}

}  // namespace
