// What kqSend tells its user: the progress line cut to a terminal's width,
// the reasons a connection ended in a sender's words, and the resume command
// a shell reads back as it was given.
#include "progress.h"
#include "reasons.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kq::send::Counts;
using kq::send::Progress;

// A width of 0 means no limit.
struct WidthCase {
    const char* name;
    std::size_t width;
    std::string line;
};

void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.name; }

class SendProgressWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(SendProgressWidth, DropsTheLeastImportantPartsFirst) {
    // 1234 done in 100 seconds is 12.34 a second, shown as 12.3/s. The 8766 left need about 710
    // seconds at that rate, shown as 11:50. The bar has 24 places, and 12.34 percent of them is
    // 2.96, cut to 2.
    Counts counts;
    counts.total = 10000;
    counts.done = 1234;
    counts.accepted = 1300;
    counts.delivered = 1200;
    counts.failedOrRejected = 34;
    const std::string line = Progress::line(counts, 100.0, true, GetParam().width);
    EXPECT_EQ(line, GetParam().line);
    // With no limit there is nothing to compare. The line is plain ASCII, so its bytes are its
    // columns.
    if (GetParam().width > 0) {
        EXPECT_LE(line.size(), GetParam().width);
    }
}

// Parts go in a fixed order: the bar, the rate, accepted, delivered, time left, failed, and at
// last the word "done". At width 79 the line without bar is 89 long and without the rate still 81,
// so accepted goes too, which leaves 66. At 59 delivered follows and leaves 50; at 39 the time
// left goes and leaves 38.
INSTANTIATE_TEST_SUITE_P(, SendProgressWidth,
    testing::Values(
        WidthCase{"NoLimit", 0,
                  "[##----------------------] 1234/10000 done, 1300 accepted, 1200 delivered, "
                  "34 failed or rejected, 12.3/s, 11:50 left"},
        WidthCase{"JustWideEnough", 116,
                  "[##----------------------] 1234/10000 done, 1300 accepted, 1200 delivered, "
                  "34 failed or rejected, 12.3/s, 11:50 left"},
        WidthCase{"OneShortLosesTheBar", 115,
                  "1234/10000 done, 1300 accepted, 1200 delivered, 34 failed or rejected, 12.3/s, 11:50 left"},
        WidthCase{"EightyColumns", 79, "1234/10000 done, 1200 delivered, 34 failed or rejected, 11:50 left"},
        WidthCase{"SixtyColumns", 59, "1234/10000 done, 34 failed or rejected, 11:50 left"},
        WidthCase{"FortyColumns", 39, "1234/10000 done, 34 failed or rejected"},
        WidthCase{"TwentyColumns", 19, "1234/10000 done"},
        WidthCase{"TooNarrowForAnyPart", 10, "1234/10000"}),
    [](const auto& info) { return std::string(info.param.name); });

// `wasUp` tells whether the login had succeeded before the end; `statusMessage` is the gateway's
// own text and may be empty.
struct EndCase {
    const char* name;
    std::string reason, statusMessage;
    bool wasUp;
    std::string line;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SendConnectionEnded : public testing::TestWithParam<EndCase> {};

TEST_P(SendConnectionEnded, SaysWhyInASendersWords) {
    const auto& c = GetParam();
    EXPECT_EQ(kq::send::connectionEnded("127.0.0.1:9000", c.reason, c.statusMessage, c.wasUp), c.line);
}

// An empty status message also drops the colon before it. "Connection refused" gets a small first
// letter inside the sentence, but "TLS" keeps its capitals. A plain "closed" is kqSend's own doing
// and gives an empty line, so there is nothing to tell the user.
INSTANTIATE_TEST_SUITE_P(, SendConnectionEnded,
    testing::Values(
        EndCase{"LoginRefused", "login refused", "invalid login", false,
                "login refused by 127.0.0.1:9000: invalid login"},
        EndCase{"LoginRefusedInSilence", "login refused", "", false, "login refused by 127.0.0.1:9000"},
        EndCase{"ConnectionRefused", "connect failed: Connection refused", "", false,
                "cannot connect to 127.0.0.1:9000: connection refused"},
        EndCase{"ConnectUnanswered", "no connect within 10000 ms", "", false,
                "cannot connect to 127.0.0.1:9000: no answer within 10000 ms"},
        EndCase{"SilentHandshake", "no version reply within 10000 ms", "", false,
                "no login at 127.0.0.1:9000: no version reply within 10000 ms"},
        EndCase{"AbbreviationKeepsItsCapitals", "TLS handshake failed: certificate verify failed", "", false,
                "no login at 127.0.0.1:9000: TLS handshake failed: certificate verify failed"},
        EndCase{"ClosedAfterLogin", "closed by gateway", "", true,
                "lost the connection to 127.0.0.1:9000: closed by gateway"},
        EndCase{"OurOwnClose", "closed", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct WordCase {
    const char* name;
    std::string word;
};

void PrintTo(const WordCase& c, std::ostream* out) { *out << c.name; }

class SendShellQuoted : public testing::TestWithParam<WordCase> {};

// The resume hint is pasted into a shell: each word must come back as it was.
TEST_P(SendShellQuoted, ReadsBackUnchanged) {
    const std::string& word = GetParam().word;
    // A real shell parses the quoted word, and printf writes it back without a newline, so the
    // output can be compared exactly. The '%s' format keeps a percent sign or backslash in the
    // word from being interpreted.
    const auto run = kq::test::runProcess({"/bin/sh", "-c", "printf '%s' " + kq::send::shellQuoted(word)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, word);
}

// Each word after the first is one that breaks without proper quoting: a space splits it, an empty
// word vanishes, a single quote ends a quoted string early, $( ) and backquotes run commands, and
// a newline ends the command.
INSTANTIATE_TEST_SUITE_P(, SendShellQuoted,
    testing::Values(WordCase{"Plain", "--journal"}, WordCase{"Path", "/tmp/run 1/list.csv"},
                    WordCase{"Empty", ""}, WordCase{"SingleQuote", "it's"},
                    WordCase{"ShellSyntax", "$(rm -rf x); `y` \"z\" *"},
                    WordCase{"Newline", "two\nlines"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
