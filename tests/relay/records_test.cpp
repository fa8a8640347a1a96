// The records' retention: final messages and inbound SMS older than it go,
// in batches, with their history and keys; recent and unfinished ones stay.
// Old records are written through the records' own API with old times.
#include "clock.h"
#include "records.h"
#include "sqlite.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kq::relay {
namespace {

// Milliseconds: 24 * 60 * 60 * 1000. Thirty of these days are 2,592,000,000, more than a 32-bit
// int holds, hence the 64-bit type.
constexpr std::int64_t Day = 86400000;
constexpr std::int64_t Retention = 30 * Day;
// Small, so a pass spans several transactions.
constexpr int SmallBatch = 2;
// Bounds each wait, so that a callback that does not come is reported as a failure.
constexpr auto Deadline = std::chrono::seconds(30);

// One message and what the purge should do with it. The two ages are in milliseconds before the
// test's `now`; an empty status means that no outcome is recorded at all.
struct Case {
    const char* name;
    const char* key;
    std::int64_t submittedAgo;
    const char* status;  // its last status; final ones end it
    bool final;
    std::int64_t finishedAgo;
    bool purged;
};

// Gives each test a fresh directory and the steps to fill it. The path outlives any single Records
// object, so a test can close the records and open them again.
class RelayRetention : public ::testing::Test {
protected:
    void SetUp() override { path = kq::test::makeTempDir() + "/relay.db"; }

    // The retention is set between open and start, because a started Records may purge at once and
    // must know the limit by then.
    void openRecords(Records& records, std::int64_t retention) {
        std::string error;
        ASSERT_TRUE(records.open(path, path + ".journal", error)) << error;
        records.setRetention(retention, SmallBatch);
        records.start();
    }

    // Records one message and waits for its commit.
    Records::Inserted insert(Records& records, const std::string& clientId, const std::string& key,
                             std::int64_t submittedMs) {
        NewMessage message;
        message.account = "shop";
        message.clientId = clientId;
        message.to = message.toCanonical = "+4915100000001";
        message.type = "SMS:TEXT";
        message.priority = "normal";
        message.key = key;
        // The hash follows from the key, so inserting a key again presents the same body and
        // counts as a repeat of the same request.
        message.bodyHash = "hash-" + key;
        message.text = "Hello";
        message.submittedMs = submittedMs;
        std::promise<Records::Inserted> done;
        records.insert({message}, [&](bool committed, const std::vector<Records::Inserted>& ids) {
            // A failed commit gives a default Inserted, which the caller detects by its id.
            done.set_value(committed && ids.size() == 1 ? ids[0] : Records::Inserted{});
        });
        // The callback refers to the local promise, so this function must not return before it has
        // run.
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(Deadline), std::future_status::ready);
        return future.get();
    }

    // Hands over an outcome with a chosen time, which is how a message gets an old finish date.
    // Unlike insert(), it does not wait for a commit.
    static void outcome(Records& records, const std::string& clientId, const std::string& status, bool final,
                        std::int64_t atMs) {
        RelayEvent event;
        event.kind = RelayEvent::Kind::Outcome;
        event.account = "shop";
        event.clientId = clientId;
        event.status = status;
        event.final = final;
        event.atMs = atMs;
        records.record(event);
    }

    static void inbound(Records& records, const std::string& text, std::int64_t atMs) {
        RelayEvent event;
        event.kind = RelayEvent::Kind::Inbound;
        event.account = "shop";
        event.from = "+4915100000002";
        event.to = "shop";
        event.text = text;
        event.atMs = atMs;
        records.record(event);
    }

    // Asks for a pass now and returns how many records it removed, messages and inbound SMS
    // together.
    static std::int64_t purge(Records& records) {
        std::promise<std::int64_t> done;
        records.purgeNow([&](std::int64_t purged) { done.set_value(purged); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(Deadline), std::future_status::ready);
        return future.get();
    }

    // Counts history rows whose message is gone, through a second, read-only connection to the
    // same file. The count starts at -1 so that a failed query cannot pass for zero.
    std::int64_t orphanHistoryRows() {
        sqlite::Database db;
        EXPECT_TRUE(db.open(path, SQLITE_OPEN_READONLY));
        std::int64_t count = -1;
        EXPECT_TRUE(db.queryInteger("SELECT count(*) FROM history WHERE message NOT IN (SELECT id FROM messages)",
                                    count));
        return count;
    }

    std::string path;
};

TEST_F(RelayRetention, OldFinalRecordsGoInBatchesRecentAndUnfinishedOnesStay) {
    // One `now` for all cases keeps their ages consistent however long the inserts take.
    const std::int64_t now = nowMs();
    // What counts is the finish, not the submission: submitted 32 days ago and finished 31 days
    // ago goes, submitted 60 days ago and finished yesterday stays. Messages without a final
    // status stay at any age.
    const std::vector<Case> cases = {
        {"delivered 31 days ago", "old-key", 32 * Day, "delivered", true, 31 * Day, true},
        {"failed 40 days ago", "", 41 * Day, "failed", true, 40 * Day, true},
        {"rejected 31 days ago", "", 31 * Day, "rejected", true, 31 * Day, true},
        {"delivered 29 days ago", "recent-key", 29 * Day, "delivered", true, 29 * Day, false},
        {"submitted long ago, finished yesterday", "", 60 * Day, "expired", true, 1 * Day, false},
        {"queued 60 days ago", "", 60 * Day, "", false, 0, false},
        {"accepted 60 days ago, no report", "waiting-key", 60 * Day, "accepted", false, 60 * Day, false},
    };
    Records records;
    openRecords(records, Retention);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string clientId = "c" + std::to_string(i);
        ids.push_back(insert(records, clientId, c.key, now - c.submittedAgo).id);
        ASSERT_GT(ids.back(), 0) << c.name;
        // The queued case has an empty status and gets no outcome, so it remains as inserted.
        if (*c.status) outcome(records, clientId, c.status, c.final, now - c.finishedAgo);
    }
    inbound(records, "old inbound", now - 31 * Day);
    inbound(records, "recent inbound", now - 29 * Day);

    // Three messages and one inbound SMS, two rows a transaction, in one line.
    ::testing::internal::CaptureStderr();
    // The three cases marked as purged and the old inbound SMS make 4. At two rows a transaction,
    // that takes more than one.
    EXPECT_EQ(purge(records), 4);
    // The exact text shows that the batches are summed up in a single line; its 30 days are
    // Retention divided by Day.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "info: records: purged 4 record(s) older than 30 day(s)\n");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto record = records.message(ids[i]);
        EXPECT_EQ(record.has_value(), !cases[i].purged);
        // The queued message must still exist, but it has no outcome to compare.
        if (record && *cases[i].status) {
            EXPECT_EQ(record->status, cases[i].status);
        }
    }
    // History has to go along with its message, also where a pass is split into several
    // transactions.
    EXPECT_EQ(orphanHistoryRows(), 0);
    const auto left = records.inbound(std::nullopt, std::nullopt, 100);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, "recent inbound");

    // A purged key is free again; the keys of the kept ones are still known.
    EXPECT_FALSE(records.messageByKey("shop", "old-key"));
    const Records::Inserted reused = insert(records, "c-new", "old-key", now);
    EXPECT_FALSE(reused.existed);
    // Higher than the last id given before the purge, so the new record cannot be mistaken for a
    // purged one.
    EXPECT_GT(reused.id, ids.back());
    for (const char* key : {"recent-key", "waiting-key"}) {
        SCOPED_TRACE(key);
        // The client id is new; the key alone makes these repeats of the messages that were kept.
        EXPECT_TRUE(insert(records, "c-again", key, now).existed);
    }
    // Nothing more is old enough, and a pass that purged nothing says nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(purge(records), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RelayRetention, ARelayStartingOnOldRecordsPurgesThemAndZeroKeepsEverything) {
    const std::int64_t now = nowMs();
    std::int64_t oldId = 0, recentId = 0;
    {
        // Retention 0: no pass at all, whatever the records' age.
        Records records;
        openRecords(records, 0);
        oldId = insert(records, "c1", "k1", now - 45 * Day).id;
        outcome(records, "c1", "delivered", true, now - 45 * Day);
        recentId = insert(records, "c2", "k2", now - Day).id;
        outcome(records, "c2", "delivered", true, now - Day);
        // Even a pass asked for explicitly removes nothing at retention 0, though the first
        // message is 45 days old.
        EXPECT_EQ(purge(records), 0);
        EXPECT_TRUE(records.message(oldId));
        // The records are stopped and then destroyed at the end of the block, before the same file
        // is opened again.
        records.stop();
    }
    Records records;
    openRecords(records, Retention);
    const auto until = std::chrono::steady_clock::now() + Deadline;
    // purge() is not called here: the pass that start() sets off has to do the work. It runs on
    // its own time, so the old record is polled until it is gone or the deadline passes.
    while (records.message(oldId) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(records.message(oldId)) << "the pass at start did not purge the old record";
    // A day old and final, it shows that the pass at start goes by age and does not clear
    // everything finished.
    EXPECT_TRUE(records.message(recentId));
}

}  // namespace
}  // namespace kq::relay
