// kqTest as a process against the simulator's engine: the whole scripted run,
// its lines and its exit statuses.
#include "engine.h"
#include "support/loopback.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

using namespace std::chrono_literals;
using kq::test::ProcessOptions;
using kq::test::splitLines;
using testing::AnyOf;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

const std::string Console = kq::test::binDir() + "/kqTest";

class ApiConsoleRun : public testing::Test {
protected:
    void SetUp() override {
        options.password = "pa ss";
        options.reportDelayMs = 0;
    }

    void TearDown() override {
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

    std::vector<std::string> consoleArgs() {
        return {Console, "--port", std::to_string(engine->port())};
    }

    kq::sim::Options options;
    std::unique_ptr<kq::sim::Engine> engine;
};

TEST_F(ApiConsoleRun, AcceptedLoginSendsTheTestMessageAndEndsWithZero) {
    startGateway();
    // Enter comes only once the SMS has been reported and acknowledged.
    kq::test::Child console(consoleArgs(), [&] {
        auto run = withPassword("pa ss");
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
    ASSERT_GE(pdus.size(), 3u);
    EXPECT_EQ(pdus[2].raw,
              "\x02transactionid=5&action=sendmessage&responseformat=urlencoded&originator="
              "&recipient=0011111&messagetype=SMS:TEXT&messagedata=Helloooo&messageid=" +
                  pdus[2].fields.at("messageid") + "&serviceprovider=\x03");
    EXPECT_EQ(session->acknowledgedReports(), 1u);
}

TEST_F(ApiConsoleRun, OwnRecipientAndTextAtEndOfInput) {
    startGateway();
    auto run = withPassword("pa ss");
    auto args = consoleArgs();
    args.insert(args.end(), {"--recipient", "+4712345678", "--text", "Hei på deg"});
    const auto result = kq::test::runProcess(args, run);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto session = engine->waitForSession(0, 5s);
    ASSERT_TRUE(session->waitForAction("sendmessage", 1, 5s));
    EXPECT_THAT(session->received()[2].raw,
                HasSubstr("&recipient=%2B4712345678&messagetype=SMS:TEXT&messagedata=Hei%20p%C3%A5%20deg&"));
}

TEST_F(ApiConsoleRun, RefusedLoginSendsNothingAndEndsWithFour) {
    options.refuseLogin = true;
    startGateway();
    const auto result = kq::test::runProcess(consoleArgs(), withPassword("pa ss"));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_THAT(splitLines(result.out),
                ElementsAre("Loaded", "Bad usename or password", "OK", "Closing connection...", "Done"));
    const auto session = engine->waitForSession(0, 5s);
    ASSERT_TRUE(session->waitClosed(5s));
    EXPECT_EQ(session->countAction("sendmessage"), 0u);
}

TEST_F(ApiConsoleRun, RefusedPortEndsInTheLibrarysSendFailure) {
    const auto result = kq::test::runProcess(
        {Console, "--port", std::to_string(kq::test::unusedPort())}, withPassword("x"));
    EXPECT_EQ(result.status, 255);
    EXPECT_THAT(splitLines(result.out), ElementsAre("Loaded"));
    EXPECT_EQ(result.err, "Failed to connect.\nsend() failed.\n");
}

TEST_F(ApiConsoleRun, GatewayGoneEndsWithStatusOne) {
    options.closeAfterLogin = true;
    startGateway();
    auto run = withPassword("pa ss");
    run.input = "";  // standard input stays open: the run waits for Enter
    kq::test::Child console(consoleArgs(), run);
    const auto result = console.wait(10s);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("Connection lost.\n"));
    // The library's worker ends the process as soon as it reads the close,
    // which may come before or after the main thread prints "OK".
    EXPECT_THAT(splitLines(result.out), AnyOf(ElementsAre("Loaded"), ElementsAre("Loaded", "OK")));
}

// ---- At a terminal's password prompt ------------------------------------------

// kqTest with a pseudo-terminal as its controlling terminal and standard
// streams, as a person runs it; the test types on the terminal's other side.
class TerminalRun {
public:
    TerminalRun() : child({Console, "--port", "1"}, terminalOptions()) {}

    bool started() const { return child.pid() > 0; }

    bool echoing() const { return child.terminalEchoes(); }

    // Waits until kqTest has printed its prompt and turned echo off.
    bool waitForSilentPrompt(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            screen = child.outputSoFar();
            if (screen.find("Password: ") != std::string::npos && !echoing()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void type(const std::string& keys) { EXPECT_TRUE(child.writeInput(keys)); }

    // The exit status (128 + signal after a signal), -1 after the deadline.
    int wait(std::chrono::milliseconds deadline) {
        const auto result = child.wait(deadline);
        screen = result.out;
        return result.timedOut ? -1 : result.status;
    }

    std::string screen;  // everything kqTest wrote on the terminal

private:
    static kq::test::ProcessOptions terminalOptions() {
        kq::test::ProcessOptions options;
        options.output = kq::test::Output::Terminal;
        options.environment["KQ_PASSWORD"] = std::nullopt;
        return options;
    }

    kq::test::Child child;
};

// ThreadSanitizer holds a signal back until the program next calls into it,
// so the read at the prompt sees EINTR first and kqTest runs on without it.
#if defined(__SANITIZE_THREAD__)
constexpr bool SignalsHeldBack = true;
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
constexpr bool SignalsHeldBack = true;
#  else
constexpr bool SignalsHeldBack = false;
#  endif
#else
constexpr bool SignalsHeldBack = false;
#endif

struct PromptCase {
    const char* name;
    std::string keys;  // typed once the prompt is up and echo is off
    bool bySignal;     // the keys raise a signal
    int status;
    std::string afterPrompt;  // all that the terminal shows behind the prompt
};

void PrintTo(const PromptCase& c, std::ostream* out) { *out << c.name; }

class ApiPasswordPrompt : public testing::TestWithParam<PromptCase> {};

TEST_P(ApiPasswordPrompt, EndsWithItsStatusAndEchoBack) {
    const PromptCase& c = GetParam();
    if (c.bySignal && SignalsHeldBack) GTEST_SKIP() << "signals are held back by ThreadSanitizer";
    TerminalRun run;
    ASSERT_TRUE(run.started());
    // A new terminal echoes, but kqTest may have turned echo off before a
    // look here; what it promises is echo off at the prompt and back at the end.
    ASSERT_TRUE(run.waitForSilentPrompt(10s)) << run.screen;
    run.type(c.keys);
    EXPECT_EQ(run.wait(10s), c.status) << run.screen;
    const std::size_t prompt = run.screen.find("Password: ");
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(run.screen.substr(prompt + 10), c.afterPrompt);
    EXPECT_TRUE(run.echoing()) << "the terminal was left without echo";
}

INSTANTIATE_TEST_SUITE_P(, ApiPasswordPrompt,
    testing::Values(
        // Ctrl+D: the end of input, with nothing typed.
        PromptCase{"EndOfInput", "\x04", false, 2, "\r\nkqTest: no password given\r\nTry 'kqTest --help'.\r\n"},
        // Ctrl+C: the interrupt ends kqTest at once, as it would any program.
        PromptCase{"Interrupt", "\x03", true, 128 + SIGINT, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
