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

const std::string Sender = kq::test::binDir() + "/kqSend";
constexpr const char* Password = "s3cret";

class SendInput : public testing::Test {
protected:
    void SetUp() override {
        options.password = Password;
        options.reportDelayMs = 5;
        options.rejectPrefix = "+4900";
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }
    void TearDown() override {
        engine->stop();
        std::filesystem::remove_all(dir);
    }

    std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> all = {Sender, "--port", std::to_string(engine->port()), "--wait-reports", "5"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    ProcessOptions withPassword() {
        ProcessOptions run;
        run.environment["KQ_PASSWORD"] = Password;
        run.timeout = 60s;
        return run;
    }

    std::string writeInput(const std::string& content) {
        const std::string path = dir + "/input.csv";
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The SMS the gateway was sent, counted by recipient and text.
    kq::test::SentCount sent() { return kq::test::sentPerLine(*engine); }

    // Results rows by line: "recipient,message_id,outcome".
    std::map<int, std::string> results(const std::string& csv) {
        std::map<int, std::string> rows;
        const auto lines = splitLines(csv);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::vector<std::string> fields;
            std::string field;
            for (const char c : lines[i] + ",") {
                if (c != ',') {
                    field += c;
                    continue;
                }
                fields.push_back(field);
                field.clear();
            }
            EXPECT_GE(fields.size(), 4u) << lines[i];
            if (fields.size() < 4) continue;
            EXPECT_EQ(rows.count(std::stoi(fields[0])), 0u) << "line " << fields[0] << " listed twice";
            rows[std::stoi(fields[0])] = fields[1] + "," + fields[2] + "," + fields[3];
        }
        return rows;
    }

    std::string dir = kq::test::makeTempDir();
    kq::sim::Options options;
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
        "+4915133," + std::string(200, 'x') + "\n");
    for (const bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "--dry-run" : "sending");
        std::vector<std::string> extra = {"--max-segments", "1", "--input", input};
        if (dryRun) extra.push_back("--dry-run");
        const auto result = kq::test::runProcess(args(extra), withPassword());
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_THAT(result.err, HasSubstr("line 3: bad recipient \"4.91510000006E+12\": the spreadsheet turned"));
        EXPECT_THAT(result.err, HasSubstr("line 4: 3 fields, the header has 2"));
        EXPECT_THAT(result.err, HasSubstr("line 5: bad recipient \"+49 CALL\": not a phone number"));
        EXPECT_THAT(result.err, HasSubstr("line 6: 2 segments, --max-segments is 1"));
        EXPECT_THAT(result.err, testing::Not(HasSubstr("line 2")));
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
    EXPECT_TRUE(sent().empty()) << "a bad file sends nothing";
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
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_THAT(result.err, HasSubstr("3 duplicates (line 3 repeats line 2, line 6 repeats line 2, line 7 repeats "
                                      "line 5), not sent again (--dedup)"));
    EXPECT_THAT(result.err, testing::ContainsRegex("rejected +2\n"));
    EXPECT_THAT(result.err, testing::ContainsRegex("total +6\nsegments +3\n"));

    const auto expectSent = std::map<std::pair<std::string, std::string>, int>{
        {{"+4915111", "hello"}, 1}, {{"+4915111", "other"}, 1}, {{"+4900222", "nope"}, 1}};
    EXPECT_EQ(sent(), expectSent);

    std::ifstream in(resultsPath);
    const auto rows = results({std::istreambuf_iterator<char>(in), {}});
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& [line, row] : rows) EXPECT_THAT(row, testing::MatchesRegex("\\+49[0-9]+,[A-Z]{8},[a-z]+")) << line;
    EXPECT_EQ(rows.at(3), rows.at(2));
    EXPECT_EQ(rows.at(6), rows.at(2));
    EXPECT_EQ(rows.at(7), rows.at(5));
    EXPECT_NE(rows.at(4), rows.at(2));
    EXPECT_THAT(rows.at(2), testing::EndsWith(",delivered"));
    EXPECT_THAT(rows.at(5), testing::EndsWith(",rejected"));
}

TEST_F(SendInput, DuplicatesAreSentWithoutDedupAndSaidSo) {
    const std::string input = writeInput("recipient,text\n+4915111,hello\n+4915111,hello\n");
    const auto result = kq::test::runProcess(args({"--input", input}), withPassword());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("1 duplicate (line 3 repeats line 2); --dedup sends each once"));
    EXPECT_EQ(sent(), (std::map<std::pair<std::string, std::string>, int>{{{"+4915111", "hello"}, 2}}));
}

// Standard input is checked, then read again from the copy kept of it.
TEST_F(SendInput, StandardInputIsCheckedThenSent) {
    std::string csv = "recipient,text\n";
    for (int i = 0; i < 50; ++i) csv += "+49151" + std::to_string(1000 + i) + ",message " + std::to_string(i) + "\n";
    ProcessOptions run = withPassword();
    run.input = csv;
    const auto result = kq::test::runProcess(args({"--quiet", "--input", "-", "--results", "-"}), run);
    EXPECT_EQ(result.status, 0) << result.err;
    const auto rows = results(result.out);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.begin()->first, 2);
    EXPECT_EQ(rows.rbegin()->first, 51);
    EXPECT_EQ(sent().size(), 50u);
}

}  // namespace
