#include "journal.h"

#include <cstdio>

namespace kq::send {

namespace {

// "kqSd": marks kqSend's journals. Schema 1 journals are brought up to 2.
constexpr std::int64_t Schema = 2;
constexpr sqlite::FileKind JournalFile{"journal", "kqSend journal", "kqSend", 0x6B715364, Schema, 1};
// Records read at once, when the journal is checked and while it is read
// beside the input.
constexpr std::size_t ReadPart = 4096;

constexpr const char* SchemaOne = R"sql(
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

// Schema 2: the key each line's message was submitted with, so a resumed
// run submits it with the same one.
constexpr const char* SchemaTwo = "ALTER TABLE line ADD COLUMN send_key TEXT NOT NULL DEFAULT ''";

// Whether another connection holds the file; tried without waiting and
// without reading or writing anything of it. A file that is no database at
// all is not held: the claim that follows says what it is.
bool heldElsewhere(sqlite::Database& db) {
    sqlite3_busy_timeout(db.handle(), 0);
    if (db.exec("BEGIN EXCLUSIVE")) {
        db.exec("COMMIT");
        return false;
    }
    return db.errorCode() == SQLITE_BUSY || db.errorCode() == SQLITE_LOCKED;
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

Journal::~Journal() {
    std::string ignored;
    flush(ignored);
}

std::unique_ptr<Journal> Journal::open(const std::string& path, const std::string& identity,
                                       std::string& error) {
    std::unique_ptr<Journal> journal(new Journal());
    sqlite::Database& db = journal->db;
    const auto fail = [&](const std::string& why) {
        error = "journal " + path + ": " + why;
        return nullptr;
    };
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return fail(db.error());
    // Held until the run ends, so that a second kqSend on the same journal
    // is refused at once instead of sending the same lines alongside.
    if (!db.exec("PRAGMA locking_mode=EXCLUSIVE")) return fail(db.error());
    if (heldElsewhere(db)) {
        error = "journal " + path + " is in use by another kqSend";
        return nullptr;
    }
    const sqlite::Claim claim = sqlite::claim(db, JournalFile, error);
    if (claim == sqlite::Claim::Refused) return nullptr;

    sqlite::Statement query;
    if (claim == sqlite::Claim::New) {
        // The identity goes in through a bound value, never pasted into SQL.
        if (!db.exec("PRAGMA journal_mode=WAL") || !db.exec("BEGIN") || !db.exec(SchemaOne) ||
            !db.exec(SchemaTwo) || !query.prepare(db, "INSERT INTO input VALUES(?1)"))
            return fail(db.error());
        query.bindText(1, identity);
        if (!query.run() || !sqlite::stamp(db, JournalFile) || !db.exec("COMMIT"))
            return fail(db.error());
        return journal;
    }

    std::string stored;
    {
        sqlite::Statement read;
        if (!read.prepare(db, "SELECT identity FROM input")) return fail("damaged (" + db.error() + ")");
        if (read.step() == SQLITE_ROW) stored = read.columnText(0);
    }
    if (stored != identity) return fail("kept for another input; give a new journal for this one");
    // Only a journal of this input is changed, and all at once.
    if (claim == sqlite::Claim::Older &&
        !(db.exec("BEGIN") && db.exec(SchemaTwo) && sqlite::stamp(db, JournalFile) && db.exec("COMMIT"))) {
        const std::string why = db.error();
        if (db.inTransaction()) db.exec("ROLLBACK");
        return fail(why);
    }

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
    sqlite::Statement query;
    if (!query.prepare(db,
                       "SELECT line, message_id, outcome, status_code, status_message, "
                       "attempts, submitted_at, finished_at, send_key FROM line WHERE line > ?1 ORDER BY line LIMIT ?2")) {
        error = db.error();
        return false;
    }
    query.bind(1, line);
    query.bind(2, static_cast<std::int64_t>(most));
    int stepped;
    while ((stepped = query.step()) == SQLITE_ROW) {
        LineRecord record;
        record.line = query.columnInt(0);
        record.messageId = query.columnText(1);
        record.outcome = query.columnText(2);
        record.statusCode = query.columnText(3);
        record.statusMessage = query.columnText(4);
        record.attempts = query.columnInt(5);
        record.submittedAtMs = query.columnInt64(6);
        record.finishedAtMs = query.columnInt64(7);
        record.key = query.columnText(8);
        into.push_back(std::move(record));
    }
    if (stepped != SQLITE_DONE) error = db.error();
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
    sqlite::Statement upsert;
    bool ok = db.exec("BEGIN") &&
              upsert.prepare(db, "INSERT OR REPLACE INTO line VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (std::size_t i = 0; ok && i < pending.size(); ++i) {
        const LineRecord& r = pending[i];
        upsert.bind(1, r.line);
        upsert.bindText(2, r.messageId);
        upsert.bindText(3, r.outcome);
        upsert.bindText(4, r.statusCode);
        upsert.bindText(5, r.statusMessage);
        upsert.bind(6, r.attempts);
        upsert.bind(7, r.submittedAtMs);
        upsert.bind(8, r.finishedAtMs);
        upsert.bindText(9, r.key);
        ok = upsert.run();
    }
    if (ok) ok = db.exec("COMMIT");
    if (!ok) {
        error = db.error();
        db.exec("ROLLBACK");
        return false;
    }
    pending.clear();
    return true;
}

}  // namespace kq::send
