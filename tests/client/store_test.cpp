// The durable outbox on its own: what survives a clean close and a crash,
// who may hold a file, and which files are refused and left untouched.
#include "store.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

namespace {

using kq::client::SqliteStore;
using kq::client::StoredMessage;
using kq::client::StoreOptions;
using testing::HasSubstr;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

StoredMessage message(std::int64_t seq, const std::string& recipient) {
    StoredMessage row;
    row.seq = seq;
    row.messageId = "MSG" + std::to_string(100000 + seq).substr(1);
    row.recipient = recipient;
    row.text = std::string("text & \x02 of ") + recipient;  // any bytes go as they are
    row.originator = "kq";
    row.messageType = "SMS:TEXT";
    row.submittedAtMs = 1700000000000 + seq;
    return row;
}

[[noreturn]] void crash() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(7);
}

class ClientStore : public testing::Test {
protected:
    std::string dir = kq::test::makeTempDir();
    std::string path = dir + "/outbox.db";

    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<SqliteStore> open(const StoreOptions& options = {}) {
        std::string error;
        auto store = SqliteStore::open(path, options, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    std::string refusal() {
        std::string error;
        EXPECT_FALSE(SqliteStore::open(path, {}, error)) << "opened " << path;
        return error;
    }

    // Runs `body` in a child that must end by calling crash(), with its
    // store still open, as a crashed application does.
    void crashAfter(const std::function<void()>& body) {
        const auto child = kq::test::runInChild(
            [&] {
                body();
                return 6;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(!child.timedOut && child.signal == SIGKILL) << "child status " << child.status << child.err;
    }
};

TEST_F(ClientStore, CleanCloseKeepsOpenRowsInSubmissionOrder) {
    {
        auto store = open();
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->recovered().empty());
        EXPECT_EQ(store->nextSeq(), 1);
        std::string error;
        ASSERT_TRUE(store->insert({message(1, "+491"), message(2, "+492"), message(3, "+493")}, error))
            << error;
        ASSERT_TRUE(store->insert({message(4, "+494")}, error)) << error;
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
    EXPECT_EQ(rows[0].messageId, message(1, "").messageId);
    EXPECT_EQ(rows[0].text, message(1, "+491").text);
    EXPECT_EQ(rows[0].submittedAtMs, message(1, "").submittedAtMs);
    EXPECT_EQ(rows[1].acceptedAtMs, 1700000009999);
    EXPECT_EQ(rows[0].acceptedAtMs, 0);
    // A clean close knows every write: nothing is added.
    EXPECT_EQ(rows[0].attempts, 0);
    EXPECT_EQ(rows[2].attempts, 2);
    EXPECT_EQ(store->nextSeq(), 5);
}

TEST_F(ClientStore, CrashCountsEveryUnacceptedRowAsPossiblyWritten) {
    crashAfter([&] {
        std::string error;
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
    EXPECT_EQ(rows[0].attempts, 0) << "an accepted message is never written again";
    EXPECT_EQ(rows[1].attempts, 1);
    EXPECT_EQ(rows[2].attempts, 1);
    store.reset();
    // The next open after a clean close adds nothing more.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recovered()[1].attempts, 1);
}

TEST_F(ClientStore, OneClientPerFile) {
    auto holder = open();
    ASSERT_TRUE(holder);
    EXPECT_THAT(refusal(), HasSubstr("in use"));

    const auto child = kq::test::runInChild(
        [&] {
            std::string error;
            const bool opened = SqliteStore::open(path, {}, error) != nullptr;
            return opened ? 1 : error.find("in use") != std::string::npos ? 0 : 2;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(!child.timedOut && child.status == 0) << "another process: " << child.status;

    holder.reset();
    EXPECT_TRUE(open()) << "a closed store may be opened again";
}

// Each case leaves a file at the path that must be refused and left as it is.
struct Damage {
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

void makeStoreWithRows(const std::string& path, int rows) {
    std::string error;
    auto store = SqliteStore::open(path, {}, error);
    ASSERT_TRUE(store) << error;
    std::vector<StoredMessage> batch;
    for (int i = 1; i <= rows; ++i) batch.push_back(message(i, std::string(200, 'r')));
    ASSERT_TRUE(store->insert(batch, error)) << error;
}

void PrintTo(const Damage& c, std::ostream* out) { *out << c.name; }

class ClientStoreDamage : public ClientStore, public testing::WithParamInterface<Damage> {};

TEST_P(ClientStoreDamage, IsRefusedAndLeftUnchanged) {
    GetParam().make(path);
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());
    const std::string error = refusal();
    EXPECT_THAT(error, HasSubstr(path));
    EXPECT_THAT(error, HasSubstr(GetParam().reason));
    EXPECT_EQ(readFile(path), before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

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
        Damage{"NewerSchema", [](const std::string& p) { makeForeignDatabase(p, 0x6B71436C, 3); },
               "newer"},
        Damage{"Truncated",
               [](const std::string& p) {
                   makeStoreWithRows(p, 2000);
                   const std::string whole = readFile(p);
                   writeFile(p, whole.substr(0, whole.size() / 2));
               },
               "damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientStore, EmptyFileBecomesANewStore) {
    writeFile(path, "");
    auto store = open();
    ASSERT_TRUE(store);
    std::string error;
    EXPECT_TRUE(store->insert({message(1, "+491")}, error)) << error;
}

TEST_F(ClientStore, ConcurrentInsertsShareCommits) {
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "synchronous FULL" : "synchronous NORMAL");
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
                submitters.emplace_back([&, t] {
                    for (int i = 0; i < PerThread; ++i) {
                        std::string error;
                        if (!store->insert({message(1 + t * PerThread + i, "+49")}, error)) ++failures;
                    }
                });
            }
            for (auto& submitter : submitters) submitter.join();
            EXPECT_EQ(failures, 0);
            const auto stats = store->stats();
            EXPECT_EQ(stats.statements, static_cast<std::uint64_t>(Threads * PerThread));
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
    store.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->recovered().size(), 1u);
    EXPECT_EQ(reopened->recovered()[0].seq, 1);
}

}  // namespace
