// kqSend as a process against the simulator's engine: the results of a mixed
// file, its exit statuses and the reasons it gives, gateways that never let
// a run finish, files it must refuse, signals, an interrupted run resumed
// from its journal, and the progress line on a terminal.
#include "engine.h"
#include "gateway_count.h"
#include "sqlite.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using kq::test::ProcessOptions;
using kq::test::readFile;
using kq::test::splitLines;
using testing::HasSubstr;

namespace {

const std::string Sender = kq::test::binDir() + "/kqSend";
constexpr const char* Password = "s3cret";

// One results row as a map from column to value; the sender's fields hold no
// comma or quote in these tests.
std::vector<std::map<std::string, std::string>> readResults(const std::string& path) {
    // The first row names the columns, so the tests ask for values by name and do not depend on
    // the order of the columns. An empty file gives no rows.
    const auto lines = splitLines(readFile(path));
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) return rows;
    std::vector<std::string> header;
    const auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = line.find(',', start);
            // At the last field comma is npos, and the huge length that results is cut by substr
            // to the rest of the line. Leaving the loop after the push keeps an empty last field.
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
        // Stops at the shorter of the two, so a row with too few fields lacks its last columns,
        // and row.at() then throws in the test that asks for one.
        for (std::size_t f = 0; f < header.size() && f < fields.size(); ++f) row[header[f]] = fields[f];
        rows.push_back(row);
    }
    return rows;
}

// A CSV of `rows` lines "+49100000+i,message i".
std::string numbered(int rows) {
    // Row i stands on line i + 2 of the file, below the header, and the tests turn one into the
    // other that way. The numbers begin with +4910 and so meet neither the reject nor the fail
    // prefix; that holds up to 10000 rows, as i = 10000 would give +49110000, which starts with
    // the fail prefix +4911.
    std::string csv = "recipient,text\n";
    for (int i = 0; i < rows; ++i)
        csv += "+49" + std::to_string(100000 + i) + ",message " + std::to_string(i) + "\n";
    return csv;
}

// The engine is not started in SetUp: a test first changes options to get the gateway it needs,
// then calls startGateway, and a test of a missing gateway leaves that out. What the gateway saw
// is read back through requestedIds and sentPerLine.
class SendRun : public testing::Test {
protected:
    void SetUp() override {
        options.password = Password;
        options.reportDelayMs = 5;
        // These two prefixes decide the outcome by recipient: +4900 is rejected when submitted,
        // while +4911 is accepted and then reported as failed. Other numbers are delivered.
        options.rejectPrefix = "+4900";
        options.failPrefix = "+4911";
    }
    void TearDown() override {
        // The engine is null in a test that never started a gateway.
        if (engine) engine->stop();
        std::filesystem::remove_all(dir);
    }

    // The engine is built from options at this moment, so set them before the call.
    void startGateway() {
        engine = std::make_unique<kq::sim::Engine>(options);
        ASSERT_TRUE(engine->start()) << engine->lastError();
    }

    // Quiet by default; a test that reads the summary or the hint on how to go on passes false.
    // The shared options come first, and the resume hint repeats them in this order, so a change
    // here also changes the command expected by JournalHint.
    std::vector<std::string> args(std::vector<std::string> extra, bool quiet = true) {
        std::vector<std::string> all = {Sender, "--port", port(), "--wait-reports", "5"};
        if (quiet) all.push_back("--quiet");
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Without a gateway: a port where nothing listens.
    std::string port() const { return std::to_string(engine ? engine->port() : 1); }

    // "PORT" and "DIR" in a case's text, as this run has them.
    std::string expand(std::string text) const {
        // Each key is replaced until none is left, so a value must not contain its own key, or the
        // loop would not end. "PORT" is done before "DIR", so a directory name is put in last and
        // is not searched for "PORT".
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"PORT", port()}, {"DIR", dir}})
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        return text;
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
        // Ids are not made unique: a message written twice is listed twice, which is what the
        // counts in the tests rely on. PDUs with a status code are left out. The list goes session
        // by session, so the ids of a later run follow those of a finished earlier one.
        std::vector<std::string> ids;
        for (const auto& session : engine->sessions())
            for (const auto& pdu : session->received())
                if (pdu.fields.count("action") && pdu.fields.at("action") == "sendmessage" &&
                    pdu.fields.count("messageid") && !pdu.fields.count("statuscode"))
                    ids.push_back(pdu.fields.at("messageid"));
        return ids;
    }

    // How often each (recipient, text) was sent, in the sessions from
    // `firstSession` on.
    kq::test::SentCount sentPerLine(std::size_t firstSession = 0) {
        return kq::test::sentPerLine(*engine, firstSession);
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
    // One rejected and one failed line are enough for status 5, although the run itself went
    // through to its end.
    EXPECT_EQ(run.status, 5) << run.err;

    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), 4u) << readFile(results);
    // Keyed by the line column, so the test does not depend on the order in which the rows were
    // written.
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
    const char* stderrHas;  // "PORT": the gateway's
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// Inherits the gateway and the helpers from SendRun and adds the case as parameter.
class SendStatus : public SendRun, public testing::WithParamInterface<StatusCase> {};

TEST_P(SendStatus, EndsWithItsStatus) {
    const auto& c = GetParam();
    // The order matters: the case changes the options, the engine starts with them, and only then
    // is there a port for expand to put into the arguments.
    if (c.gateway) {
        c.gateway(options);
        startGateway();
    }
    std::vector<std::string> extra = c.extra;
    // An argument that begins with "FILE:" is replaced by the path of a file with the rest as its
    // content; other arguments have "PORT" and "DIR" filled in. The content itself is not
    // expanded.
    for (auto& arg : extra)
        arg = arg.rfind("FILE:", 0) == 0 ? writeInput("input.csv", arg.substr(5)) : expand(arg);
    const auto run = kq::test::runProcess(args(extra), withPassword());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(expand(c.stderrHas)));
    // requestedIds reads the engine, so this is asked only where a gateway was started.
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
                   {"+4912", "hi"}, 4, "kqSend: login refused by 127.0.0.1:PORT: invalid login\n"},
        StatusCase{"NoGateway", nullptr, {"--give-up-after", "1", "+4912", "hi"}, 6,
                   "kqSend: cannot connect to 127.0.0.1:1: connection refused\n"},
        StatusCase{"BothInputs", nullptr, {"--input", "x.csv", "+4912", "hi"}, 2, "exclude"},
        StatusCase{"BadHost", nullptr, {"--host", "127.000.0.1", "+4912", "hi"}, 2, "bad host"},
        StatusCase{"SpaceInHost", nullptr, {"--host", "gw example", "+4912", "hi"}, 2, "bad host"},
        StatusCase{"GatewayWithoutPort", nullptr, {"--gateway", "127.0.0.1", "+4912", "hi"}, 2, "bad gateway"},
        StatusCase{"GatewayPortZero", nullptr, {"--gateway", "127.0.0.1:0", "+4912", "hi"}, 2, "bad gateway"},
        StatusCase{"LoginRefusedByTheOnlyGateway", [](kq::sim::Options& o) { o.refuseLogin = true; },
                   {"--gateway", "127.0.0.1:PORT", "+4912", "hi"}, 4,
                   "kqSend: login refused by 127.0.0.1:PORT: invalid login\n"},
        StatusCase{"NoGatewayByName", nullptr, {"--host", "no-such-gateway.invalid", "--give-up-after", "1", "+4912", "hi"},
                   6, "no-such-gateway.invalid"},
        StatusCase{"ShortOptionIsRefused", [](kq::sim::Options&) {},
                   {"-i", "FILE:recipient,text\n+4912,ok\n"}, 2, "kqSend: unknown option -i\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on port 1, so the run has to move on to the second address. The single request
// at the end shows that the move did not write the message twice.
TEST_F(SendRun, TheSecondGatewayDeliversWhenTheFirstIsClosed) {
    startGateway();
    const auto run = kq::test::runProcess(
        args({"--gateway", "127.0.0.1:1", "--gateway", "127.0.0.1:" + port(), "--results", "-", "+4912", "hi"}),
        withPassword());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_THAT(lines[1], HasSubstr(",delivered,0,"));
    EXPECT_EQ(requestedIds().size(), 1u);
}

// Names under .invalid are reserved and never resolve, so the two gateways fail in two different
// ways and each reason must be given. The second text is compared up to the colon, as what follows
// is the system resolver's own wording.
TEST_F(SendRun, NoGatewayReachedSaysWhatWentWrongAtEach) {
    const auto run = kq::test::runProcess(
        args({"--gateway", "127.0.0.1:1", "--gateway", "gateway.invalid:9500", "--give-up-after", "1", "+4912", "hi"}),
        withPassword());
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_THAT(run.err, HasSubstr("kqSend: cannot connect to 127.0.0.1:1: connection refused\n"));
    EXPECT_THAT(run.err, HasSubstr("kqSend: no login at gateway.invalid:9500: cannot resolve gateway.invalid: "));
}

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
    const std::string input = writeInput("many.csv", numbered(Rows));
    const std::string journal = dir + "/run.journal";
    const std::string firstResults = dir + "/first.csv";

    // Its output in files: nothing reads it before the stop.
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Files;
    kq::test::Child first(args({"--input", input, "--journal", journal, "--results", firstResults}), run);
    // Stop it once part of the file has been accepted.
    const auto session = engine->waitForSession(0, 10s);
    ASSERT_NE(session, nullptr);
    // 30 of the 120 lines have reached the gateway by now, so the signal falls in the middle of
    // the file.
    ASSERT_TRUE(session->waitForAction("sendmessage", 30, 30s));
    first.sendSignal(SIGINT);
    const auto stopped = first.wait(30s);
    ASSERT_FALSE(stopped.timedOut);
    // The program has to catch the signal and end by itself; otherwise it could not write the
    // results that are read next.
    ASSERT_EQ(stopped.signal, 0) << "ended by the signal instead of by its own exit";
    EXPECT_EQ(stopped.status, 130);

    // Ids and lines are kept apart on purpose: the ids show that no accepted message was repeated,
    // the lines that none was sent again under a new id.
    std::set<std::string> acceptedFirst, acceptedLines;
    for (const auto& row : readResults(firstResults))
        if (row.at("outcome") == "delivered" || row.at("outcome") == "accepted") {
            acceptedFirst.insert(row.at("message_id"));
            acceptedLines.insert(row.at("line"));
        }
    // These two make sure that the stop fell between the first acceptance and the last; outside
    // that range the rest of the test would pass without showing anything.
    ASSERT_FALSE(acceptedFirst.empty());
    ASSERT_LT(acceptedFirst.size(), static_cast<std::size_t>(Rows)) << "the stop came too late to test";
    // Taken after the first process has ended, so whatever the gateway receives beyond these two
    // counts belongs to the second run.
    const std::size_t requestsBefore = requestedIds().size();
    const std::size_t sessionsBefore = engine->sessions().size();

    const std::string secondResults = dir + "/second.csv";
    const auto again = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", secondResults}), withPassword());
    EXPECT_EQ(again.status, 0) << again.err;

    const auto rows = readResults(secondResults);
    // The second results file lists the whole input, including the lines that the first run had
    // already settled.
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

    // By content, which a line sent again under a new id keeps: exactly the
    // lines not accepted in the first run, each once.
    auto sent = sentPerLine(sessionsBefore);
    int sentInAll = 0;
    for (const auto& [content, times] : sent) sentInAll += times;
    for (int i = 0; i < Rows; ++i) {
        const std::string line = std::to_string(i + 2);
        const int expected = acceptedLines.count(line) ? 0 : 1;
        EXPECT_EQ((sent[{"+49" + std::to_string(100000 + i), "message " + std::to_string(i)}]), expected)
            << "line " << line;
    }
    // The loop checks the known lines one by one; the sum shows that nothing else was sent beside
    // them.
    EXPECT_EQ(sentInAll, Rows - static_cast<int>(acceptedLines.size()));
}

// stderr on a pseudo-terminal: the progress line is redrawn in place.
TEST_F(SendRun, ProgressLineOnATerminal) {
    startGateway();
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Terminal;
    kq::test::Child sender({Sender, "--port", std::to_string(engine->port()), "--wait-reports", "5", "+4912", "hi"},
                           run);
    const auto result = sender.wait(60s);
    // On a terminal stdout and stderr arrive as one stream, so the progress line is looked for in
    // out.
    const std::string& screen = result.out;
    EXPECT_TRUE(!result.timedOut && result.status == 0) << screen;
    // A carriage return directly before the bar: the line is drawn over the previous one instead
    // of below it.
    EXPECT_THAT(screen, HasSubstr("\r["));
    EXPECT_THAT(screen, HasSubstr("1/1 done, 1 accepted, 1 delivered"));
    EXPECT_THAT(screen, HasSubstr("delivered"));
    EXPECT_THAT(screen, HasSubstr("total"));
}


// ---- Faults of a run, through the built binary ------------------------------

struct FaultCase {
    // The cases are filled in by position, and most stop at the first fields they need, leaving
    // the rest to the defaults. A new field therefore belongs at the end, with a default.
    const char* name;
    std::function<void(kq::sim::Options&)> gateway;  // nullptr: no gateway at all
    // "FILE:content" becomes DIR/input.csv; "PORT" and "DIR" are expanded.
    std::vector<std::string> extra;
    int status;
    // Each line once on stderr ("PORT" and "DIR" expanded).
    std::vector<std::string> said;
    // The results file DIR/results.csv: line -> outcome (a regex).
    std::map<std::string, std::string> outcomes = {};
    // Checked only where a gateway was started, as there is nothing to ask otherwise.
    bool nothingSent = false;
    // The run must be over within this, or it counts as never ending.
    std::chrono::milliseconds deadline = 20s;
    std::string saidAfter = "";  // the lines come after this text (the summary)
    std::optional<std::string> password = std::nullopt;  // instead of the account's
    std::function<void(const std::string& dir)> prepare = nullptr;
    int fileSizeLimitBlocks = 0;  // ulimit -f for the run
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class SendFault : public SendRun, public testing::WithParamInterface<FaultCase> {};

TEST_P(SendFault, IsMended) {
    const auto& c = GetParam();
    if (c.gateway) {
        c.gateway(options);
        startGateway();
    }
    std::vector<std::string> extra;
    for (const auto& arg : c.extra)
        extra.push_back(arg.rfind("FILE:", 0) == 0 ? writeInput("input.csv", arg.substr(5)) : expand(arg));
    // Runs after the input has been written, because the links made by some cases need
    // DIR/input.csv to exist.
    if (c.prepare) c.prepare(dir);
    // A case that names a text in saidAfter needs the summary, which --quiet would keep back.
    const bool quiet = c.saidAfter.empty();
    std::vector<std::string> argv = args(extra, quiet);
    // The limit is set in a shell that then becomes the program: the first argument after the
    // script is $0, here the path of kqSend, and the others are "$@". With exec no shell stays in
    // between, so the status and signal seen below are those of kqSend.
    if (c.fileSizeLimitBlocks > 0)
        argv.insert(argv.begin(), {"/bin/sh", "-c",
                                   "ulimit -f " + std::to_string(c.fileSizeLimitBlocks) + "; exec \"$0\" \"$@\""});
    // A file the run must leave as it is.
    const std::string input = dir + "/input.csv";
    const bool hadInput = std::filesystem::exists(input);
    const std::string inputBefore = hadInput ? readFile(input) : "";

    ProcessOptions how = withPassword();
    // Changes the password of the run alone; the gateway's account keeps its own.
    if (c.password) how.environment["KQ_PASSWORD"] = *c.password;
    how.timeout = c.deadline;
    const auto run = kq::test::runProcess(argv, how);
    // Fatal, since after a forced end neither the status nor the files would say anything about
    // the case.
    ASSERT_FALSE(run.timedOut) << "still running after " << c.deadline.count() << " ms\n" << run.err;
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& line : c.said) {
        const std::string text = expand(line);
        const std::size_t at = run.err.find(text);
        ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in:\n" << run.err;
        // Searching on from one character behind the first hit finds a second one: a reason that
        // comes back with each attempt to connect must still be told once.
        EXPECT_EQ(run.err.find(text, at + 1), std::string::npos) << "said twice: " << text;
        if (!c.saidAfter.empty()) {
            // If the summary were missing, find would give npos, which is not less than any
            // position, so this fails then too.
            EXPECT_LT(run.err.find(c.saidAfter), at) << run.err;
        }
    }
    if (!c.outcomes.empty()) {
        std::map<std::string, std::string> byLine;
        for (const auto& row : readResults(dir + "/results.csv")) byLine[row.at("line")] = row.at("outcome");
        // Compared before the loop, whose byLine[line] adds an empty entry for a line that is
        // missing.
        EXPECT_EQ(byLine.size(), c.outcomes.size());
        for (const auto& [line, outcome] : c.outcomes)
            EXPECT_TRUE(std::regex_match(byLine[line], std::regex(outcome))) << "line " << line << ": " << byLine[line];
    }
    if (c.nothingSent && engine) {
        EXPECT_TRUE(requestedIds().empty());
    }
    if (hadInput) {
        EXPECT_EQ(readFile(input), inputBefore) << "the input was changed";
    }
}

const std::string Results = "DIR/results.csv";
const std::string ThreeLines = "FILE:recipient,text\n+4912,one\n+4913,two\n+4914,three\n";

INSTANTIATE_TEST_SUITE_P(, SendFault,
    testing::Values(
        // --give-up-after counts from the last loss, not from the last failed attempt.
        FaultCase{"DeadGatewayGivesUpInTime", nullptr,
                  {"--give-up-after", "1", "--results", Results, "+4912", "hi"}, 6,
                  {"kqSend: cannot connect to 127.0.0.1:1: connection refused\n",
                   "kqSend: giving up: no connection logged in at 127.0.0.1:1 for 1 s\n"},
                  {{"1", "unsent"}}, false, 4500ms},
        FaultCase{"SilentGatewayEnds", [](kq::sim::Options& o) { o.autoRespond = false; },
                  {"--give-up-after", "2", "--results", Results, "+4912", "hi"}, 6,
                  {"kqSend: giving up: no connection logged in at 127.0.0.1:PORT for 2 s\n"},
                  {{"1", "unsent"}}},
        FaultCase{"GatewayThatStopsAnsweringEnds", [](kq::sim::Options& o) {
                      o.muteAfter = 1;
                      o.reportDelayMs = -1;
                  },
                  {"--give-up-after", "2", "--results", Results, "--input", ThreeLines}, 6,
                  {"kqSend: giving up: nothing accepted, answered or reported by 127.0.0.1:PORT for 2 s\n"},
                  {{"2", "accepted"}, {"3", "unanswered"}, {"4", "unanswered"}}},
        FaultCase{"GatewayClosingEachLoginEnds", [](kq::sim::Options& o) { o.closeAfterLogin = true; },
                  {"--give-up-after", "2", "--results", Results, "--input", ThreeLines}, 6,
                  {"kqSend: lost the connection to 127.0.0.1:PORT: closed by gateway\n",
                   "kqSend: giving up: nothing accepted, answered or reported by 127.0.0.1:PORT for 2 s\n"},
                  {{"2", "unsent|unanswered"}, {"3", "unsent|unanswered"}, {"4", "unsent|unanswered"}}},
        FaultCase{"PasswordThatALoginCannotCarry", [](kq::sim::Options&) {}, {"+4912", "hi"}, 2,
                  {"kqSend: the password holds \"&\", STX or ETX, which a login cannot carry; the "
                   "gateway's account needs another password\n"},
                  {}, true, 20s, "", std::string("s3&cret")},
        FaultCase{"InputIsADirectory", [](kq::sim::Options&) {}, {"--input", "DIR"}, 2,
                  {"kqSend: cannot read DIR: Is a directory\n"}, {}, true},
        FaultCase{"InputIsMissing", [](kq::sim::Options&) {}, {"--input", "DIR/none.csv"}, 2,
                  {"kqSend: cannot read DIR/none.csv: No such file or directory\n"}, {}, true},
        FaultCase{"InputFailsWhileRead", [](kq::sim::Options&) {}, {"--input", "/proc/self/mem"}, 2,
                  {"kqSend: cannot read /proc/self/mem: Input/output error\n"}, {}, true},
        FaultCase{"ResultsOnAFullDevice", [](kq::sim::Options&) {},
                  {"--results", "/dev/full", "+4912", "hi"}, 2,
                  {"kqSend: cannot write /dev/full: No space left on device\n"}, {}, true},
        // 2 blocks hold the header and a few rows, not sixty.
        FaultCase{"ResultsThatFillUpDuringTheRun", [](kq::sim::Options&) {},
                  {"--results", Results, "--input", "FILE:" + numbered(60)}, 5,
                  {"kqSend: results DIR/results.csv are incomplete: File too large\n"}, {}, false, 20s,
                  "total", std::nullopt, nullptr, 2},
        // The journal's folder: SQLite's own line names no cause.
        FaultCase{"JournalInAMissingFolder", [](kq::sim::Options&) {},
                  {"--journal", "DIR/none/run.journal", "+4912", "hi"}, 2,
                  {"kqSend: journal DIR/none/run.journal: unable to open database file (No such file or "
                   "directory)\n"},
                  {}, true},
        FaultCase{"JournalUnderAFile", [](kq::sim::Options&) {},
                  {"--input", ThreeLines, "--journal", "DIR/input.csv/run.journal"}, 2,
                  {"kqSend: journal DIR/input.csv/run.journal: unable to open database file (Not a directory)\n"},
                  {}, true},
        FaultCase{"ResultsNamingTheInput", [](kq::sim::Options&) {},
                  {"--input", ThreeLines, "--results", "DIR/input.csv"}, 2,
                  {"kqSend: --results DIR/input.csv is the input file; give another file for the results\n"},
                  {}, true},
        FaultCase{"ResultsThroughALinkToTheInput", [](kq::sim::Options&) {},
                  {"--input", ThreeLines, "--results", "DIR/link.csv"}, 2,
                  {"kqSend: --results DIR/link.csv is the input file; give another file for the results\n"},
                  {}, true, 20s, "", std::nullopt,
                  [](const std::string& dir) {
                      std::filesystem::create_symlink(dir + "/input.csv", dir + "/link.csv");
                  }},
        FaultCase{"ResultsThroughAHardLinkToTheInput", [](kq::sim::Options&) {},
                  {"--input", ThreeLines, "--results", "DIR/other.csv"}, 2,
                  {"kqSend: --results DIR/other.csv is the input file; give another file for the results\n"},
                  {}, true, 20s, "", std::nullopt,
                  [](const std::string& dir) {
                      std::filesystem::create_hard_link(dir + "/input.csv", dir + "/other.csv");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });


// Results that can no longer be written stop the run from sending: a line
// sent then could not be listed. What was sent is finished, the rest kept
// unsent in the journal, and the run ends non-zero, saying why.
TEST_F(SendRun, ResultsThatFailMidwayStopTheSending) {
    options.reportDelayMs = 0;
    startGateway();
    constexpr int Rows = 400;
    const std::string input = writeInput("many.csv", numbered(Rows));
    const std::string journal = dir + "/run.journal";
    // The reader of the results goes away after a few rows.
    std::vector<std::string> argv = args({"--input", input, "--journal", journal, "--results", "-"});
    argv.insert(argv.begin(), {"/bin/bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -c 1000 >/dev/null"});
    const auto run = kq::test::runProcess(argv, withPassword());
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_THAT(run.err, HasSubstr("kqSend: cannot write the results: Broken pipe; no more lines are sent\n"));
    const std::size_t sent = requestedIds().size();
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 100u) << "sent on after the results failed";

    kq::sqlite::Database db;
    kq::sqlite::Statement query;
    ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READONLY)) << db.error();
    ASSERT_TRUE(query.prepare(db, "SELECT outcome = 'unsent', count(*) FROM line GROUP BY 1 ORDER BY 1"));
    std::map<int, int> lines;  // unsent or not -> lines
    while (query.step() == SQLITE_ROW) lines[query.columnInt(0)] = query.columnInt(1);
    EXPECT_EQ(lines[0], static_cast<int>(sent)) << "every line sent has its outcome";
    EXPECT_EQ(lines[1], Rows - static_cast<int>(sent)) << "every other line is unsent";
}

// A second run on a journal another kqSend holds is refused before it
// reads, writes or sends anything.
TEST_F(SendRun, JournalInUseIsRefusedAtOnce) {
    // Nothing answers, so the first run holds the journal without changing it.
    options.autoRespond = false;
    startGateway();
    const std::string input = writeInput("list.csv", numbered(3));
    const std::string journal = dir + "/run.journal";
    ProcessOptions how = withPassword();
    how.output = kq::test::Output::Files;
    // A long --give-up-after keeps the first run alive against the silent gateway while the second
    // one is tried.
    kq::test::Child first(args({"--give-up-after", "60", "--input", input, "--journal", journal}), how);
    ASSERT_NE(engine->waitForSession(0, 10s), nullptr);
    // Its first loop has recorded the submitted lines by now.
    std::this_thread::sleep_for(500ms);
    const std::string journalBefore = readFile(journal);
    // SQLite may keep recent changes in the -wal file and leave the main file untouched, so the
    // two have to be compared together to show that nothing was written.
    const std::string walBefore = readFile(journal + "-wal");
    ASSERT_FALSE(journalBefore.empty());

    const std::string results = dir + "/second.csv";
    const auto second = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results}), withPassword());
    EXPECT_EQ(second.status, 2) << second.err;
    // Compared as a whole: the refusal is the single line the second run prints.
    EXPECT_EQ(second.err, "kqSend: journal " + journal + " is in use by another kqSend\n");
    EXPECT_FALSE(std::filesystem::exists(results)) << "the refused run wrote its results";
    EXPECT_EQ(readFile(journal), journalBefore);
    EXPECT_EQ(readFile(journal + "-wal"), walBefore);
    EXPECT_EQ(engine->sessions().size(), 1u) << "the refused run connected";

    // Ended here so that the child does not outlive the gateway and the directory; SIGTERM gives
    // status 130, the same as Ctrl+C.
    first.sendSignal(SIGTERM);
    EXPECT_EQ(first.wait(30s).status, 130);
}

struct JournalCase {
    const char* name;
    // Makes DIR/run.journal from a journal of another run (DIR/done.journal)
    // and kqClient's store beside it (DIR/done.journal.outbox).
    std::function<void(const std::string& dir)> make;
    const char* said;  // "DIR" expanded
};

void PrintTo(const JournalCase& c, std::ostream* out) { *out << c.name; }

// Each case makes its own run.journal; the checks are the same for all, so a new kind of foreign
// file needs no more than a new case.
class SendJournalRefused : public SendRun, public testing::WithParamInterface<JournalCase> {};

// A journal that is not this input's is refused: nothing sent, nothing
// reported "delivered" under another file's ids, and the file left alone.
TEST_P(SendJournalRefused, SendsNothingAndLeavesTheFile) {
    startGateway();
    const std::string other = writeInput("other.csv", "recipient,text\n+4999,another file\n");
    // A complete run on another input leaves a real journal and a real store, from which the cases
    // make their files.
    const auto done = kq::test::runProcess(
        args({"--input", other, "--journal", dir + "/done.journal"}), withPassword());
    ASSERT_EQ(done.status, 0) << done.err;
    GetParam().make(dir);
    const std::string journal = dir + "/run.journal";
    // Read after make, so it holds the bytes the refused run finds; requestsBefore likewise counts
    // what the run on the other input had sent.
    const std::string before = readFile(journal);
    const std::size_t requestsBefore = requestedIds().size();

    const std::string input = writeInput("list.csv", numbered(2));
    const std::string results = dir + "/results.csv";
    const auto run = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results}), withPassword());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(expand(GetParam().said))) << run.err;
    EXPECT_EQ(requestedIds().size(), requestsBefore) << "sent on a refused journal";
    EXPECT_FALSE(std::filesystem::exists(results));
    EXPECT_EQ(readFile(journal), before) << "the refused journal was changed";
}

INSTANTIATE_TEST_SUITE_P(, SendJournalRefused,
    testing::Values(
        JournalCase{"AnotherInputs",
                    [](const std::string& dir) {
                        std::filesystem::rename(dir + "/done.journal", dir + "/run.journal");
                        std::filesystem::rename(dir + "/done.journal.outbox", dir + "/run.journal.outbox");
                    },
                    "kqSend: journal DIR/run.journal: kept for another version of this input, of which 1 line was "
                    "already sent. --resume-edited sends only the lines that are new or changed (a line with the "
                    "same recipient and text keeps its outcome and is not sent again); a new journal (another "
                    "--journal FILE) sends every line again, the 1 already sent included\n"},
        JournalCase{"TextFile",
                    [](const std::string& dir) { std::ofstream(dir + "/run.journal") << "line,outcome\n2,delivered\n"; },
                    "kqSend: journal DIR/run.journal: not a kqSend journal"},
        JournalCase{"ForeignSqliteFile",
                    [](const std::string& dir) {
                        std::filesystem::copy_file(dir + "/done.journal.outbox", dir + "/run.journal");
                    },
                    "kqSend: journal DIR/run.journal: not a kqSend journal (another application's database)\n"},
        JournalCase{"DamagedJournal",
                    [](const std::string& dir) {
                        std::filesystem::copy_file(dir + "/done.journal", dir + "/run.journal");
                        // The table pages, past the first that holds the marks.
                        std::fstream file(dir + "/run.journal", std::ios::in | std::ios::out | std::ios::binary);
                        file.seekp(8192);
                        file << std::string(64, '\xff');
                    },
                    "kqSend: journal DIR/run.journal: the database is damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case is a signal, whether a journal is used, and the last words expected on stderr, which
// depend on the journal and not on the signal.
struct SignalCase {
    const char* name;
    int number;
    bool journal;
    const char* hint;  // "JOURNAL", "INPUT", "RESULTS" and "PORT" expanded
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SendSignal : public SendRun, public testing::WithParamInterface<SignalCase> {};

// SIGTERM and SIGHUP end a run as Ctrl+C does: the summary, a results row
// for every line, and how to go on.
TEST_P(SendSignal, EndsLikeCtrlC) {
    const auto& c = GetParam();
    options.reportDelayMs = -1;  // every line accepted, the run waiting for reports
    startGateway();
    constexpr int Rows = 5;
    const std::string input = writeInput("list.csv", numbered(Rows));
    const std::string results = dir + "/results.csv";
    const std::string journal = dir + "/run.journal";
    std::vector<std::string> extra = {"--input", input, "--results", results};
    if (c.journal) extra.insert(extra.end(), {"--journal", journal});
    ProcessOptions how = withPassword();
    how.output = kq::test::Output::Files;
    // Not quiet, because the summary and the hint are what this test reads.
    kq::test::Child sender(args(extra, false), how);
    const auto session = engine->waitForSession(0, 10s);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForAction("sendmessage", Rows, 20s));
    // The gateway having received the lines does not mean that kqSend has read its answers; the
    // pause gives them time to arrive, as a line still open would not be listed as accepted.
    std::this_thread::sleep_for(200ms);
    sender.sendSignal(c.number);
    const auto run = sender.wait(30s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0) << "ended by the signal instead of by its own exit";
    // The status is 130 for SIGTERM and SIGHUP as well, not a different one for each signal.
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_THAT(run.err, testing::ContainsRegex("\ntotal +5\n")) << "no summary";
    // The names known only to this test are filled in first; expand then adds the port.
    std::string hint = c.hint;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"JOURNAL", journal},
                                     {"INPUT", input}, {"RESULTS", results}, {"SENDER", Sender}})
        for (std::size_t at; (at = hint.find(key)) != std::string::npos;) hint.replace(at, key.size(), value);
    // EndsWith, because the hint has to be the last thing on stderr, where the user finds it after
    // the summary.
    EXPECT_THAT(run.err, testing::EndsWith(expand(hint))) << run.err;
    const auto rows = readResults(results);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    for (const auto& row : rows) EXPECT_EQ(row.at("outcome"), "accepted") << "line " << row.at("line");
}

constexpr const char* NoJournalHint =
    "kqSend: without --journal this run cannot be resumed; with --journal FILE, running again sends "
    "only what did not get through\n";
// The command is expected word for word as args() and this test put it together, the shared
// options first and --journal last.
constexpr const char* JournalHint =
    "kqSend: to send what did not get through, run the same command again: SENDER --port PORT "
    "--wait-reports 5 --input INPUT --results RESULTS --journal JOURNAL\n";

INSTANTIATE_TEST_SUITE_P(, SendSignal,
    testing::Values(SignalCase{"Interrupt", SIGINT, false, NoJournalHint},
                    SignalCase{"InterruptWithJournal", SIGINT, true, JournalHint},
                    SignalCase{"Terminate", SIGTERM, false, NoJournalHint},
                    SignalCase{"TerminateWithJournal", SIGTERM, true, JournalHint},
                    SignalCase{"HangUp", SIGHUP, false, NoJournalHint}),
    [](const auto& info) { return std::string(info.param.name); });

// On a 60-column terminal every redraw of the progress line fits in 59, so
// none wraps onto a new screen line.
TEST_F(SendRun, ProgressLineFitsTheTerminal) {
    options.reportDelayMs = 20;
    startGateway();
    const std::string input = writeInput("list.csv", numbered(40));
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Terminal;
    // stty sets the width on the pseudo-terminal before the shell becomes kqSend, so the program
    // finds 60 columns from its first line on. The && ends the run if the width cannot be set.
    std::vector<std::string> argv = {"/bin/sh", "-c", "stty cols 60 && exec \"$0\" \"$@\"", Sender,
                                     "--port", port(), "--input", input};
    kq::test::Child sender(argv, run);
    const auto result = sender.wait(60s);
    EXPECT_TRUE(!result.timedOut && result.status == 0) << result.out;
    std::size_t drawn = 0;
    // Each carriage return begins a redraw, which reaches to the next carriage return, line end or
    // escape sequence. A redraw without text, such as the return before a line end, is passed over
    // and not counted.
    for (std::size_t start = 0; (start = result.out.find('\r', start)) != std::string::npos; ++start) {
        const std::size_t end = result.out.find_first_of("\r\n\x1b", start + 1);
        const std::string line = result.out.substr(start + 1, end - start - 1);
        if (line.empty()) continue;
        ++drawn;
        EXPECT_LE(line.size(), 59u) << line;
    }
    // Without at least one redraw the loop would have checked nothing and still passed.
    EXPECT_GT(drawn, 0u) << result.out;
    EXPECT_THAT(result.out, HasSubstr("40/40 done"));
}

// Against a gateway that sends no reports: each line ends accepted, and the
// run does not wait for reports that never come.
TEST_F(SendRun, NoWaitForReports) {
    options.reportDelayMs = -1;
    startGateway();
    const std::string input = writeInput("list.csv", numbered(3));
    const std::string results = dir + "/results.csv";
    ProcessOptions how = withPassword();
    how.timeout = 20s;  // under the 60 s it would wait without the option
    // Written out instead of using args(), which would add --wait-reports 5.
    const auto run = kq::test::runProcess(
        {Sender, "--port", port(), "--quiet", "--wait-reports", "0", "--input", input, "--results", results}, how);
    ASSERT_FALSE(run.timedOut) << "waited for reports";
    // Lines that are accepted but not reported are a success here, because the user asked not to
    // wait.
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = readResults(results);
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_EQ(row.at("outcome"), "accepted") << "line " << row.at("line");
}

// Several logins of the account share the file: every line once, over more
// than one session.
TEST_F(SendRun, SeveralConnectionsSendEachLineOnce) {
    options.reportDelayMs = 0;
    startGateway();
    constexpr int Rows = 60;
    const std::string input = writeInput("list.csv", numbered(Rows));
    const std::string results = dir + "/results.csv";
    const auto run = kq::test::runProcess(
        args({"--connections", "3", "--input", input, "--results", results}), withPassword());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = readResults(results);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    for (const auto& row : rows) EXPECT_EQ(row.at("outcome"), "delivered") << "line " << row.at("line");
    auto sent = sentPerLine();
    // Asked before the loop: looking up a missing line there would add it to the map.
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(Rows));
    for (int i = 0; i < Rows; ++i)
        EXPECT_EQ((sent[{"+49" + std::to_string(100000 + i), "message " + std::to_string(i)}]), 1) << "line " << i + 2;
    EXPECT_EQ(engine->sessions().size(), 3u);
    std::size_t carrying = 0;
    // The comparison counts as 1 or 0, so this is the number of sessions that carried at least one
    // SMS.
    for (const auto& session : engine->sessions()) carrying += session->countAction("sendmessage") > 0;
    EXPECT_GT(carrying, 1u) << "one connection carried every line";
}

}  // namespace

// A gateway that drops each session while it still has SMS it has not
// answered: with --at-most-once they are never written again, not in this
// run and not in one resumed from its journal.
TEST_F(SendRun, AtMostOnceNeverWritesAMessageTwice) {
    // No reports are sent, so the best a line can reach in this test is "accepted".
    options.reportDelayMs = -1;
    options.acceptDelayMs = 40;  // SMS pile up unanswered behind each acceptance
    options.dropAfter = 3;
    startGateway();
    constexpr int Rows = 20;
    const std::string input = writeInput("drops.csv", numbered(Rows));
    const std::string journal = dir + "/run.journal";
    const std::string results = dir + "/results.csv";
    const auto run = kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results,
                                                "--wait-reports", "0", "--give-up-after", "1", "--at-most-once"}),
                                          withPassword());
    // What was held waits for a report that never comes, until the run
    // gives up on the silent gateway.
    EXPECT_EQ(run.status, 6) << run.err;

    auto sent = sentPerLine();
    int unconfirmed = 0;
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    for (const auto& row : rows) {
        const int i = std::stoi(row.at("line")) - 2;
        const int times = sent[{"+49" + std::to_string(100000 + i), "message " + std::to_string(i)}];
        // At most one, not exactly one: a line that is listed as unsent may never have been
        // written.
        EXPECT_LE(times, 1) << "line " << row.at("line") << " was written twice";
        const std::string& outcome = row.at("outcome");
        EXPECT_TRUE(outcome == "accepted" || outcome == "unconfirmed" || outcome == "unsent")
            << "line " << row.at("line") << ": " << outcome;
        if (outcome == "unconfirmed") {
            ++unconfirmed;
            // Unconfirmed means written once with no answer, so the gateway must have seen it; a
            // line it never saw would have to be listed as unsent.
            EXPECT_EQ(times, 1) << "line " << row.at("line") << " is unconfirmed but was never written";
        }
    }
    EXPECT_GT(unconfirmed, 0) << "no session dropped with SMS unanswered: nothing was tested";

    // Resumed: nothing unconfirmed or accepted is written again.
    const std::size_t sessionsBefore = engine->sessions().size();
    const auto again = kq::test::runProcess(args({"--input", input, "--journal", journal, "--wait-reports", "0",
                                                  "--give-up-after", "1", "--at-most-once"}),
                                            withPassword());
    // The gateway still drops its sessions, so the resumed run need not succeed; it must only not
    // be refused as a usage or journal error.
    EXPECT_NE(again.status, 2) << again.err;
    // Holds row numbers, not file lines, to match the numbers and texts that numbered() gives.
    // Unsent lines are left out, since the resumed run may write them.
    std::set<int> settledLines;
    for (const auto& row : rows)
        if (row.at("outcome") != "unsent") settledLines.insert(std::stoi(row.at("line")) - 2);
    // Counts from the first session of the resumed run on, so what the first run wrote does not
    // show up here.
    auto resent = sentPerLine(sessionsBefore);
    for (const int i : settledLines)
        EXPECT_EQ((resent[{"+49" + std::to_string(100000 + i), "message " + std::to_string(i)}]), 0)
            << "line " << i + 2 << " was written again by the resumed run";
}

// Over TLS through two gateways, the first closed: the second delivers, and
// a CA that does not trust the gateway gets nothing through (status 6, the
// TLS library's reason on stderr).
TEST_F(SendRun, TlsThroughTheSecondGateway) {
    // The build passes in the directory with the test certificates.
    const std::string certs = KQ_TEST_CERTS_DIR;
    options.tlsCertFile = certs + "/server.crt";
    options.tlsKeyFile = certs + "/server.key";
    startGateway();
    const std::string second = "localhost:" + port();
    const auto run = kq::test::runProcess(
        args({"--gateway", "127.0.0.1:1", "--gateway", second, "--tls", "--ca-file", certs + "/ca.crt", "--results",
              "-", "+4912", "over tls"}),
        withPassword());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(",delivered,0,"));

    // The same gateway and certificate, but with a CA file that did not sign it, so trust is what
    // differs from the run above. The connection never gets as far as a login, and the run ends by
    // --give-up-after.
    const auto untrusted = kq::test::runProcess(
        args({"--gateway", second, "--tls", "--ca-file", certs + "/other-ca.crt", "--give-up-after", "1", "+4912",
              "not trusted"}),
        withPassword());
    EXPECT_EQ(untrusted.status, 6) << untrusted.err;
    // The TLS library's own wording for a certificate it does not accept.
    EXPECT_THAT(untrusted.err, HasSubstr("certificate verify failed"));
}

namespace {

// Each line once on stderr.
void saidOnce(const std::string& err, const std::string& line) {
    const std::size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in:\n" << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said twice: " << line;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct GiveUpCase {
    const char* name;
    std::function<void(kq::sim::Options&)> gateway;  // nullptr: no gateway at all
    int seconds;                                     // --give-up-after
    const char* said;                                // "PORT" expanded
};

void PrintTo(const GiveUpCase& c, std::ostream* out) { *out << c.name; }

class SendGiveUp : public SendRun, public testing::WithParamInterface<GiveUpCase> {};

// --give-up-after S ends the process about S after the gateway was last
// heard of: what kqClient still holds then is not drained into it.
TEST_P(SendGiveUp, EndsWithinASecondOfIt) {
    const auto& c = GetParam();
    if (c.gateway) {
        c.gateway(options);
        startGateway();
    }
    const std::string results = dir + "/results.csv";
    const auto start = std::chrono::steady_clock::now();
    const auto run = kq::test::runProcess(
        args({"--give-up-after", std::to_string(c.seconds), "--results", results, "--input", writeInput("list.csv", numbered(3))}),
        withPassword());
    const double took = secondsSince(start);
    EXPECT_EQ(run.status, 6) << run.err;
    saidOnce(run.err, expand(c.said));
    EXPECT_GE(took, c.seconds - 0.1) << "gave up early";
    // Room for a loaded machine; draining into the dead gateway took S more.
    EXPECT_LE(took, c.seconds + 1.5) << run.err;
    const auto rows = readResults(results);
    EXPECT_EQ(rows.size(), 3u) << "every line is listed all the same";
}

INSTANTIATE_TEST_SUITE_P(, SendGiveUp,
    testing::Values(
        GiveUpCase{"NoGatewayAtAll", nullptr, 3,
                   "kqSend: giving up: no connection logged in at 127.0.0.1:1 for 3 s\n"},
        GiveUpCase{"GatewayThatNeverAnswersTheLogin",
                   [](kq::sim::Options& o) { o.handshake = kq::sim::Options::Handshake::None; }, 2,
                   "kqSend: giving up: no connection logged in at 127.0.0.1:PORT for 2 s\n"},
        GiveUpCase{"GatewayThatStopsAnswering", [](kq::sim::Options& o) {
                       o.muteAfter = 1;
                       o.reportDelayMs = -1;
                   }, 2,
                   "kqSend: giving up: nothing accepted, answered or reported by 127.0.0.1:PORT for 2 s\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CertificateCase {
    const char* name;
    const char* certificate;  // the gateway's, in the test certificates
    const char* caFile;       // kqSend's --ca-file
    const char* reason;       // the TLS library's
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class SendCertificate : public SendRun, public testing::WithParamInterface<CertificateCase> {
protected:
    std::string certs = KQ_TEST_CERTS_DIR;
    void useCertificate(kq::sim::Options& o, const std::string& name) const {
        o.tlsCertFile = certs + "/" + name + ".crt";
        o.tlsKeyFile = certs + "/" + name + ".key";
    }
    static std::string warning(const std::string& gateway, const std::string& reason) {
        return "kqSend: the certificate of " + gateway + " failed verification (" + reason +
               "): no login was written to it. A certificate that does not verify may mean that someone "
               "intercepts the connection: have it checked before trusting that gateway\n";
    }
};

// A certificate that fails on every connection ends the run at once, as
// refused logins do, with the reason; --give-up-after is not waited for.
class SendCertificateEverywhere : public SendCertificate {};

TEST_P(SendCertificateEverywhere, EndsTheRunAtOnce) {
    const auto& c = GetParam();
    useCertificate(options, c.certificate);
    startGateway();
    const std::string gatewayName = "localhost:" + port();
    const std::string results = dir + "/results.csv";
    ProcessOptions how = withPassword();
    how.timeout = 40s;
    const auto start = std::chrono::steady_clock::now();
    const auto run = kq::test::runProcess(
        args({"--host", "localhost", "--connections", "2", "--tls", "--ca-file", certs + "/" + c.caFile,
              "--give-up-after", "60", "--results", results, "+4912", "hi"}),
        how);
    const double took = secondsSince(start);
    ASSERT_FALSE(run.timedOut) << "waited for --give-up-after\n" << run.err;
    EXPECT_EQ(run.status, 6) << run.err;
    // Three handshakes per connection with the back-off between them.
    EXPECT_LT(took, 20.0) << run.err;
    saidOnce(run.err, warning(gatewayName, c.reason));
    saidOnce(run.err, "kqSend: giving up: every connection to " + gatewayName +
                          " ended for good: certificate verify failed: " + c.reason + "\n");
    EXPECT_TRUE(requestedIds().empty());
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("outcome"), "unsent");
}

// The first gateway's certificate fails, the second delivers: the run
// succeeds and still says, once, what the first showed.
class SendCertificateOnTheFirstGateway : public SendCertificate {};

TEST_P(SendCertificateOnTheFirstGateway, IsSaidWhenTheSecondWorks) {
    const auto& c = GetParam();
    useCertificate(options, c.certificate);
    startGateway();
    kq::sim::Options good = options;
    useCertificate(good, "server");
    kq::sim::Engine second(good);
    ASSERT_TRUE(second.start()) << second.lastError();
    const std::string first = "localhost:" + port();
    const auto run = kq::test::runProcess(
        args({"--connections", "2", "--tls", "--ca-file", certs + "/" + c.caFile, "--gateway", first, "--gateway",
              "localhost:" + std::to_string(second.port()), "--results", "-", "+4912", "hi"}),
        withPassword());
    second.stop();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(",delivered,0,"));
    saidOnce(run.err, warning(first, c.reason));
    EXPECT_TRUE(requestedIds().empty()) << "an SMS went to the gateway whose certificate failed";
}

const CertificateCase WrongName{"WrongName", "wrong-name", "ca.crt", "hostname mismatch"};
const CertificateCase Expired{"Expired", "expired", "ca.crt", "certificate has expired"};

INSTANTIATE_TEST_SUITE_P(, SendCertificateEverywhere,
    testing::Values(CertificateCase{"UntrustedIssuer", "server", "other-ca.crt", "unable to get local issuer certificate"},
                    WrongName, Expired),
    [](const auto& info) { return std::string(info.param.name); });

// The cases whose CA file also trusts the second gateway's certificate.
INSTANTIATE_TEST_SUITE_P(, SendCertificateOnTheFirstGateway, testing::Values(WrongName, Expired),
                         [](const auto& info) { return std::string(info.param.name); });

// The message ids each (recipient, text) went under, over every session: a
// line written again by the client keeps its id, a line submitted twice
// would have two.
std::map<std::pair<std::string, std::string>, std::set<std::string>> idsPerLine(const kq::sim::Engine& engine) {
    // Recipient and text are decoded first, so the keys can be compared with the input. The ids
    // are kept in a set, so a message written again under its old id adds nothing, and a size of 1
    // means that the line was submitted once.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> ids;
    for (const auto& session : engine.sessions())
        for (const auto& pdu : session->received())
            if (pdu.fields.count("action") && pdu.fields.at("action") == "sendmessage" &&
                pdu.fields.count("messagedata") && pdu.fields.count("messageid"))
                ids[{kq::sim::percentDecode(pdu.fields.at("recipient")),
                     kq::sim::percentDecode(pdu.fields.at("messagedata"))}]
                    .insert(pdu.fields.at("messageid"));
    return ids;
}

// The gateway's limit and the rate of the run decide together whether anything is deferred, so
// deferrals has to agree with the two.
struct RateCase {
    const char* name;
    int gatewayLimit;  // SMS/s the account takes; beyond, "88 throttled"
    const char* rate;  // kqSend's --rate
    int rows;
    bool deferrals;
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class SendRate : public SendRun, public testing::WithParamInterface<RateCase> {};

// Above the account's limit, the gateway's "try later" defers lines until
// each is delivered: none rejected, every rewrite under the same id, and
// the summary's count is the results' extra attempts and the gateway's
// extra writes. Below it, nothing is deferred.
TEST_P(SendRate, EveryLineDeliveredAndDeferralsCounted) {
    const auto& c = GetParam();
    options.reportDelayMs = 0;
    options.maxRate = c.gatewayLimit;
    startGateway();
    const std::string results = dir + "/results.csv";
    ProcessOptions run = withPassword();
    // Longer than usual, because at 5 SMS per second 30 lines need several seconds even without
    // the repeated attempts.
    run.timeout = 180s;
    const auto sent = kq::test::runProcess(args({"--input", writeInput("list.csv", numbered(c.rows)), "--results",
                                                 results, "--rate", c.rate, "--retry-codes", "88"},
                                                false),
                                           run);
    ASSERT_FALSE(sent.timedOut);
    EXPECT_EQ(sent.status, 0) << sent.err;

    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    // Two different counts: a line that took three attempts adds 2 to the first and 1 to the
    // second, as the summary does with "3 times" and "2 lines".
    long extraAttempts = 0, linesWrittenAgain = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("outcome"), "delivered") << "line " << row.at("line");
        const long attempts = std::stol(row.at("attempts"));
        EXPECT_GE(attempts, 1) << "line " << row.at("line");
        extraAttempts += attempts - 1;
        linesWrittenAgain += attempts > 1;
    }
    const auto ids = idsPerLine(*engine);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(c.rows));
    // One id per line shows that a deferred message was written again as itself and not submitted
    // as a new one.
    for (const auto& [content, under] : ids) EXPECT_EQ(under.size(), 1u) << content.second;
    // Ties the results file to the gateway's own view: each attempt listed there is one request
    // received.
    EXPECT_EQ(requestedIds().size(), static_cast<std::size_t>(c.rows + extraAttempts));

    std::smatch said;
    if (c.deferrals) {
        // The groups are the number of deferrals and the number of lines they hit; both must agree
        // with the attempts added up from the results.
        ASSERT_TRUE(std::regex_search(sent.err, said, std::regex(R"(\ndeferred +(\d+) times? \((\d+) lines?\)\n)")))
            << sent.err;
        EXPECT_GT(std::stol(said[1]), 0);
        EXPECT_EQ(std::stol(said[1]), extraAttempts);
        EXPECT_EQ(std::stol(said[2]), linesWrittenAgain);
        EXPECT_THAT(sent.err, HasSubstr("kqSend: the gateway said \"try later\" (88 throttled)"));
    } else {
        EXPECT_THAT(sent.err, testing::ContainsRegex("\ndeferred +never\n"));
        EXPECT_EQ(extraAttempts, 0);
    }
    EXPECT_THAT(sent.err, testing::ContainsRegex("\ndelivered +" + std::to_string(c.rows) + "\n"));
}

// 20 SMS per second against a limit of 5 has to be held back, while 5 against a limit of 20 never
// reaches it.
INSTANTIATE_TEST_SUITE_P(, SendRate,
    testing::Values(RateCase{"AboveTheGatewaysLimit", 5, "20", 30, true},
                    RateCase{"BelowTheGatewaysLimit", 20, "5", 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A run killed outright and resumed from its journal: every line delivered,
// and none submitted twice, whatever the kill cut between kqClient's store
// and the journal.
TEST_F(SendRun, KilledRunResumedSubmitsNoLineTwice) {
    options.reportDelayMs = 0;
    startGateway();
    constexpr int Rows = 150;
    const std::string input = writeInput("many.csv", numbered(Rows));
    const std::string journal = dir + "/run.journal";
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Files;
    kq::test::Child first(args({"--input", input, "--journal", journal}), run);
    const auto session = engine->waitForSession(0, 10s);
    ASSERT_NE(session, nullptr);
    // 40 of the 150 lines are out, so the kill leaves sent, recorded and untouched lines behind.
    ASSERT_TRUE(session->waitForAction("sendmessage", 40, 30s));
    // SIGKILL cannot be caught, so nothing is tidied up and the resumed run finds the files as
    // they stood at that moment.
    first.sendSignal(SIGKILL);
    ASSERT_EQ(first.wait(30s).signal, SIGKILL);
    ASSERT_LT(requestedIds().size(), static_cast<std::size_t>(Rows)) << "the kill came too late to test";

    const std::string results = dir + "/results.csv";
    const auto again = kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results}),
                                            withPassword());
    // A line whose report the store had committed and the journal had not
    // was sent and is not again: "submitted", under the id it went with.
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    const std::vector<std::string> requests = requestedIds();
    // A row must name an id the gateway has really received, so a line cannot be listed as sent
    // under an id made up on resuming.
    const std::set<std::string> written(requests.begin(), requests.end());
    bool allDelivered = true;
    for (const auto& row : rows) {
        EXPECT_THAT(row.at("outcome"), testing::AnyOf("delivered", "submitted")) << "line " << row.at("line");
        EXPECT_EQ(written.count(row.at("message_id")), 1u) << "line " << row.at("line");
        allDelivered = allDelivered && row.at("outcome") == "delivered";
    }
    // A line that remains "submitted" has no known final outcome, so the run then ends with 5 even
    // though nothing failed. Which of the two happens depends on the moment of the kill.
    EXPECT_EQ(again.status, allDelivered ? 0 : 5) << again.err;
    const auto ids = idsPerLine(*engine);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(Rows));
    // A line in flight when the kill came may be written again, but under the id it had; a second
    // id would be a second submission.
    for (const auto& [content, under] : ids) EXPECT_EQ(under.size(), 1u) << content.second << " submitted twice";
}

// A journal that lost its records while FILE.outbox kept the keys: the run
// sends nothing again, and lists each line under the id it went with.
TEST_F(SendRun, LinesTheJournalLostAreNotSentAgain) {
    options.reportDelayMs = 0;
    startGateway();
    constexpr int Rows = 12;
    const std::string input = writeInput("list.csv", numbered(Rows));
    const std::string journal = dir + "/run.journal";
    const std::string firstResults = dir + "/first.csv";
    const auto first = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", firstResults}), withPassword());
    ASSERT_EQ(first.status, 0) << first.err;
    std::map<std::string, std::string> firstIds;
    for (const auto& row : readResults(firstResults)) firstIds[row.at("line")] = row.at("message_id");
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(journal + end);
    const std::size_t requestsBefore = requestedIds().size();

    const std::string results = dir + "/results.csv";
    const auto again = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results}, false), withPassword());
    EXPECT_EQ(again.status, 5) << again.err;
    EXPECT_THAT(again.err, HasSubstr(journal + ".outbox knew the keys of lines whose outcome the journal had not kept"));
    EXPECT_THAT(again.err, testing::ContainsRegex("\nsubmitted +" + std::to_string(Rows) + "\n"));
    EXPECT_EQ(requestedIds().size(), requestsBefore) << "a line was sent again";
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Rows));
    for (const auto& row : rows) {
        EXPECT_EQ(row.at("outcome"), "submitted") << "line " << row.at("line");
        EXPECT_EQ(row.at("message_id"), firstIds[row.at("line")]) << "line " << row.at("line");
    }

    // The journal keeps it so: a third run lists the same and sends nothing.
    const auto third = kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results}),
                                            withPassword());
    EXPECT_EQ(third.status, 5) << third.err;
    EXPECT_EQ(requestedIds().size(), requestsBefore);
    for (const auto& row : readResults(results)) EXPECT_EQ(row.at("outcome"), "submitted");
}

// A journal an earlier kqSend wrote, without keys, is brought up once and
// read as before: what it settled is listed and not sent again.
TEST_F(SendRun, AJournalWithoutKeysIsBroughtUp) {
    options.reportDelayMs = 0;
    startGateway();
    const std::string input = writeInput("list.csv", numbered(4));
    const std::string journal = dir + "/run.journal";
    ASSERT_EQ(kq::test::runProcess(args({"--input", input, "--journal", journal}), withPassword()).status, 0);
    const auto schema = [&journal] {
        kq::sqlite::Database db;
        kq::sqlite::Statement query;
        if (!db.open(journal, SQLITE_OPEN_READONLY) || !query.prepare(db, "PRAGMA user_version") ||
            query.step() != SQLITE_ROW)
            return -1;
        return query.columnInt(0);
    };
    EXPECT_EQ(schema(), 3);
    {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(db.exec("ALTER TABLE line DROP COLUMN send_key; ALTER TABLE line DROP COLUMN recipient; "
                            "ALTER TABLE line DROP COLUMN text_digest; PRAGMA user_version=1"))
            << db.error();
    }
    ASSERT_EQ(schema(), 1);
    const std::size_t requestsBefore = requestedIds().size();

    const std::string results = dir + "/results.csv";
    const auto again =
        kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results}), withPassword());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(requestedIds().size(), requestsBefore);
    const auto rows = readResults(results);
    EXPECT_EQ(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row.at("outcome"), "delivered") << "line " << row.at("line");
    EXPECT_EQ(schema(), 3);

    // That run recorded what each line held, so the journal carries over
    // to an edited input: only the changed line is sent.
    const std::size_t sessionsBefore = engine->sessions().size();
    writeInput("list.csv", "recipient,text\n+49100000,message 0\n+49100001,message 1 changed\n"
                           "+49100002,message 2\n+49100003,message 3\n");
    const auto edited = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results, "--resume-edited"}), withPassword());
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_EQ(sentPerLine(sessionsBefore), (kq::test::SentCount{{{"+49100001", "message 1 changed"}, 1}}));
}

namespace {

// The journal's record of each line: outcome and message id.
std::map<int, std::pair<std::string, std::string>> journalRows(const std::string& journal) {
    std::map<int, std::pair<std::string, std::string>> rows;
    kq::sqlite::Database db;
    kq::sqlite::Statement query;
    if (!db.open(journal, SQLITE_OPEN_READONLY) || !query.prepare(db, "SELECT line, outcome, message_id FROM line"))
        return rows;
    while (query.step() == SQLITE_ROW) rows[query.columnInt(0)] = {std::string(query.columnText(1)), std::string(query.columnText(2))};
    return rows;
}

}  // namespace

struct SettledCase {
    const char* name;
    bool storeHoldsThem;  // the first run's messages stay in FILE.outbox, unaccepted
};

void PrintTo(const SettledCase& c, std::ostream* out) { *out << c.name; }

class SendSettledResume : public SendRun, public testing::WithParamInterface<SettledCase> {};

// Lines the journal settled are listed with the journal's outcome and waited
// for by none, also when kqClient's store still holds their messages
// unaccepted (its commit lost, as on a full disk) and hands them back as
// unanswered.
TEST_P(SendSettledResume, ListsTheJournalsOutcomesAndWaitsForNone) {
    const bool held = GetParam().storeHoldsThem;
    if (held) {
        options.reportDelayMs = -1;
        options.acceptDelayMs = 600000;  // written, never accepted in the run
    }
    startGateway();
    const std::string input = writeInput("list.csv", numbered(4));
    const std::string journal = dir + "/run.journal";
    const auto first = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--give-up-after", "1", "--wait-reports", "0"}), withPassword());
    ASSERT_EQ(first.status, held ? 6 : 0) << first.err;
    ASSERT_EQ(requestedIds().size(), 4u);
    engine->stop();
    const std::map<int, std::string> settled = {
        {2, "delivered"}, {3, "rejected"}, {4, "unconfirmed"}, {5, "submitted"}};
    {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READWRITE));
        for (const auto& [line, outcome] : settled)
            ASSERT_TRUE(db.exec(("UPDATE line SET outcome='" + outcome + "' WHERE line=" + std::to_string(line)).c_str()))
                << db.error();
    }
    const auto before = journalRows(journal);
    ASSERT_EQ(before.size(), 4u);

    // Nothing is listening any more: a line waited for would wait the whole
    // --give-up-after.
    constexpr int GiveUpAfter = 10;
    const std::string results = dir + "/results.csv";
    const auto start = std::chrono::steady_clock::now();
    const auto again = kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results,
                                                  "--give-up-after", std::to_string(GiveUpAfter)}),
                                            withPassword());
    EXPECT_EQ(again.status, 5) << again.err;
    EXPECT_LT(secondsSince(start), GiveUpAfter - 2) << again.err;
    EXPECT_THAT(again.err, testing::Not(HasSubstr("giving up")));
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        const int line = std::stoi(row.at("line"));
        EXPECT_EQ(row.at("outcome"), settled.at(line)) << "line " << line;
        EXPECT_EQ(row.at("message_id"), before.at(line).second) << "line " << line;
    }
    EXPECT_EQ(journalRows(journal), before) << "the journal's settled records were changed";
}

INSTANTIATE_TEST_SUITE_P(, SendSettledResume,
    testing::Values(SettledCase{"TheStoreStillHoldsThem", true}, SettledCase{"TheStoreIsDoneWithThem", false}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

using Sms = std::pair<std::string, std::string>;  // recipient, text

// Line i of numbered().
Sms numberedLine(int i) { return {"+49" + std::to_string(100000 + i), "message " + std::to_string(i)}; }

std::string csvOf(const std::vector<Sms>& lines) {
    std::string csv = "recipient,text\n";
    for (const auto& [recipient, text] : lines) csv += recipient + ",\"" + text + "\"\n";
    return csv;
}

// numbered(20) edited: a line put first, the 6th changed, the 11th removed,
// the last moved up to second place and a line added at the end.
std::vector<Sms> editedTwenty() {
    std::vector<Sms> lines = {{"+49200000", "brand new"}, numberedLine(19)};
    for (int i = 0; i < 19; ++i) {
        if (i == 10) continue;
        lines.push_back(i == 5 ? Sms{numberedLine(5).first, "message 5, corrected"} : numberedLine(i));
    }
    lines.push_back({"+49200001", "also new"});
    return lines;
}

class SendEditedInput : public SendRun {
protected:
    // The first run, every line delivered: its message id by content.
    std::map<Sms, std::string> sendAll(const std::string& input) {
        const std::string results = dir + "/first.csv";
        const auto first =
            kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results}), withPassword());
        EXPECT_EQ(first.status, 0) << first.err;
        std::map<Sms, std::string> ids;
        for (const auto& row : readResults(results)) {
            EXPECT_EQ(row.at("outcome"), "delivered");
            ids[numberedLine(std::stoi(row.at("line")) - 2)] = row.at("message_id");
        }
        return ids;
    }
    std::string journal = dir + "/run.journal";
};

}  // namespace

// An edited input meets its journal: refused with what each way on does,
// then with --resume-edited only the new and changed lines reach the
// gateway, each once; the unchanged ones, moved or not, keep their outcomes
// and ids, and one the journal had not settled goes with its old key, which
// kqClient's store knows; and the journal now belongs to the edited input.
TEST_F(SendEditedInput, SendsOnlyNewAndChangedLines) {
    options.reportDelayMs = 0;
    startGateway();
    const auto firstIds = sendAll(writeInput("list.csv", numbered(20)));
    ASSERT_EQ(firstIds.size(), 20u);
    // As if the run had been killed before the journal heard of line 5's outcome.
    const Sms unsettled = numberedLine(3);
    {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(db.exec("UPDATE line SET outcome = '' WHERE line = 5")) << db.error();
    }
    const auto edited = editedTwenty();
    const std::string input = writeInput("list.csv", csvOf(edited));
    const std::size_t requestsBefore = requestedIds().size();
    const std::string journalBefore = readFile(journal);

    const auto refused = kq::test::runProcess(args({"--input", input, "--journal", journal}), withPassword());
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("kept for another version of this input, of which 19 lines were already "
                                       "sent. --resume-edited sends only the lines that are new or changed"));
    EXPECT_THAT(refused.err, HasSubstr("a new journal (another --journal FILE) sends every line again, the 19 "
                                       "already sent included\n"));
    EXPECT_EQ(requestedIds().size(), requestsBefore) << "sent without being told";
    EXPECT_EQ(readFile(journal), journalBefore);

    const std::size_t sessionsBefore = engine->sessions().size();
    const std::string results = dir + "/edited.csv";
    const auto resumed = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results, "--resume-edited"}, false),
        withPassword());
    EXPECT_EQ(resumed.status, 5) << resumed.err;
    EXPECT_THAT(resumed.err, HasSubstr("kqSend: journal " + journal +
                                       ": 18 of 21 lines unchanged since it was kept (17 settled, not sent again); "
                                       "3 new or changed, sent; 2 settled lines of the earlier version changed or "
                                       "gone\n"));
    const kq::test::SentCount expected = {
        {{"+49200000", "brand new"}, 1}, {{"+49100005", "message 5, corrected"}, 1}, {{"+49200001", "also new"}, 1}};
    EXPECT_EQ(sentPerLine(sessionsBefore), expected);

    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), edited.size());
    std::set<std::string> oldIds;
    for (const auto& [content, id] : firstIds) oldIds.insert(id);
    for (const auto& row : rows) {
        const Sms& content = edited.at(static_cast<std::size_t>(std::stoi(row.at("line")) - 2));
        SCOPED_TRACE("line " + row.at("line") + ": " + content.second);
        EXPECT_EQ(row.at("recipient"), content.first);
        EXPECT_EQ(row.at("outcome"), content == unsettled ? "submitted" : "delivered");
        const auto before = firstIds.find(content);
        if (before != firstIds.end()) {
            EXPECT_EQ(row.at("message_id"), before->second) << "not the earlier outcome";
        } else {
            EXPECT_EQ(oldIds.count(row.at("message_id")), 0u);
        }
    }

    // The journal is the edited input's now: nothing to carry, nothing sent.
    const std::size_t requestsAfter = requestedIds().size();
    const auto again = kq::test::runProcess(args({"--input", input, "--journal", journal, "--results", results}),
                                            withPassword());
    EXPECT_EQ(again.status, 5) << again.err;
    EXPECT_EQ(requestedIds().size(), requestsAfter);
    EXPECT_EQ(readResults(results).size(), edited.size());

    // What the refusal said of a new journal holds: every line goes again.
    const std::size_t sessionsNow = engine->sessions().size();
    const auto fresh = kq::test::runProcess(args({"--input", input, "--journal", dir + "/new.journal"}), withPassword());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    kq::test::SentCount everyLine;
    for (const Sms& content : edited) everyLine[content] = 1;
    EXPECT_EQ(sentPerLine(sessionsNow), everyLine);
}

// Killed mid-run, then edited (a line put first, so every line moves; the
// first and the last changed), then resumed with --resume-edited: no
// content goes under two message ids, whether its line's record was carried
// over or lost in the kill while kqClient's store held its message.
TEST_F(SendEditedInput, KilledRunEditedAndResumedSubmitsNoLineTwice) {
    options.reportDelayMs = 0;
    options.keepReports = true;
    startGateway();
    constexpr int Rows = 150;
    const std::string input = writeInput("many.csv", numbered(Rows));
    ProcessOptions run = withPassword();
    run.output = kq::test::Output::Files;
    kq::test::Child first(args({"--input", input, "--journal", journal}), run);
    const auto session = engine->waitForSession(0, 10s);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForAction("sendmessage", 40, 30s));
    first.sendSignal(SIGKILL);
    ASSERT_EQ(first.wait(30s).signal, SIGKILL);
    ASSERT_LT(requestedIds().size(), static_cast<std::size_t>(Rows)) << "the kill came too late to test";
    // As if the journal had lagged behind the store at the kill: half the
    // lines keep only what was committed before their messages were handed
    // over (key and content, no id, no outcome), ended in the store or not.
    int lost = 0;
    {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READWRITE));
        ASSERT_TRUE(db.exec("UPDATE line SET message_id = '', outcome = '', status_code = '', status_message = '', "
                            "attempts = 0, submitted_at = 0, finished_at = 0 WHERE line % 2 = 0"))
            << db.error();
        lost = static_cast<int>(db.changes());
    }

    std::vector<Sms> edited = {{"+49200000", "brand new"}};
    for (int i = 0; i < Rows; ++i) edited.push_back(numberedLine(i));
    edited[1].second = "message 0, corrected";
    edited.back().second = "message 149, corrected";
    writeInput("many.csv", csvOf(edited));
    const std::string results = dir + "/results.csv";
    const auto again = kq::test::runProcess(
        args({"--input", input, "--journal", journal, "--results", results, "--resume-edited"}), withPassword());
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), edited.size()) << again.err;
    const std::vector<std::string> requests = requestedIds();
    const std::set<std::string> written(requests.begin(), requests.end());
    bool allDelivered = true;
    for (const auto& row : rows) {
        EXPECT_THAT(row.at("outcome"), testing::AnyOf("delivered", "submitted")) << "line " << row.at("line");
        EXPECT_EQ(written.count(row.at("message_id")), 1u) << "line " << row.at("line");
        allDelivered = allDelivered && row.at("outcome") == "delivered";
    }
    EXPECT_EQ(again.status, allDelivered ? 0 : 5) << again.err;
    const auto ids = idsPerLine(*engine);
    for (const Sms& content : edited) {
        ASSERT_EQ(ids.count(content), 1u) << content.second << " never sent";
        EXPECT_EQ(ids.at(content).size(), 1u) << content.second << " submitted twice";
    }
    for (const Sms& before : {numberedLine(0), numberedLine(Rows - 1)}) {
        if (ids.count(before)) {
            EXPECT_EQ(ids.at(before).size(), 1u) << before.second << " submitted twice";
        }
    }
    EXPECT_GT(lost, 0) << "the journal kept no line at the kill: the store's path was not tested";
}

namespace {

struct LaggingJournalCase {
    const char* name;
    bool edited;  // a line put in front before the resume, so every line moves and has another key
};

void PrintTo(const LaggingJournalCase& c, std::ostream* out) { *out << c.name; }

class SendLaggingJournal : public SendEditedInput, public testing::WithParamInterface<LaggingJournalCase> {};

}  // namespace

// kqSend killed while its journal lags far behind kqClient's store (the
// journal's commits held back, the store's not): the resumed run, plain or
// with --resume-edited, writes no line a second time, the lines whose
// messages the store had already ended included.
TEST_P(SendLaggingJournal, KilledAndResumedSubmitsNoLineTwice) {
    const auto& c = GetParam();
    options.reportDelayMs = 0;
    options.keepReports = true;
    startGateway();
    constexpr int Rows = 100;
    constexpr std::size_t EndedAtLeast = 10;
    const std::string input = writeInput("many.csv", numbered(Rows));
    const std::string firstResults = dir + "/first.csv";
    ProcessOptions held = withPassword();
    held.output = kq::test::Output::Files;
    held.environment["KQSEND_TEST_HOLD_JOURNAL"] = "1";
    kq::test::Child first(args({"--input", input, "--journal", journal, "--results", firstResults}), held);
    // A delivered line is listed only once the store has committed its end.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (readResults(firstResults).size() < EndedAtLeast && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    first.sendSignal(SIGKILL);
    ASSERT_EQ(first.wait(30s).signal, SIGKILL);
    ASSERT_GE(readResults(firstResults).size(), EndedAtLeast) << "no message ended before the kill";
    ASSERT_LT(requestedIds().size(), static_cast<std::size_t>(Rows)) << "the kill came too late to test";

    std::vector<Sms> lines;
    if (c.edited) lines.push_back({"+49200000", "brand new"});
    for (int i = 0; i < Rows; ++i) lines.push_back(numberedLine(i));
    if (c.edited) writeInput("many.csv", csvOf(lines));
    const std::string results = dir + "/results.csv";
    std::vector<std::string> extra = {"--input", input, "--journal", journal, "--results", results};
    if (c.edited) extra.push_back("--resume-edited");
    const auto again = kq::test::runProcess(args(extra), withPassword());
    const auto rows = readResults(results);
    ASSERT_EQ(rows.size(), lines.size()) << again.err;
    for (const auto& row : rows)
        EXPECT_THAT(row.at("outcome"), testing::AnyOf("delivered", "submitted")) << "line " << row.at("line");
    const auto ids = idsPerLine(*engine);
    for (const Sms& content : lines) {
        ASSERT_EQ(ids.count(content), 1u) << content.second << " never sent";
        EXPECT_EQ(ids.at(content).size(), 1u) << content.second << " submitted twice";
    }
}

INSTANTIATE_TEST_SUITE_P(, SendLaggingJournal,
    testing::Values(LaggingJournalCase{"Resumed", false}, LaggingJournalCase{"ResumedEdited", true}),
    [](const testing::TestParamInfo<LaggingJournalCase>& info) { return std::string(info.param.name); });

namespace {

struct EditedRefusalCase {
    const char* name;
    std::function<void(kq::sqlite::Database& journal)> change;  // after the first run; nullptr: none
    std::string input;  // what the input holds then
    bool journal;       // --journal given
    const char* said;   // "DIR" expanded
};

void PrintTo(const EditedRefusalCase& c, std::ostream* out) { *out << c.name; }

class SendEditedInputRefused : public SendEditedInput, public testing::WithParamInterface<EditedRefusalCase> {};

// --resume-edited on a journal it cannot carry over sends nothing and leaves
// the journal as it was.
TEST_P(SendEditedInputRefused, SendsNothingAndLeavesTheJournal) {
    const auto& c = GetParam();
    options.reportDelayMs = 0;
    startGateway();
    const std::string input = writeInput("list.csv", numbered(20));
    ASSERT_EQ(sendAll(input).size(), 20u);
    if (c.change) {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(journal, SQLITE_OPEN_READWRITE));
        c.change(db);
    }
    writeInput("list.csv", c.input);
    const std::string before = readFile(journal);
    const std::size_t requestsBefore = requestedIds().size();
    const std::string results = dir + "/results.csv";
    std::vector<std::string> extra = {"--input", input, "--results", results, "--resume-edited"};
    if (c.journal) extra.insert(extra.end(), {"--journal", journal});
    const auto run = kq::test::runProcess(args(extra), withPassword());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(expand(c.said)));
    EXPECT_EQ(requestedIds().size(), requestsBefore);
    EXPECT_FALSE(std::filesystem::exists(results));
    EXPECT_EQ(readFile(journal), before) << "the journal was changed";
}

INSTANTIATE_TEST_SUITE_P(, SendEditedInputRefused,
    testing::Values(
        EditedRefusalCase{"AnotherInput", nullptr, "recipient,text\n+4999,another file\n", true,
                          "kqSend: journal DIR/run.journal: no line of this input has the recipient and text of a "
                          "line it kept: it is another input's; give a new journal for this one\n"},
        EditedRefusalCase{"JournalOfAnEarlierKqSend",
                          [](kq::sqlite::Database& db) {
                              ASSERT_TRUE(db.exec("ALTER TABLE line DROP COLUMN recipient; ALTER TABLE line DROP "
                                                  "COLUMN text_digest; PRAGMA user_version=2"))
                                  << db.error();
                          },
                          csvOf(editedTwenty()), true,
                          "kqSend: journal DIR/run.journal: kept by an earlier kqSend, which did not record each "
                          "line's recipient and text, so --resume-edited cannot tell which lines are unchanged; a "
                          "new journal (another --journal FILE) sends every line again, the 20 already sent "
                          "included\n"},
        EditedRefusalCase{"SettledLinesWithoutTheirContent",
                          [](kq::sqlite::Database& db) {
                              ASSERT_TRUE(db.exec("UPDATE line SET recipient = '' WHERE line IN (3, 4)")) << db.error();
                          },
                          csvOf(editedTwenty()), true,
                          "kqSend: journal DIR/run.journal: settled lines without their recipient and text (kept "
                          "by an earlier kqSend): 2, so --resume-edited cannot tell whether they changed\n"},
        EditedRefusalCase{"WithoutAJournal", nullptr, csvOf(editedTwenty()), false,
                          "kqSend: --resume-edited needs --journal\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
