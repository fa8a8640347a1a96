// The relay's records and their outcome journal in-process: a full journal
// is retired once what it held is committed, and an outcome still waiting
// for its message's record is carried into the new file and across a start.
#include "records.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace kq::relay {
namespace {

using namespace std::chrono_literals;

RelayEvent outcome(const std::string& clientId, const std::string& status, bool final) {
    RelayEvent event;
    event.kind = RelayEvent::Kind::Outcome;
    event.account = "shop";
    event.clientId = clientId;
    event.status = status;
    event.final = final;
    event.statusCode = "0";
    event.statusMessage = status;
    event.attempts = 1;
    event.atMs = 1799057918123;
    return event;
}

NewMessage message(const std::string& clientId) {
    NewMessage sms;
    sms.account = "shop";
    sms.clientId = clientId;
    sms.to = sms.toCanonical = "+4915100000001";
    sms.type = "SMS:TEXT";
    sms.priority = "normal";
    sms.bodyHash = "hash-" + clientId;
    sms.text = "text";
    sms.submittedMs = 1799057918000;
    return sms;
}

// Inserts one message and waits for its commit; its record's id (0: failed).
std::int64_t insertOne(Records& records, const std::string& clientId) {
    std::promise<std::int64_t> done;
    records.insert({message(clientId)}, [&](bool committed, const std::vector<Records::Inserted>& ids) {
        done.set_value(committed ? ids.at(0).id : 0);
    });
    return done.get_future().get();
}

bool eventually(const std::function<bool()>& check) {
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        if (check()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return check();
}

TEST(RelayRecordsJournal, AFullJournalIsRetiredAndWhatWaitsForItsRecordIsCarriedOn) {
    const std::string dir = kq::test::makeTempDir();
    const std::string db = dir + "/relay.db", journal = dir + "/outcomes.journal";
    // Well past the 1 MiB at which the journal begins a new file.
    constexpr int Outcomes = 12000;
    {
        Records records;
        std::string error;
        ASSERT_TRUE(records.open(db, journal, error)) << error;
        records.start();
        const std::int64_t busy = insertOne(records, "BUSYBUSY");
        ASSERT_NE(busy, 0);
        // A report for a message whose record is not made yet (its submit
        // cut off), then traffic that fills the journal.
        records.record(outcome("LATELATE", "delivered", true));
        for (int i = 0; i < Outcomes; ++i) records.record(outcome("BUSYBUSY", "deferred", false));
        ASSERT_TRUE(eventually([&] {
            const auto record = records.message(busy);
            return record && record->history.size() == Outcomes + 1u;
        }));
        // One more commit after the last rotation check.
        records.record(outcome("BUSYBUSY", "delivered", true));
        ASSERT_TRUE(eventually([&] { return records.message(busy)->status == "delivered"; }));
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(journal + ".old"); }))
            << "the retired journal was kept";
        EXPECT_LT(std::filesystem::file_size(journal), std::size_t{1} << 20);
        records.stop();
    }
    // A new start, as after a kill: the retried submit makes the record, and
    // the report that waited for it is applied.
    Records records;
    std::string error;
    ASSERT_TRUE(records.open(db, journal, error)) << error;
    records.start();
    const std::int64_t late = insertOne(records, "LATELATE");
    ASSERT_NE(late, 0);
    const auto record = records.message(late);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "delivered");
    records.stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kq::relay
