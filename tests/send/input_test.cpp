// kqSend's input path as a process: --dry-run on a mixed file, a file with
// duplicates sent with --dedup, standard input read twice, and every
// problem of a bad file named before anything is sent.
#include "engine.h"
#include "gateway_count.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

using namespace std::chrono_literals;
using kq::test::ProcessOptions;
using kq::test::splitLines;
using testing::HasSubstr;

namespace {

// Built once before any test runs and used as the first word of each argument list in this file.
const std::string Sender = kq::test::binDir() + "/kqSend";
// Given both to the gateway's options and to kqSend through KQ_PASSWORD. The two must stay equal,
// or the sending tests could not log in.
constexpr const char* Password = "s3cret";

// googletest builds a new fixture for each test, so each one has its own gateway and folder, and
// sent() counts nothing that another test sent.
class SendInput : public testing::Test {
protected:
    // The options are complete before the engine is built from them, since the constructor is
    // where they are handed over. The engine is also created before the assertion, so TearDown,
    // which googletest runs even after a failed SetUp, has an object to stop.
    void SetUp() override {
        options.password = Password;
        options.reportDelayMs = 5;
        // +4900222 in the --dedup test begins with this prefix and is the number expected to come
        // back as rejected; the other recipients there do not begin with it.
        options.rejectPrefix = "+4900";
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }
    void TearDown() override {
        engine->stop();
        std::filesystem::remove_all(dir);
    }

    // Puts the options of a sending run before those of the test. The port is read from the
    // engine, so this is of use only after SetUp has started it. Dry runs that need no gateway
    // build their own list instead.
    std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> all = {Sender, "--port", std::to_string(engine->port()), "--wait-reports", "5"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // The password goes in by the environment, so it is not among the arguments. The timeout is
    // set here so that a sending run has a bound of its own.
    ProcessOptions withPassword() {
        ProcessOptions run;
        run.environment["KQ_PASSWORD"] = Password;
        run.timeout = 60s;
        return run;
    }

    // Binary mode keeps the byte order mark and each \r\n as the test wrote them. The stream is a
    // temporary, closed at the end of its statement, so the file is complete before its path is
    // returned. The name is fixed: a second call in one test replaces the first file.
    std::string writeInput(const std::string& content) {
        const std::string path = dir + "/input.csv";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The SMS the gateway was sent, counted by recipient and text.
    kq::test::SentCount sent() { return kq::test::sentPerLine(*engine); }

    // Results rows by line: "recipient,message_id,outcome".
    std::map<int, std::string> results(const std::string& csv) {
        // Keyed by the input's line number, the first field of a row, so a test can ask for a line
        // whatever order the rows were written in.
        std::map<int, std::string> rows;
        const auto lines = splitLines(csv);
        // Starts at 1 to pass over the header row.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::vector<std::string> fields;
            std::string field;
            // The added comma ends the last field: "2,+4915111,ABCDEFGH,delivered" is pushed as
            // four fields, where without it "delivered" would stay in `field` and be lost. Quotes
            // have no meaning here, so this fits only results whose fields hold no comma.
            for (const char c : lines[i] + ",") {
                if (c != ',') {
                    field += c;
                    continue;
                }
                fields.push_back(field);
                field.clear();
            }
            EXPECT_GE(fields.size(), 4u) << lines[i];
            // EXPECT_GE reports a short row but does not leave the function; skipping the row
            // keeps fields[1] to fields[3] within bounds.
            if (fields.size() < 4) continue;
            // Checked before the assignment below, which would otherwise replace the earlier row
            // without a trace.
            EXPECT_EQ(rows.count(std::stoi(fields[0])), 0u) << "line " << fields[0] << " listed twice";
            rows[std::stoi(fields[0])] = fields[1] + "," + fields[2] + "," + fields[3];
        }
        return rows;
    }

    // Made while the fixture is constructed, before SetUp, and removed with all its content in
    // TearDown.
    std::string dir = kq::test::makeTempDir();
    kq::sim::Options options;
    // Held by pointer because it can only be built once SetUp has filled `options`.
    std::unique_ptr<kq::sim::Engine> engine;
};

const std::string Mixed =
    "\xEF\xBB\xBF Recipient ;TEXT;Note\r\n"
    "+49 151 11;hello;a\r\n"
    ";;\r\n"
    "0049-151-22;\"Grüße; {x}\";b\r\n"
    "+4915111;hello;c\r\n"
    "+4915133;Привет 😀;d\r\n"
    "+4915133;" + std::string(161, 'a') + ";e\r\n";

// The gateway is running and its real port is passed, so an empty session list at the end shows
// that kqSend did not connect, not that it had nowhere to connect to.
TEST_F(SendInput, DryRunDescribesAMixedFileAndConnectsToNothing) {
    const std::string input = writeInput(Mixed);
    ProcessOptions run;
    run.environment["KQ_PASSWORD"] = std::nullopt;  // a dry run needs none
    const auto result = kq::test::runProcess(
        {Sender, "--port", std::to_string(engine->port()), "--dry-run", "--delimiter", ";", "--ignore-columns",
         "--input", input},
        run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "rows                          5\n"
              "recipients                    3  distinct\n"
              "duplicates                    1  lines 5 repeats 2\n"
              "empty rows skipped            1\n"
              "messages                      5  to send\n"
              "GSM 03.38 texts               4  5 segments\n"
              "UCS-2 texts                   1  1 segments\n"
              "segments                      6  in total\n");
    EXPECT_TRUE(engine->sessions().empty()) << "a dry run connects to nothing";
}

TEST_F(SendInput, EveryProblemIsNamedWithItsLineAndNothingIsSent) {
    const std::string input = writeInput(
        "recipient,text\n"
        "+4915111,fine\n"
        "4.91510000006E+12,float\n"
        "+4915122,\"a, b\",extra\n"
        "+49 CALL,letters\n"
        "+4915133," + std::string(200, 'x') + "\n"
        "4915112345678.00,decimals\n"
        "+0049 151 12345678,plus and zeros\n"
        "+4915144,\n"
        "+4915155," + std::string(50000, 'x') + "\n");
    // The same file goes through both modes, which must report the same problems with the same
    // status.
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "--dry-run" : "sending");
        std::vector<std::string> extra = {"--max-segments", "1", "--input", input};
        if (dryRun) extra.push_back("--dry-run");
        const auto result = kq::test::runProcess(args(extra), withPassword());
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr("line 3: bad recipient \"4.91510000006E+12\": the spreadsheet turned"));
        // The comma inside "a, b" does not split the field, so this line has 3 fields and not 4.
        EXPECT_THAT(result.err, HasSubstr("line 4: 3 fields, the header has 2"));
        EXPECT_THAT(result.err, HasSubstr("line 5: bad recipient \"+49 CALL\": not a phone number"));
        // 200 letters exceed the 160 of a single SMS and need 2 parts of at most 153 characters.
        EXPECT_THAT(result.err, HasSubstr("line 6: 2 segments, --max-segments is 1"));
        EXPECT_THAT(result.err, HasSubstr("line 7: bad recipient \"4915112345678.00\": the spreadsheet wrote the "
                                          "number with decimals; format the column as text"));
        // The plus announces a country code, so the 00 after it cannot be read as the
        // international prefix.
        EXPECT_THAT(result.err, HasSubstr("line 8: bad recipient \"+0049 151 12345678\": no country code starts "
                                          "with 0"));
        EXPECT_THAT(result.err, HasSubstr("line 9: empty text"));
        // 50000 letters at 153 to a part make 326.8, rounded up to 327. The limit of 255 holds
        // whatever --max-segments says, because the number of parts is one byte in the header that
        // joins them.
        EXPECT_THAT(result.err, HasSubstr("line 10: 327 segments, an SMS has at most 255"));
        EXPECT_THAT(result.err, testing::Not(HasSubstr("line 2")));
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    // Asked after both runs, which share one gateway, so it covers the dry run and the sending run
    // together.
    EXPECT_TRUE(sent().empty()) << "a bad file sends nothing";
}

// A "(0)" after the country code is removed, and said so both by a dry run
// and before sending; Excel's empty columns at the header's end are skipped.
TEST_F(SendInput, TrunkZerosAreRemovedAndSaidSo) {
    const std::string input = writeInput(
        "recipient,text,,,\r\n"
        "+49 (0) 151 11,a,,,\r\n"
        "+44 (0)20 7946 0958,b,,,\r\n"
        "0049 (0) 151 22,c,,,\r\n"
        "+4915133,d,,,\r\n");
    // Runs without password or port, as a dry run needs neither. Its summary goes to standard
    // output, while the sending run below gives its notice on standard error.
    const auto dryRun = kq::test::runProcess({Sender, "--dry-run", "--input", input});
    EXPECT_EQ(dryRun.status, 0) << dryRun.err;
    EXPECT_THAT(dryRun.out, HasSubstr("empty columns                 3  at the header's end, ignored\n"
                                      "(0) removed                   3  lines 2, 3, 4, after the country code\n"));

    const auto result = kq::test::runProcess(args({"--input", input}), withPassword());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("kqSend: 3 numbers had their (0) removed (lines 2, 3, 4)\n"));
    // Spaces and the (0) are gone, but a leading 00 stays as written: "0049 (0) 151 22" arrives as
    // 004915122, not as +4915122.
    EXPECT_EQ(sent(), (kq::test::SentCount{{{"+4915111", "a"}, 1},
                                           {{"+442079460958", "b"}, 1},
                                           {{"004915122", "c"}, 1},
                                           {{"+4915133", "d"}, 1}}));
}

// Each message once; every line listed, a duplicate with the message id and
// outcome of the line it repeats.
TEST_F(SendInput, DedupSendsEachOnceAndListsEveryLine) {
    const std::string input = writeInput(
        "recipient,text\n"
        "+49 151 11,hello\n"   // 2
        "+4915111,hello\n"     // 3: line 2 again
        "+4915111,other\n"     // 4
        "+4900222,nope\n"      // 5: rejected
        "(+49) 151-11,hello\n" // 6: line 2 again
        "+4900222,nope\n");    // 7: line 5 again
    const std::string resultsPath = dir + "/results.csv";
    const auto result =
        kq::test::runProcess(args({"--dedup", "--input", input, "--results", resultsPath}), withPassword());
    // The status is 5 here, where the gateway rejects a message, against 0 for the runs with
    // everything delivered and 2 for bad input or options.
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_THAT(result.err, HasSubstr("3 duplicates (line 3 repeats line 2, line 6 repeats line 2, line 7 repeats "
                                      "line 5), not sent again (--dedup)"));
    EXPECT_THAT(result.err, testing::ContainsRegex("rejected +2\n"));
    // The total is the 6 lines of the file, but only the 3 messages really sent add segments.
    EXPECT_THAT(result.err, testing::ContainsRegex("total +6\nsegments +3\n"));

    // The rejected SMS is in the list too, since sent() counts what reached the gateway and not
    // what it delivered.
    const auto expectSent = std::map<std::pair<std::string, std::string>, int>{
        {{"+4915111", "hello"}, 1}, {{"+4915111", "other"}, 1}, {{"+4900222", "nope"}, 1}};
    EXPECT_EQ(sent(), expectSent);

    std::ifstream in(resultsPath);
    const auto rows = results({std::istreambuf_iterator<char>(in), {}});
    // Fatal, because the rows.at() calls below would throw on a missing line.
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& [line, row] : rows) EXPECT_THAT(row, testing::MatchesRegex("\\+49[0-9]+,[A-Z]{8},[a-z]+")) << line;
    EXPECT_EQ(rows.at(3), rows.at(2));
    EXPECT_EQ(rows.at(6), rows.at(2));
    EXPECT_EQ(rows.at(7), rows.at(5));
    // Both lines have the same recipient, so with both delivered it is the message id that tells
    // them apart.
    EXPECT_NE(rows.at(4), rows.at(2));
    EXPECT_THAT(rows.at(2), testing::EndsWith(",delivered"));
    EXPECT_THAT(rows.at(5), testing::EndsWith(",rejected"));
}

TEST_F(SendInput, DuplicatesAreSentWithoutDedupAndSaidSo) {
    // Without --dedup a repeated line is reported but is no error: the status is 0 and the gateway
    // counts the pair twice.
    const std::string input = writeInput("recipient,text\n+4915111,hello\n+4915111,hello\n");
    const auto result = kq::test::runProcess(args({"--input", input}), withPassword());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("1 duplicate (line 3 repeats line 2); --dedup sends each once"));
    EXPECT_EQ(sent(), (std::map<std::pair<std::string, std::string>, int>{{{"+4915111", "hello"}, 2}}));
}

// A line with an earlier line's key is not sent, whatever it holds, and its
// results row is the earlier line's; a line without a key is sent even when
// it repeats another. Within what kqSend hands over at once, a high line is
// written first.
TEST_F(SendInput, AKeySendsOneSmsAndHighLinesGoFirst) {
    const std::string input = writeInput(
        "recipient,text,key,priority\n"
        "+4915111,first,order-1,\n"        // 2
        "+4915122,second,order-2,normal\n" // 3
        "+4915133,changed,order-1,\n"      // 4: line 2's key, other content
        "+4915122,second,,\n"              // 5: line 3's content, no key
        "+4915144,urgent,,high\n");        // 6
    const std::string resultsPath = dir + "/results.csv";
    const auto result = kq::test::runProcess(args({"--input", input, "--results", resultsPath}), withPassword());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("kqSend: 1 line with an earlier line's key (line 4 has line 2's), not sent"));
    EXPECT_THAT(result.err, testing::ContainsRegex("delivered +5\ntotal +5\n"));
    EXPECT_EQ(sent(), (kq::test::SentCount{
                          {{"+4915111", "first"}, 1}, {{"+4915122", "second"}, 2}, {{"+4915144", "urgent"}, 1}}));

    std::ifstream in(resultsPath);
    const auto rows = results({std::istreambuf_iterator<char>(in), {}});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.at(4), rows.at(2)) << "the message of line 2, its id and outcome";
    EXPECT_THAT(rows.at(2), testing::MatchesRegex("\\+4915111,[A-Z]{8},delivered"));
    EXPECT_NE(rows.at(5), rows.at(3)) << "a line without a key is a message of its own";

    const auto sessions = engine->sessions();
    ASSERT_FALSE(sessions.empty());
    // The texts in the order in which the first session received them; the session's list is the
    // only place where the order shows, as SentCount sorts its entries.
    std::vector<std::string> order;
    for (const auto& pdu : sessions[0]->received())
        if (pdu.fields.count("messagedata") && pdu.fields.at("action") == "sendmessage")
            order.push_back(kq::sim::percentDecode(pdu.fields.at("messagedata")));
    ASSERT_EQ(order.size(), 4u);
    // Only the first place is checked; the order of the three others is left open.
    EXPECT_EQ(order.front(), "urgent");
}

// One command line option and what kqSend must make of it.
struct OptionCase {
    const char* name;
    // The words added to the command line, as separate arguments. An empty string is an argument
    // of its own, which is not the same as leaving the value out.
    std::vector<std::string> options;
    int status;
    const char* said;  // on stderr; "" for a good value
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. A failure then shows the case's name and not its raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

// Built on SendInput for writeInput() and the folder. The gateway is started for each case as
// well, though these dry runs are not given its port.
class SendOptions : public SendInput, public testing::WithParamInterface<OptionCase> {};

// A good value is taken (a dry run then ends with 0); a bad one is a usage
// error that names the option, before the input is read.
TEST_P(SendOptions, AreTakenOrRefusedByName) {
    const auto& c = GetParam();
    // The input is good, so the status depends on the option alone. The options go last, which is
    // what makes a lone "--rate" an option with no value after it.
    std::vector<std::string> argv = {Sender, "--dry-run", "--input", writeInput("recipient,text\n+4915111,hi\n")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto result = kq::test::runProcess(argv);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, HasSubstr("messages                      1  to send\n"));
    } else {
        // Compared whole and not by substring: the message and the hint must be all that is
        // written, so nothing about the input may follow.
        EXPECT_EQ(result.err, std::string("kqSend: ") + c.said + "\nTry 'kqSend --help'.\n");
        EXPECT_EQ(result.out, "");
    }
}

// The pairs at the limits fix the ranges: 1000000 is taken and 1000001 refused for --rate, 1 and
// 100000 are taken and 0 and 100001 refused for --window. "--rate=" has an empty value and is a
// bad --rate, while "--rate" alone has none and gets the other message. Case names become test
// names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(, SendOptions,
    testing::Values(
        OptionCase{"RateWhole", {"--rate", "20"}, 0, ""},
        OptionCase{"RateFraction", {"--rate=0.5"}, 0, ""},
        OptionCase{"RateHighest", {"--rate", "1000000"}, 0, ""},
        OptionCase{"RateZero", {"--rate", "0"}, 2, "bad --rate (SMS per second, more than 0): 0"},
        OptionCase{"RateZeroFraction", {"--rate", "0.000"}, 2, "bad --rate (SMS per second, more than 0): 0.000"},
        OptionCase{"RateNegative", {"--rate", "-5"}, 2, "bad --rate (SMS per second, more than 0): -5"},
        OptionCase{"RateExponent", {"--rate", "1e3"}, 2, "bad --rate (SMS per second, more than 0): 1e3"},
        OptionCase{"RateTooHigh", {"--rate", "1000001"}, 2, "bad --rate (SMS per second, more than 0): 1000001"},
        OptionCase{"RateEmpty", {"--rate="}, 2, "bad --rate (SMS per second, more than 0): "},
        OptionCase{"RateTrailingDot", {"--rate", "5."}, 2, "bad --rate (SMS per second, more than 0): 5."},
        OptionCase{"RateNotANumber", {"--rate", "nan"}, 2, "bad --rate (SMS per second, more than 0): nan"},
        OptionCase{"RateMissing", {"--rate"}, 2, "unknown option or missing value: --rate"},
        OptionCase{"WindowOne", {"--window", "1"}, 0, ""},
        OptionCase{"WindowHighest", {"--window", "100000"}, 0, ""},
        OptionCase{"WindowZero", {"--window", "0"}, 2, "bad --window: 0"},
        OptionCase{"WindowTooHigh", {"--window", "100001"}, 2, "bad --window: 100001"},
        OptionCase{"WindowFraction", {"--window", "2.5"}, 2, "bad --window: 2.5"},
        OptionCase{"RetryOneCode", {"--retry-codes", "88"}, 0, ""},
        OptionCase{"RetryCodes", {"--retry-codes", "88,89,4"}, 0, ""},
        OptionCase{"RetryEmpty", {"--retry-codes", ""}, 2, "bad --retry-codes (status codes, e.g. 88,89): "},
        OptionCase{"RetryTrailingComma", {"--retry-codes", "88,"}, 2,
                   "bad --retry-codes (status codes, e.g. 88,89): 88,"},
        OptionCase{"RetryEmptyCode", {"--retry-codes", "88,,89"}, 2,
                   "bad --retry-codes (status codes, e.g. 88,89): 88,,89"},
        OptionCase{"RetrySpace", {"--retry-codes", "88, 89"}, 2,
                   "bad --retry-codes (status codes, e.g. 88,89): 88, 89"},
        OptionCase{"RetrySemicolon", {"--retry-codes", "88;89"}, 2,
                   "bad --retry-codes (status codes, e.g. 88,89): 88;89"},
        OptionCase{"RetryWord", {"--retry-codes", "busy"}, 2, "bad --retry-codes (status codes, e.g. 88,89): busy"}),
    [](const auto& info) { return std::string(info.param.name); });

// What --dry-run says of keys: the lines not sent for them, named.
TEST_F(SendInput, DryRunCountsLinesWithAnEarlierKey) {
    const std::string input = writeInput("recipient,text,key\n+4915111,a,k\n+4915122,b,k\n+4915133,c,\n");
    const auto result = kq::test::runProcess({Sender, "--dry-run", "--input", input});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("duplicates                    0\n"
                                      "same key                      1  lines 3 has 2's, not sent\n"
                                      "messages                      2  to send\n"));
}

// Standard input is checked, then read again from the copy kept of it.
TEST_F(SendInput, StandardInputIsCheckedThenSent) {
    std::string csv = "recipient,text\n";
    for (int i = 0; i < 50; ++i) csv += "+49151" + std::to_string(1000 + i) + ",message " + std::to_string(i) + "\n";
    ProcessOptions run = withPassword();
    run.input = csv;
    // The results go to standard output here and are parsed from there, so nothing else may be
    // written to it.
    const auto result = kq::test::runProcess(args({"--quiet", "--input", "-", "--results", "-"}), run);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = results(result.out);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.begin()->first, 2);
    // The map is sorted by line. With 50 different lines, the lowest 2 and the highest 51, each
    // line in between must be present.
    EXPECT_EQ(rows.rbegin()->first, 51);
    // size() counts different (recipient, text) pairs, so 50 means that each of the lines reached
    // the gateway.
    EXPECT_EQ(sent().size(), 50u);
}

}  // namespace
