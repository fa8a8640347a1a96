// The durable outbox on its own: what survives a clean close and a crash,
// who may hold a file, and which files are refused and left untouched.
#include "disk_faults.h"
#include "store.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace {

using kq::client::Clock;
using kqtest::FaultyDisk;
using kq::client::Message;
using kq::client::SqliteStore;
using kq::client::StoredFinal;
using kq::client::StoredKey;
using kq::client::StoredMessage;
using kq::client::StoreOptions;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

// The schema this build writes.
constexpr int StoreSchema = 4;

// Reads the whole file as raw bytes, embedded NULs included. A path that cannot be opened gives an
// empty string, so a test that compares a file before and after should first check that the
// earlier read is not empty; two failed reads would compare as equal.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites the file in place, so a process that has it open sees the new bytes. The
// temporary stream is destroyed at the end of the statement, which flushes and closes it before
// the function returns.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds a row whose fields follow from the arguments alone, so a test can call it again later to
// get the expected values. The id and submission time depend on `seq`, the text on `recipient`.
StoredMessage message(std::int64_t seq, const std::string& recipient) {
    StoredMessage row;
    row.seq = seq;
    // Adding 100000 and dropping the first digit pads with zeros: seq 7 becomes "100007", then
    // "00007", then "MSG00007". Ids are distinct for seqs 0 to 99999 and repeat beyond that.
    row.messageId = "MSG" + std::to_string(100000 + seq).substr(1);
    row.recipient = recipient;
    row.text = std::string("text & \x02 of ") + recipient;  // any bytes go as they are
    row.originator = "kq";
    row.messageType = "SMS:TEXT";
    row.submittedAtMs = 1700000000000 + seq;
    return row;
}

// The keys of `keys` the store holds as spent, each as "key=id", in the
// order given: asked as a submit asks, with a row each (seqs from
// `firstSeq` on), and the rows it stored removed again.
std::vector<std::string> keysKnownTo(SqliteStore& store, const std::vector<std::string>& keys,
                                     std::int64_t firstSeq) {
    // There is no plain lookup for a spent key here, so this goes through insert, which leaves out
    // a row whose key is already spent and names it in `known`. The call therefore writes to the
    // store, and it needs `firstSeq` and the seqs after it to be free, because a seq already in
    // the file fails the whole insert.
    std::vector<StoredMessage> rows;
    for (const std::string& key : keys) {
        // The seq grows with the number of rows already built: keys "a" and "b" with firstSeq 10
        // get seqs 10 and 11.
        rows.push_back(message(firstSeq + static_cast<std::int64_t>(rows.size()), "+49"));
        rows.back().idemKey = key;
    }
    std::string error;
    std::vector<kq::client::OutboxStore::KnownKey> known;
    EXPECT_TRUE(store.insert(rows, error, &known)) << error;
    std::vector<std::string> named;
    std::set<std::size_t> leftOut;
    for (const auto& item : known) {
        // `item.index` is the row's position in the batch, which is also the key's position in
        // `keys` because one row was pushed for each key.
        named.push_back(keys.at(item.index) + "=" + item.id);
        leftOut.insert(item.index);
    }
    // Rows that were left out never entered the file, so just the others are removed. Without this
    // the probe rows would come back as open messages at the next open. The removals are queued
    // writes, committed later and at the latest by a clean close.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!leftOut.count(i)) store.remove(rows[i].seq);
    return named;
}

// True when the commit succeeded and no row was left out for a spent key. Insert can return true
// with some rows left out, so its result alone does not prove that the batch is in the file.
bool insertMessages(SqliteStore& store, const std::vector<Message>& batch) {
    std::vector<kq::client::OutboxStore::KnownKey> known;
    return store.insert(batch, known) && known.empty();
}

// SIGKILL cannot be caught and runs no destructors, so the store is neither closed nor marked as
// cleanly closed. The _exit behind it keeps the noreturn promise, with a status that crashAfter
// does not take for a crash.
[[noreturn]] void crash() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(7);
}

// Fixture that gives each test a directory and a store path of its own. The directory is removed
// as a whole because SQLite keeps side files such as "-wal" next to the database. Stores are
// locals of the test bodies, so they are closed before TearDown runs.
class ClientStore : public testing::Test {
protected:
    std::string dir = kq::test::makeTempDir();
    // Built from `dir`, so it has to be declared after it: members are initialised in declaration
    // order.
    std::string path = dir + "/outbox.db";

    void TearDown() override { std::filesystem::remove_all(dir); }

    // A failure is recorded here but does not stop the test, and the result is then null. Callers
    // follow up with ASSERT_TRUE(store) before they use it.
    std::unique_ptr<SqliteStore> open(const StoreOptions& options = {}) {
        std::string error;
        auto store = SqliteStore::open(path, options, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // Expects the open to fail and returns the reason. Should it succeed, the failure is recorded
    // and the store is closed again at once, since nothing keeps the pointer.
    std::string refusal() {
        std::string error;
        EXPECT_FALSE(SqliteStore::open(path, {}, error)) << "opened " << path;
        return error;
    }

    // Runs `body` in a child that must end by calling crash(), with its
    // store still open, as a crashed application does.
    void crashAfter(const std::function<void()>& body) {
        // The body reports its own trouble through _exit codes and not through assertions, because
        // a gtest failure recorded in the child process does not reach the parent's results. The
        // status in the message below then tells which step went wrong.
        const auto child = kq::test::runInChild(
            [&] {
                body();
                // Reached when the body returns without crashing. A normal exit is not a SIGKILL,
                // so the check below fails and shows that the crash never took place.
                return 6;
            },
            std::chrono::seconds(60));
        // A fatal assertion in a helper returns from the helper alone; the calling test carries on
        // and opens whatever file the child left.
        ASSERT_TRUE(!child.timedOut && child.signal == SIGKILL) << "child status " << child.status << child.err;
    }
};

TEST_F(ClientStore, CleanCloseKeepsOpenRowsInSubmissionOrder) {
    {
        // The inner block ends with the store's destructor, and that is the clean close under
        // test. A second open while this store lived would be refused as in use.
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->recovered().empty());
        EXPECT_EQ(store->nextSeq(), 1);
        std::string error;
        ASSERT_TRUE(store->insert({message(1, "+491"), message(2, "+492"), message(3, "+493")}, error))
            << error;
        ASSERT_TRUE(store->insert({message(4, "+494")}, error)) << error;
        // These three writes are queued and not waited for. The close at the end of the block has
        // to commit them, or the reopened store would show row 3 and miss the acceptance and the
        // attempts.
        store->markAccepted(2, 1700000009999);
        store->remove(3);
        store->setAttempts(4, 2);
    }
    auto store = open();
    ASSERT_TRUE(store);
    const auto& rows = store->recovered();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].seq, 1);
    EXPECT_EQ(rows[1].seq, 2);
    EXPECT_EQ(rows[2].seq, 4);
    // Id and submission time do not depend on the recipient, so an empty one serves here. The text
    // does contain it, so the next check needs "+491".
    EXPECT_EQ(rows[0].messageId, message(1, "").messageId);
    EXPECT_EQ(rows[0].text, message(1, "+491").text);
    EXPECT_EQ(rows[0].submittedAtMs, message(1, "").submittedAtMs);
    EXPECT_EQ(rows[1].acceptedAtMs, 1700000009999);
    EXPECT_EQ(rows[0].acceptedAtMs, 0);
    // A clean close knows every write: nothing is added.
    EXPECT_EQ(rows[0].attempts, 0);
    EXPECT_EQ(rows[2].attempts, 2);
    // One past the highest seq in the file: rows 1, 2 and 4 remain, so the next is 5. The gap left
    // by row 3 is not filled.
    EXPECT_EQ(store->nextSeq(), 5);
}

TEST_F(ClientStore, CrashCountsEveryUnacceptedRowAsPossiblyWritten) {
    crashAfter([&] {
        std::string error;
        // Opens directly and not through the fixture's open(), whose expectation would be recorded
        // in the child and lost.
        auto store = SqliteStore::open(path, {}, error);
        if (!store) ::_exit(3);
        if (!store->insert({message(1, "+491"), message(2, "+492")}, error)) ::_exit(4);
        store->markAccepted(1, 1700000005000);
        // A committed insert is the sync point: the acceptance before it is in.
        if (!store->insert({message(3, "+493")}, error)) ::_exit(5);
        crash();
    });
    auto store = open();
    ASSERT_TRUE(store);
    const auto& rows = store->recovered();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].acceptedAtMs, 1700000005000);
    // Row 1 was accepted, so it keeps its 0 attempts. Rows 2 and 3 had 0 recorded attempts and no
    // acceptance, and the crash may have hidden a write of either, so both come back with 0 + 1 =
    // 1.
    EXPECT_EQ(rows[0].attempts, 0) << "an accepted message is never written again";
    EXPECT_EQ(rows[1].attempts, 1);
    EXPECT_EQ(rows[2].attempts, 1);
    EXPECT_TRUE(rows[1].unrecordedWrite);
    // `written` says that the file records a write, `unrecordedWrite` that a crash may have hidden
    // one. Here the second is true and the first is not, and the difference decides whether
    // KQC_HOLD has to hold the message.
    EXPECT_FALSE(rows[1].written) << "no write is recorded";
    EXPECT_FALSE(rows[0].unrecordedWrite);
    store.reset();
    // The file keeps what was recorded: a run that wrote nothing adds
    // nothing, and a clean close hides no write.
    auto again = open();
    ASSERT_TRUE(again);
    // The extra attempt was added to the loaded row and not to the file: the first reopen saw 1,
    // and this one, after a clean close, sees the recorded 0 again.
    EXPECT_EQ(again->recovered()[1].attempts, 0);
    EXPECT_FALSE(again->recovered()[1].unrecordedWrite);
}

// A run that only loads a row and crashes has not written it: however many
// such runs come in a row, the row counts one possible write, never a
// recorded one (which after_drop KQC_HOLD would hold for ever).
TEST_F(ClientStore, CrashesOfRunsThatOnlyLoadedARowAddNoWriteToIt) {
    crashAfter([&] {
        std::string error;
        auto store = SqliteStore::open(path, {}, error);
        if (!store || !store->insert({message(1, "+491"), message(2, "+492")}, error)) ::_exit(3);
        // Row 2 alone gets a recorded write, so that the test can tell it from rows 1 and 3, which
        // have none.
        store->setAttempts(2, 1);
        if (!store->insert({message(3, "+493")}, error)) ::_exit(4);  // the sync point
        crash();
    });
    // Together with the first crash this makes three unclean ends in a row. If each one added to
    // the file, rows 1 and 3 would come back with 3 attempts instead of 1.
    for (int run = 0; run < 2; ++run) {
        crashAfter([&] {
            std::string error;
            auto store = SqliteStore::open(path, {}, error);
            if (!store || store->recovered().size() != 3) ::_exit(3);
            crash();
        });
    }
    auto store = open();
    ASSERT_TRUE(store);
    const auto recovered = store->recoveredMessages();
    ASSERT_EQ(recovered.size(), 3u);
    // Indexes into the recovered list, not seqs: 0 and 2 are the messages with seqs 1 and 3.
    for (const std::size_t never : {0u, 2u}) {
        EXPECT_FALSE(recovered[never].written) << never;
        EXPECT_TRUE(recovered[never].unrecordedWrite) << never;
        EXPECT_EQ(recovered[never].message.attempts, 1) << never;
    }
    EXPECT_TRUE(recovered[1].written);
    EXPECT_EQ(recovered[1].message.attempts, 2) << "its recorded write, and one a crash may have hidden";
}

TEST_F(ClientStore, OneClientPerFile) {
    auto holder = open();
    ASSERT_TRUE(holder);
    // The second open comes from the process that already holds the file. This needs a check of
    // its own, because POSIX record locks do not conflict within one process.
    EXPECT_THAT(refusal(), HasSubstr("in use"));

    const auto child = kq::test::runInChild(
        [&] {
            std::string error;
            const bool opened = SqliteStore::open(path, {}, error) != nullptr;
            // Exit 0 means refused as in use, 1 means opened, 2 means refused for some other
            // reason, so the parent's message shows which of them happened.
            return opened ? 1 : error.find("in use") != std::string::npos ? 0 : 2;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(!child.timedOut && child.status == 0) << "another process: " << child.status;

    holder.reset();
    EXPECT_TRUE(open()) << "a closed store may be opened again";
}

// Each case leaves a file at the path that must be refused and left as it is.
struct Damage {
    // Becomes part of the test's name through the generator passed to INSTANTIATE_TEST_SUITE_P, so
    // it must be unique and hold just letters, digits or underscores.
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* reason;
};

void makeForeignDatabase(const std::string& path, int applicationId, int userVersion) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE contacts(name TEXT); INSERT INTO contacts VALUES('x');"
                            "PRAGMA application_id=" + std::to_string(applicationId) +
                            "; PRAGMA user_version=" + std::to_string(userVersion) + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The store is a local and closes when the function returns, so callers find a complete file that
// nothing holds open. The 200-byte recipient also appears in the text, which makes a row more than
// 400 bytes; 2000 rows come to over 800,000 bytes.
void makeStoreWithRows(const std::string& path, int rows) {
    std::string error;
    auto store = SqliteStore::open(path, {}, error);
    ASSERT_TRUE(store) << error;
    std::vector<StoredMessage> batch;
    for (int i = 1; i <= rows; ++i) batch.push_back(message(i, std::string(200, 'r')));
    ASSERT_TRUE(store->insert(batch, error)) << error;
}

// gtest finds this by argument-dependent lookup and prints the case's name when a test fails.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class ClientStoreDamage : public ClientStore, public testing::WithParamInterface<Damage> {};

TEST_P(ClientStoreDamage, IsRefusedAndLeftUnchanged) {
    // The makers use fatal assertions that leave just the maker. The check that `before` is not
    // empty stops the test when no file was made.
    GetParam().make(path);
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());
    const std::string error = refusal();
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr(GetParam().reason));
    EXPECT_EQ(readFile(path), before) << "the file was changed";
    // A refused open must also leave nothing beside the file, which comparing the main file's
    // bytes would not show.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// The foreign databases fail on different fields. Id 0 is what SQLite gives a database that sets
// none, and 0x12345678 is simply another id. NewerSchema uses 0x6B71436C, which is 1802584940, the
// id the schema 1 file below carries, so the version, 4 + 1 = 5, is what has to refuse it.
INSTANTIATE_TEST_SUITE_P(, ClientStoreDamage,
    testing::Values(
        Damage{"RandomBytes",
               [](const std::string& p) { writeFile(p, std::string(4096, '\x5a') + "no database"); },
               "not a kqClient store"},
        Damage{"TextFile", [](const std::string& p) { writeFile(p, "recipient,text\n+49,hi\n"); },
               "not a kqClient store"},
        Damage{"AnotherApplication", [](const std::string& p) { makeForeignDatabase(p, 0, 0); },
               "another application"},
        Damage{"AnotherApplicationId",
               [](const std::string& p) { makeForeignDatabase(p, 0x12345678, 1); },
               "another application"},
        Damage{"NewerSchema", [](const std::string& p) { makeForeignDatabase(p, 0x6B71436C, StoreSchema + 1); },
               "newer"},
        Damage{"Truncated",
               [](const std::string& p) {
                   makeStoreWithRows(p, 2000);
                   const std::string whole = readFile(p);
                   // Cutting the file in half keeps its first page, so the header still looks like
                   // a store while the pages behind it are missing. That is why the expected
                   // reason is "damaged" and not "not a kqClient store".
                   writeFile(p, whole.substr(0, whole.size() / 2));
               },
               "damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStore, EmptyFileBecomesANewStore) {
    // SQLite takes a file of zero bytes for a new database, so this is not one of the damage
    // cases, which require a file with content.
    writeFile(path, "");
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    EXPECT_TRUE(store->insert({message(1, "+491")}, error)) << error;
}

TEST_F(ClientStore, ConcurrentInsertsShareCommits) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "synchronous FULL" : "synchronous NORMAL");
        // Both rounds use the same path and the same seqs. Rows left from the first round would
        // make the inserts of the second fail as duplicates.
        std::filesystem::remove(path);
        StoreOptions options;
        options.synchronousFull = full;
        constexpr int Threads = 8;
        constexpr int PerThread = 100;
        {
            auto store = open(options);
            ASSERT_TRUE(store);
            std::atomic<int> failures{0};
            std::vector<std::thread> submitters;
            for (int t = 0; t < Threads; ++t) {
                // `t` is captured by value because the loop changes it while earlier threads are
                // running; the rest is shared by reference and outlives the threads, which are
                // joined in this block.
                submitters.emplace_back([&, t] {
                    for (int i = 0; i < PerThread; ++i) {
                        std::string error;
                        // Gives the threads seq ranges that do not overlap: thread 0 takes 1 to
                        // 100 and thread 7 takes 701 to 800. The error text is local to the call,
                        // and the shared failure count is atomic.
                        if (!store->insert({message(1 + t * PerThread + i, "+49")}, error)) ++failures;
                    }
                });
            }
            for (auto& submitter : submitters) submitter.join();
            EXPECT_EQ(failures, 0);
            const auto stats = store->stats();
            EXPECT_EQ(stats.statements, static_cast<std::uint64_t>(Threads * PerThread));
            // Insert returns when its commit is decided, so 800 inserts from one thread could not
            // share any. With eight threads waiting at once, a single commit fewer than 800
            // already proves that some were grouped.
            EXPECT_LT(stats.commits, stats.statements) << "every insert had a commit of its own";
        }
        auto store = open(options);
        ASSERT_TRUE(store);
        std::set<std::int64_t> seqs;
        for (const auto& row : store->recovered()) seqs.insert(row.seq);
        EXPECT_EQ(seqs.size(), static_cast<std::size_t>(Threads * PerThread));
    }
}

TEST_F(ClientStore, FailedInsertStoresNothingOfItsBatch) {
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->insert({message(1, "+491")}, error));
    // seq 1 again: the whole batch is rolled back, its first row included.
    EXPECT_FALSE(store->insert({message(2, "+492"), message(1, "+491")}, error));
    EXPECT_FALSE(error.empty());
    // Closes the store, since a file takes one client at a time. Reading the file again shows what
    // was really committed and not what the first store had in memory.
    store.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->recovered().size(), 1u);
    EXPECT_EQ(reopened->recovered()[0].seq, 1);
}


// ---- A disk that fills up ------------------------------------------------------

// A store's failure lines and commit notices as they come.
struct Notices {
    // Guards both lists: the handlers run on the store's own thread while the test reads from
    // another.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::uint64_t> committed;

    // Both handlers keep a pointer to this object, so it has to be there for as long as the store
    // may still call them. Where writes can be pending at close, declare it before the store, as
    // the key test below does.
    void watch(SqliteStore& store) {
        store.onFailure([this](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
            changed.notify_all();
        });
        store.onCommit([this](std::uint64_t through) {
            std::lock_guard guard(mutex);
            committed.push_back(through);
            changed.notify_all();
        });
    }
    // `done` runs with the mutex held, so it may read `lines` and `committed` directly. It must
    // not call linesSoFar() or lastCommitted(), which lock the same non-recursive mutex and would
    // deadlock. Gives up with false after ten seconds.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, done);
    }
    std::vector<std::string> linesSoFar() {
        std::lock_guard guard(mutex);
        return lines;
    }
    // Zero stands for no commit notice yet; the first queued write takes ticket 1, so the two
    // cannot be confused.
    std::uint64_t lastCommitted() {
        std::lock_guard guard(mutex);
        return committed.empty() ? 0 : committed.back();
    }
};

// For conditions that no handler announces, such as the store's counters: polls every 2 ms for up
// to ten seconds. The last check after the loop gives a thread that was scheduled late one more
// look.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

class ClientStoreFullDisk : public ClientStore {
protected:
    FaultyDisk& disk = FaultyDisk::instance();
    void TearDown() override {
        // The faulty disk is one object for the whole process, so a test that ended early with it
        // full would spoil the tests after it.
        disk.full = false;
        ClientStore::TearDown();
    }
};

TEST_F(ClientStoreFullDisk, KeptWritesAreTriedAgainInOrderUntilTheDiskTakesThem) {
    const std::int64_t acceptedAt = 1700000007000;
    {
        auto store = open();
        ASSERT_TRUE(store);
        Notices notices;
        notices.watch(*store);
        std::string error;
        ASSERT_TRUE(store->insert({message(1, "+491"), message(2, "+492"), message(3, "+493"), message(4, "+494")},
                                  error))
            << error;
        disk.full = true;
        // Two writes of one row in one batch, and one of another row before
        // the failure shows and one after: each must land in its order.
        store->setAttempts(1, 5);
        store->setAttempts(1, 6);
        store->setAttempts(2, 7);
        store->markAccepted(3, acceptedAt);
        // Waiting for the failure line splits the writes in two groups: those above were queued
        // before the failure showed, those below join a queue that is already being retried.
        ASSERT_TRUE(notices.waitFor([&] { return !notices.lines.empty(); })) << "no failure reported";
        EXPECT_THAT(notices.linesSoFar()[0], HasSubstr(path));
        EXPECT_THAT(notices.linesSoFar()[0], HasSubstr("full"));
        EXPECT_THAT(notices.linesSoFar()[0], HasSubstr("kept and tried again"));
        // Follows the 7 queued earlier for the same row. If the retried batch were applied after
        // this one, the row would end with 7 instead of 8.
        store->setAttempts(2, 8);
        store->markHeld(4, 3);
        store->rememberFinal("MSG77777", 4102444800000);
        store->rememberKey(StoredKey{"order-77", "MSG77777", 4102444800000});

        // Meanwhile a submit fails, and does not wait for the disk.
        EXPECT_FALSE(store->insert({message(5, "+495")}, error));
        EXPECT_THAT(error, HasSubstr(path));
        // At least four failed commits show that the store retries by itself, while the next check
        // wants still a single line: the failure is reported when it begins and not at each retry.
        ASSERT_TRUE(eventually([&] { return store->stats().failedCommits >= 4; })) << "not tried again";
        EXPECT_EQ(notices.linesSoFar().size(), 1u) << "a line for each retry";
        // Inserts take no ticket, so this is the ticket of the newest queued write. The commit
        // notices have to stay below it while the disk is full and reach exactly it once there is
        // room.
        const std::uint64_t last = store->lastTicket();
        EXPECT_LT(notices.lastCommitted(), last) << "a commit that failed was reported";

        disk.full = false;
        ASSERT_TRUE(notices.waitFor([&] { return !notices.committed.empty() && notices.committed.back() == last; }))
            << "the kept writes never committed";
        ASSERT_EQ(notices.linesSoFar().size(), 2u);
        EXPECT_THAT(notices.linesSoFar()[1], HasSubstr("writes again"));
        EXPECT_TRUE(std::is_sorted(notices.committed.begin(), notices.committed.end()));
        EXPECT_TRUE(store->insert({message(5, "+495")}, error)) << error;
    }
    auto store = open();
    ASSERT_TRUE(store);
    const auto& rows = store->recovered();
    ASSERT_EQ(rows.size(), 5u);
    // 5 and then 6 were queued for this row, so 6 shows that writes to one row kept their order
    // through the failed commits.
    EXPECT_EQ(rows[0].attempts, 6);
    EXPECT_EQ(rows[1].attempts, 8);
    EXPECT_EQ(rows[2].acceptedAtMs, acceptedAt);
    EXPECT_TRUE(rows[3].held);
    // markHeld stores the attempts together with the held flag: markHeld(4, 3) gives both without
    // a setAttempts.
    EXPECT_EQ(rows[3].attempts, 3);
    EXPECT_EQ(rows[4].seq, 5);
    EXPECT_EQ(rows[4].attempts, 0) << "closed cleanly: nothing was lost";
    ASSERT_EQ(store->recoveredFinalRows().size(), 1u);
    EXPECT_EQ(store->recoveredFinalRows()[0].messageId, "MSG77777");
    // Asks with seqs 6 and 7, since rows 1 to 5 are in the file. "order-78" was never spent and
    // shows that the answer is not simply every key asked.
    EXPECT_THAT(keysKnownTo(*store, {"order-77", "order-78"}, 6), ElementsAre("order-77=MSG77777"));
}

// Close makes one last attempt; when that fails too, what is left is lost
// and the next open counts the unaccepted rows as possibly written.
struct CloseCase {
    const char* name;
    // Decides whether the attempt made by close can succeed. The two fields below are what the
    // next open must find as a result.
    bool freedBeforeClose;
    std::int64_t acceptedAtMs;  // as the next open finds row 1
    int attempts;               // as the next open finds row 2
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class ClientStoreCloseOnFullDisk : public ClientStoreFullDisk, public testing::WithParamInterface<CloseCase> {};

TEST_P(ClientStoreCloseOnFullDisk, MakesOneLastAttempt) {
    const CloseCase& c = GetParam();
    {
        StoreOptions options;
        // With the shortest and the longest retry delay both at a minute, no retry falls within
        // the test. A commit that succeeds after the first failure can then be credited to close.
        options.retryMinMs = options.retryMaxMs = 60000;  // only close tries again
        auto store = open(options);
        ASSERT_TRUE(store);
        Notices notices;
        notices.watch(*store);
        std::string error;
        ASSERT_TRUE(store->insert({message(1, "+491"), message(2, "+492")}, error)) << error;
        disk.full = true;
        store->markAccepted(1, 1700000001000);
        ASSERT_TRUE(notices.waitFor([&] { return !notices.lines.empty(); }));
        // A submit does not wait a minute for the retry.
        const auto submitting = std::chrono::steady_clock::now();
        // The next retry is up to a minute away, so the 30 second limit below tells an insert that
        // fails by itself from one that waited for that retry.
        EXPECT_FALSE(store->insert({message(3, "+493")}, error));
        EXPECT_LT(std::chrono::steady_clock::now() - submitting, 30s);
        disk.full = !c.freedBeforeClose;
        // Freed as soon as the last attempt has failed: a clean mark written
        // after it would reach the file.
        store->onFailure([&](const std::string& line) {
            // Replaces the handler that `notices` installed. The line comes when close gives up on
            // the queued writes; freeing the disk right then means that a wrong clean mark could
            // be written, and row 2 would come back with 0 attempts instead of 1.
            if (line.find("not stored") != std::string::npos) disk.full = false;
        });
        const auto closing = std::chrono::steady_clock::now();
        // Closed explicitly, and not by the end of the block, so that its time can be measured and
        // the disk freed after it.
        store->close();
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 30s) << "close waited for the retry";
        disk.full = false;
    }
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->recovered().size(), 2u);
    EXPECT_EQ(store->recovered()[0].acceptedAtMs, c.acceptedAtMs);
    EXPECT_EQ(store->recovered()[1].attempts, c.attempts);
}

// Freed in time, the last attempt commits the acceptance and the close is clean: row 1 has its
// time and row 2 stays at 0 attempts. Still full, the acceptance is lost, so row 1 reads 0, and
// the unclean end adds one possible write to row 2, 0 + 1 = 1.
INSTANTIATE_TEST_SUITE_P(, ClientStoreCloseOnFullDisk,
    testing::Values(CloseCase{"DiskFreedInTime", true, 1700000001000, 0},
                    CloseCase{"DiskStillFull", false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A file deleted or replaced under the store -----------------------------------

struct GoneCase {
    const char* name;
    std::function<void(const std::string& path)> remove;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }

class ClientStoreFileGone : public ClientStore, public testing::WithParamInterface<GoneCase> {};

TEST_P(ClientStoreFileGone, EveryInsertFailsNamingThePath) {
    auto store = open();
    ASSERT_TRUE(store);
    Notices notices;
    notices.watch(*store);
    std::string error;
    ASSERT_TRUE(store->insert({message(1, "+491")}, error)) << error;
    // On a Unix system the store's open descriptor still refers to the old file after this. Writes
    // would succeed and be lost with the last close, so the store has to compare the path with
    // what it holds open and cannot wait for an I/O error.
    GetParam().remove(path);
    const bool replaced = std::filesystem::exists(path);
    const std::string replacement = replaced ? readFile(path) : "";

    // Three rounds show that the refusal lasts and that the store does not recover by writing to
    // whatever is at the path now. The error is cleared in each round so that text from the one
    // before cannot pass the checks.
    for (std::int64_t seq = 2; seq <= 4; ++seq) {
        error.clear();
        EXPECT_FALSE(store->insert({message(seq, "+49")}, error)) << "insert " << seq;
        EXPECT_THAT(error, HasSubstr(path));
        EXPECT_THAT(error, HasSubstr("deleted or replaced"));
        // A queued write has no caller to return an error to, so its failure shows in the failure
        // line. Three of them, and the close, must still give one line in all.
        store->markAccepted(1, 1700000001000);
    }
    ASSERT_TRUE(notices.waitFor([&] { return !notices.lines.empty(); }));
    store->close();
    const auto lines = notices.linesSoFar();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(path + ": the file was deleted or replaced"));
    if (replaced) {
        // For the Replaced case: neither the failed inserts nor the close may touch a file that
        // the store did not open.
        EXPECT_EQ(readFile(path), replacement) << "the file now at the path was written";
    }
}

INSTANTIATE_TEST_SUITE_P(, ClientStoreFileGone,
    testing::Values(GoneCase{"Deleted",
                             [](const std::string& p) {
                                 std::filesystem::remove(p);
                                 // The "-wal" file may be missing; std::filesystem::remove then
                                 // returns false and does not throw.
                                 std::filesystem::remove(p + "-wal");
                             }},
                    GoneCase{"Replaced",
                             [](const std::string& p) {
                                 // Writes beside the path and renames over it, which puts a
                                 // different file there while the store keeps the old one open.
                                 // Writing to the path itself would change the very file the store
                                 // holds, which is damage and not replacement.
                                 writeFile(p + ".new", "another file");
                                 std::filesystem::rename(p + ".new", p);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A store on a read-only file system ---------------------------------------------

// Mounts a small tmpfs at `dir` in a mount namespace of this process's own:
// as root directly, else as root of a new user namespace. The process must
// have one thread. False when the system allows neither.
bool mountPrivateTmpfs(const std::string& dir, const char* size) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
        // The ids are read before unshare: in a new user namespace without a map they would read
        // as the overflow id, and the maps below would name the wrong user.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // The kernel lets an unprivileged process write gid_map only after setgroups has been
        // denied, so this has to come first.
        writeFile("/proc/self/setgroups", "deny");
        // The map reads inside id, outside id, count. For user 1000 it is "0 1000 1": root inside
        // the namespace is user 1000 outside, and no other id is mapped.
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Nothing mounted here may reach the namespace the test started in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string data = std::string("size=") + size;
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

TEST_F(ClientStore, AStoreOnAReadOnlyFileSystemCannotBeWrittenAndIsLeftAsItWas) {
    // Differs from the results 0, 1 and 2 used in the child, so the parent can tell a system that
    // forbids mounting from a failed check and skips the test.
    constexpr int NoMount = 77;
    const auto child = kq::test::runInChild(
        [&] {
            // Done in the child because the mount belongs to its namespace and disappears with it;
            // the parent never sees the tmpfs and has nothing to unmount.
            if (!mountPrivateTmpfs(dir, "4m")) return NoMount;
            makeStoreWithRows(path, 3);
            // The store was closed inside makeStoreWithRows. A file still open for writing would
            // make the kernel refuse to turn the file system read-only.
            if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return NoMount;
            const std::string before = readFile(path);
            std::string error;
            if (SqliteStore::open(path, {}, error)) return 1;
            // The reason goes to the child's standard output, where the parent checks its text;
            // the exit status can carry just the verdict.
            std::printf("%s\n", error.c_str());
            return readFile(path) == before && !std::filesystem::exists(path + "-wal") ? 0 : 2;
        },
        std::chrono::seconds(60));
    if (child.status == NoMount) GTEST_SKIP() << "this system lets no test mount a file system";
    ASSERT_FALSE(child.timedOut);
    EXPECT_EQ(child.status, 0) << "opened, or changed the file: " << child.out << child.err;
    EXPECT_THAT(child.out, HasSubstr("store " + path + ": cannot be written"));
}

// ---- Final ids -------------------------------------------------------------------------

struct FinalsCase {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> written;  // id, until as ms from now
    std::size_t maxFinals;
    // Time between purges of ids past their time. A minute is longer than a test should run, so no
    // purge comes before close; with 0 an expired id is gone from the file before the store
    // closes.
    int purgeMs;
    std::vector<std::string> inFile;     // after close, before the next open
    std::vector<std::string> recovered;  // by the next open, oldest first
};

void PrintTo(const FinalsCase& c, std::ostream* out) { *out << c.name; }

// Reads the table through SQLite itself and not through the store, because opening a store drops
// expired ids and would hide what close left behind. An unreadable file gives an empty list.
std::vector<std::string> finalsInFile(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<std::string> ids;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "SELECT message_id FROM final ORDER BY until",
                     [](void* list, int, char** values, char**) {
                         static_cast<std::vector<std::string>*>(list)->push_back(values[0]);
                         // Zero lets sqlite3_exec go on to the next row; any other value would
                         // abort the query after the first.
                         return 0;
                     },
                     &ids, nullptr);
    // SQLite usually hands out a connection even when the open fails, and it has to be closed
    // either way; closing a null one does nothing.
    sqlite3_close(db);
    return ids;
}

class ClientStoreFinals : public ClientStore, public testing::WithParamInterface<FinalsCase> {};

TEST_P(ClientStoreFinals, SurviveCloseUntilTheirTimeWithinTheBound) {
    const FinalsCase& c = GetParam();
    StoreOptions options;
    options.maxFinals = c.maxFinals;
    options.finalsPurgeMs = c.purgeMs;
    {
        auto store = open(options);
        ASSERT_TRUE(store);
        Notices notices;
        notices.watch(*store);
        // Taken once, so that the ids' times differ by exactly the amounts in the case and their
        // order does not depend on how long a commit takes.
        const auto now = std::chrono::system_clock::now();
        for (const auto& [id, fromNow] : c.written) {
            const std::int64_t until =
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() + fromNow;
            const std::uint64_t ticket = store->rememberFinal(id, until);
            // One commit each, so the bound is kept while running, not only at open.
            ASSERT_TRUE(notices.waitFor([&] { return !notices.committed.empty() && notices.committed.back() >= ticket; }));
        }
    }
    EXPECT_EQ(finalsInFile(path), c.inFile);
    // Opened with the default options and not the case's, so a list cut to the bound shows that
    // the first run had already cut it.
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<std::string> ids;
    for (const StoredFinal& row : store->recoveredFinalRows()) ids.push_back(row.messageId);
    EXPECT_EQ(ids, c.recovered);
    // On this run's steady clock, as far ahead as the file says.
    const auto steadyNow = kq::client::Clock::now();
    std::vector<kq::client::OutboxStore::Final> finals;
    store->eachRecoveredFinal([&](const kq::client::OutboxStore::Final& final) { finals.push_back(final); });
    ASSERT_EQ(finals.size(), c.recovered.size());
    for (std::size_t i = 0; i < finals.size(); ++i) {
        const auto& written = *std::find_if(c.written.begin(), c.written.end(),
                                            [&](const auto& w) { return w.first == finals[i].id; });
        const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(finals[i].until - steadyNow);
        // Time has passed since the write, so at most the original distance is left; 30 seconds
        // are allowed for a slow machine. An id written for 60000 ms ahead must be between 30001
        // and 60000 ms ahead here.
        EXPECT_LE(ahead.count(), written.second) << finals[i].id;
        EXPECT_GT(ahead.count(), written.second - 30000) << finals[i].id;
    }
}

constexpr std::int64_t Minute = 60000;

// In the bound case each id is committed by itself with room for two: the third pushes out
// MSGEEEE1 and the fourth MSGEEEE2, leaving 3 and 4. The two expired cases differ in the purge
// time: MSGCCCC1 is still in the file after close and goes at open, MSGDDDD1 is gone before close.
INSTANTIATE_TEST_SUITE_P(, ClientStoreFinals,
    testing::Values(
        FinalsCase{"KeptUntilTheirTime", {{"MSGAAAA1", Minute}, {"MSGAAAA2", 2 * Minute}}, 10, Minute,
                   {"MSGAAAA1", "MSGAAAA2"}, {"MSGAAAA1", "MSGAAAA2"}},
        FinalsCase{"OldestFirst", {{"MSGBBBB2", 2 * Minute}, {"MSGBBBB1", Minute}}, 10, Minute,
                   {"MSGBBBB1", "MSGBBBB2"}, {"MSGBBBB1", "MSGBBBB2"}},
        FinalsCase{"PastTheirTimeForgottenAtOpen", {{"MSGCCCC1", -1000}, {"MSGCCCC2", Minute}}, 10, Minute,
                   {"MSGCCCC1", "MSGCCCC2"}, {"MSGCCCC2"}},
        FinalsCase{"PastTheirTimeForgottenWhileRunning", {{"MSGDDDD1", -1000}, {"MSGDDDD2", Minute}}, 10, 0,
                   {"MSGDDDD2"}, {"MSGDDDD2"}},
        FinalsCase{"OldestGoFirstPastTheBound",
                   {{"MSGEEEE1", Minute}, {"MSGEEEE2", 2 * Minute}, {"MSGEEEE3", 3 * Minute}, {"MSGEEEE4", 4 * Minute}},
                   2, Minute, {"MSGEEEE3", "MSGEEEE4"}, {"MSGEEEE3", "MSGEEEE4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStore, TheBoundOnFinalsHoldsAtOpenForAFileThatHasMore) {
    StoreOptions wide;
    wide.maxFinals = 100;
    {
        auto store = open(wide);
        ASSERT_TRUE(store);
        // The times rise by 1 ms with `i`, which fixes which ids count as oldest: with room for
        // three of five, MSGFFFF0 and MSGFFFF1 have to go.
        for (int i = 0; i < 5; ++i) store->rememberFinal("MSGFFFF" + std::to_string(i), 4102444800000 + i);
    }
    StoreOptions narrow;
    narrow.maxFinals = 3;
    {
        auto store = open(narrow);
        ASSERT_TRUE(store);
        std::vector<std::string> ids;
        for (const StoredFinal& row : store->recoveredFinalRows()) ids.push_back(row.messageId);
        EXPECT_THAT(ids, ElementsAre("MSGFFFF2", "MSGFFFF3", "MSGFFFF4"));
    }
    // Checks the file as well as the recovered list, so that the surplus is known to be deleted
    // and not just skipped while loading.
    EXPECT_THAT(finalsInFile(path), ElementsAre("MSGFFFF2", "MSGFFFF3", "MSGFFFF4"));
}

// ---- Schema 1 ------------------------------------------------------------------------

// A file as the first kqClient store wrote it: no held flag, no finals.
void makeSchemaOneStore(const std::string& path, bool cleanClose) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Three kinds of row: 1 was never written, 2 has two recorded writes and no acceptance, 3 is
    // accepted. WAL is set before BEGIN because SQLite does not change to it inside a transaction.
    // The clean_close value decides whether the next open treats the last run as crashed.
    const std::string sql = std::string(R"sql(
        PRAGMA journal_mode=WAL;
        BEGIN;
        CREATE TABLE message(
          seq INTEGER PRIMARY KEY, message_id TEXT NOT NULL, recipient BLOB NOT NULL,
          text BLOB NOT NULL, originator BLOB NOT NULL, message_type BLOB NOT NULL,
          service_provider BLOB NOT NULL, attempts INTEGER NOT NULL,
          submitted_at INTEGER NOT NULL, accepted_at INTEGER);
        CREATE TABLE state(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
        INSERT INTO message VALUES(1, 'MSG00001', '+491', 'one', '', 'SMS:TEXT', '', 0, 1700000000001, NULL);
        INSERT INTO message VALUES(2, 'MSG00002', '+492', 'two', '', 'SMS:TEXT', '', 2, 1700000000002, NULL);
        INSERT INTO message VALUES(3, 'MSG00003', '+493', 'three', '', 'SMS:TEXT', '', 1, 1700000000003, 1700000000100);
        PRAGMA application_id=1802584940; PRAGMA user_version=1;)sql") +
                            "INSERT INTO state VALUES('clean_close', " + (cleanClose ? "1" : "0") + "); COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Returns -1 when the file cannot be read, which no expected schema number equals.
std::int64_t userVersion(const std::string& path) {
    sqlite3* db = nullptr;
    std::int64_t version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA user_version",
                     [](void* out, int, char** values, char**) {
                         *static_cast<std::int64_t*>(out) = std::atoll(values[0]);
                         return 0;
                     },
                     &version, nullptr);
    sqlite3_close(db);
    return version;
}

TEST_F(ClientStore, ASchemaOneFileIsBroughtUpAndKeepsItsRows) {
    for (const bool cleanClose : {true, false}) {
        SCOPED_TRACE(cleanClose ? "closed cleanly" : "crashed");
        // Removes the whole directory and not just the database, so that no side file of the round
        // before is applied to the new one.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        makeSchemaOneStore(path, cleanClose);
        {
            auto store = open();
            ASSERT_TRUE(store);
            const auto& rows = store->recovered();
            ASSERT_EQ(rows.size(), 3u);
            EXPECT_EQ(rows[0].text, "one");
            // After a crash the two unaccepted rows gain one possible write, 0 to 1 and 2 to 3,
            // just as in a file of the current schema. The accepted row keeps its 1 in both
            // rounds.
            EXPECT_EQ(rows[0].attempts, cleanClose ? 0 : 1);
            EXPECT_FALSE(rows[0].written);
            EXPECT_EQ(rows[1].attempts, cleanClose ? 2 : 3);
            EXPECT_TRUE(rows[1].written);
            EXPECT_EQ(rows[2].acceptedAtMs, 1700000000100);
            EXPECT_EQ(rows[2].attempts, 1);
            EXPECT_FALSE(rows[0].held);
            EXPECT_EQ(store->nextSeq(), 4);
            EXPECT_TRUE(store->recoveredFinalRows().empty());
            EXPECT_EQ(rows[1].priority, 0);
            EXPECT_EQ(rows[1].ttlMs, 0);
            EXPECT_EQ(rows[1].idemKey, "");
            // What schema 2 adds works at once.
            store->markHeld(1, 1);
            store->rememberFinal("MSG00003", 4102444800000);
            store->remove(3);
        }
        // Read after the store has closed and before it is opened again, so the number is known to
        // be in the file.
        EXPECT_EQ(userVersion(path), StoreSchema);
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->recovered().size(), 2u);
        EXPECT_TRUE(store->recovered()[0].held);
        ASSERT_EQ(store->recoveredFinalRows().size(), 1u);
        EXPECT_EQ(store->recoveredFinalRows()[0].messageId, "MSG00003");
    }
}

// ---- Held and written messages ---------------------------------------------------------

TEST_F(ClientStore, HeldAndWrittenRowsComeBackAsSuchAfterACrash) {
    crashAfter([&] {
        std::string error;
        auto store = SqliteStore::open(path, {}, error);
        if (!store) ::_exit(3);
        if (!store->insert({message(1, "+491"), message(2, "+492"), message(3, "+493")}, error)) ::_exit(4);
        // The four rows cover the cases apart: rows 1 and 4 have no recorded write, row 2 has one,
        // and row 3 is held with 2 attempts. After the crash attempts go from 0 to 1 for row 1 and
        // from 1 to 2 for row 2, while row 3 stays at 2.
        store->setAttempts(2, 1);
        store->markHeld(3, 2);
        if (!store->insert({message(4, "+494")}, error)) ::_exit(5);  // the sync point
        crash();
    });
    auto store = open();
    ASSERT_TRUE(store);
    const auto recovered = store->recoveredMessages();
    ASSERT_EQ(recovered.size(), 4u);
    // Never recorded as written: the crash may have hidden one write.
    EXPECT_FALSE(recovered[0].written);
    EXPECT_EQ(recovered[0].message.attempts, 1);
    EXPECT_TRUE(recovered[1].written);
    EXPECT_EQ(recovered[1].message.attempts, 2);
    // Held: never written again, so the crash added nothing.
    EXPECT_TRUE(recovered[2].unconfirmed);
    EXPECT_TRUE(recovered[2].written);
    EXPECT_EQ(recovered[2].message.attempts, 2);
    EXPECT_FALSE(recovered[1].unconfirmed);
}

// ---- Tickets ---------------------------------------------------------------------------

TEST_F(ClientStore, CommitsReportTheirTicketsInOrderSharingSyncs) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->lastTicket(), 0u);
    std::string error;
    std::vector<StoredMessage> rows;
    // Fifty rows exist before the writes begin, matching the `1 + i % 50` below, so each write has
    // a row to change.
    for (int i = 1; i <= 50; ++i) rows.push_back(message(i, "+49"));
    ASSERT_TRUE(store->insert(rows, error)) << error;
    EXPECT_EQ(store->lastTicket(), 0u) << "an insert took a ticket";

    Notices notices;
    std::thread::id handlerThread;
    store->onCommit([&](std::uint64_t through) {
        // Without the store's lock: the handler may call the store.
        static_cast<void>(store->stats());
        std::lock_guard guard(notices.mutex);
        handlerThread = std::this_thread::get_id();
        notices.committed.push_back(through);
        notices.changed.notify_all();
    });
    // Inserts from another thread commit in between.
    std::thread submitter([&] {
        // The thread has an error string of its own; `error` belongs to the main thread.
        std::string failure;
        for (int i = 51; i <= 70; ++i) {
            EXPECT_TRUE(store->insert({message(i, "+49")}, failure)) << failure;
        }
    });
    constexpr int Writes = 3000;
    std::uint64_t previous = 0;
    for (int i = 0; i < Writes; ++i) {
        const std::int64_t seq = 1 + i % 50;
        const std::uint64_t ticket = i % 2 ? store->setAttempts(seq, i) : store->markAccepted(seq, 1700000000000 + i);
        // Tickets count queued writes without gaps, although another thread inserts meanwhile.
        // This lets the outbox treat a notice "through N" as covering every write up to N.
        EXPECT_EQ(ticket, previous + 1);
        previous = ticket;
    }
    submitter.join();
    EXPECT_EQ(store->lastTicket(), static_cast<std::uint64_t>(Writes));
    ASSERT_TRUE(notices.waitFor([&] { return !notices.committed.empty() && notices.committed.back() == Writes; }));
    std::lock_guard guard(notices.mutex);
    EXPECT_TRUE(std::is_sorted(notices.committed.begin(), notices.committed.end()));
    // Together with the sorted check this makes the notices strictly increasing: a commit that
    // holds nothing but inserts must not announce the previous ticket again.
    EXPECT_EQ(std::adjacent_find(notices.committed.begin(), notices.committed.end()), notices.committed.end())
        << "a commit reported a ticket again";
    // 3000 writes may cause fewer than 750 notices, so on average more than four writes share a
    // sync.
    EXPECT_LT(notices.committed.size(), static_cast<std::size_t>(Writes) / 4) << "a commit for each write";
    // Handlers run on the store's thread and not on the caller's, which is why Notices needs its
    // mutex and why a slow handler holds up later commits.
    EXPECT_NE(handlerThread, std::this_thread::get_id());
}

// ---- Priority, validity and idempotency keys ---------------------------------------------

// A message as the outbox hands it to the store.
Message outboxMessage(std::int64_t seq, bool high, Clock::duration validity, const std::string& key) {
    // The order serves as the row's seq in the file, and the id comes from the same seq as in
    // message(), so both ways of building a row agree.
    Message m;
    m.id = message(seq, "").messageId;
    m.order = static_cast<std::uint64_t>(seq);
    m.content->recipient = "+49" + std::to_string(seq);
    m.content->text = "text of " + std::to_string(seq);
    m.high = high;
    m.validity = validity;
    m.key = key;
    return m;
}

// For queries that give a single number. Without a row the result stays -1, which the key test
// uses to recognise an id that is no longer in the file.
std::int64_t queryNumber(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t number = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db, sql,
                     [](void* out, int, char** values, char**) {
                         *static_cast<std::int64_t*>(out) = std::atoll(values[0]);
                         return 0;
                     },
                     &number, nullptr);
    sqlite3_close(db);
    return number;
}

struct FieldsCase {
    bool high;
    Clock::duration validity;
    std::string key;
    std::int64_t ttlMs;  // as the file holds it
};

const std::string LongestKey = [] {
    // Holds quotes, a semicolon and a comment mark, so a key pasted into SQL instead of bound
    // would break the statement. It is padded with '~' to 64 bytes.
    std::string key = "it's \"quoted\"; -- DROP TABLE message";
    key.resize(64, '~');
    return key;
}();

// A stored ttl of 0 means the client's own message_ttl_ms, so a short validity has to be rounded
// up: 300 microseconds become 1 ms and not 0.
const std::vector<FieldsCase> FieldsCases = {
    {true, 1500ms, "order-1", 1500},
    {false, 0ms, "", 0},  // the client's message_ttl_ms, and no key
    {true, 0ms, LongestKey, 0},
    {false, 7 * 24h, "k", 7 * 24 * 3600000LL},
    // A validity of its own never turns into the client's by rounding.
    {false, 300us, "sub-millisecond", 1},
};

TEST_F(ClientStore, PriorityValidityAndKeySurviveACleanCloseAndACrash) {
    // Hands the store to the caller's pointer so that it is still open when the child crashes, and
    // reports failure as a bool because assertions made in the child would be lost.
    const auto openAndInsert = [&](std::unique_ptr<SqliteStore>& store) {
        std::string error;
        store = SqliteStore::open(path, {}, error);
        if (!store) return false;
        std::vector<Message> batch;
        for (std::size_t i = 0; i < FieldsCases.size(); ++i) {
            const FieldsCase& c = FieldsCases[i];
            batch.push_back(outboxMessage(static_cast<std::int64_t>(i) + 1, c.high, c.validity, c.key));
        }
        return insertMessages(*store, batch);
    };
    for (const bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "crashed" : "closed cleanly");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (crashed) {
            crashAfter([&] {
                std::unique_ptr<SqliteStore> store;
                if (!openAndInsert(store)) ::_exit(3);
                crash();
            });
        } else {
            std::unique_ptr<SqliteStore> store;
            ASSERT_TRUE(openAndInsert(store));
        }
        auto store = open();
        ASSERT_TRUE(store);
        // Confirms that the two rounds really differ; without it a child that closed its store
        // cleanly would pass the crash round unnoticed.
        EXPECT_EQ(store->endedUnclean(), crashed);
        const auto recovered = store->recoveredMessages();
        ASSERT_EQ(recovered.size(), FieldsCases.size());
        for (std::size_t i = 0; i < FieldsCases.size(); ++i) {
            const FieldsCase& c = FieldsCases[i];
            SCOPED_TRACE("message " + std::to_string(i + 1));
            EXPECT_EQ(store->recovered()[i].priority, c.high ? 1 : 0);
            EXPECT_EQ(store->recovered()[i].ttlMs, c.ttlMs);
            const Message& m = recovered[i].message;
            EXPECT_EQ(m.high, c.high);
            EXPECT_EQ(m.validity, std::chrono::milliseconds(c.ttlMs));
            EXPECT_EQ(m.key, c.key);
        }
        store.reset();
        // No key is NULL in the file, not a key of no bytes.
        EXPECT_EQ(queryNumber(path, "SELECT count(*) FROM message WHERE idem_key IS NULL"), 1);
    }
}

// A file as the second schema wrote it: held messages and final ids, no
// priority, validity or keys.
void makeSchemaTwoStore(const std::string& path) {
    // Starts from the schema 1 file and applies the changes on top, as an upgraded file would
    // look. The wrapper is needed because a fatal failure in the inner helper would otherwise not
    // stop this function.
    ASSERT_NO_FATAL_FAILURE(makeSchemaOneStore(path, true));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql = R"sql(
        BEGIN;
        ALTER TABLE message ADD COLUMN held INTEGER NOT NULL DEFAULT 0;
        CREATE TABLE final(
          until INTEGER NOT NULL, message_id TEXT NOT NULL,
          PRIMARY KEY(until, message_id)) WITHOUT ROWID;
        UPDATE message SET held = 1, attempts = 3 WHERE seq = 2;
        INSERT INTO final VALUES(4102444800000, 'MSG00009');
        PRAGMA user_version=2;
        COMMIT;)sql";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST_F(ClientStore, ASchemaTwoFileIsBroughtUpAndItsMessagesGetTheDefaults) {
    ASSERT_NO_FATAL_FAILURE(makeSchemaTwoStore(path));
    {
        auto store = open();
        ASSERT_TRUE(store);
        const auto recovered = store->recoveredMessages();
        ASSERT_EQ(recovered.size(), 3u);
        EXPECT_EQ(recovered[0].message.content->text, "one");
        EXPECT_TRUE(recovered[1].unconfirmed);
        EXPECT_EQ(recovered[1].message.attempts, 3);
        ASSERT_TRUE(recovered[2].acceptedAt);
        for (const auto& item : recovered) {
            SCOPED_TRACE(item.message.id);
            EXPECT_FALSE(item.message.high);
            EXPECT_EQ(item.message.validity, Clock::duration::zero()) << "not the client's message_ttl_ms";
            EXPECT_EQ(item.message.key, "");
        }
        ASSERT_EQ(store->recoveredFinalRows().size(), 1u);
        EXPECT_EQ(store->recoveredFinalRows()[0].messageId, "MSG00009");
        EXPECT_EQ(store->nextOrder(), 4u);
        // "order-3" is not spent yet, so the probe stores it as seq 10 and removes it again. It
        // stays clear of seq 4, which the next insert uses.
        EXPECT_THAT(keysKnownTo(*store, {"order-3"}, 10), ElementsAre());
        // What schema 3 adds works at once.
        std::vector<Message> batch;
        batch.push_back(outboxMessage(4, true, 2s, "order-4"));
        ASSERT_TRUE(insertMessages(*store, batch));
        // The key is recorded before the message is removed, in the order the outbox uses, so a
        // crash between the two could not leave message 3 gone with its key unknown.
        store->rememberKey(StoredKey{"order-3", "MSG00003", 4102444800000});
        store->remove(3);
    }
    EXPECT_EQ(userVersion(path), StoreSchema);
    auto store = open();
    ASSERT_TRUE(store);
    const auto recovered = store->recoveredMessages();
    ASSERT_EQ(recovered.size(), 3u);
    EXPECT_EQ(recovered[2].message.key, "order-4");
    EXPECT_TRUE(recovered[2].message.high);
    EXPECT_EQ(recovered[2].message.validity, 2s);
    // Message 4 is still open with "order-4", yet insert does not name that key: it knows spent
    // keys, not the keys of messages still in the outbox.
    EXPECT_THAT(keysKnownTo(*store, {"order-4", "order-3"}, 10), ElementsAre("order-3=MSG00003"));
    store.reset();
    EXPECT_EQ(queryNumber(path, "SELECT until FROM spent_key WHERE idem_key = 'order-3'"), 4102444800000);
}

// A file as the third schema wrote it: final ids without their outcome.
void makeSchemaThreeStore(const std::string& path) {
    // Adds to the schema 2 file the columns, the key table and a second final id. Its time is 1 ms
    // after that of MSG00009, so the two have a fixed order.
    ASSERT_NO_FATAL_FAILURE(makeSchemaTwoStore(path));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql = R"sql(
        BEGIN;
        ALTER TABLE message ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE message ADD COLUMN ttl_ms INTEGER NOT NULL DEFAULT 0;
        ALTER TABLE message ADD COLUMN idem_key TEXT;
        CREATE TABLE spent_key(
          idem_key TEXT PRIMARY KEY, message_id TEXT NOT NULL, until INTEGER NOT NULL) WITHOUT ROWID;
        CREATE INDEX spent_key_until ON spent_key(until);
        INSERT INTO final VALUES(4102444800001, 'MSG00008');
        PRAGMA user_version=3;
        COMMIT;)sql";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Upgraded, the old final ids stay (without an outcome to tell), and a new
// one keeps its outcome across a reopen.
TEST_F(ClientStore, ASchemaThreeFileIsBroughtUpAndKeepsTheOutcomesOfNewFinals) {
    ASSERT_NO_FATAL_FAILURE(makeSchemaThreeStore(path));
    using Lookup = kq::client::OutboxStore::Lookup;
    constexpr int Failed = 4;  // KQC_FAILED; the store keeps the number as it is given
    kq::client::OutboxStore::Ended found;
    std::string error;
    {
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->recovered().size(), 3u);
        EXPECT_EQ(store->recoveredFinalRows().size(), 2u);
        // The id is among the final ids, but a row from schema 3 has no outcome to tell, so the
        // lookup answers as it does for an id it has never seen, such as MSG00099 below.
        EXPECT_EQ(store->ended("MSG00008", found, error), Lookup::Unknown) << "no outcome was recorded";
        // In order: outcome, status code, status message, attempts and time in milliseconds, as
        // the checks after the reopen read them back.
        const kq::client::OutboxStore::Ended ended{Failed, "5", "unknown subscriber", 2, 1700000000500};
        store->rememberFinal("MSG00010", 4102444800002, &ended);
    }
    EXPECT_EQ(userVersion(path), StoreSchema);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->recoveredFinalRows().size(), 3u);
    ASSERT_EQ(store->ended("MSG00010", found, error), Lookup::Found) << error;
    EXPECT_EQ(found.outcome, Failed);
    EXPECT_EQ(found.statusCode, "5");
    EXPECT_EQ(found.statusMessage, "unknown subscriber");
    EXPECT_EQ(found.attempts, 2);
    EXPECT_EQ(found.atMs, 1700000000500);
    EXPECT_EQ(store->ended("MSG00008", found, error), Lookup::Unknown);
    EXPECT_EQ(store->ended("MSG00099", found, error), Lookup::Unknown);
}

struct SpentKeyWrite {
    std::string key, id;
    std::int64_t fromNowMs;  // its until
};

struct KeysCase {
    const char* name;
    std::vector<SpentKeyWrite> written;
    int purgeMs;
    // The three lists follow a key through its life, because being in the file and being known to
    // a submit are separate: an expired key can still be stored and must already be unknown.
    std::vector<std::string> knownWhileOpen;   // "key=id" a submit finds once they are written
    std::vector<std::string> inFile;           // "key=id" after close, before the next open
    std::vector<std::string> knownAtNextOpen;  // "key=id" a submit finds at the next open
};

void PrintTo(const KeysCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> keysInFile(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<std::string> keys;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "SELECT idem_key || '=' || message_id FROM spent_key ORDER BY until",
                     [](void* list, int, char** values, char**) {
                         static_cast<std::vector<std::string>*>(list)->push_back(values[0]);
                         return 0;
                     },
                     &keys, nullptr);
    sqlite3_close(db);
    return keys;
}

std::int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ClientStoreKeys : public ClientStore, public testing::WithParamInterface<KeysCase> {};

TEST_P(ClientStoreKeys, SurviveCloseUntilTheirTime) {
    const KeysCase& c = GetParam();
    StoreOptions options;
    options.finalsPurgeMs = c.purgeMs;
    // The bound on final ids is no bound on keys: a key never goes early.
    options.maxFinals = 1;
    // Every key written, and one never written.
    std::vector<std::string> asked;
    // A case may spend a key twice, as SpentAgainTheLaterWins does with "order-1". Asking for it
    // once keeps the answers to one entry a key.
    for (const SpentKeyWrite& w : c.written)
        if (std::find(asked.begin(), asked.end(), w.key) == asked.end()) asked.push_back(w.key);
    asked.push_back("order-never");
    {
        // Outlives the store, whose close commits the rows asked with.
        Notices notices;
        auto store = open(options);
        ASSERT_TRUE(store);
        notices.watch(*store);
        for (const SpentKeyWrite& w : c.written) {
            // The time is given on the steady clock, which means nothing to another run. The store
            // has to convert it to wall-clock time for the file, and the checks after close
            // compare it there.
            store->keySpent({w.key, w.id, Clock::now() + std::chrono::milliseconds(w.fromNowMs)});
            // No other thread writes to this store, so the last ticket is the one this key just
            // took.
            const std::uint64_t ticket = store->lastTicket();
            // One commit each, so that a purge while running sees the ones before.
            ASSERT_TRUE(notices.waitFor(
                [&] { return !notices.committed.empty() && notices.committed.back() >= ticket; }));
        }
        EXPECT_THAT(keysKnownTo(*store, asked, 1000), testing::UnorderedElementsAreArray(c.knownWhileOpen));
    }
    EXPECT_EQ(keysInFile(path), c.inFile);
    // In wall-clock time, as far ahead as they were written.
    for (const SpentKeyWrite& w : c.written) {
        // Looks up by message id and not by key, because a key can be spent twice. An id that was
        // purged or replaced has no row, gives -1 and is skipped.
        const std::string sql = "SELECT until FROM spent_key WHERE message_id = '" + w.id + "'";
        const std::int64_t until = queryNumber(path, sql.c_str());
        if (until < 0) continue;
        EXPECT_LE(until - wallNowMs(), w.fromNowMs) << w.key;
        EXPECT_GT(until - wallNowMs(), w.fromNowMs - 30000) << w.key;
    }
    auto store = open(options);
    ASSERT_TRUE(store);
    EXPECT_THAT(keysKnownTo(*store, asked, 1000), testing::UnorderedElementsAreArray(c.knownAtNextOpen));
}

// Three keys stay although maxFinals is 1. `inFile` is ordered by time, so "order-2" at one minute
// comes before "order-1" at two; the other two lists are compared in any order. MSGBBBB1 expired
// with no purge due: it is in the file, yet no submit finds it.
INSTANTIATE_TEST_SUITE_P(, ClientStoreKeys,
    testing::Values(
        KeysCase{"KeptUntilTheirTimeWithoutABound",
                 {{"order-1", "MSGAAAA1", 2 * Minute},
                  {"order-2", "MSGAAAA2", Minute},
                  {"order-3", "MSGAAAA3", 3 * Minute}},
                 Minute,
                 {"order-1=MSGAAAA1", "order-2=MSGAAAA2", "order-3=MSGAAAA3"},
                 {"order-2=MSGAAAA2", "order-1=MSGAAAA1", "order-3=MSGAAAA3"},
                 {"order-2=MSGAAAA2", "order-1=MSGAAAA1", "order-3=MSGAAAA3"}},
        // Still in the file until a purge, and yet no longer known.
        KeysCase{"PastTheirTimeForgottenAtOpen",
                 {{"order-1", "MSGBBBB1", -1000}, {"order-2", "MSGBBBB2", Minute}}, Minute,
                 {"order-2=MSGBBBB2"}, {"order-1=MSGBBBB1", "order-2=MSGBBBB2"}, {"order-2=MSGBBBB2"}},
        KeysCase{"PastTheirTimeForgottenWhileRunning",
                 {{"order-1", "MSGCCCC1", -1000}, {"order-2", "MSGCCCC2", Minute}}, 0,
                 {"order-2=MSGCCCC2"}, {"order-2=MSGCCCC2"}, {"order-2=MSGCCCC2"}},
        KeysCase{"SpentAgainTheLaterWins",
                 {{"order-1", "MSGDDDD1", Minute}, {"order-1", "MSGDDDD2", 2 * Minute}}, Minute,
                 {"order-1=MSGDDDD2"}, {"order-1=MSGDDDD2"}, {"order-1=MSGDDDD2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The outbox spends a key just before it finishes the key's message; a
// crash that cuts the commits between the two still finds the key. Commits
// of at most three writes cut between each other pair.
TEST_F(ClientStore, AKeySpentBeforeItsMessageFinishesSurvivesACrashBetweenThem) {
    constexpr int Messages = 6;
    // Tickets: 1 holds the store thread; the key of message i is 2i, its
    // finish 2i + 1. The commits take [2, 3, 4] first: key 1, finish 1,
    // key 2.
    constexpr std::uint64_t CutAfter = 4;
    const auto keyOf = [](int i) { return "order-" + std::to_string(i); };
    crashAfter([&] {
        StoreOptions options;
        // Batches of three against pairs of two make the commits fall between a key and its
        // finish: [2, 3, 4] ends after the key of message 2, whose finish is ticket 5.
        options.maxBatch = 3;
        std::string error;
        auto store = SqliteStore::open(path, options, error);
        if (!store) ::_exit(3);
        std::vector<Message> batch;
        for (int i = 1; i <= Messages; ++i) batch.push_back(outboxMessage(i, false, 0ms, keyOf(i)));
        if (!insertMessages(*store, batch)) ::_exit(4);
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false, released = false;
        // Set after the insert, so the first ticket it is called for is 1. That call blocks the
        // store thread until the test has queued everything; the next one comes with 4 and kills
        // the process from inside the handler, before tickets 5 and later are committed.
        store->onCommit([&](std::uint64_t through) {
            if (through >= CutAfter) crash();
            std::unique_lock guard(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(guard, [&] { return released; });
        });
        store->setAttempts(1, 0);
        {
            // Every write below waits for the store thread, so the commits
            // take them in batches of three.
            std::unique_lock guard(mutex);
            if (!changed.wait_for(guard, 30s, [&] { return holding; })) ::_exit(5);
        }
        for (const Message& m : batch) {
            store->keySpent({m.key, m.id, Clock::now() + 1h});
            store->finished(m);
        }
        // One write to hold the thread and two for each of six messages: 1 + 12 = 13. Any other
        // number would put the cut in a different place and prove nothing.
        if (store->lastTicket() != 1 + 2 * Messages) ::_exit(6);
        {
            std::lock_guard guard(mutex);
            released = true;
        }
        changed.notify_all();
        // The crash comes from the store's thread, so this thread just has to stay alive with the
        // store open. Should the crash not come, the exit status after the sleep shows it.
        std::this_thread::sleep_for(30s);
        ::_exit(8);
    });
    auto store = open();
    ASSERT_TRUE(store);
    std::set<std::string> left, spent;
    for (const auto& item : store->recoveredMessages()) left.insert(item.message.key);
    std::vector<std::string> keys;
    for (int i = 1; i <= Messages; ++i) keys.push_back(keyOf(i));
    // Keeps the part before '=', since the check is about which keys are known and not about their
    // ids.
    for (const std::string& known : keysKnownTo(*store, keys, 100)) spent.insert(known.substr(0, known.find('=')));
    for (int i = 1; i <= Messages; ++i) {
        // The rule under test: for each message either the message or its spent key is in the
        // file. With neither, a submit repeated with that key would send the SMS a second time.
        EXPECT_TRUE(left.count(keyOf(i)) || spent.count(keyOf(i))) << "message " << i << " finished, its key forgotten";
    }
    // The cut fell where it was meant to: message 1 finished, message 2's
    // key spent with the message still there.
    EXPECT_EQ(left, std::set<std::string>({keyOf(2), keyOf(3), keyOf(4), keyOf(5), keyOf(6)}));
    EXPECT_EQ(spent, std::set<std::string>({keyOf(1), keyOf(2)}));
}

}  // namespace
