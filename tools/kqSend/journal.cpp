#include "journal.h"

#include "recipient.h"

#include <cstdio>

namespace kq::send {

namespace {

// "kqSd": marks kqSend's journals. Schema 1 and 2 journals are brought up to 3.
constexpr std::int64_t Schema = 3;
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

// Schema 3: what each line held, so that an edited input's unchanged lines
// are found again.
constexpr const char* SchemaThree = R"sql(
ALTER TABLE line ADD COLUMN recipient TEXT NOT NULL DEFAULT '';
ALTER TABLE line ADD COLUMN text_digest TEXT NOT NULL DEFAULT '';
)sql";

constexpr const char* Columns =
    "line, message_id, outcome, status_code, status_message, attempts, submitted_at, finished_at, send_key, "
    "recipient, text_digest";

constexpr std::string_view SettledOutcomes[] = {"accepted", "delivered", "failed", "rejected", "unconfirmed",
                                                "submitted"};
constexpr const char* SettledSql = "('accepted','delivered','failed','rejected','unconfirmed','submitted')";
// Settled outcomes of a message that went to the gateway: a new journal
// would send those lines again.
constexpr const char* SentSql = "('accepted','delivered','failed','unconfirmed','submitted')";

// The nth record with a recipient and text is matched to the nth line that
// holds them, so a repeated line is carried over as often as it was kept.
// The records are numbered into an indexed table first: a join of two
// numbered subqueries takes several times as long on a large journal.
constexpr const char* MatchEdited = R"sql(
CREATE TEMP TABLE kept AS
SELECT phone, text_digest, kept_line,
       row_number() OVER (PARTITION BY phone, text_digest ORDER BY kept_line) AS nth
FROM (SELECT recipient_match(recipient) AS phone, text_digest, line AS kept_line
      FROM main.line WHERE recipient <> '');
CREATE INDEX temp.kept_content ON kept(phone, text_digest, nth);
CREATE TEMP TABLE carried AS
SELECT e.line AS line, o.message_id AS message_id, o.outcome AS outcome, o.status_code AS status_code,
       o.status_message AS status_message, o.attempts AS attempts, o.submitted_at AS submitted_at,
       o.finished_at AS finished_at, o.send_key AS send_key, o.recipient AS recipient,
       o.text_digest AS text_digest
FROM (SELECT line, phone, text_digest,
             row_number() OVER (PARTITION BY phone, text_digest ORDER BY line) AS nth
      FROM temp.edited) AS e
JOIN temp.kept AS k ON k.phone = e.phone AND k.text_digest = e.text_digest AND k.nth = e.nth
JOIN main.line AS o ON o.line = k.kept_line;
)sql";

// A recipient as one phone, so that a number only written another way
// ("0049151..." kept, "+49151..." now) is a line unchanged, not one sent
// again.
std::string phoneOf(std::string_view recipient, sms::Rules rules) {
    sms::Recipient checked = sms::checkRecipient(recipient, rules);
    return checked.problem.empty() ? std::move(checked.canonical) : std::string(recipient);
}

void recipientMatch(sqlite3_context* context, int, sqlite3_value** values) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const std::string phone =
        phoneOf(text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(values[0])))
                     : std::string_view(),
                *static_cast<const sms::Rules*>(sqlite3_user_data(context)));
    sqlite3_result_text(context, phone.data(), static_cast<int>(phone.size()), SQLITE_TRANSIENT);
}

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

std::int64_t countOf(sqlite::Database& db, const std::string& sql, bool& ok) {
    std::int64_t count = 0;
    ok = ok && db.queryInteger(sql.c_str(), count);
    return count;
}

// What a journal kept for another input says: what each way on does.
std::string editedAdvice(std::int64_t sent) {
    const std::string count = std::to_string(sent);
    if (sent == 0)
        return "kept for another version of this input, of which no line was sent yet. --resume-edited carries "
               "its records over to the lines that are unchanged; a new journal (another --journal FILE) starts "
               "afresh";
    return "kept for another version of this input, of which " + count + (sent == 1 ? " line was" : " lines were") +
           " already sent. --resume-edited sends only the lines that are new or changed (a line with the same "
           "recipient and text keeps its outcome and is not sent again); a new journal (another --journal FILE) "
           "sends every line again, the " + count + " already sent included";
}

}  // namespace

bool isSettled(std::string_view outcome) {
    for (const std::string_view settled : SettledOutcomes)
        if (outcome == settled) return true;
    return false;
}

std::string textDigest(std::string_view text) {
    IdentityHash hash;
    hash.add(text);
    // The first half of the hash: beside the recipient, enough to tell a
    // line's text from another's, at half the size in a large journal.
    return hash.value().substr(6, 16);
}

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
                                       bool takeEdited, std::string& error) {
    std::unique_ptr<Journal> journal(new Journal());
    journal->path = path;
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
            !db.exec(SchemaTwo) || !db.exec(SchemaThree) || !query.prepare(db, "INSERT INTO input VALUES(?1)"))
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
    const std::int64_t version = sqlite::schemaVersion(db);
    if (stored != identity) {
        bool counted = true;
        const std::int64_t sent =
            countOf(db, std::string("SELECT count(*) FROM line WHERE outcome IN ") + SentSql, counted);
        if (!counted) return fail("damaged (" + db.error() + ")");
        if (!takeEdited) return fail(editedAdvice(sent));
        if (version < Schema && sent > 0)
            return fail("kept by an earlier kqSend, which did not record each line's recipient and text, so "
                        "--resume-edited cannot tell which lines are unchanged; a new journal (another --journal "
                        "FILE) sends every line again, the " + std::to_string(sent) + " already sent included");
        journal->earlierIdentity = stored;
    }
    // Only a journal of this input, or one given to carry over, is changed,
    // and all at once.
    if (claim == sqlite::Claim::Older &&
        !(db.exec("BEGIN") && (version >= 2 || db.exec(SchemaTwo)) && db.exec(SchemaThree) &&
          sqlite::stamp(db, JournalFile) && db.exec("COMMIT"))) {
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
    if (!query.prepare(db, (std::string("SELECT ") + Columns + " FROM line WHERE line > ?1 ORDER BY line LIMIT ?2").c_str())) {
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
        record.recipient = query.columnText(9);
        record.textDigest = query.columnText(10);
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

bool Journal::flush(std::string& error) { return commit({}, error); }

bool Journal::writeAhead(const std::vector<LineRecord>& lines, std::string& error) { return commit(lines, error); }

bool Journal::commit(const std::vector<LineRecord>& ahead, std::string& error) {
    const bool withPending = !holding && !pending.empty();
    if (!withPending && ahead.empty()) return true;
    sqlite::Statement upsert;
    bool ok = db.exec("BEGIN") &&
              upsert.prepare(db, (std::string("INSERT OR REPLACE INTO line(") + Columns +
                                  ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                                     .c_str());
    const auto put = [&](const LineRecord& r) {
        upsert.bind(1, r.line);
        upsert.bindText(2, r.messageId);
        upsert.bindText(3, r.outcome);
        upsert.bindText(4, r.statusCode);
        upsert.bindText(5, r.statusMessage);
        upsert.bind(6, r.attempts);
        upsert.bind(7, r.submittedAtMs);
        upsert.bind(8, r.finishedAtMs);
        upsert.bindText(9, r.key);
        upsert.bindText(10, r.recipient);
        upsert.bindText(11, r.textDigest);
        return upsert.run();
    };
    // The lines about to be handed over go last: nothing kept earlier is
    // newer than they are.
    for (std::size_t i = 0; ok && withPending && i < pending.size(); ++i) ok = put(pending[i]);
    for (std::size_t i = 0; ok && i < ahead.size(); ++i) ok = put(ahead[i]);
    if (ok) ok = db.exec("COMMIT");
    if (!ok) {
        error = db.error();
        db.exec("ROLLBACK");
        return false;
    }
    if (withPending) pending.clear();
    return true;
}

bool Journal::failCarryOver(const std::string& why, std::string& error) {
    error = "journal " + path + ": " + why;
    carryInsert.reset();
    if (db.inTransaction()) db.exec("ROLLBACK");
    return false;
}

bool Journal::beginCarryOver(bool recipientsAsWritten, std::string& error) {
    carryInsert = std::make_unique<sqlite::Statement>();
    matchRules = recipientsAsWritten ? sms::Rules::AsWritten : sms::Rules::Normalise;
    if (sqlite3_create_function_v2(db.handle(), "recipient_match", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   &matchRules, recipientMatch, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !db.exec("BEGIN") ||
        !db.exec("CREATE TEMP TABLE edited(line INTEGER PRIMARY KEY, phone TEXT NOT NULL, "
                 "text_digest TEXT NOT NULL)") ||
        !carryInsert->prepare(db, "INSERT INTO temp.edited VALUES(?1, ?2, ?3)"))
        return failCarryOver(db.error(), error);
    return true;
}

bool Journal::carryLine(int line, std::string_view recipient, std::string_view digest, std::string& error) {
    carryInsert->bind(1, line);
    carryInsert->bindText(2, phoneOf(recipient, matchRules));
    carryInsert->bindText(3, digest);
    return carryInsert->run() || failCarryOver(db.error(), error);
}

bool Journal::finishCarryOver(const std::string& identity, CarriedOver& carried, std::string& error) {
    carryInsert.reset();
    bool ok = true;
    const std::string settled = std::string(" WHERE outcome IN ") + SettledSql;
    carried.earlierSettled = countOf(db, "SELECT count(*) FROM main.line" + settled, ok);
    const std::int64_t unknown = countOf(db, "SELECT count(*) FROM main.line" + settled + " AND recipient = ''", ok);
    carried.lines = countOf(db, "SELECT count(*) FROM temp.edited", ok);
    ok = ok && db.exec(MatchEdited);
    carried.carried = countOf(db, "SELECT count(*) FROM temp.carried", ok);
    carried.carriedSettled = countOf(db, "SELECT count(*) FROM temp.carried" + settled, ok);
    if (!ok) return failCarryOver(db.error(), error);
    // A settled line that cannot be recognised would be sent again.
    if (unknown > 0)
        return failCarryOver("settled lines without their recipient and text (kept by an earlier kqSend): " +
                                 std::to_string(unknown) + ", so --resume-edited cannot tell whether they changed",
                             error);
    if (carried.carried == 0 && carried.earlierSettled > 0)
        return failCarryOver("no line of this input has the recipient and text of a line it kept: it is another "
                             "input's; give a new journal for this one",
                             error);
    sqlite::Statement rename;
    ok = db.exec("DELETE FROM main.line") &&
         db.exec((std::string("INSERT INTO main.line(") + Columns + ") SELECT " + Columns + " FROM temp.carried")
                     .c_str()) &&
         rename.prepare(db, "UPDATE input SET identity = ?1");
    if (ok) {
        rename.bindText(1, identity);
        ok = rename.run();
    }
    ok = ok && db.exec("DROP TABLE temp.carried; DROP TABLE temp.kept; DROP TABLE temp.edited") && db.exec("COMMIT");
    if (!ok) return failCarryOver(db.error(), error);
    earlierIdentity.clear();
    return true;
}

}  // namespace kq::send
