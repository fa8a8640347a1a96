#include "store.h"

#include "sqlite.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kq::client {

namespace {

// "kqCl": marks our files, so another application's database is never taken
// for a store (and never changed). Files of schema 1 to 3 are brought up
// to 4.
constexpr std::int64_t Schema = 4;
constexpr sqlite::FileKind StoreFile{"store", "kqClient store", "kqClient", 0x6B71436C, Schema, 1};

constexpr const char* SchemaOne = R"sql(
CREATE TABLE message(
  seq INTEGER PRIMARY KEY,
  message_id TEXT NOT NULL,
  recipient BLOB NOT NULL,
  text BLOB NOT NULL,
  originator BLOB NOT NULL,
  message_type BLOB NOT NULL,
  service_provider BLOB NOT NULL,
  attempts INTEGER NOT NULL,
  submitted_at INTEGER NOT NULL,
  accepted_at INTEGER);
CREATE TABLE state(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO state VALUES('clean_close', 1);
)sql";

// Schema 2: held messages, and the ids that reached their final outcome.
// Finals are keyed by their time first, so new ones append at the end of
// the tree and the ones past their time go from its start.
constexpr const char* SchemaTwo = R"sql(
ALTER TABLE message ADD COLUMN held INTEGER NOT NULL DEFAULT 0;
CREATE TABLE final(
  until INTEGER NOT NULL,
  message_id TEXT NOT NULL,
  PRIMARY KEY(until, message_id)) WITHOUT ROWID;
)sql";

// Schema 3: each message's priority, validity and idempotency key, and the
// keys of ended messages. Those are looked up by key; the index on their
// time lets the ones past it go without reading every key.
constexpr const char* SchemaThree = R"sql(
ALTER TABLE message ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;
ALTER TABLE message ADD COLUMN ttl_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE message ADD COLUMN idem_key TEXT;
CREATE TABLE spent_key(
  idem_key TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  until INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX spent_key_until ON spent_key(until);
)sql";

// Schema 4: each final id keeps the outcome it ended with, so that an
// application that crashed before it heard the event can ask for it. Rows
// of older files have none (outcome NULL).
constexpr const char* SchemaFour = R"sql(
ALTER TABLE final ADD COLUMN outcome INTEGER;
ALTER TABLE final ADD COLUMN status_code TEXT;
ALTER TABLE final ADD COLUMN status_message TEXT;
ALTER TABLE final ADD COLUMN attempts INTEGER;
ALTER TABLE final ADD COLUMN ended_at INTEGER;
CREATE INDEX final_message_id ON final(message_id);
)sql";

// Wall-clock milliseconds since the epoch, the store's time.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The database comes first, so it is closed after its statements.
struct SqliteStore::File {
    sqlite::Database db;
    sqlite::FileIdentity identity;  // the file opened at the path
    sqlite::Statement insert;
    sqlite::Statement accept;
    sqlite::Statement attempts;
    sqlite::Statement held;
    sqlite::Statement remove;
    sqlite::Statement final;
    sqlite::Statement findEnded;
    sqlite::Statement purgeFinals;
    sqlite::Statement trimFinals;
    sqlite::Statement key;
    sqlite::Statement findKey;
    sqlite::Statement purgeKeys;
    sqlite::Statement begin;
    sqlite::Statement commit;
    sqlite::Statement rollback;
    sqlite::Statement savepoint;
    sqlite::Statement release;
    sqlite::Statement rollbackTo;
};

struct Waiter {
    bool done = false;
    bool ok = false;
    // Set by the commit: the file refused these rows, the rest of the batch
    // went on.
    bool refused = false;
    std::string error;
    // Rows left out, their keys known as spent.
    std::vector<OutboxStore::KnownKey> known;
};

SqliteStore::SqliteStore(const std::string& path, const StoreOptions& options)
    : path(path), options(options) {}

SqliteStore::~SqliteStore() { close(); }

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const StoreOptions& options,
                                   std::string& error) {
    auto file = std::make_unique<File>();
    sqlite::Database& db = file->db;
    const auto fail = [&](const std::string& reason) {
        error = "store " + path + ": " + reason;
        return nullptr;
    };
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX))
        return fail("cannot open: " + db.error());
    // Held for as long as the store is open: a second client, in this process
    // or another, is refused at once instead of sharing the file.
    if (!db.exec("PRAGMA locking_mode=EXCLUSIVE")) return fail(db.error());
    const sqlite::Claim claim = sqlite::claim(db, StoreFile, error);
    if (claim == sqlite::Claim::Refused) return nullptr;
    // Taken while the file is held, so it is the file SQLite has open.
    if (!file->identity.take(path)) return fail("the file went away while it was opened");
    const std::int64_t schema = claim == sqlite::Claim::New     ? 0
                                : claim == sqlite::Claim::Older ? sqlite::schemaVersion(db)
                                                                : Schema;

    std::unique_ptr<SqliteStore> store(new SqliteStore(path, options));
    store->file = std::move(file);
    std::string reason;
    if (!store->prepare(schema, reason) || !store->load(reason)) return fail(reason);
    store->thread = std::thread(&SqliteStore::run, store.get());
    return store;
}

bool SqliteStore::prepare(std::int64_t schema, std::string& error) {
    File& f = *file;
    const char* synchronous =
        options.synchronousFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    if (!f.db.exec("PRAGMA journal_mode=WAL") || !f.db.exec(synchronous)) {
        error = f.db.error();
        return false;
    }
    // A new file is made as schema 1 and brought up like an old one, so
    // both end with the same tables. All of it or nothing: a failure leaves
    // the file as it was.
    if (schema < Schema) {
        const bool upgraded = f.db.exec("BEGIN") && (schema >= 1 || f.db.exec(SchemaOne)) &&
                              (schema >= 2 || f.db.exec(SchemaTwo)) && (schema >= 3 || f.db.exec(SchemaThree)) &&
                              f.db.exec(SchemaFour) &&
                              sqlite::stamp(f.db, StoreFile) && f.db.exec("COMMIT");
        if (!upgraded) {
            error = f.db.error();
            if (f.db.inTransaction()) f.db.exec("ROLLBACK");
            return false;
        }
    }
    constexpr unsigned Kept = SQLITE_PREPARE_PERSISTENT;
    if (!f.insert.prepare(f.db,
                          "INSERT INTO message(seq, message_id, recipient, text, originator, "
                          "message_type, service_provider, attempts, submitted_at, accepted_at, "
                          "priority, ttl_ms, idem_key) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12)",
                          Kept) ||
        !f.accept.prepare(f.db, "UPDATE message SET accepted_at = ?2 WHERE seq = ?1", Kept) ||
        !f.attempts.prepare(f.db, "UPDATE message SET attempts = ?2 WHERE seq = ?1", Kept) ||
        !f.held.prepare(f.db, "UPDATE message SET held = 1, attempts = ?2 WHERE seq = ?1", Kept) ||
        !f.remove.prepare(f.db, "DELETE FROM message WHERE seq = ?1", Kept) ||
        !f.final.prepare(f.db,
                         "INSERT OR IGNORE INTO final(until, message_id, outcome, status_code, "
                         "status_message, attempts, ended_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                         Kept) ||
        !f.findEnded.prepare(f.db,
                             "SELECT outcome, status_code, status_message, attempts, ended_at FROM final "
                             "WHERE message_id = ?1 AND outcome IS NOT NULL ORDER BY until DESC LIMIT 1",
                             Kept) ||
        !f.purgeFinals.prepare(f.db, "DELETE FROM final WHERE until <= ?1", Kept) ||
        !f.trimFinals.prepare(f.db,
                              "DELETE FROM final WHERE (until, message_id) IN "
                              "(SELECT until, message_id FROM final ORDER BY until, message_id LIMIT ?1)",
                              Kept) ||
        !f.key.prepare(f.db,
                       "INSERT OR REPLACE INTO spent_key(idem_key, message_id, until) VALUES(?1, ?2, ?3)",
                       Kept) ||
        !f.findKey.prepare(f.db, "SELECT message_id FROM spent_key WHERE idem_key = ?1 AND until > ?2", Kept) ||
        !f.purgeKeys.prepare(f.db, "DELETE FROM spent_key WHERE until <= ?1", Kept) ||
        !f.begin.prepare(f.db, "BEGIN", Kept) || !f.commit.prepare(f.db, "COMMIT", Kept) ||
        !f.rollback.prepare(f.db, "ROLLBACK", Kept) ||
        !f.savepoint.prepare(f.db, "SAVEPOINT rows", Kept) ||
        !f.release.prepare(f.db, "RELEASE rows", Kept) ||
        !f.rollbackTo.prepare(f.db, "ROLLBACK TO rows", Kept)) {
        error = f.db.error();
        return false;
    }
    return true;
}

bool SqliteStore::load(std::string& error) {
    File& f = *file;
    sqlite::Database& db = f.db;
    std::int64_t clean = 1;
    const bool opened = db.queryInteger("SELECT value FROM state WHERE key = 'clean_close'", clean) &&
                        db.exec("BEGIN") &&
                        db.exec("UPDATE state SET value = 0 WHERE key = 'clean_close'") && forgetOld() &&
                        db.exec("COMMIT");
    endedUncleanly = clean == 0;
    sqlite::Statement rows;
    if (!opened || !rows.prepare(db,
                                 "SELECT seq, message_id, recipient, text, originator, "
                                 "message_type, service_provider, attempts, submitted_at, "
                                 "accepted_at, held, priority, ttl_ms, idem_key FROM message "
                                 "ORDER BY seq")) {
        error = db.error();
        return false;
    }
    int result;
    while ((result = rows.step()) == SQLITE_ROW) {
        StoredMessage row;
        row.seq = rows.columnInt64(0);
        row.messageId = rows.columnBlob(1);
        row.recipient = rows.columnBlob(2);
        row.text = rows.columnBlob(3);
        row.originator = rows.columnBlob(4);
        row.messageType = rows.columnBlob(5);
        row.serviceProvider = rows.columnBlob(6);
        const int recorded = rows.columnInt(7);
        row.submittedAtMs = rows.columnInt64(8);
        row.acceptedAtMs = rows.columnInt64(9);
        row.held = rows.columnInt(10) != 0;
        row.priority = rows.columnInt(11);
        row.ttlMs = rows.columnInt64(12);
        row.idemKey = rows.columnText(13);
        // A write is recorded with the commit after it (before it, with
        // after_drop KQC_HOLD), so a crash may have hidden the last one of a
        // row not accepted; a held row recorded its writes before its hold. The file keeps what was recorded: a run
        // that only loaded the row adds nothing to it, however often it crashed.
        row.unrecordedWrite = !clean && row.acceptedAtMs == 0 && !row.held;
        row.attempts = recorded + (row.unrecordedWrite ? 1 : 0);
        row.written = recorded > 0;
        firstFreeSeq = row.seq + 1;
        recoveredRows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE) {
        error = db.error();
        return false;
    }
    // The spent keys stay in the file, looked up by key as submits come.
    return loadFinals(error);
}

// The finals and spent keys past their time, and the oldest finals past the
// bound, go at open.
bool SqliteStore::forgetOld() {
    File& f = *file;
    std::int64_t finals = 0;
    const std::int64_t now = wallClockMs();
    f.purgeFinals.bind(1, now);
    f.purgeKeys.bind(1, now);
    if (!f.purgeFinals.run() || !f.purgeKeys.run() ||
        !f.db.queryInteger("SELECT count(*) FROM final", finals))
        return false;
    const auto bound = static_cast<std::int64_t>(options.maxFinals);
    if (finals <= bound) return true;
    f.trimFinals.bind(1, finals - bound);
    return f.trimFinals.run();
}

bool SqliteStore::loadFinals(std::string& error) {
    sqlite::Statement rows;
    if (!rows.prepare(file->db, "SELECT until, message_id FROM final ORDER BY until, message_id")) {
        error = file->db.error();
        return false;
    }
    // Up to a million of them: room for them all at once, not twice that
    // while the vector grows.
    std::int64_t count = 0;
    if (file->db.queryInteger("SELECT count(*) FROM final", count)) finalRows.reserve(static_cast<std::size_t>(count));
    int result;
    while ((result = rows.step()) == SQLITE_ROW)
        finalRows.push_back(StoredFinal{std::string(rows.columnBlob(1)), rows.columnInt64(0)});
    if (result != SQLITE_DONE) {
        error = file->db.error();
        return false;
    }
    finalCount = finalRows.size();
    nextFinalsPurgeMs = wallClockMs() + options.finalsPurgeMs;
    return true;
}

void SqliteStore::onFailure(FailureHandler handler) {
    std::lock_guard guard(lock);
    failureHandler = std::move(handler);
}

void SqliteStore::onCommit(CommitHandler handler) {
    std::lock_guard guard(lock);
    commitHandler = std::move(handler);
}

bool SqliteStore::insert(const std::vector<StoredMessage>& rows, std::string& error,
                         std::vector<KnownKey>* known) {
    if (rows.empty()) return true;
    Waiter waiter;
    std::unique_lock guard(lock);
    if (stopping) {
        error = "the store is closed";
        return false;
    }
    // While kept writes wait for their retry the file cannot take these
    // either: the caller hears so now instead of after the wait.
    if (fileGone || (failing && retryAt)) {
        error = failure;
        return false;
    }
    pending.push_back(Write{Write::Kind::Insert, 0, 0, {}, &rows, &waiter, 0});
    ++waitedInserts;
    changed.notify_all();
    changed.wait(guard, [&] { return waiter.done; });
    if (!waiter.ok) error = waiter.error;
    if (waiter.ok && known) *known = std::move(waiter.known);
    return waiter.ok;
}

std::uint64_t SqliteStore::push(Write write) {
    std::lock_guard guard(lock);
    if (stopping) return 0;
    // Taken under the lock, so tickets follow the writes' order in pending.
    write.ticket = tickets.load(std::memory_order_relaxed) + 1;
    tickets.store(write.ticket, std::memory_order_release);
    const std::uint64_t ticket = write.ticket;
    if (fileGone) return ticket;  // nothing commits any more
    if (write.urgent) ++urgentWrites;
    const bool wake = write.urgent || pending.empty() || pending.size() + 1 >= options.maxBatch;
    pending.push_back(std::move(write));
    if (wake) changed.notify_all();
    return ticket;
}

std::uint64_t SqliteStore::markAccepted(std::int64_t seq, std::int64_t acceptedAtMs) {
    return push(Write{Write::Kind::Accept, seq, acceptedAtMs});
}

std::uint64_t SqliteStore::setAttempts(std::int64_t seq, int attempts) {
    return push(Write{Write::Kind::Attempts, seq, attempts});
}

std::uint64_t SqliteStore::recordWrite(std::int64_t seq, int attempts) {
    Write write{Write::Kind::Attempts, seq, attempts};
    write.urgent = true;
    return push(std::move(write));
}

std::uint64_t SqliteStore::markHeld(std::int64_t seq, int attempts) {
    return push(Write{Write::Kind::Held, seq, attempts});
}

std::uint64_t SqliteStore::remove(std::int64_t seq) { return push(Write{Write::Kind::Remove, seq, 0}); }

std::uint64_t SqliteStore::rememberFinal(const std::string& messageId, std::int64_t untilMs,
                                         const Ended* ended) {
    Write write{Write::Kind::Final, untilMs, 0, messageId};
    if (ended) write.ended = std::make_shared<const Ended>(*ended);
    return push(std::move(write));
}

OutboxStore::Lookup SqliteStore::ended(const std::string& messageId, Ended& out, std::string& error) const {
    // The store thread commits on the same connection: one at a time.
    std::lock_guard guard(fileLock);
    sqlite::Statement& query = file->findEnded;
    query.bindBlob(1, messageId);
    const int found = query.step();
    if (found == SQLITE_ROW) {
        out.outcome = query.columnInt(0);
        out.statusCode = query.columnText(1);
        out.statusMessage = query.columnText(2);
        out.attempts = query.columnInt(3);
        out.atMs = query.columnInt64(4);
    } else if (found != SQLITE_DONE) {
        error = "store " + path + ": " + file->db.error();
    }
    query.reset();
    return found == SQLITE_ROW ? Lookup::Found : found == SQLITE_DONE ? Lookup::Unknown : Lookup::Failed;
}

std::uint64_t SqliteStore::rememberKey(const StoredKey& key) {
    Write write{Write::Kind::Key, key.untilMs, 0, key.messageId};
    write.key = key.idemKey;
    return push(std::move(write));
}

void SqliteStore::report(std::unique_lock<std::mutex>& guard, const std::string& line) {
    const FailureHandler handler = failureHandler;
    if (!handler) return;
    guard.unlock();
    handler(line);
    guard.lock();
}

void SqliteStore::failWaiters(std::deque<Write>& writes, const std::string& error) {
    for (Write& write : writes) {
        if (!write.waiter) continue;
        write.waiter->done = true;
        write.waiter->ok = false;
        write.waiter->error = error;
    }
}

void SqliteStore::keep(std::deque<Write>& batch, const std::string& error) {
    failWaiters(batch, error);
    bool kept = false;
    for (auto write = batch.rbegin(); write != batch.rend(); ++write) {
        if (write->waiter) continue;
        if (write->urgent) ++urgentWrites;
        pending.push_front(std::move(*write));
        kept = true;
    }
    if (!kept) return;
    // Inserts that came during the commit would wait for the retry: they
    // fail now instead.
    const auto waiting = std::stable_partition(pending.begin(), pending.end(),
                                               [](const Write& write) { return !write.waiter; });
    std::deque<Write> refused(std::make_move_iterator(waiting), std::make_move_iterator(pending.end()));
    pending.erase(waiting, pending.end());
    waitedInserts -= refused.size();
    failWaiters(refused, error);
}

void SqliteStore::run() {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !pending.empty(); });
        if (pending.empty()) break;
        if (retryAt && !stopping) {
            // Kept writes wait for their retry; what comes meanwhile goes
            // with it. Close cuts the wait short for one last attempt.
            changed.wait_until(guard, *retryAt, [this] { return stopping; });
        } else if (waitedInserts == 0 && urgentWrites == 0 && !stopping && pending.size() < options.maxBatch) {
            // Writes nobody waits for linger a little, so that a burst of
            // acceptances costs one sync, not one each.
            changed.wait_for(guard, std::chrono::milliseconds(options.lingerMs), [this] {
                return stopping || waitedInserts > 0 || urgentWrites > 0 || pending.size() >= options.maxBatch;
            });
        }
        std::deque<Write> batch;
        std::size_t statementsTaken = 0;
        while (!pending.empty() && statementsTaken < options.maxBatch) {
            Write& next = pending.front();
            statementsTaken += next.kind == Write::Kind::Insert ? next.rows->size() : 1;
            if (next.waiter) --waitedInserts;
            if (next.urgent) --urgentWrites;
            batch.push_back(std::move(next));
            pending.pop_front();
        }
        guard.unlock();
        std::string error;
        Result result;
        {
            std::lock_guard file(fileLock);
            result = commit(batch, error);
        }
        guard.lock();
        ++counts.commits;
        counts.statements += statementsTaken;

        if (result == Result::Committed) {
            std::uint64_t through = 0;
            for (const Write& write : batch) {
                through = std::max(through, write.ticket);
                if (!write.waiter) continue;
                write.waiter->done = true;
                write.waiter->ok = !write.waiter->refused;
            }
            const bool recovered = failing;
            failing = false;
            failure.clear();
            retryAt.reset();
            retryDelay = std::chrono::milliseconds(0);
            changed.notify_all();
            if (recovered) report(guard, "store " + path + ": writes again; what was kept is committed");
            if (through > committedThrough) {
                committedThrough = through;
                const CommitHandler handler = commitHandler;
                if (handler) {
                    guard.unlock();
                    handler(through);
                    guard.lock();
                }
            }
            continue;
        }

        ++counts.failedCommits;
        if (result == Result::FileGone) {
            // Retrying cannot help: nothing is written any more, and every
            // insert fails from here on.
            fileGone = true;
            failure = error;
            failWaiters(batch, error);
            failWaiters(pending, error);
            pending.clear();
            waitedInserts = 0;
            urgentWrites = 0;
            changed.notify_all();
            report(guard, error + "; nothing more is stored and every submit fails");
            // No ticket will ever commit: what waits for one goes on as it
            // would without a store, instead of waiting for ever.
            committedThrough = ~std::uint64_t{0};
            if (const CommitHandler handler = commitHandler) {
                guard.unlock();
                handler(committedThrough);
                guard.lock();
            }
            continue;
        }
        const bool started = !failing;
        failing = true;
        failure = "store " + path + ": cannot write (" + error + ")";
        keep(batch, failure);
        changed.notify_all();
        if (stopping) {
            // That was the last attempt: what is left is lost, and the file
            // stays marked as not closed cleanly.
            report(guard, failure + "; closed with " + std::to_string(pending.size()) +
                              " writes not stored");
            break;
        }
        if (!pending.empty()) {
            retryDelay = std::clamp(retryDelay * 2, std::chrono::milliseconds(options.retryMinMs),
                                    std::chrono::milliseconds(options.retryMaxMs));
            retryAt = Clock::now() + retryDelay;
        }
        if (started) report(guard, failure + "; what the client records is kept and tried again");
    }
    endedClean = pending.empty() && !fileGone;
}

bool SqliteStore::applyInsert(const Write& write) {
    File& s = *file;
    if (!s.savepoint.run()) return false;
    const std::int64_t now = wallClockMs();
    write.waiter->known.clear();
    for (std::size_t i = 0; i < write.rows->size(); ++i) {
        const StoredMessage& row = (*write.rows)[i];
        if (!row.idemKey.empty()) {
            // Within the commit, after every spent key written before it.
            s.findKey.bindText(1, row.idemKey);
            s.findKey.bind(2, now);
            const int found = s.findKey.step();
            if (found == SQLITE_ROW) write.waiter->known.push_back({i, std::string(s.findKey.columnText(0))});
            s.findKey.reset();
            if (found == SQLITE_ROW) continue;
            if (found != SQLITE_DONE) return false;
        }
        s.insert.bind(1, row.seq);
        s.insert.bindBlob(2, row.messageId);
        s.insert.bindBlob(3, row.recipient);
        s.insert.bindBlob(4, row.text);
        s.insert.bindBlob(5, row.originator);
        s.insert.bindBlob(6, row.messageType);
        s.insert.bindBlob(7, row.serviceProvider);
        s.insert.bind(8, static_cast<std::int64_t>(row.attempts));
        s.insert.bind(9, row.submittedAtMs);
        s.insert.bind(10, static_cast<std::int64_t>(row.priority));
        s.insert.bind(11, row.ttlMs);
        // Left unbound, it is NULL: no key.
        if (!row.idemKey.empty()) s.insert.bindText(12, row.idemKey);
        if (s.insert.run()) continue;
        // The file refuses these rows (a seq it holds): they fail alone and
        // the rest of the batch goes on.
        if (s.db.errorCode() != SQLITE_CONSTRAINT) return false;
        write.waiter->refused = true;
        write.waiter->known.clear();
        write.waiter->error = "store " + path + ": " + s.db.error();
        return s.rollbackTo.run() && s.release.run();
    }
    return s.release.run();
}

bool SqliteStore::apply(const Write& write) {
    File& s = *file;
    switch (write.kind) {
    case Write::Kind::Insert:
        return applyInsert(write);
    case Write::Kind::Accept:
        s.accept.bind(1, write.seq);
        s.accept.bind(2, write.value);
        return s.accept.run();
    case Write::Kind::Attempts:
        s.attempts.bind(1, write.seq);
        s.attempts.bind(2, write.value);
        return s.attempts.run();
    case Write::Kind::Held:
        s.held.bind(1, write.seq);
        s.held.bind(2, write.value);
        return s.held.run();
    case Write::Kind::Remove:
        s.remove.bind(1, write.seq);
        return s.remove.run();
    case Write::Kind::Final:
        s.final.bind(1, write.seq);
        s.final.bindBlob(2, write.id);
        // Left unbound, they are NULL: an id whose outcome is not known.
        if (write.ended) {
            s.final.bind(3, static_cast<std::int64_t>(write.ended->outcome));
            s.final.bindText(4, write.ended->statusCode);
            s.final.bindText(5, write.ended->statusMessage);
            s.final.bind(6, static_cast<std::int64_t>(write.ended->attempts));
            s.final.bind(7, write.ended->atMs);
        }
        return s.final.run();
    case Write::Kind::Key:
        s.key.bindText(1, write.key);
        s.key.bindText(2, write.id);
        s.key.bind(3, write.seq);
        return s.key.run();
    }
    return false;
}

SqliteStore::Result SqliteStore::commit(std::deque<Write>& batch, std::string& error) {
    File& s = *file;
    // SQLite goes on writing to a file deleted or replaced under it, and
    // nothing of that would be there at the next open.
    if (!s.identity.stillAt(path)) {
        error = "store " + path + ": the file was deleted or replaced";
        return Result::FileGone;
    }
    const auto fail = [&] {
        error = s.db.error();
        if (s.db.inTransaction()) s.rollback.run();
        return Result::Failed;
    };
    if (!s.begin.run()) return fail();
    std::size_t finals = finalCount;
    for (const Write& write : batch) {
        if (!apply(write)) return fail();
        if (write.kind == Write::Kind::Final) finals += static_cast<std::size_t>(s.db.changes());
    }
    // Now and then the finals past their time go with an ordinary commit.
    const std::int64_t now = wallClockMs();
    const bool purging = now >= nextFinalsPurgeMs;
    if (purging) {
        s.purgeFinals.bind(1, now);
        if (!s.purgeFinals.run()) return fail();
        finals -= std::min(finals, static_cast<std::size_t>(s.db.changes()));
        s.purgeKeys.bind(1, now);
        if (!s.purgeKeys.run()) return fail();
    }
    if (finals > options.maxFinals) {
        s.trimFinals.bind(1, static_cast<std::int64_t>(finals - options.maxFinals));
        if (!s.trimFinals.run()) return fail();
        finals = options.maxFinals;
    }
    if (!s.commit.run()) return fail();
    finalCount = finals;
    if (purging) nextFinalsPurgeMs = now + options.finalsPurgeMs;
    return Result::Committed;
}

bool SqliteStore::close() {
    {
        std::lock_guard guard(lock);
        if (closed) return endedClean;
        closed = true;
        stopping = true;
    }
    changed.notify_all();
    if (!thread.joinable()) return endedClean;
    thread.join();
    std::lock_guard held(fileLock);
    if (endedClean && file->identity.stillAt(path))
        file->db.exec("UPDATE state SET value = 1 WHERE key = 'clean_close'");
    std::lock_guard guard(lock);
    return endedClean;
}

StoreStats SqliteStore::stats() const {
    std::lock_guard guard(lock);
    return counts;
}

// ---- The outbox's side: messages as rows ---------------------------------------

namespace {

std::int64_t seqOf(const Message& message) { return static_cast<std::int64_t>(message.order); }

}  // namespace

bool SqliteStore::insert(const std::vector<Message>& batch, std::vector<KnownKey>& known) {
    const std::int64_t now = wallClockMs();
    std::vector<StoredMessage> rows;
    rows.reserve(batch.size());
    for (const Message& message : batch) {
        StoredMessage& row = rows.emplace_back();
        row.seq = seqOf(message);
        row.messageId = message.id;
        const Content& content = *message.content;
        row.recipient = content.recipient;
        row.text = content.text;
        row.originator = content.originator;
        row.messageType = content.messageType;
        row.serviceProvider = content.serviceProvider;
        row.attempts = message.attempts;
        row.submittedAtMs = now;
        row.priority = message.high ? 1 : 0;
        // Rounded up, so that a validity of its own never reads as none.
        row.ttlMs = std::chrono::ceil<std::chrono::milliseconds>(message.validity).count();
        row.idemKey = message.key;
    }
    std::string error;
    return insert(rows, error, &known);
}

void SqliteStore::accepted(const Message& message) { markAccepted(seqOf(message), wallClockMs()); }

void SqliteStore::finished(const Message& message) { remove(seqOf(message)); }

void SqliteStore::kept(const Message& message) {
    if (message.stage != Message::Stage::Accepted) setAttempts(seqOf(message), message.attempts);
}

void SqliteStore::written(const Message& message) { setAttempts(seqOf(message), message.attempts); }

void SqliteStore::writing(const Message& message) { recordWrite(seqOf(message), message.attempts + 1); }

void SqliteStore::held(const Message& message) { markHeld(seqOf(message), message.attempts); }

namespace {

// A time on this run's steady clock as the store's wall-clock time.
std::int64_t wallMsOf(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return wallClockMs() + left.count();
}

}  // namespace

void SqliteStore::finalOutcome(const std::string& id, Clock::time_point until, const Ended& ended) {
    rememberFinal(id, wallMsOf(until), &ended);
}

void SqliteStore::keySpent(const SpentKey& key) {
    rememberKey(StoredKey{key.key, key.id, wallMsOf(key.until)});
}

// Their times move onto this run's steady clock, so each wait goes on from
// where it was in wall-clock time.
namespace {

struct SteadyFromWall {
    Clock::time_point steadyNow = Clock::now();
    std::int64_t wallNow = wallClockMs();
    Clock::time_point operator()(std::int64_t wallMs) const {
        return steadyNow - std::chrono::milliseconds(wallNow - wallMs);
    }
};

}  // namespace

std::vector<OutboxStore::Recovered> SqliteStore::recoveredMessages() const {
    const SteadyFromWall onSteadyClock;
    std::vector<Recovered> list;
    list.reserve(recoveredRows.size());
    for (const StoredMessage& row : recoveredRows) {
        Recovered& item = list.emplace_back();
        Message& message = item.message;
        message.id = row.messageId;
        Content& content = *message.content;
        content.recipient = row.recipient;
        content.text = row.text;
        content.originator = row.originator;
        content.messageType = row.messageType;
        content.serviceProvider = row.serviceProvider;
        message.order = static_cast<std::uint64_t>(row.seq);
        message.attempts = row.attempts;
        message.submitted = onSteadyClock(row.submittedAtMs);
        if (row.acceptedAtMs != 0) item.acceptedAt = onSteadyClock(row.acceptedAtMs);
        message.high = row.priority != 0;
        message.validity = std::chrono::milliseconds(row.ttlMs);
        message.key = row.idemKey;
        item.unconfirmed = row.held;
        item.written = row.written;
        item.unrecordedWrite = row.unrecordedWrite;
    }
    return list;
}

void SqliteStore::releaseRecoveredFinals() { std::vector<StoredFinal>().swap(finalRows); }

void SqliteStore::eachRecoveredFinal(const std::function<void(const Final&)>& each) const {
    const SteadyFromWall onSteadyClock;
    for (const StoredFinal& row : finalRows) each(Final{row.messageId, onSteadyClock(row.untilMs)});
}

std::unique_ptr<OutboxStore> openStore(const std::string& path, bool synchronousFull, std::string& error) {
    StoreOptions options;
    options.synchronousFull = synchronousFull;
    return SqliteStore::open(path, options, error);
}

}  // namespace kq::client
