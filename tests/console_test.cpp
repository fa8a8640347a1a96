// kqTest as a process against the simulator's engine: the whole scripted run,
// its lines and its exit statuses.
#include "engine.h"
#include "support/loopback.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using kq::test::ProcessOptions;
using kq::test::splitLines;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

const std::string Console = kq::test::binDir() + "/kqTest";

// Each test changes options first, then calls startGateway, then runs the console on the port the
// engine reports. The engine is built from options, so a later change has no place in this order.
class ConsoleRun : public testing::Test {
protected:
    void SetUp() override {
        // The blank checks that the password comes through the environment and the login unsplit;
        // tests that log in hand the same text to withPassword.
        options.password = "pa ss";
        options.reportDelayMs = 0;
    }

    void TearDown() override {
        // The engine is null in the test that starts no gateway.
        if (engine) engine->stop();
    }

    void startGateway() {
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    ProcessOptions withPassword(std::string password) {
        ProcessOptions run;
        run.environment["KQ_PASSWORD"] = std::move(password);
        return run;
    }

    // Needs a started engine, since the port is read from it.
    std::vector<std::string> consoleArgs() {
        return {Console, "--port", std::to_string(engine->port())};
    }

    kq::sim::Options options;
    std::unique_ptr<kq::sim::Engine> engine;
};

TEST_F(ConsoleRun, AcceptedLoginSendsTheTestMessageAndEndsWithZero) {
    startGateway();
    // Enter comes only once the SMS has been reported and acknowledged.
    kq::test::Child console(consoleArgs(), [&] {
        auto run = withPassword("pa ss");
        // An empty input, unlike an unset one, leaves standard input open, so the run lasts until
        // closeInput.
        run.input = "";
        return run;
    }());
    const auto session = engine->waitForSession(0, 5s);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForAcknowledgements(2, 10s));
    console.closeInput();
    const auto result = console.wait(10s);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(splitLines(result.out), ElementsAre("Loaded", "OK", "Closing connection...", "Done"));
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(session->waitClosed(5s));
    const auto pdus = session->received();
    // Guards the index below: two PDUs precede the message.
    ASSERT_GE(pdus.size(), 3u);
    // The message id differs from run to run, so it is read back from the PDU itself; the other
    // bytes are compared exactly.
    EXPECT_EQ(pdus[2].raw,
              "\x02transactionid=5&action=sendmessage&responseformat=urlencoded&originator="
              "&recipient=0011111&messagetype=SMS:TEXT&messagedata=Helloooo&messageid=" +
                  pdus[2].fields.at("messageid") + "&serviceprovider=\x03");
    EXPECT_EQ(session->acknowledgedReports(), 1u);
}

TEST_F(ConsoleRun, OwnRecipientAndTextAtEndOfInput) {
    startGateway();
    auto run = withPassword("pa ss");
    auto args = consoleArgs();
    args.insert(args.end(), {"--recipient", "+4712345678", "--text", "Hei på deg"});
    // With no input set, the console meets end of input at once and finishes by itself. In the PDU
    // "+" becomes %2B, and "å", two bytes in UTF-8, becomes %C3%A5.
    const auto result = kq::test::runProcess(args, run);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto session = engine->waitForSession(0, 5s);
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, 5s));
    EXPECT_THAT(session->received()[2].raw,
                HasSubstr("&recipient=%2B4712345678&messagetype=SMS:TEXT&messagedata=Hei%20p%C3%A5%20deg&"));
}

TEST_F(ConsoleRun, RefusedLoginSendsNothingAndEndsWithFour) {
    options.refuseLogin = true;
    startGateway();
    const auto result = kq::test::runProcess(consoleArgs(), withPassword("pa ss"));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_THAT(splitLines(result.out),
                ElementsAre("Loaded", "Bad usename or password", "OK", "Closing connection...", "Done"));
    const auto session = engine->waitForSession(0, 5s);
    // Counting waits for the close, after which no late message can arrive.
    ASSERT_TRUE(session->waitClosed(5s));
    EXPECT_EQ(session->countAction("sendmessage"), 0u);
}

TEST_F(ConsoleRun, RefusedPortEndsInTheLibrarysSendFailure) {
    // No gateway is started here, so the password plays no part.
    const auto result = kq::test::runProcess(
        {Console, "--port", std::to_string(kq::test::unusedPort())}, withPassword("x"));
    // This status sets a failed connection apart from a lost one (1) and a refused login (4).
    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(splitLines(result.out), ElementsAre("Loaded"));
    EXPECT_EQ(result.err, "Failed to connect.\nsend() failed.\n");
}

TEST_F(ConsoleRun, GatewayGoneEndsWithStatusOne) {
    options.closeAfterLogin = true;
    startGateway();
    auto run = withPassword("pa ss");
    run.input = "";  // standard input stays open: the run waits for Enter
    kq::test::Child console(consoleArgs(), run);
    const auto result = console.wait(10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Connection lost.\n"));
    // The lines about closing are absent because the run ends without Enter.
    EXPECT_THAT(splitLines(result.out), ElementsAre("Loaded", "OK"));
}

}  // namespace
