// The SQLite layer's ownership check, shared by kqClient's store and kqSend's
// journal: which files it takes as new or ours, which it refuses and why, and
// that it changes none but a new one.
#include "sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

namespace {

using kq::sqlite::Claim;
using testing::HasSubstr;

// The first three strings are words for the refusal lines: "ledger" leads each one, "test ledger"
// fills "not a test ledger" and "ledger tool" fills "written by a newer ledger tool". The
// application id and the schema number 3 are what a file must carry to be ours, so the cases below
// repeat both values.
constexpr kq::sqlite::FileKind Kind{"ledger", "test ledger", "ledger tool", 0x6B715474, 3};

// Binary mode keeps every byte for the comparisons. A missing file reads as an empty string,
// because the failed stream is at its end at once, so Missing needs no case of its own.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller opens it as a database.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A SQLite file with one table of `rows` rows, marked as given.
void makeDatabase(const std::string& path, int applicationId, int userVersion, int rows = 1) {
    kq::sqlite::Database db;
    ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) << db.error();
    // The marks are set in the same transaction as the table. With rows = 1 the recursion stops at
    // its first row, since 1 < 1 is false; each row is a number padded with zeros to 400
    // characters, so 2000 rows make a file of more than 800000 bytes.
    const std::string sql =
        "BEGIN; CREATE TABLE item(name TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO item SELECT printf('%0400d', i) FROM n;"
        "PRAGMA application_id=" + std::to_string(applicationId) +
        "; PRAGMA user_version=" + std::to_string(userVersion) + "; COMMIT;";
    ASSERT_TRUE(db.exec(sql.c_str())) << db.error();
}

struct FileCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    Claim expected;
    const char* reason;  // in the refusal line; "" for a file that is taken
};

// GoogleTest finds this by the argument's type and prints the case's name in place of a dump of
// the struct's bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class ClientSqliteClaim : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the directory's name over the X's, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kqsqlite.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/file.db";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string path;
};

TEST_P(ClientSqliteClaim, TakesOnlyItsOwnFilesAndLeavesThemAsTheyWere) {
    const FileCase& c = GetParam();
    c.make(path);
    const std::string before = readFile(path);
    std::string reason;
    {
        // The block ends the database object before the file is compared and before the side files
        // are looked for.
        kq::sqlite::Database db;
        // SQLite reads nothing of the file's content while opening it, so even a text file opens
        // here and it is the claim that must refuse it. The create flag is for the Missing case.
        ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) << db.error();
        EXPECT_EQ(kq::sqlite::claim(db, Kind, reason), c.expected) << reason;
    }
    if (c.expected == Claim::Refused) {
        // The refusal must begin by naming the kind and the path, so that a user with several
        // files knows which one is meant.
        EXPECT_THAT(reason, HasSubstr("ledger " + path + ": "));
        EXPECT_THAT(reason, HasSubstr(c.reason));
    } else {
        EXPECT_EQ(reason, "");
    }
    // Taking the lock may give an empty file its first page; nothing else is
    // written before the caller creates its schema.
    if (c.expected != Claim::New) {
        EXPECT_EQ(readFile(path), before) << "the file was changed";
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    , ClientSqliteClaim,
    testing::Values(
        FileCase{"Missing", [](const std::string&) {}, Claim::New, ""},
        FileCase{"Empty", [](const std::string& p) { writeFile(p, ""); }, Claim::New, ""},
        FileCase{"Ours", [](const std::string& p) { makeDatabase(p, 0x6B715474, 3); }, Claim::Ours,
                 ""},
        FileCase{"NotSqlite",
                 [](const std::string& p) { writeFile(p, std::string(4096, '\x5a') + "no database"); },
                 Claim::Refused, "not a test ledger ("},
        FileCase{"TextFile", [](const std::string& p) { writeFile(p, "recipient,text\n+49,hi\n"); },
                 Claim::Refused, "not a test ledger ("},
        FileCase{"UnmarkedDatabase", [](const std::string& p) { makeDatabase(p, 0, 0); },
                 Claim::Refused, "not a test ledger (another application's database)"},
        FileCase{"AnotherApplication", [](const std::string& p) { makeDatabase(p, 0x12345678, 3); },
                 Claim::Refused, "not a test ledger (another application's database)"},
        FileCase{"NewerSchema", [](const std::string& p) { makeDatabase(p, 0x6B715474, 4); },
                 Claim::Refused, "written by a newer ledger tool (schema 4)"},
        FileCase{"OlderSchema", [](const std::string& p) { makeDatabase(p, 0x6B715474, 2); },
                 Claim::Refused, "not a test ledger (no schema)"},
        FileCase{"Damaged",
                 [](const std::string& p) {
                     // Half of this file still holds the whole first page, where SQLite keeps the
                     // application id and the user version. The marks therefore match, and only
                     // the missing pages can lead to "damaged" in place of "not a test ledger".
                     makeDatabase(p, 0x6B715474, 3, 2000);
                     const std::string whole = readFile(p);
                     writeFile(p, whole.substr(0, whole.size() / 2));
                 },
                 Claim::Refused, "damaged"}),
    [](const auto& info) { return std::string(info.param.name); });

// A kind that brings schema 2 files up to 3 takes them as older, and still
// refuses what it cannot bring up; none of them is changed by the claim.
TEST(ClientSqliteClaimOlder, TakesOnlySchemasItCanBringUp) {
    // The sixth value is the oldest schema this kind brings up. With 3 as its own and 2 as the
    // oldest, 2 is Older, 3 is Ours, and 1 and 4 are refused for opposite reasons.
    constexpr kq::sqlite::FileKind Migrating{"ledger", "test ledger", "ledger tool", 0x6B715474, 3, 2};
    char pattern[] = "/tmp/kqsqlite.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const struct {
        int version;
        Claim expected;
        const char* reason;
    } cases[] = {{1, Claim::Refused, "no schema"}, {2, Claim::Older, ""}, {3, Claim::Ours, ""},
                 {4, Claim::Refused, "newer"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("schema " + std::to_string(c.version));
        const std::string path = dir + "/v" + std::to_string(c.version) + ".db";
        makeDatabase(path, 0x6B715474, c.version);
        const std::string before = readFile(path);
        std::string reason;
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE)) << db.error();
        EXPECT_EQ(kq::sqlite::claim(db, Migrating, reason), c.expected) << reason;
        EXPECT_THAT(reason, HasSubstr(c.reason));
        if (c.expected != Claim::Refused) {
            // The claim only reports the age: a schema 2 file must still say 2 here, as bringing
            // it up is the caller's work.
            EXPECT_EQ(kq::sqlite::schemaVersion(db), c.version);
        }
        EXPECT_EQ(readFile(path), before);
    }
    std::filesystem::remove_all(dir);
}

// A claimed new file, once given its schema and stamped in one transaction,
// is ours on the next open.
TEST(ClientSqliteStamp, NewFileStampedWithItsSchemaIsOursNextTime) {
    char pattern[] = "/tmp/kqsqlite.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/file.db";
    std::string reason;
    {
        kq::sqlite::Database db;
        ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) << db.error();
        ASSERT_EQ(kq::sqlite::claim(db, Kind, reason), Claim::New) << reason;
        // The transaction stays open across the stamp. A stop before the COMMIT then leaves
        // neither the table nor the marks, and not a table without marks, which the next claim
        // would refuse as another application's.
        ASSERT_TRUE(db.exec("BEGIN; CREATE TABLE item(name TEXT);")) << db.error();
        ASSERT_TRUE(kq::sqlite::stamp(db, Kind)) << db.error();
        ASSERT_TRUE(db.exec("COMMIT")) << db.error();
    }
    kq::sqlite::Database db;
    // Without the create flag, a file that was never written fails to open here and cannot pass as
    // a new one.
    ASSERT_TRUE(db.open(path, SQLITE_OPEN_READWRITE)) << db.error();
    EXPECT_EQ(kq::sqlite::claim(db, Kind, reason), Claim::Ours) << reason;
    std::filesystem::remove_all(dir);
}

}  // namespace
