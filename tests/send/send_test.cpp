// kqSend as a process against the simulator's engine: the results of a mixed
// file, its exit statuses, an interrupted run resumed from its journal, and
// the progress line on a terminal.
#include "engine.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using kq::test::ProcessOptions;
using kq::test::splitLines;
using testing::HasSubstr;

namespace {

const std::string Sender = kq::test::binDir() + "/kqSend";
constexpr const char* Password = "s3cret";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One results row as a map from column to value; the sender's fields hold no
// comma or quote in these tests.
std::vector<std::map<std::string, std::string>> readResults(const std::string& path) {
    const auto lines = splitLines(readFile(path));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) return rows;
    std::vector<std::string> header;
    const auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = line.find(',', start);
            fields.push_back(line.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return fields;
    };
    header = split(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = split(lines[i]);
        std::map<std::string, std::string> row;
        for (std::size_t f = 0; f < header.size() && f < fields.size(); ++f) row[header[f]] = fields[f];
        rows.push_back(row);
    }
    return rows;
}

class SendRun : public testing::Test {
protected:
    void SetUp() override {
        options.password = Password;
        options.reportDelayMs = 5;
        options.rejectPrefix = "+4900";
        options.failPrefix = "+4911";
    }
    void TearDown() override {
        if (engine) engine->stop();
        std::filesystem::remove_all(dir);
    }

    void startGateway() {
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> all = {Sender, "--port", std::to_string(engine ? engine->port() : 1),
                                        "--wait-reports", "5", "--quiet"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    ProcessOptions withPassword() {
        ProcessOptions run;
        run.environment["KQ_PASSWORD"] = Password;
        run.timeout = 60s;
        return run;
    }

    std::string writeInput(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Every sendmessage request the gateway received, over all sessions.
    std::vector<std::string> requestedIds() {
        std::vector<std::string> ids;
        for (const auto& session : engine->sessions())
            for (const auto& pdu : session->received())
                if (pdu.fields.count("action") && pdu.fields.at("action") == "sendmessage" &&
                    pdu.fields.count("messageid") && !pdu.fields.count("statuscode"))
                    ids.push_back(pdu.fields.at("messageid"));
        return ids;
    }

    std::string dir = kq::test::makeTempDir();
    kq::sim::Options options;
    std::unique_ptr<kq::sim::Engine> engine;
};

TEST_F(SendRun, MixedFileGivesEveryLineItsOutcome) {
    startGateway();
    const std::string input = writeInput(
        "mixed.csv",
        "recipient,text,originator\n"
        "+4912,hello,\n"
        "+4900111,\"to be, rejected\",kq\n"
        "+4911222,\"two\nlines\",\n"
        "+4913,last,kq\n");
    const std::string results = dir + "/results.csv";
    const auto run = kq::test::runProcess(args({"--input", input, "--results", results}), withPassword());
    EXPECT_EQ(run.status, 5) << run.err;

    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), 4u) << readFile(results);
    std::map<std::string, std::map<std::string, std::string>> byLine;
    for (const auto& row : rows) byLine[row.at("line")] = row;
    const std::regex id("[A-Z]{8}");
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"2", {"+4912", "delivered"}},
        {"3", {"+4900111", "rejected"}},
        {"4", {"+4911222", "failed"}},
        {"6", {"+4913", "delivered"}}};  // line 4's text spans two lines
    for (const auto& [line, want] : expected) {
        SCOPED_TRACE("line " + line);
        ASSERT_EQ(byLine.count(line), 1u);
        const auto& row = byLine[line];
        EXPECT_EQ(row.at("recipient"), want.first);
        EXPECT_EQ(row.at("outcome"), want.second);
        EXPECT_TRUE(std::regex_match(row.at("message_id"), id)) << row.at("message_id");
        EXPECT_EQ(row.at("attempts"), "1");
        EXPECT_TRUE(std::regex_match(row.at("submitted_at"), time)) << row.at("submitted_at");
        EXPECT_TRUE(std::regex_match(row.at("finished_at"), time)) << row.at("finished_at");
    }
    EXPECT_EQ(byLine["3"].at("status_code"), "1");
    EXPECT_EQ(byLine["4"].at("status_code"), "2");
    EXPECT_EQ(byLine["4"].at("status_message"), "failed");
    EXPECT_EQ(requestedIds().size(), 4u) << "each line is written once";
}

TEST_F(SendRun, OneMessageDeliveredEndsWithZero) {
    startGateway();
    const auto run = kq::test::runProcess(args({"--results", "-", "+4912", "hi there"}), withPassword());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_THAT(lines[1], testing::StartsWith("1,+4912,"));
    EXPECT_THAT(lines[1], HasSubstr(",delivered,0,"));
}

struct StatusCase {
    const char* name;
    std::function<void(kq::sim::Options&)> gateway;  // nullptr: no gateway at all
    std::vector<std::string> extra;
    int status;
    const char* stderrHas;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class SendStatus : public SendRun, public testing::WithParamInterface<StatusCase> {};

TEST_P(SendStatus, EndsWithItsStatus) {
    const auto& c = GetParam();
    if (c.gateway) {
        c.gateway(options);
        startGateway();
    }
    std::vector<std::string> extra = c.extra;
    for (auto& arg : extra)
        if (arg.rfind("FILE:", 0) == 0) arg = writeInput("input.csv", arg.substr(5));
    const auto run = kq::test::runProcess(args(extra), withPassword());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.stderrHas));
    if (engine && c.status == 2) {
        EXPECT_TRUE(requestedIds().empty()) << "a bad file sends nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(, SendStatus,
    testing::Values(
        StatusCase{"BadFileSendsNothing", [](kq::sim::Options&) {},
                   {"--input", "FILE:recipient,text\n+4912,ok\n+4913,a,b\n"}, 2,
                   "line 3: 3 fields, the header has 2"},
        StatusCase{"UnknownColumn", [](kq::sim::Options&) {},
                   {"--input", "FILE:recipient,txt\n+4912,ok\n"}, 2, "unknown column \"txt\""},
        StatusCase{"LoginRefused", [](kq::sim::Options& o) { o.refuseLogin = true; },
                   {"+4912", "hi"}, 4, ""},
        StatusCase{"NoGateway", nullptr, {"--give-up-after", "1", "+4912", "hi"}, 6, ""},
        StatusCase{"BothInputs", nullptr, {"--input", "x.csv", "+4912", "hi"}, 2, "exclude"},
        StatusCase{"BadHost", nullptr, {"--host", "localhost", "+4912", "hi"}, 2, "bad host"},
        StatusCase{"ShortOptionIsRefused", [](kq::sim::Options&) {},
                   {"-i", "FILE:recipient,text\n+4912,ok\n"}, 2, "kqSend: unknown option -i\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendRun, NoPasswordIsAUsageError) {
    startGateway();
    ProcessOptions run;
    run.environment["KQ_PASSWORD"] = std::nullopt;
    const auto result = kq::test::runProcess(args({"+4912", "hi"}), run);
    EXPECT_EQ(result.status, 2);
    EXPECT_THAT(result.err, HasSubstr("no password"));
}

// A run stopped by Ctrl+C and run again with its journal: every line gets
// one final outcome, and no line accepted before the stop is written again.
TEST_F(SendRun, InterruptedRunResumesWithoutSendingAcceptedLinesAgain) {
    options.reportDelayMs = 0;
    startGateway();
    constexpr int Rows = 120;
    std::string csv = "recipient,text\n";
    for (int i = 0; i < Rows; ++i) csv += "+49" + std::to_string(100000 + i) + ",message " + std::to_string(i) + "\n";
    const std::string input = writeInput("many.csv", csv);
    const std::string journal = dir + "/run.journal";
    const std::string firstResults = dir + "/first.csv";

    // Its output in files: nothing reads it before the stop.
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Files;
    kq::test::Child first(args({"--input", input, "--journal", journal, "--results", firstResults}), run);
    // Stop it once part of the file has been accepted.
    const auto session = engine->waitForSession(0, 10s);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForAction("sendmessage", 30, 30s));
    first.sendSignal(SIGINT);
    const auto stopped = first.wait(30s);
    ASSERT_FALSE(stopped.timedOut);
    ASSERT_EQ(stopped.signal, 0) << "ended by the signal instead of by its own exit";
    EXPECT_EQ(stopped.status, 130);

    std::set<std::string> acceptedFirst;
    for (const auto& row : readResults(firstResults))
        if (row.at("outcome") == "delivered" || row.at("outcome") == "accepted")
            acceptedFirst.insert(row.at("message_id"));
    ASSERT_FALSE(acceptedFirst.empty());
    ASSERT_LT(acceptedFirst.size(), static_cast<std::size_t>(Rows)) << "the stop came too late to test";
    const std::size_t requestsBefore = requestedIds().size();

    const std::string secondResults = dir + "/second.csv";
    const auto again = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", secondResults}), withPassword());
    EXPECT_EQ(again.status, 0) << again.err;

    const auto rows = readResults(secondResults);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    std::set<std::string> lines;
    for (const auto& row : rows) {
        lines.insert(row.at("line"));
        EXPECT_EQ(row.at("outcome"), "delivered") << "line " << row.at("line");
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(Rows));

    const auto ids = requestedIds();
    std::map<std::string, int> writes;
    for (std::size_t i = requestsBefore; i < ids.size(); ++i) ++writes[ids[i]];
    for (const auto& id : acceptedFirst) EXPECT_EQ(writes.count(id), 0u) << id << " was written again";
}

// stderr on a pseudo-terminal: the progress line is redrawn in place.
TEST_F(SendRun, ProgressLineOnATerminal) {
    startGateway();
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Terminal;
    kq::test::Child sender({Sender, "--port", std::to_string(engine->port()), "--wait-reports", "5", "+4912", "hi"},
                           run);
    const auto result = sender.wait(60s);
    const std::string& screen = result.out;
    EXPECT_TRUE(!result.timedOut && result.status == 0) << screen;
    EXPECT_THAT(screen, HasSubstr("\r["));
    EXPECT_THAT(screen, HasSubstr("1/1 done, 1 accepted, 1 delivered"));
    EXPECT_THAT(screen, HasSubstr("delivered"));
    EXPECT_THAT(screen, HasSubstr("total"));
}

}  // namespace
