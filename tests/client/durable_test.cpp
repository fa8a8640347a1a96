// kqClient with a store: what a clean close keeps for the next open, what a
// killed process leaves and the next open finishes, and the files it refuses.
#include "harness.h"
#include "support/process.h"
#include "support/sim_process.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace kqtest;
using testing::HasSubstr;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> recoveredIds(kqc_client* client) {
    std::vector<std::string> ids;
    kqc_recovered(client, [](const kqc_recovered_message* m, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back(m->message_id);
    }, &ids);
    return ids;
}

class ClientDurable : public ClientTest {
protected:
    void TearDown() override {
        ClientTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    kqc_options storeOptions() { return storeOptionsAt(path); }

    std::string dir = kq::test::makeTempDir();
    std::string path = dir + "/outbox.db";
};

// A store whose file is deleted under it can promise nothing more: submits
// say so, a LOG names the file, and what the client holds still ends.
TEST_F(ClientDurable, DeletedFileFailsSubmitsAndWhatIsHeldStillEnds) {
    startGateway(true);
    openClient(storeOptions());
    const std::string held = submit("+491");
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session && session->waitForAction("sendmessage", 1, Deadline));
    std::filesystem::remove(path);

    kqc_sms sms{"+492", "after the delete", nullptr, nullptr, nullptr};
    char id[9] = {};
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_ERR_STORE);
    EXPECT_TRUE(events.waitFor([&](const std::vector<Seen>& list) {
        for (const Seen& seen : list)
            if (seen.type == KQC_EVENT_LOG && seen.reason.find(path) != std::string::npos &&
                seen.reason.find("deleted or replaced") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_ERR_STORE);

    // Nothing more can be recorded: the message in flight goes on as it
    // would without a store, instead of waiting for a commit for ever.
    session->sendRaw(acceptance(fieldOf(submissions(*session)[0], "transactionid"), held));
    session->sendRaw(report("10", held));
    ASSERT_TRUE(events.waitOutcomes(held, 2));
    EXPECT_THAT(events.outcomesOf(held), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    EXPECT_TRUE(session->waitForAcknowledgements(2, Deadline));
    // What happened since the delete is in no file: close says so.
    EXPECT_EQ(kqc_close(client), KQC_ERR_STORE);
    kqc_free(client);
    client = nullptr;
}

TEST_F(ClientDurable, CleanCloseKeepsUnsentMessagesForTheNextOpen) {
    // No gateway yet: nothing can be written.
    openClient(storeOptions());
    const std::vector<std::string> ids = {submit("+491"), submit("+492"), submit("+493")};
    closeClient();
    for (const auto& id : ids) EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_UNSENT));

    startGateway(false);
    openClient(storeOptions());
    EXPECT_EQ(recoveredIds(client), ids) << "in submission order";
    EXPECT_EQ(stats().queued, 3u);
    for (const auto& id : ids) {
        ASSERT_TRUE(events.waitOutcomes(id, 3)) << id;
        EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_UNSENT, KQC_ACCEPTED, KQC_DELIVERED));
    }
    const auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    std::vector<std::string> written;
    for (const auto& pdu : submissions(*session)) written.push_back(fieldOf(pdu, "messageid"));
    EXPECT_EQ(written, ids) << "the same ids, once each";
    for (const Seen& seen : events.ofType(KQC_EVENT_OUTCOME))
        if (seen.outcome == KQC_DELIVERED) {
            EXPECT_EQ(seen.attempts, 1);
        }
    closeClient();

    // Delivered messages are gone from the store.
    openClient(storeOptions());
    EXPECT_TRUE(recoveredIds(client).empty());
}

TEST_F(ClientDurable, ASecondOpenOfAHeldStoreIsRefusedWithALineNamingIt) {
    openClient(storeOptions());
    Recorder other;
    kqc_options options = storeOptions();
    options.context = &other;
    kqc_client* second = nullptr;
    EXPECT_EQ(kqc_open(&options, &second), KQC_ERR_STORE);
    EXPECT_EQ(second, nullptr);
    const auto logs = other.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].reason, HasSubstr(path));
    EXPECT_THAT(logs[0].reason, HasSubstr("in use"));
    EXPECT_EQ(logs[0].thread, std::this_thread::get_id()) << "on the calling thread";

    closeClient();
    ASSERT_EQ(kqc_open(&options, &second), KQC_OK) << "free once the first has closed";
    kqc_close(second);
    kqc_free(second);
}

TEST_F(ClientDurable, AFileThatIsNotAStoreIsRefusedAndLeftAsItWas) {
    const std::string bytes = "recipient,text\n+4912,not a database\n";
    std::ofstream(path, std::ios::binary) << bytes;
    kqc_options options = storeOptions();
    kqc_client* refused = nullptr;
    EXPECT_EQ(kqc_open(&options, &refused), KQC_ERR_STORE);
    const auto logs = events.ofType(KQC_EVENT_LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0].reason, HasSubstr(path));
    EXPECT_EQ(readFile(path), bytes);
}

TEST_F(ClientDurable, SubmitManyStoresOnlyWhatItQueuedBeforeABadMessage) {
    openClient(storeOptions());
    std::vector<kqc_sms> batch(5, kqc_sms{"+4912", "batch", nullptr, nullptr, nullptr});
    batch[2].recipient = "";
    char ids[5][9] = {};
    std::size_t queued = 99;
    EXPECT_EQ(kqc_submit_many(client, batch.data(), batch.size(), ids, &queued), KQC_ERR_INVALID);
    EXPECT_EQ(queued, 2u);
    closeClient();
    openClient(storeOptions());
    EXPECT_EQ(recoveredIds(client), (std::vector<std::string>{ids[0], ids[1]}));
}

// Two entries of one kqc_submit_many_ex with the same key: with a store the
// key of the first is still being committed when the second is looked at,
// and the second must take the first's id from the batch itself, never wait
// for that commit (its own).
TEST_F(ClientDurable, TheSameKeyTwiceInOneBatchIsOneMessage) {
    startGateway(false);
    openClient(storeOptions());
    kqc_sms sms[3] = {{"+491", "a", nullptr, nullptr, nullptr},
                      {"+492", "b", nullptr, nullptr, nullptr},
                      {"+493", "c", nullptr, nullptr, nullptr}};
    kqc_submit_options each[3];
    for (kqc_submit_options& options : each) kqc_submit_options_init(&options);
    each[0].key = "order-7";
    each[2].key = "order-7";
    char ids[3][9] = {};
    std::size_t queued = 0;
    auto done = std::make_shared<std::promise<int>>();
    std::thread([&, done] { done->set_value(kqc_submit_many_ex(client, sms, each, 3, ids, &queued)); }).detach();
    auto result = done->get_future();
    if (result.wait_for(Deadline) != std::future_status::ready) {
        // The submit waits on the client for ever: nothing can close it.
        std::fprintf(stderr, "kqc_submit_many_ex with a key twice in its batch never returned\n");
        std::_Exit(1);
    }
    ASSERT_EQ(result.get(), KQC_OK);
    EXPECT_EQ(queued, 3u);
    EXPECT_EQ(std::string(ids[2]), std::string(ids[0]));
    EXPECT_NE(std::string(ids[1]), std::string(ids[0]));
    ASSERT_TRUE(events.waitOutcomes(ids[0], 2));
    ASSERT_TRUE(events.waitOutcomes(ids[1], 2));
    auto session = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(session);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(submissions(*session).size(), 2u);
}

// An application killed right after a submit resubmits with the same key on
// its next run: the store knows the key, whether its message still waits for
// its report or has ended, and nothing is sent twice.
struct KeyAfterKillCase {
    const char* name;
    int reportDelayMs;  // -1: the message still waits for its report at the kill
    const char* outcomeBeforeKill;
};

void PrintTo(const KeyAfterKillCase& c, std::ostream* os) { *os << c.name; }

class ClientKeyAfterKill : public ClientDurable, public testing::WithParamInterface<KeyAfterKillCase> {};

TEST_P(ClientKeyAfterKill, TheSameKeyAfterAKillSendsNothingAgain) {
    const KeyAfterKillCase& c = GetParam();
    startGateway(false, [&](kq::sim::Options& o) { o.reportDelayMs = c.reportDelayMs; });
    kq::test::Child crashed({kq::test::binDir() + "/kqClientStoreChild", "keyed", std::to_string(engine->port()),
                             Password, path, "invoice-2026-0042"});
    auto first = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(first);
    // The gateway has heard the child's word on what it said.
    const std::string action = c.reportDelayMs < 0 ? "sendmessage" : "deliveryreport";
    ASSERT_TRUE(first->waitFor([&](const std::vector<kq::sim::Pdu>& pdus) {
        return std::any_of(pdus.begin(), pdus.end(), [&](const kq::sim::Pdu& p) {
            return fieldOf(p, "action") == action && p.fields.count("acceptreport.statuscode") != 0;
        });
    }, Deadline));
    std::this_thread::sleep_for(200ms);
    crashed.sendSignal(SIGKILL);
    const auto died = crashed.wait(Deadline);
    ASSERT_EQ(died.status, 128 + SIGKILL) << died.err;
    ASSERT_NE(died.out.find(c.outcomeBeforeKill), std::string::npos) << died.out;
    const std::string id = died.out.substr(died.out.find("SUBMITTED ") + 10, 8);

    openClient(storeOptions());
    kqc_submit_options again;
    kqc_submit_options_init(&again);
    again.key = "invoice-2026-0042";
    const kqc_sms sms{"+4915100001", "keyed", nullptr, nullptr, nullptr};
    char second[9] = {};
    ASSERT_EQ(kqc_submit_ex(client, &sms, &again, second), KQC_OK);
    EXPECT_EQ(std::string(second), id);
    EXPECT_EQ(stats().queued, 0u);
    std::this_thread::sleep_for(500ms);
    std::size_t written = 0;
    for (const auto& session : engine->sessions()) written += submissions(*session).size();
    EXPECT_EQ(written, 1u);
}

INSTANTIATE_TEST_SUITE_P(, ClientKeyAfterKill,
    testing::Values(KeyAfterKillCase{"WhileItWaitsForItsReport", -1, "ACCEPTED"},
                    KeyAfterKillCase{"AfterItsFinalOutcome", 5, "DELIVERED"}),
    [](const testing::TestParamInfo<KeyAfterKillCase>& info) { return std::string(info.param.name); });

// The process ends inside the callback of a final outcome, after the commit
// that recorded it: the application never finished with the event, and the
// next open tells the same outcome when asked.
struct EndedCase {
    const char* name;
    const char* rejectPrefix;  // the gateway's scenario that decides the outcome
    const char* failPrefix;
    int outcome;
};

void PrintTo(const EndedCase& c, std::ostream* os) { *os << c.name; }

class ClientEndedAfterCrash : public ClientDurable, public testing::WithParamInterface<EndedCase> {};

TEST_P(ClientEndedAfterCrash, TheNextOpenTellsTheOutcomeTheCrashCutOff) {
    const EndedCase& c = GetParam();
    startGateway(false, [&](kq::sim::Options& o) {
        o.reportDelayMs = 5;
        o.rejectPrefix = c.rejectPrefix;
        o.failPrefix = c.failPrefix;
    });
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    kq::test::Child crashed({kq::test::binDir() + "/kqClientStoreChild", "die-at-final",
                             std::to_string(engine->port()), Password, path});
    const auto died = crashed.wait(Deadline);
    ASSERT_EQ(died.status, 9) << died.out << died.err;
    const auto submitted = died.out.find("SUBMITTED ");
    const auto final = died.out.find("FINAL ");
    ASSERT_NE(submitted, std::string::npos) << died.out;
    ASSERT_NE(final, std::string::npos) << died.out;
    const std::string id = died.out.substr(submitted + 10, 8);
    std::istringstream told(died.out.substr(final + 6));
    int outcome = 0, attempts = 0;
    std::string codes;
    told >> outcome >> attempts;
    std::getline(told >> std::ws, codes);
    ASSERT_EQ(outcome, c.outcome) << died.out;

    openClient(storeOptions());
    struct Told {
        int visits = 0;
        kqc_ended_message message{};
        std::string id, code, text;
    } seen;
    ASSERT_EQ(kqc_ended(client, id.c_str(), [](const kqc_ended_message* m, void* context) {
        auto* into = static_cast<Told*>(context);
        ++into->visits;
        into->message = *m;
        into->id = m->message_id;
        into->code = m->status_code;
        into->text = m->status_message;
    }, &seen), KQC_OK);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(seen.visits, 1);
    EXPECT_EQ(seen.id, id);
    EXPECT_EQ(seen.message.outcome, c.outcome);
    EXPECT_EQ(seen.message.attempts, attempts);
    EXPECT_EQ(seen.code + "|" + seen.text, codes);
    EXPECT_GE(seen.message.ended_at_ms, before);
    EXPECT_LE(seen.message.ended_at_ms, after);
    // Nothing is left to send, and the outcome is not passed on again.
    EXPECT_TRUE(recoveredIds(client).empty());

    // What it does not know, and what it refuses.
    seen.visits = 0;
    const auto visit = [](const kqc_ended_message*, void* context) { ++static_cast<Told*>(context)->visits; };
    EXPECT_EQ(kqc_ended(client, "MSG99999", visit, &seen), KQC_ERR_NOT_FOUND);
    EXPECT_EQ(kqc_ended(client, nullptr, visit, &seen), KQC_ERR_INVALID);
    EXPECT_EQ(kqc_ended(client, id.c_str(), nullptr, &seen), KQC_ERR_INVALID);
    EXPECT_EQ(seen.visits, 0);
}

INSTANTIATE_TEST_SUITE_P(, ClientEndedAfterCrash,
    testing::Values(EndedCase{"Delivered", "", "", KQC_DELIVERED},
                    EndedCase{"Failed", "", "+49151", KQC_FAILED},
                    EndedCase{"Rejected", "+49151", "", KQC_REJECTED}),
    [](const testing::TestParamInfo<EndedCase>& info) { return std::string(info.param.name); });

// Without a store no outcome is kept: an ended message is not found.
TEST_F(ClientDurable, WithoutAStoreNoEndedOutcomeIsKnown) {
    startGateway(false, [](kq::sim::Options& o) { o.reportDelayMs = 5; });
    openClient(testOptions());
    const std::string id = submit("+491");
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& list) {
        return std::any_of(list.begin(), list.end(), [&](const Seen& seen) {
            return seen.type == KQC_EVENT_OUTCOME && seen.id == id && seen.outcome == KQC_DELIVERED;
        });
    }));
    int visits = 0;
    EXPECT_EQ(kqc_ended(client, id.c_str(), [](const kqc_ended_message*, void* c) { ++*static_cast<int*>(c); },
                        &visits), KQC_ERR_NOT_FOUND);
    EXPECT_EQ(visits, 0);
}

// Beside a store memory holds the last 10 000 keys of ended messages
// (docs/kqclient.md); the store holds every one for message_ttl_ms, and
// answers for the rest.
TEST_F(ClientDurable, AKeyMemoryForgotIsStillKnownBecauseTheStoreHasIt) {
    constexpr std::size_t SpentKeysInMemory = 10000;
    kqc_options options = storeOptions();  // no gateway: every message expires unwritten
    options.store_synchronous_full = 0;
    options.max_queued = SpentKeysInMemory + 2;
    openClient(options);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i <= SpentKeysInMemory; ++i) keys.push_back("order-" + std::to_string(i));
    const std::vector<std::string> ids = spendKeys(keys);
    ASSERT_EQ(ids.size(), keys.size());
    kqc_submit_options again;
    kqc_submit_options_init(&again);
    const kqc_sms sms{"+4915100001", "again", nullptr, nullptr, nullptr};
    // One memory forgot, and one it still holds.
    for (const std::size_t i : {std::size_t{0}, SpentKeysInMemory}) {
        again.key = keys[i].c_str();
        char id[9] = {};
        ASSERT_EQ(kqc_submit_ex(client, &sms, &again, id), KQC_OK);
        EXPECT_EQ(std::string(id), ids[i]) << keys[i];
    }
    EXPECT_EQ(stats().queued, 0u);
    again.key = "order-new";
    char fresh[9] = {};
    ASSERT_EQ(kqc_submit_ex(client, &sms, &again, fresh), KQC_OK);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), std::string(fresh)), ids.end());
    EXPECT_EQ(stats().queued, 1u);
}

// The application is killed mid-run; the next open of its store finishes the
// job. Every message reaches one final outcome over the two runs, and none
// whose acceptance the first run had taken well before the kill is written
// again.
TEST_F(ClientDurable, AKilledProcessLosesNothingAndSendsNoAcceptedMessageAgain) {
    startGateway(false, [](kq::sim::Options& o) {
        o.reportDelayMs = 5;
        o.keepReports = true;  // as a gateway keeps them for the account
    });
    constexpr int Count = 150;
    kq::test::Child crashed({kq::test::binDir() + "/kqClientStoreChild", "batch", std::to_string(engine->port()),
                             Password, path, std::to_string(Count)});
    auto first = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(first);
    // Kill it part-way: once a good part is accepted, long before the end.
    ASSERT_TRUE(first->waitFor([](const std::vector<kq::sim::Pdu>& pdus) {
        return std::count_if(pdus.begin(), pdus.end(), [](const kq::sim::Pdu& p) {
                   return fieldOf(p, "action") == "sendmessage" && !p.fields.count("recipient");
               }) >= 40;
    }, Deadline));
    // Acceptances acknowledged by now have had far longer than a commit
    // window to reach the file.
    std::set<std::string> safelyAccepted;
    for (const auto& ack : first->awaitedAcks())
        if (ack.action == "sendmessage" && ack.acknowledged) safelyAccepted.insert(ack.messageId);
    std::this_thread::sleep_for(200ms);
    crashed.sendSignal(SIGKILL);
    const auto died = crashed.wait(Deadline);
    ASSERT_EQ(died.status, 128 + SIGKILL) << died.err;
    ASSERT_TRUE(first->waitClosed(Deadline));

    std::map<std::string, std::vector<std::string>> outcomes;  // id -> outcome names, both runs
    std::set<std::string> submitted;
    std::istringstream lines(died.out);
    for (std::string word, id; lines >> word >> id;) {
        if (word == "SUBMITTED") submitted.insert(id);
        else outcomes[id].push_back(word);
    }
    ASSERT_FALSE(safelyAccepted.empty());
    // A report the first run had passed on but not yet acknowledged comes
    // again: the one outcome a crash may repeat.
    std::set<std::string> reportsOpenAtKill;
    for (const auto& ack : first->awaitedAcks())
        if (ack.action == "deliveryreport" && !ack.acknowledged) reportsOpenAtKill.insert(ack.messageId);

    openClient(storeOptions());
    for (const auto& id : recoveredIds(client)) submitted.insert(id);
    const auto isFinal = [](int o) { return o == KQC_DELIVERED || o == KQC_FAILED || o == KQC_REJECTED || o == KQC_EXPIRED; };
    const auto finalsOf = [&](const std::string& id, const std::vector<Seen>& seen) {
        int finals = 0;
        for (const auto& o : outcomes[id]) finals += o == "DELIVERED" || o == "FAILED" || o == "REJECTED" || o == "EXPIRED";
        for (const Seen& e : seen) finals += e.type == KQC_EVENT_OUTCOME && e.id == id && isFinal(e.outcome);
        return finals;
    };
    // A report open at the kill may have had its final outcome committed
    // and the kill come before the callback: the next run knows the id as
    // final and passes the repeated report on as a LOG only. Every other
    // message gets its final outcome.
    ASSERT_TRUE(events.waitFor([&](const std::vector<Seen>& seen) {
        for (const auto& id : submitted)
            if (finalsOf(id, seen) == 0 && !reportsOpenAtKill.count(id)) return false;
        return true;
    }, 30s)) << "messages left without a final outcome";
    EXPECT_EQ(submitted.size(), static_cast<std::size_t>(Count)) << "every submitted message known";

    const auto seen = events.all();
    for (const auto& id : submitted)
        EXPECT_LE(finalsOf(id, seen), reportsOpenAtKill.count(id) ? 2 : 1) << id;
    // The second run wrote none of those accepted well before the kill.
    std::size_t rewritten = 0;
    for (const auto& session : engine->sessions()) {
        if (session->id() == first->id()) continue;
        for (const auto& pdu : submissions(*session))
            rewritten += safelyAccepted.count(fieldOf(pdu, "messageid"));
    }
    EXPECT_EQ(rewritten, 0u);
    // Accepted in the last commit window before the kill: these may go again.
    std::size_t windowRewrites = 0;
    for (const auto& session : engine->sessions()) {
        if (session->id() == first->id()) continue;
        for (const auto& pdu : submissions(*session)) {
            const auto& seenFirst = outcomes[fieldOf(pdu, "messageid")];
            windowRewrites += std::count(seenFirst.begin(), seenFirst.end(), "ACCEPTED");
        }
    }
    RecordProperty("accepted_in_the_last_window_and_written_again", static_cast<int>(windowRewrites));
}

// At most once across crashes: with after_drop KQC_HOLD only the message a
// killed run wrote and heard nothing of is held (and said to be, with
// KQC_UNCONFIRMED, at the next open); the messages it never wrote are sent
// by the run after, however many runs in between only loaded them.
TEST_F(ClientDurable, HoldKeepsBackOnlyWhatACrashedRunWroteAcrossTwoCrashes) {
    constexpr int Count = 3;
    startGateway(true);  // a gateway that never answers
    kq::test::Child writer({kq::test::binDir() + "/kqClientStoreChild", "held", std::to_string(engine->port()),
                            Password, path, std::to_string(Count)});
    auto silent = loggedInSession(0, true);
    // One in flight at a time: the others are never written. The file has
    // recorded the write before it was made.
    ASSERT_TRUE(silent && silent->waitForAction("sendmessage", 1, Deadline));
    writer.sendSignal(SIGKILL);
    const auto first = writer.wait(Deadline);
    ASSERT_EQ(first.status, 128 + SIGKILL) << first.err;
    const auto written = submissions(*silent);
    ASSERT_EQ(written.size(), 1u);
    const std::string wrote = fieldOf(written[0], "messageid");
    std::vector<std::string> submitted;
    std::istringstream lines(first.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("SUBMITTED ", 0) == 0) submitted.push_back(line.substr(10));
    ASSERT_EQ(submitted.size(), static_cast<std::size_t>(Count)) << first.out;
    engine->stop();

    // A run that only loads them and is killed before any gateway answers.
    kq::test::Child loader({kq::test::binDir() + "/kqClientStoreChild", "held", "9", Password, path, "0"});
    ASSERT_TRUE(loader.waitForOutput("OPEN", Deadline));
    std::this_thread::sleep_for(200ms);
    loader.sendSignal(SIGKILL);
    ASSERT_EQ(loader.wait(Deadline).status, 128 + SIGKILL);

    startGateway(false);
    kqc_options options = storeOptions();
    options.after_drop = KQC_HOLD;
    openClient(options);
    for (const std::string& id : submitted) {
        if (id == wrote) continue;
        ASSERT_TRUE(events.waitOutcomes(id, 2)) << id << " was never sent";
        EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED)) << id;
    }
    ASSERT_TRUE(events.waitOutcomes(wrote, 1));
    EXPECT_THAT(events.outcomesOf(wrote), testing::ElementsAre(KQC_UNCONFIRMED));
    for (const Seen& e : events.all()) {
        if (e.type != KQC_EVENT_OUTCOME) continue;
        EXPECT_EQ(e.attempts, 1) << e.id << " was written once";
        if (e.id == wrote) {
            EXPECT_EQ(e.connection, -1) << "held by no connection of this run";
        }
    }
    std::vector<std::string> rewritten;
    for (const auto& session : engine->sessions())
        for (const auto& pdu : submissions(*session)) rewritten.push_back(fieldOf(pdu, "messageid"));
    EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), wrote), 0) << "a held message was written again";
    EXPECT_EQ(rewritten.size(), static_cast<std::size_t>(Count - 1));
}

// ---- A crash loop -------------------------------------------------------------

// What the runs of the child wrote to their events file, taken together.
struct RunEvents {
    std::set<std::string> known;  // submitted, recovered or accepted by some run
    std::map<std::string, int> finals;
    std::set<std::string> unconfirmed;  // held by some run (after_drop KQC_HOLD)

    static RunEvents read(const std::string& path) {
        RunEvents events;
        std::istringstream lines(readFile(path));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string word, id;
            if (!(words >> word >> id)) continue;
            if (word == "SUBMITTED" || word == "RECOVERED" || word == "ACCEPTED") events.known.insert(id);
            else if (word == "DELIVERED" || word == "FAILED" || word == "REJECTED" || word == "EXPIRED") ++events.finals[id];
            else if (word == "UNCONFIRMED") events.unconfirmed.insert(id);
        }
        return events;
    }

    // Each message has its final outcome, or (`held`) is said to be held.
    bool allSettled(bool held) const {
        return std::all_of(known.begin(), known.end(), [&](const std::string& id) {
            return finals.count(id) != 0 || (held && unconfirmed.count(id) != 0);
        });
    }
};

// How often kqSim was written each id, from its line per PDU:
// "<- sendmessage transactionid=.. recipient=.. ... messageid=ID ...".
std::map<std::string, int> writesToGateway(const std::string& log) {
    std::map<std::string, int> counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" <- sendmessage ") == std::string::npos) continue;
        const auto at = line.find(" messageid=");
        if (at == std::string::npos) continue;
        const auto start = at + std::strlen(" messageid=");
        ++counts[line.substr(start, line.find(' ', start) - start)];
    }
    return counts;
}

// How often kqSim accepted each id, from its line per PDU:
// "-> sendmessage transactionid=.. statuscode=0 ... messageid=ID".
std::map<std::string, int> acceptancesByGateway(const std::string& log) {
    std::map<std::string, int> counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" -> sendmessage ") == std::string::npos || line.find(" statuscode=0 ") == std::string::npos)
            continue;
        const auto at = line.find(" messageid=");
        if (at == std::string::npos) continue;
        const auto start = at + std::strlen(" messageid=");
        ++counts[line.substr(start, line.find(' ', start) - start)];
    }
    return counts;
}

// The ids whose delivery report the gateway saw acknowledged, from its line
// per PDU: "<- ack of deliveryreport ID (...)".
std::set<std::string> acknowledgedReports(const std::string& log) {
    std::set<std::string> ids;
    std::istringstream lines(log);
    constexpr std::string_view Marker = " <- ack of deliveryreport ";
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(Marker);
        if (at == std::string::npos) continue;
        const auto start = at + Marker.size();
        ids.insert(line.substr(start, line.find(' ', start) - start));
    }
    return ids;
}

struct CrashLoopCase {
    const char* name;
    bool hold;  // after_drop KQC_HOLD: at most once
    // Late acceptances leave each kill many messages written and unanswered:
    // the ones the next run must hold, never write again.
    int acceptDelayMs;
    // A run that recovered a crash's messages writes them 2 s after its
    // login at the earliest: one that lives longer has writes in flight
    // at its kill, one that does not has only loaded them.
    int latestKillMs;
};

void PrintTo(const CrashLoopCase& c, std::ostream* os) { *os << c.name; }

class ClientCrashLoop : public testing::TestWithParam<CrashLoopCase> {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::vector<std::string> childCommand(std::uint16_t port, int rate) const {
        std::vector<std::string> command{kq::test::binDir() + "/kqClientStoreChild", "stream", std::to_string(port),
                                         Password, path, eventsPath, std::to_string(rate), std::to_string(Connections)};
        if (GetParam().hold) command.push_back("hold");
        return command;
    }

    static constexpr int Connections = 10;
    std::string dir = kq::test::makeTempDir();
    std::string path = dir + "/outbox.db";
    std::string eventsPath = dir + "/events";
};

// A sender on a store killed again and again at random moments while it
// submits about 1000 SMS/s over ten connections, each time started again on
// the same file, then a last run that drains: over all runs no message is
// lost, none is accepted twice by the gateway, none gets two final outcomes,
// and each gets one (passed on, or recorded in the file when a kill cut off
// its event). At most once (KQC_HOLD), none is written twice either, and a
// message may instead be held, but never silently: it got KQC_UNCONFIRMED.
TEST_P(ClientCrashLoop, RepeatedKillsLoseNothingAcceptNothingTwiceAndRepeatNoOutcome) {
    const bool hold = GetParam().hold;
    kq::test::SimOptions simOptions;
    simOptions.password = Password;
    // The reports of a killed run go to the next run's sessions. They come a
    // second after the acceptance, later than the next run writes again what
    // it does not know as accepted: an early report would count as the
    // acceptance and hide a second one.
    kq::test::SimProcess sim({"--keep-reports", "--report-delay-ms", "1000", "--accept-delay-ms",
                              std::to_string(GetParam().acceptDelayMs)},
                             simOptions);
    ASSERT_TRUE(sim.started()) << sim.stop().err;

    constexpr int Kills = 10;
    constexpr int Rate = 1000;
    const unsigned seed = std::random_device{}();
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // From the start of the process: the open and its recovery included.
    std::uniform_int_distribution<int> killAfterMs(100, GetParam().latestKillMs);
    kq::test::ProcessOptions processOptions;
    processOptions.output = kq::test::Output::Files;
    processOptions.input = "";  // open until the test closes it

    for (int run = 0; run < Kills; ++run) {
        kq::test::Child child(childCommand(sim.port(), Rate), processOptions);
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        child.sendSignal(SIGKILL);
        const auto died = child.wait(Deadline);
        ASSERT_EQ(died.status, 128 + SIGKILL) << "run " << run << " ended by itself: " << died.err;
    }

    // The last run sends what the others left and passes on their reports.
    kq::test::Child drain(childCommand(sim.port(), 0), processOptions);
    RunEvents seen;
    // Until everything has its final outcome, or nothing more has come for
    // a while (an event a kill cut off never comes).
    std::size_t heard = 0;
    auto lastNews = Clock::now();
    for (const auto until = Clock::now() + 45s; Clock::now() < until && Clock::now() - lastNews < 8s;) {
        seen = RunEvents::read(eventsPath);
        if (seen.allSettled(hold)) break;
        if (const std::size_t now = readFile(eventsPath).size(); now != heard) {
            heard = now;
            lastNews = Clock::now();
        }
        std::this_thread::sleep_for(100ms);
    }
    // A report that comes twice comes soon after the first.
    std::this_thread::sleep_for(500ms);
    drain.closeInput();
    const auto ended = drain.wait(Deadline);
    EXPECT_EQ(ended.status, 0) << ended.err;
    seen = RunEvents::read(eventsPath);
    const auto gateway = sim.stop();
    ASSERT_EQ(gateway.status, 0) << gateway.err;
    const auto accepted = acceptancesByGateway(gateway.out);
    const auto reported = acknowledgedReports(gateway.out);
    const auto writes = writesToGateway(gateway.out);

    std::size_t lost = 0, unfinished = 0, unheard = 0, acceptedTwice = 0, duplicateFinals = 0, acceptances = 0;
    std::size_t writtenTwice = 0, held = 0;
    for (const auto& id : seen.known) {
        const auto found = accepted.find(id);
        const auto written = writes.find(id);
        const bool unconfirmed = hold && seen.unconfirmed.count(id) != 0;
        // Held at most once: a held message the gateway never read is not lost.
        lost += found == accepted.end() && !unconfirmed;
        acceptedTwice += found != accepted.end() && found->second > 1;
        writtenTwice += written != writes.end() && written->second > 1;
        const auto finals = seen.finals.find(id);
        duplicateFinals += finals != seen.finals.end() && finals->second > 1;
        if (finals != seen.finals.end()) continue;
        if (unconfirmed) {
            ++held;
            continue;
        }
        // A report is acknowledged only after the commit that records it: a
        // kill in the instant between that commit and its event leaves the
        // outcome in the file, unheard. Anything else is left unfinished.
        if (reported.count(id) != 0) ++unheard;
        else ++unfinished;
    }
    for (const auto& [id, count] : accepted) acceptances += static_cast<std::size_t>(count);
    std::size_t smsWrites = 0;
    for (const auto& [id, count] : writes) smsWrites += static_cast<std::size_t>(count);
    std::printf("crash loop (%s): %d kills, %zu messages, %zu writes to and %zu acceptances by the gateway; lost %zu, accepted twice "
                "%zu, written twice %zu, duplicate finals %zu, unfinished %zu, unconfirmed %zu (still held at the "
                "end %zu), final recorded but its event cut off by a kill %zu\n",
                GetParam().name, Kills, seen.known.size(), smsWrites, acceptances, lost, acceptedTwice, writtenTwice,
                duplicateFinals, unfinished, seen.unconfirmed.size(), held, unheard);
    RecordProperty("messages", static_cast<int>(seen.known.size()));
    RecordProperty("lost", static_cast<int>(lost));
    RecordProperty("accepted_twice", static_cast<int>(acceptedTwice));
    RecordProperty("duplicate_finals", static_cast<int>(duplicateFinals));
    RecordProperty("unheard_finals", static_cast<int>(unheard));
    RecordProperty("written_twice", static_cast<int>(writtenTwice));
    RecordProperty("held", static_cast<int>(held));

    EXPECT_GT(seen.known.size(), static_cast<std::size_t>(Kills) * 100) << "the runs sent little before each kill";
    EXPECT_EQ(unfinished, 0u) << "messages left without a final outcome, in the file or passed on";
    EXPECT_EQ(lost, 0u) << "submitted and never accepted by the gateway";
    EXPECT_EQ(acceptedTwice, 0u) << "ids the gateway accepted more than once";
    EXPECT_EQ(duplicateFinals, 0u) << "ids with more than one final outcome";
    if (hold) {
        EXPECT_EQ(writtenTwice, 0u) << "ids written to the gateway more than once";
    }
}

INSTANTIATE_TEST_SUITE_P(, ClientCrashLoop,
    testing::Values(CrashLoopCase{"Resend", false, 0, 1500}, CrashLoopCase{"Hold", true, 100, 3500}),
    [](const testing::TestParamInfo<CrashLoopCase>& info) { return std::string(info.param.name); });

}  // namespace
