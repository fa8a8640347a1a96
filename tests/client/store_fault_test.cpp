// kqClient on a store whose disk misbehaves, through SQLite's file system
// layer in this process: a commit that is slow, and a disk that fills up
// and stays full through close. Nothing here needs a mount of its own, so
// nothing skips.
#include "disk_faults.h"
#include "harness.h"
#include "support/process.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <set>

using namespace kqtest;
using testing::HasSubstr;

namespace {

class ClientStoreFaults : public ClientTest {
protected:
    void SetUp() override { static_cast<void>(disk); }
    void TearDown() override {
        disk.full = false;
        disk.slowSyncMs = 0;
        ClientTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    kqc_options storeOptions() { return storeOptionsAt(path); }

    // Every SMS the session got, once it has `count` of them.
    std::vector<kq::sim::Pdu> writtenSms(Session& session, std::size_t count) {
        EXPECT_TRUE(session.waitFor([&](const std::vector<kq::sim::Pdu>& pdus) {
            return static_cast<std::size_t>(std::count_if(pdus.begin(), pdus.end(), [](const kq::sim::Pdu& p) {
                       return fieldOf(p, "action") == "sendmessage" && p.fields.count("recipient");
                   })) >= count;
        }, Deadline));
        return submissions(session);
    }

    bool logged(const std::string& words) {
        return events.waitFor([&](const std::vector<Seen>& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen& e) {
                return e.type == KQC_EVENT_LOG && e.reason.find(words) != std::string::npos;
            });
        });
    }

    FaultyDisk& disk = FaultyDisk::instance();  // the default file system before any store opens
    std::string dir = kq::test::makeTempDir();
    std::string path = dir + "/outbox.db";
};

// What the gateway says of a message is passed on after the commit that
// records it and acknowledged after that: while the commit is slow, the
// gateway hears nothing, so a crash meanwhile leaves it to say it again.
TEST_F(ClientStoreFaults, ASlowCommitHoldsBackTheOutcomeAndTheAcknowledgementOfAReport) {
    constexpr int SlowSyncMs = 2000;
    startGateway(true);
    openClient(storeOptions());
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    const std::string id = submit("+4915100");
    const auto written = writtenSms(*session, 1);
    ASSERT_EQ(written.size(), 1u);
    session->sendRaw(acceptance(fieldOf(written[0], "transactionid"), id));
    ASSERT_TRUE(events.waitOutcomes(id, 1));
    ASSERT_TRUE(session->waitForAcknowledgements(1, Deadline));

    disk.slowSyncMs = SlowSyncMs;
    const auto sent = Clock::now();
    session->sendRaw(report("900", id));
    // Well inside the slow commit, however loaded the machine.
    EXPECT_FALSE(session->waitForAcknowledgements(2, std::chrono::milliseconds(SlowSyncMs / 2)))
        << "the report was acknowledged before its commit";
    EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED)) << "passed on before its commit";
    disk.slowSyncMs = 0;
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
    EXPECT_TRUE(session->waitForAcknowledgements(2, Deadline));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(SlowSyncMs)) << "the commit was not slowed";
}

// At most once across a crash: with after_drop KQC_HOLD an SMS is written
// only once the file records its write, so that the next open after a crash
// knows to hold it. While that record is slow, the gateway gets nothing.
TEST_F(ClientStoreFaults, HoldWritesAnSmsOnlyAfterTheRecordOfItsWriteIsCommitted) {
    constexpr int SlowSyncMs = 1500;
    startGateway(true);
    kqc_options options = storeOptions();
    options.after_drop = KQC_HOLD;
    openClient(options);
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    disk.slowSyncMs = SlowSyncMs;
    const std::string id = submit("+4915100");  // returns after one slow commit
    EXPECT_FALSE(session->waitForAction("sendmessage", 1, std::chrono::milliseconds(SlowSyncMs / 2)))
        << "written before the record of its write was committed";
    disk.slowSyncMs = 0;
    const auto written = writtenSms(*session, 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fieldOf(written[0], "messageid"), id);
    session->sendRaw(acceptance(fieldOf(written[0], "transactionid"), id));
    session->sendRaw(report("900", id));
    ASSERT_TRUE(events.waitOutcomes(id, 2));
    EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED));
}

// The disk fills while the gateway accepts and reports, and is still full
// at close: nothing the file never took is passed on (close says the store
// failed, and why), and the next open finds the file as the application
// heard it, so no outcome comes twice.
TEST_F(ClientStoreFaults, CloseOnAFullDiskPassesOnNothingTheFileNeverTook) {
    constexpr std::size_t Count = 6;
    constexpr std::size_t Delivered = 4;
    startGateway(true);
    openClient(storeOptions());
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < Count; ++i) ids.push_back(submit(("+4915" + std::to_string(i)).c_str()));
    const auto written = writtenSms(*session, Count);
    ASSERT_EQ(written.size(), Count);

    disk.full = true;
    for (std::size_t i = 0; i < Count; ++i) {
        const std::string id = fieldOf(written[i], "messageid");
        session->sendRaw(acceptance(fieldOf(written[i], "transactionid"), id));
        if (i < Delivered) session->sendRaw(report(std::to_string(900 + i), id));
    }
    ASSERT_TRUE(logged("kept and tried again")) << "the failure was not reported";
    EXPECT_EQ(kqc_close(client), KQC_ERR_STORE) << "a close that lost writes said all is well";
    const auto seen = events.all();
    for (const std::string& id : ids) EXPECT_TRUE(events.outcomesOf(id).empty()) << id << " passed on at close";
    const auto failure = std::find_if(seen.begin(), seen.end(), [](const Seen& e) {
        return e.type == KQC_EVENT_LOG && e.reason.find("not passed on") != std::string::npos;
    });
    ASSERT_NE(failure, seen.end()) << "close did not say what it left unsaid";
    EXPECT_THAT(failure->reason, HasSubstr(path));
    EXPECT_THAT(failure->reason, HasSubstr(std::to_string(Count + Delivered) + " outcomes"));
    EXPECT_EQ(failure->logLevel, KQC_LOG_ERROR);
    const auto acks = session->awaitedAcks();
    EXPECT_EQ(acks.size(), Count + Delivered);
    EXPECT_TRUE(std::none_of(acks.begin(), acks.end(), [](const auto& ack) { return ack.acknowledged; }))
        << "the gateway heard of outcomes the file does not hold";
    kqc_free(client);
    client = nullptr;
    engine->stop();
    disk.full = false;

    // The next run knows none of it as accepted: each message goes again
    // and gets its outcomes once, over both runs.
    startGateway(false);
    openClient(storeOptions());
    for (const std::string& id : ids) {
        ASSERT_TRUE(events.waitOutcomes(id, 2)) << id;
        EXPECT_THAT(events.outcomesOf(id), testing::ElementsAre(KQC_ACCEPTED, KQC_DELIVERED)) << id;
    }
}

}  // namespace
