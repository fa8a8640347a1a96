/*
 * Keeps messages, their status history and inbound SMS in an SQLite file, written by one thread
 * and read through a second connection. insert() and record() only queue work; the writer takes
 * the whole queue, applies it in one transaction and then answers the submits. Events also go to a
 * journal before they are queued, and open() replays what a kill left there. Outcomes that arrive
 * before their message has a record wait in `early`. A purge of old rows runs in small batches
 * inside the same transactions. The calls go open(), setRetention(), start(), then the rest;
 * `lock` guards what callers share with the writer, `readerLock` the reading connection.
 */
#include "records.h"

#include "clock.h"
#include "log.h"

#include <algorithm>
#include <chrono>

namespace kq::relay {

namespace {

constexpr sqlite::FileKind RecordsKind{"records", "kqRelay records file", "kqRelay", 0x6B715252, 1};
// Another connection's lock is waited for this long before SQLite reports the file as busy.
constexpr int BusyTimeoutMs = 5000;
// An idle writer still commits now and then, so /readyz learns of a data
// directory that stopped taking writes.
constexpr auto ProbeInterval = std::chrono::seconds(5);
// An outcome whose message never gets a record (a report for an id of
// another program, say) is forgotten after this.
constexpr std::int64_t EarlyOutcomeKeepMs = 120000;
// How often old records are looked for, after the pass at start.
constexpr auto PurgeInterval = std::chrono::hours(1);

// What the purge looks its rows up by; made for files older than it, too.
constexpr const char* PurgeIndexes = R"(
CREATE INDEX IF NOT EXISTS messages_finished ON messages(finished_ms) WHERE final = 1;
CREATE INDEX IF NOT EXISTS inbound_by_time ON inbound(received_ms);
)";
// The journal begins a new file past this size or age, and drops the old one
// once all it holds is committed. The age keeps a quiet relay's journal from
// holding lines older than the purge's cutoff, which a start would bring back.
constexpr std::size_t JournalRotateBytes = 1 << 20;
constexpr auto JournalRotateAge = std::chrono::minutes(10);

// AUTOINCREMENT keeps a purged id from being given out again, so an old id never points to a newer
// message. The index on idem_key covers only rows that have a key, which lets messages without one
// repeat freely. No foreign key ties history to messages: whoever deletes a message has to delete
// its history too. probe holds a single row that idle commits update.
constexpr const char* Schema = R"(
CREATE TABLE messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  client_id TEXT NOT NULL,
  recipient TEXT NOT NULL,
  recipient_key TEXT NOT NULL,
  originator TEXT NOT NULL,
  type TEXT NOT NULL,
  priority TEXT NOT NULL,
  ttl_s INTEGER NOT NULL,
  idem_key TEXT,
  body_hash BLOB NOT NULL,
  text TEXT,
  segments INTEGER NOT NULL,
  status TEXT NOT NULL,
  status_code TEXT NOT NULL DEFAULT '',
  status_message TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  final INTEGER NOT NULL DEFAULT 0,
  submitted_ms INTEGER NOT NULL,
  accepted_ms INTEGER NOT NULL DEFAULT 0,
  finished_ms INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX messages_by_key ON messages(account, idem_key) WHERE idem_key IS NOT NULL;
CREATE INDEX messages_pending ON messages(account, client_id) WHERE final = 0;
CREATE INDEX messages_by_recipient ON messages(recipient_key, id);
CREATE TABLE history (
  message INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  status TEXT NOT NULL,
  status_code TEXT NOT NULL,
  status_message TEXT NOT NULL);
CREATE INDEX history_by_message ON history(message);
CREATE TABLE inbound (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  originator TEXT NOT NULL,
  recipient TEXT NOT NULL,
  text TEXT NOT NULL,
  received_ms INTEGER NOT NULL);
CREATE TABLE probe (at_ms INTEGER NOT NULL);
INSERT INTO probe VALUES (0);
)";

// readMessageRow() reads these by position, so a column added or moved here has to be added or
// moved there. A missing key comes back as an empty string, and the text is not selected.
constexpr const char* MessageColumns =
    "id, account, client_id, recipient, originator, type, priority, ttl_s, coalesce(idem_key, ''), body_hash,"
    " segments, status, status_code, status_message, attempts, submitted_ms, accepted_ms, finished_ms";

}  // namespace

// Joins the writer first: destroying a std::thread that is still joinable would end the program.
Records::~Records() { stop(); }

bool Records::open(const std::string& path, const std::string& journalPath, std::string& error) {
    if (!writer.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        error = "records " + path + ": " + writer.error();
        return false;
    }
    // A file that is refused is left here, before the journal mode or any table in it is changed.
    const sqlite::Claim claim = sqlite::claim(writer, RecordsKind, error);
    if (claim == sqlite::Claim::Refused) return false;
    sqlite3_busy_timeout(writer.handle(), BusyTimeoutMs);
    const auto failed = [&](sqlite::Database& db) {
        error = "records " + path + ": " + db.error();
        return false;
    };
    // WAL lets the reader go on while the writer commits. FULL syncs the log at each commit, which
    // matters because journal lines are dropped on the strength of a commit.
    if (!writer.exec("PRAGMA journal_mode=WAL") || !writer.exec("PRAGMA synchronous=FULL")) return failed(writer);
    // Tables and stamp go in as one transaction, so a kill halfway leaves no file with only some
    // of them.
    if (claim == sqlite::Claim::New &&
        !(writer.exec("BEGIN IMMEDIATE") && writer.exec(Schema) && sqlite::stamp(writer, RecordsKind) &&
          writer.exec("COMMIT")))
        return failed(writer);
    // Statements are compiled against existing tables, so this has to come after the schema.
    if (!writer.exec(PurgeIndexes) || !prepareWriter()) return failed(writer);
    // Opened after the writer, because a read-only connection cannot create the file.
    if (!reader.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX)) return failed(reader);
    sqlite3_busy_timeout(reader.handle(), BusyTimeoutMs);
    // Comes last since it uses the prepared statements, and runs on the caller's thread before
    // start() hands them to the writer.
    return replayJournal(journalPath, error);
}

bool Records::replayJournal(const std::string& journalPath, std::string& error) {
    // A final outcome of a message still open in the records, or an inbound
    // SMS they lack, was cut off by a kill; an outcome of a message without
    // a record waits for the retried submit that makes it. Anything else was
    // committed or is not final. Inbound SMS are looked up by their time
    // (inbound_by_time).
    std::vector<RelayEvent> keep;
    std::size_t taken = 0;
    bool ok = writer.exec("BEGIN IMMEDIATE");
    for (const auto& event : OutcomeJournal::readLeft(journalPath)) {
        if (!ok) break;
        if (event.kind == RelayEvent::Kind::Inbound) {
            // Sees rows inserted earlier in this same transaction as well, so a journal line that
            // occurs twice is taken once.
            const int found = inboundKnown(event);
            if (found == SQLITE_DONE) {
                ok = applyInbound(event);
                ++taken;
            } else if (found != SQLITE_ROW) {
                ok = false;
            }
            continue;
        }
        // Asks for the newest record whether finished or not. findPending would answer "none" both
        // for a finished message, whose event can be dropped, and for one without a record, whose
        // event has to be kept.
        findNewest.bindText(1, event.account);
        findNewest.bindText(2, event.clientId);
        const int found = findNewest.step();
        const bool open = found == SQLITE_ROW && findNewest.columnInt(1) == 0;
        // The columns were read above, as they are gone after the reset; without the reset the
        // next bind would fail.
        findNewest.reset();
        if (found != SQLITE_ROW && found != SQLITE_DONE) ok = false;
        else if (found == SQLITE_DONE) keep.push_back(event);
        else if (open && event.final) {
            ok = applyOutcome(event);
            ++taken;
        }
    }
    ok = ok && writer.exec("COMMIT");
    if (!ok) {
        error = "records " + writer.path() + ": taking over the outcome journal failed: " + writer.error();
        return false;
    }
    if (taken > 0)
        logLine(LogLevel::Info, "records: " + std::to_string(taken) +
                                    " final outcome(s) and inbound SMS a crash had cut off were taken from the journal");
    const std::int64_t now = nowMs();
    // The waiting time starts anew at this start, not at the time of the event, so a retried
    // submit gets the full two minutes.
    for (const auto& event : keep) keepEarly(event, now);
    journalSince = std::chrono::steady_clock::now();
    return journal.open(journalPath, keep, error);
}

// Returns SQLite's own codes: SQLITE_ROW when it is recorded, SQLITE_DONE when it is not, anything
// else for an error. Two SMS equal in time, account, both numbers and text count as the same one.
int Records::inboundKnown(const RelayEvent& event) {
    sqlite::Statement query;
    if (!query.prepare(writer, "SELECT 1 FROM inbound WHERE received_ms = ? AND account = ? AND originator = ?"
                               " AND recipient = ? AND text = ? LIMIT 1"))
        return SQLITE_ERROR;
    query.bind(1, event.atMs);
    query.bindText(2, event.account);
    query.bindText(3, event.from);
    query.bindText(4, event.to);
    query.bindText(5, event.text);
    return query.step();
}

// Only the first event sets the time; later ones do not extend it. With a first event at 1000000
// the entry goes once the clock is past 1120000, even if another was added at 1100000. Events stay
// in order of arrival, in which applyInsert() applies them.
void Records::keepEarly(const RelayEvent& event, std::int64_t sinceMs) {
    Early& waiting = early[{event.account, event.clientId}];
    if (waiting.events.empty()) waiting.sinceMs = sinceMs;
    waiting.events.push_back(event);
}

// Compiles the writer's statements once for the life of the connection. After start() they belong
// to the writer thread alone, and each has to be reset before it is bound again.
bool Records::prepareWriter() {
    constexpr unsigned Keep = SQLITE_PREPARE_PERSISTENT;
    // An empty key is stored as NULL, which keeps it out of the unique index. findPending takes
    // the newest open row should a client id occur more than once. updateStatus numbers its
    // parameters because some are used several times: ?7, the event's time, becomes accepted_ms at
    // the first 'accepted' only, and finished_ms when ?6 says the status is final. attempts never
    // goes down, even if an event carries a lower count.
    return insertMessage.prepare(writer,
                                 "INSERT INTO messages (account, client_id, recipient, originator, type, priority,"
                                 " ttl_s, idem_key, body_hash, text, segments, status, submitted_ms, recipient_key)"
                                 " VALUES (?, ?, ?, ?, ?, ?, ?, nullif(?, ''), ?, ?, ?, 'queued', ?, ?)",
                                 Keep) &&
           insertHistory.prepare(writer,
                                 "INSERT INTO history (message, at_ms, status, status_code, status_message)"
                                 " VALUES (?, ?, ?, ?, ?)",
                                 Keep) &&
           findByKey.prepare(writer, "SELECT id FROM messages WHERE account = ? AND idem_key = ?", Keep) &&
           findPending.prepare(writer,
                               "SELECT id FROM messages WHERE account = ? AND client_id = ? AND final = 0"
                               " ORDER BY id DESC LIMIT 1",
                               Keep) &&
           // A final status drops the text: the relay keeps no content it no longer needs.
           findNewest.prepare(writer,
                              "SELECT id, final FROM messages WHERE account = ? AND client_id = ?"
                              " ORDER BY id DESC LIMIT 1",
                              Keep) &&
           updateStatus.prepare(writer,
                                "UPDATE messages SET status = ?2, status_code = ?3, status_message = ?4,"
                                " attempts = max(attempts, ?5), final = ?6,"
                                " accepted_ms = CASE WHEN ?2 = 'accepted' AND accepted_ms = 0 THEN ?7 ELSE accepted_ms END,"
                                " finished_ms = CASE WHEN ?6 = 1 THEN ?7 ELSE finished_ms END,"
                                " text = CASE WHEN ?6 = 1 THEN NULL ELSE text END WHERE id = ?1",
                                Keep) &&
           insertInbound.prepare(writer,
                                 "INSERT INTO inbound (account, originator, recipient, text, received_ms)"
                                 " VALUES (?, ?, ?, ?, ?)",
                                 Keep) &&
           probe.prepare(writer, "UPDATE probe SET at_ms = ?", Keep) &&
           findExpired.prepare(writer,
                               "SELECT id FROM messages WHERE final = 1 AND finished_ms < ?"
                               " ORDER BY finished_ms LIMIT ?",
                               Keep) &&
           deleteHistory.prepare(writer, "DELETE FROM history WHERE message = ?", Keep) &&
           deleteMessage.prepare(writer, "DELETE FROM messages WHERE id = ?", Keep) &&
           deleteInbound.prepare(writer,
                                 "DELETE FROM inbound WHERE id IN (SELECT id FROM inbound WHERE received_ms < ?1"
                                 " ORDER BY received_ms LIMIT ?2)",
                                 Keep);
}

// Call it before start(): the writer reads both values without a lock. A retention of 0 turns the
// purge off. The batch size limits messages and inbound SMS separately, so one transaction can
// delete up to twice that many, plus history rows.
void Records::setRetention(std::int64_t retention, int batchSize) {
    retentionMs = retention;
    purgeBatch = batchSize;
}

void Records::start() {
    // Due at once, so the first pass runs right after the start. Set before the thread exists,
    // since afterwards only the writer touches it.
    nextPurge = std::chrono::steady_clock::now();
    thread = std::thread([this] { writerLoop(); });
}

// `done` gets the number of purged records, or -1 when the pass failed or was cut off by stop().
// With retention off it is called here with 0, otherwise on the writer thread. A request made
// during a pass starts no second one and is answered with the total of the running pass.
void Records::purgeNow(PurgeDone done) {
    if (retentionMs == 0) {
        if (done) done(0);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        purgeRequested = true;
        if (done) purgeWaiters.push_back(std::move(done));
    }
    wake.notify_one();
}

// May be called again, as the destructor does: the second call finds nothing to join. The writer
// still commits what is queued before it ends, unless a commit fails.
void Records::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

// `messages` must not be empty: the writer tells a submit from an event by that, and would never
// call `done`. `done` runs on the writer thread after the commit was tried, so a slow one holds up
// the commits behind it.
void Records::insert(std::vector<NewMessage> messages, InsertDone done) {
    {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(Operation{std::move(messages), std::move(done), {}});
    }
    wake.notify_one();
}

void Records::record(const RelayEvent& event) {
    if (event.kind == RelayEvent::Kind::Connection) return;
    {
        // Journal and queue change under one lock. The writer takes the queue and rotates the
        // journal under it too, so it never finds a journal line whose event is missing from the
        // queue it takes.
        std::lock_guard<std::mutex> guard(lock);
        // Before the callback returns, and so before kqClient acknowledges it.
        journal.append(event);
        queue.push_back(Operation{{}, {}, event});
    }
    wake.notify_one();
}

// Adds one entry to `ids` for each message, in the same order. False means the whole transaction
// has to be rolled back, and `ids` may then be incomplete.
bool Records::applyInsert(Operation& operation, std::vector<Inserted>& ids) {
    for (const auto& message : operation.messages) {
        if (!message.key.empty()) {
            findByKey.bindText(1, message.account);
            findByKey.bindText(2, message.key);
            const int found = findByKey.step();
            // 0 can stand for "none" because the ids SQLite gives out here start at 1.
            const std::int64_t existing = found == SQLITE_ROW ? findByKey.columnInt64(0) : 0;
            findByKey.reset();
            if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
            if (existing != 0) {
                // A known key writes nothing and gives the earlier id. This also holds within one
                // submit: two messages with the same new key yield, say, {7, false} and {7, true}.
                ids.push_back({existing, true});
                continue;
            }
        }
        insertMessage.bindText(1, message.account);
        insertMessage.bindText(2, message.clientId);
        insertMessage.bindText(3, message.to);
        insertMessage.bindText(4, message.from);
        insertMessage.bindText(5, message.type);
        insertMessage.bindText(6, message.priority);
        insertMessage.bind(7, message.ttlSeconds);
        insertMessage.bindText(8, message.key);
        insertMessage.bindBlob(9, message.bodyHash);
        insertMessage.bindText(10, message.text);
        insertMessage.bind(11, message.segments);
        insertMessage.bind(12, message.submittedMs);
        insertMessage.bindText(13, message.toCanonical);
        if (!insertMessage.run()) return false;
        // Has to be read before the history row goes in, as that insert changes the last rowid of
        // the connection.
        const std::int64_t id = sqlite3_last_insert_rowid(writer.handle());
        insertHistory.bind(1, id);
        insertHistory.bind(2, message.submittedMs);
        insertHistory.bindText(3, "queued");
        insertHistory.bindText(4, "");
        insertHistory.bindText(5, "");
        if (!insertHistory.run()) return false;
        ids.push_back({id, false});
        // What kqClient said of it before this record existed.
        const auto early_ = early.find({message.account, message.clientId});
        if (early_ != early.end()) {
            // Moved out and erased before the loop, since applyOutcome() may put events back under
            // the same key: once a final status is applied, a later event finds no open row and is
            // kept as early again.
            const std::vector<RelayEvent> waiting = std::move(early_->second.events);
            early.erase(early_);
            for (const auto& event : waiting)
                if (!applyOutcome(event)) return false;
        }
    }
    return true;
}

// Touches open messages only, so a finished record never changes its status again. An event for a
// finished message is treated like one without a record: it waits in `early` and expires there.
// False is returned for a database error only.
bool Records::applyOutcome(const RelayEvent& event) {
    findPending.bindText(1, event.account);
    findPending.bindText(2, event.clientId);
    const int found = findPending.step();
    const std::int64_t id = found == SQLITE_ROW ? findPending.columnInt64(0) : 0;
    findPending.reset();
    if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
    if (id == 0) {
        keepEarly(event, nowMs());
        return true;
    }
    updateStatus.bind(1, id);
    updateStatus.bindText(2, event.status);
    updateStatus.bindText(3, event.statusCode);
    updateStatus.bindText(4, event.statusMessage);
    updateStatus.bind(5, event.attempts);
    updateStatus.bind(6, event.final ? 1 : 0);
    updateStatus.bind(7, event.atMs);
    if (!updateStatus.run()) return false;
    // Status and history line share the transaction, so neither is seen without the other.
    insertHistory.bind(1, id);
    insertHistory.bind(2, event.atMs);
    insertHistory.bindText(3, event.status);
    insertHistory.bindText(4, event.statusCode);
    insertHistory.bindText(5, event.statusMessage);
    return insertHistory.run();
}

bool Records::applyInbound(const RelayEvent& event) {
    insertInbound.bindText(1, event.account);
    insertInbound.bindText(2, event.from);
    insertInbound.bindText(3, event.to);
    insertInbound.bindText(4, event.text);
    insertInbound.bind(5, event.atMs);
    return insertInbound.run();
}

// Deletes one batch of each kind inside the caller's transaction. `more` and `purged` are set only
// on success.
bool Records::applyPurgeBatch(std::int64_t cutoffMs, bool& more, std::int64_t& purged) {
    std::vector<std::int64_t> ids;
    findExpired.bind(1, cutoffMs);
    findExpired.bind(2, purgeBatch);
    int found;
    while ((found = findExpired.step()) == SQLITE_ROW) ids.push_back(findExpired.columnInt64(0));
    // The ids are collected first and the query reset, so no row is deleted from a table still
    // being read.
    findExpired.reset();
    // The loop also ends on an error, which would otherwise look like the end of the rows.
    if (found != SQLITE_DONE) return false;
    for (const std::int64_t id : ids) {
        deleteHistory.bind(1, id);
        deleteMessage.bind(1, id);
        if (!deleteHistory.run() || !deleteMessage.run()) return false;
    }
    deleteInbound.bind(1, cutoffMs);
    deleteInbound.bind(2, purgeBatch);
    if (!deleteInbound.run()) return false;
    // Counts the rows of the latest delete only, so it has to be read before another statement
    // writes.
    const int inbound = sqlite3_changes(writer.handle());
    // A full batch may mean more rows. With a batch of 500 and exactly 500 expired messages, the
    // first round says more and the second finds nothing and ends the pass.
    more = ids.size() == static_cast<std::size_t>(purgeBatch) || inbound == purgeBatch;
    purged = static_cast<std::int64_t>(ids.size()) + inbound;
    return true;
}

// The next pass is an hour from here even after a failure. A failed pass reports -1, though
// batches committed earlier in it stay deleted.
void Records::endPurgePass(bool ok) {
    purging = false;
    nextPurge = std::chrono::steady_clock::now() + PurgeInterval;
    if (ok && purgedInPass > 0)
        logLine(LogLevel::Info, "records: purged " + std::to_string(purgedInPass) + " record(s) older than " +
                                    std::to_string(retentionMs / 86400000) + " day(s)");
    std::vector<PurgeDone> waiters;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Taken out under the lock but called without it, so a callback can call purgeNow() or
        // insert() without blocking on itself.
        waiters.swap(purgeWaiters);
    }
    for (const auto& done : waiters) done(ok ? purgedInPass : -1);
}

void Records::writerLoop() {
    writeUntilStopped();
    // Nobody is left waiting for a pass that will not run.
    std::vector<PurgeDone> waiters;
    {
        std::lock_guard<std::mutex> guard(lock);
        waiters.swap(purgeWaiters);
    }
    for (const auto& done : waiters) done(-1);
}

// Each round waits for work, takes the whole queue, applies it in one transaction, and only then
// answers submits, puts failed events back and drops expired early outcomes. A single commit thus
// serves all the submits that came in during the last one.
void Records::writeUntilStopped() {
    // Remembers the previous round, so a lasting failure is logged once when it begins and once
    // when it is over.
    bool failing = false;
    for (;;) {
        std::deque<Operation> batch;
        bool ending = false, requested = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            auto deadline = std::chrono::steady_clock::now() + ProbeInterval;
            if (retentionMs > 0) deadline = std::min(deadline, nextPurge);
            // `purging` is part of the condition so that a pass goes on batch after batch instead
            // of sleeping until the deadline between them.
            wake.wait_until(guard, deadline, [&] { return stopping || !queue.empty() || purgeRequested || purging; });
            batch.swap(queue);
            ending = stopping;
            requested = purgeRequested;
            purgeRequested = false;
            // Whatever the old file holds is in this batch or was committed.
            const auto now = std::chrono::steady_clock::now();
            // No second rotation while an old file is still there: after a failed commit its
            // events are back in the queue, and the file has to last until a later round commits
            // them.
            if (!journal.hasRotated() && (journal.size() > JournalRotateBytes ||
                                          (journal.size() > 0 && now - journalSince > JournalRotateAge))) {
                journal.rotate();
                journalSince = now;
            }
        }
        if (batch.empty() && ending) return;
        // One batch of the purge rides in each transaction, so a submit
        // waits behind a few hundred deletes at most, never a whole pass.
        if (retentionMs > 0 && !ending && !purging && (requested || std::chrono::steady_clock::now() >= nextPurge)) {
            purging = true;
            // Fixed for the whole pass. A limit that moved with the clock would let rows expiring
            // meanwhile prolong it.
            purgeCutoffMs = nowMs() - retentionMs;
            purgedInPass = 0;
        }
        // A stop in the middle of a pass leaves it unfinished; writerLoop() then answers those
        // waiting with -1.
        const bool purgeStep = purging && !ending;
        bool purgeMore = false;
        std::int64_t purged = 0;
        // A failed transaction leaves the early outcomes as they were before it.
        const auto earlyBefore = early;
        // inserted[i] belongs to batch[i] and stays empty for events.
        std::vector<std::vector<Inserted>> inserted(batch.size());
        bool ok = writer.exec("BEGIN IMMEDIATE");
        for (std::size_t i = 0; ok && i < batch.size(); ++i) {
            Operation& operation = batch[i];
            if (!operation.messages.empty()) ok = applyInsert(operation, inserted[i]);
            else if (operation.event.kind == RelayEvent::Kind::Outcome) ok = applyOutcome(operation.event);
            else ok = applyInbound(operation.event);
        }
        if (ok && purgeStep) ok = applyPurgeBatch(purgeCutoffMs, purgeMore, purged);
        // With nothing queued the transaction would write nothing, and its commit would say
        // nothing about the disk, so the probe row is updated.
        if (ok && batch.empty()) {
            probe.bind(1, nowMs());
            ok = probe.run();
        }
        ok = ok && writer.exec("COMMIT");
        if (!ok) {
            // Read before the rollback, which would replace the connection's error text.
            const std::string why = writer.error();
            // SQLite ends the transaction by itself on some errors, such as a full disk, and BEGIN
            // may have failed too; a ROLLBACK would then be an error of its own.
            if (writer.inTransaction()) writer.exec("ROLLBACK");
            // Outcomes moved from here into records were rolled back with them, and events added
            // in this round come again with the retry, which would otherwise keep them twice.
            early = earlyBefore;
            if (!failing) logLine(LogLevel::Error, "records " + writer.path() + ": a commit failed: " + why);
        } else if (failing) {
            logLine(LogLevel::Info, "records " + writer.path() + ": commits go through again");
        }
        failing = !ok;
        lastCommitOk = ok;
        if (purgeStep) {
            if (ok) purgedInPass += purged;
            if (!ok || !purgeMore) endPurgePass(ok);
        }
        // Only after a commit, which covered everything in the old file except the early outcomes.
        // They are appended to the new file before the old one is dropped, so a kill in between
        // loses none.
        if (ok && journal.hasRotated()) {
            // What still waits for its record goes on in the new file.
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& [id, waiting] : early)
                for (const auto& event : waiting.events) journal.append(event);
            journal.forgetRotated();
        }
        // Outcomes and inbound SMS are kept and tried again with the next
        // commit; a failed insert is answered, its request gets an error.
        std::deque<Operation> retry;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Operation& operation = batch[i];
            if (!operation.messages.empty()) {
                // An answer that fails to be built must not end the writer.
                try {
                    // `inserted` may be partly filled after a failure, with ids that were rolled
                    // back, so `ok` decides whether it counts.
                    operation.done(ok, inserted[i]);
                } catch (const std::exception& failure) {
                    logLine(LogLevel::Error, std::string("records: answering a submit failed: ") + failure.what());
                }
            } else if (!ok) {
                retry.push_back(std::move(operation));
            }
        }
        const std::int64_t now = nowMs();
        for (auto entry = early.begin(); entry != early.end();) {
            if (now - entry->second.sinceMs > EarlyOutcomeKeepMs) entry = early.erase(entry);
            else ++entry;
        }
        if (!retry.empty()) {
            std::unique_lock<std::mutex> guard(lock);
            // Put in front of what arrived meanwhile, so the statuses of a message are applied in
            // the order they came.
            queue.insert(queue.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
            // A failing disk is not hammered: the next try waits a moment.
            if (!stopping) wake.wait_for(guard, std::chrono::milliseconds(200), [&] { return stopping; });
        }
        // Work may have been queued since the batch was taken; if so, another round commits it
        // before the thread ends.
        if (ending && ok) {
            std::lock_guard<std::mutex> guard(lock);
            if (queue.empty()) return;
        }
        // A stop does not wait for a disk that fails: the round is not repeated, and final
        // outcomes and inbound SMS left over are a matter for replayJournal() at the next open.
        if (ending && !ok) return;
    }
}

// The numbers are the positions in MessageColumns, from 0 for id to 17 for finished_ms. The
// history is not part of the row; readHistory() adds it.
MessageRecord Records::readMessageRow(sqlite::Statement& query) {
    MessageRecord record;
    record.id = query.columnInt64(0);
    record.account = query.columnText(1);
    record.clientId = query.columnText(2);
    record.to = query.columnText(3);
    record.from = query.columnText(4);
    record.type = query.columnText(5);
    record.priority = query.columnText(6);
    record.ttlSeconds = query.columnInt(7);
    record.key = query.columnText(8);
    record.bodyHash = query.columnBlob(9);
    record.segments = query.columnInt(10);
    record.status = query.columnText(11);
    record.statusCode = query.columnText(12);
    record.statusMessage = query.columnText(13);
    record.attempts = query.columnInt(14);
    record.submittedMs = query.columnInt64(15);
    record.acceptedMs = query.columnInt64(16);
    record.finishedMs = query.columnInt64(17);
    return record;
}

// The caller holds readerLock. Ordered by rowid, that is by insertion, because two statuses can
// carry the same time. If the query cannot be prepared the history stays empty.
void Records::readHistory(MessageRecord& record) {
    sqlite::Statement query;
    if (!query.prepare(reader, "SELECT status, at_ms, status_code, status_message FROM history"
                               " WHERE message = ? ORDER BY rowid"))
        return;
    query.bind(1, record.id);
    while (query.step() == SQLITE_ROW)
        record.history.push_back({std::string(query.columnText(0)), query.columnInt64(1),
                                  std::string(query.columnText(2)), std::string(query.columnText(3))});
}

// An empty list can also mean that the query could not be prepared.
std::vector<std::string> Records::unfinishedClientIds(const std::string& account) {
    std::lock_guard<std::mutex> guard(readerLock);
    std::vector<std::string> ids;
    sqlite::Statement query;
    if (!query.prepare(reader, "SELECT client_id FROM messages WHERE account = ? AND final = 0")) return ids;
    query.bindText(1, account);
    while (query.step() == SQLITE_ROW) ids.emplace_back(query.columnText(0));
    return ids;
}

// Nothing is returned both for an unknown id and for a failed query. Only committed records are
// seen, so an id is found here from the moment insert() reports it.
std::optional<MessageRecord> Records::message(std::int64_t id) {
    std::lock_guard<std::mutex> guard(readerLock);
    sqlite::Statement query;
    if (!query.prepare(reader, (std::string("SELECT ") + MessageColumns + " FROM messages WHERE id = ?").c_str()))
        return std::nullopt;
    query.bind(1, id);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    MessageRecord record = readMessageRow(query);
    readHistory(record);
    return record;
}

std::optional<MessageRecord> Records::messageByKey(const std::string& account, const std::string& key) {
    std::int64_t id = 0;
    {
        // The block ends the lock before message() takes it again; a std::mutex locked twice by
        // one thread would hang. A record purged between the two gives no result.
        std::lock_guard<std::mutex> guard(readerLock);
        sqlite::Statement query;
        if (!query.prepare(reader, "SELECT id FROM messages WHERE account = ? AND idem_key = ?")) return std::nullopt;
        query.bindText(1, account);
        query.bindText(2, key);
        if (query.step() != SQLITE_ROW) return std::nullopt;
        id = query.columnInt64(0);
    }
    return message(id);
}

// An empty string or -1 switches a condition off, so one statement serves every combination of
// filters. sinceMs is included in the range, untilMs is not. Newest come first, and the last id of
// a page is the next page's beforeId: of 9, 8 and 7 a limit of 2 gives 9 and 8, and beforeId 8
// then gives 7.
std::vector<MessageRecord> Records::messages(const MessageFilter& filter) {
    std::lock_guard<std::mutex> guard(readerLock);
    std::vector<MessageRecord> found;
    sqlite::Statement query;
    const std::string sql = std::string("SELECT ") + MessageColumns +
                            " FROM messages WHERE (?1 = '' OR status = ?1) AND (?2 = '' OR recipient_key = ?2)"
                            " AND (?3 < 0 OR submitted_ms >= ?3) AND (?4 < 0 OR submitted_ms < ?4)"
                            " AND (?5 < 0 OR id < ?5) ORDER BY id DESC LIMIT ?6";
    if (!query.prepare(reader, sql.c_str())) return found;
    query.bindText(1, filter.status);
    query.bindText(2, filter.toCanonical);
    query.bind(3, filter.sinceMs.value_or(-1));
    query.bind(4, filter.untilMs.value_or(-1));
    query.bind(5, filter.beforeId.value_or(-1));
    query.bind(6, filter.limit);
    while (query.step() == SQLITE_ROW) found.push_back(readMessageRow(query));
    for (auto& record : found) readHistory(record);
    return found;
}

// Pages like messages(): newest first, with the last id seen as the next beforeId and -1 for a
// condition not asked for.
std::vector<InboundRecord> Records::inbound(std::optional<std::int64_t> sinceMs, std::optional<std::int64_t> beforeId,
                                            int limit) {
    std::lock_guard<std::mutex> guard(readerLock);
    std::vector<InboundRecord> found;
    sqlite::Statement query;
    if (!query.prepare(reader, "SELECT id, account, originator, recipient, text, received_ms FROM inbound"
                               " WHERE (?1 < 0 OR received_ms >= ?1) AND (?2 < 0 OR id < ?2)"
                               " ORDER BY id DESC LIMIT ?3"))
        return found;
    query.bind(1, sinceMs.value_or(-1));
    query.bind(2, beforeId.value_or(-1));
    query.bind(3, limit);
    while (query.step() == SQLITE_ROW)
        found.push_back({query.columnInt64(0), std::string(query.columnText(1)), std::string(query.columnText(2)),
                         std::string(query.columnText(3)), std::string(query.columnText(4)), query.columnInt64(5)});
    return found;
}

}  // namespace kq::relay
