#include "journal.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>

namespace kq::send {

namespace {

// "kqSd": marks kqSend's journals.
constexpr int ApplicationId = 0x6B715364;
constexpr int SchemaVersion = 1;
// Records read at once, when the journal is checked and while it is read
// beside the input.
constexpr std::size_t ReadPart = 4096;

constexpr const char* Schema = R"sql(
CREATE TABLE input(identity TEXT NOT NULL);
CREATE TABLE line(
  line INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL,
  outcome TEXT NOT NULL,
  status_code TEXT NOT NULL,
  status_message TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  submitted_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL);
)sql";

std::string column(sqlite3_stmt* statement, int index) {
    const auto* text = sqlite3_column_text(statement, index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// The one integer a query yields, or 0 when it yields none or fails.
std::int64_t integerOf(sqlite3* db, const char* sql) {
    sqlite3_stmt* query = nullptr;
    std::int64_t value = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK && sqlite3_step(query) == SQLITE_ROW)
        value = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
    return value;
}

}  // namespace

// FNV-1a over the content, twice with different offsets, plus its length:
// an identity check against using the wrong journal, not a defence against
// a forger.
std::string inputIdentity(std::string_view content) {
    IdentityHash hash;
    hash.add(content);
    return hash.value();
}

void IdentityHash::add(std::string_view piece) {
    for (const char c : piece) {
        for (auto& h : hash) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ULL;
        }
    }
    size += piece.size();
}

std::string IdentityHash::value() const {
    char text[64];
    std::snprintf(text, sizeof text, "fnv1a:%016llx%016llx:%zu",
                  static_cast<unsigned long long>(hash[0]),
                  static_cast<unsigned long long>(hash[1]), size);
    return text;
}

Journal::Journal(sqlite3* db) : db(db) {}

Journal::~Journal() {
    std::string ignored;
    flush(ignored);
    sqlite3_close_v2(db);
}

std::unique_ptr<Journal> Journal::open(const std::string& path, const std::string& identity,
                                       std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = "journal " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<Journal> journal(new Journal(db));
    const auto fail = [&](const std::string& why) {
        error = "journal " + path + ": " + why;
        return nullptr;
    };
    sqlite3_busy_timeout(db, 0);

    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &query, nullptr) != SQLITE_OK)
        return fail(std::string("not a kqSend journal (") + sqlite3_errmsg(db) + ")");
    sqlite3_finalize(query);
    const std::int64_t application = integerOf(db, "PRAGMA application_id");
    const std::int64_t tables = integerOf(db, "SELECT count(*) FROM sqlite_master");

    if (application == 0 && tables == 0) {
        // The identity goes in through a bound value, never pasted into SQL.
        if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, (std::string("BEGIN;") + Schema).c_str(), nullptr, nullptr,
                         nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(db));
        if (sqlite3_prepare_v2(db, "INSERT INTO input VALUES(?1)", -1, &query, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(db));
        sqlite3_bind_text(query, 1, identity.c_str(), -1, SQLITE_TRANSIENT);
        const bool inserted = sqlite3_step(query) == SQLITE_DONE;
        sqlite3_finalize(query);
        const std::string mark = "PRAGMA application_id=" + std::to_string(ApplicationId) +
                                 "; PRAGMA user_version=" + std::to_string(SchemaVersion) +
                                 "; COMMIT;";
        if (!inserted || sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(sqlite3_errmsg(db));
        return journal;
    }
    if (application != ApplicationId) return fail("not a kqSend journal");

    std::string stored;
    if (sqlite3_prepare_v2(db, "SELECT identity FROM input", -1, &query, nullptr) != SQLITE_OK)
        return fail(std::string("damaged (") + sqlite3_errmsg(db) + ")");
    if (sqlite3_step(query) == SQLITE_ROW) stored = column(query, 0);
    sqlite3_finalize(query);
    if (stored != identity) return fail("kept for another input; give a new journal for this one");

    // Every record read once: a read that would stop early later would leave
    // lines looking never sent.
    std::vector<LineRecord> part;
    int last = 0;
    std::string readError;
    do {
        if (!journal->recordsAfter(last, ReadPart, part, readError)) return fail("damaged (" + readError + ")");
        if (!part.empty()) last = part.back().line;
    } while (!part.empty());
    return journal;
}

bool Journal::recordsAfter(int line, std::size_t most, std::vector<LineRecord>& into, std::string& error) {
    into.clear();
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT line, message_id, outcome, status_code, status_message, "
                           "attempts, submitted_at, finished_at FROM line WHERE line > ?1 ORDER BY line LIMIT ?2",
                           -1, &query, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_int(query, 1, line);
    sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(most));
    int stepped;
    while ((stepped = sqlite3_step(query)) == SQLITE_ROW) {
        LineRecord record;
        record.line = sqlite3_column_int(query, 0);
        record.messageId = column(query, 1);
        record.outcome = column(query, 2);
        record.statusCode = column(query, 3);
        record.statusMessage = column(query, 4);
        record.attempts = sqlite3_column_int(query, 5);
        record.submittedAtMs = sqlite3_column_int64(query, 6);
        record.finishedAtMs = sqlite3_column_int64(query, 7);
        into.push_back(std::move(record));
    }
    if (stepped != SQLITE_DONE) error = sqlite3_errmsg(db);
    sqlite3_finalize(query);
    return stepped == SQLITE_DONE;
}

bool JournalReader::fill() {
    if (at < part.size()) return true;
    if (ended) return false;
    at = 0;
    if (!journal.recordsAfter(last, ReadPart, part, failure) || part.empty()) {
        part.clear();
        ended = true;
        return false;
    }
    last = part.back().line;
    return true;
}

bool JournalReader::next(LineRecord& record) {
    if (!fill()) return false;
    record = part[at++];
    return true;
}

const LineRecord* JournalReader::find(int line) {
    while (fill()) {
        const LineRecord& record = part[at];
        if (record.line > line) return nullptr;
        ++at;
        if (record.line == line) return &record;
    }
    return nullptr;
}

void Journal::record(const LineRecord& line) { pending.push_back(line); }

bool Journal::flush(std::string& error) {
    if (pending.empty()) return true;
    sqlite3_stmt* upsert = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO line VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                 -1, &upsert, nullptr) == SQLITE_OK;
    for (std::size_t i = 0; ok && i < pending.size(); ++i) {
        const LineRecord& r = pending[i];
        sqlite3_bind_int(upsert, 1, r.line);
        sqlite3_bind_text(upsert, 2, r.messageId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 3, r.outcome.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 4, r.statusCode.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 5, r.statusMessage.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(upsert, 6, r.attempts);
        sqlite3_bind_int64(upsert, 7, r.submittedAtMs);
        sqlite3_bind_int64(upsert, 8, r.finishedAtMs);
        ok = sqlite3_step(upsert) == SQLITE_DONE;
        sqlite3_reset(upsert);
    }
    sqlite3_finalize(upsert);
    if (ok) ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        error = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    pending.clear();
    return true;
}

}  // namespace kq::send
