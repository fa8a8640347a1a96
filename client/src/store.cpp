#include "store.h"

#include "sqlite.h"

#include <chrono>
#include <utility>

namespace kq::client {

namespace {

// "kqCl": marks our files, so another application's database is never taken
// for a store (and never changed).
constexpr sqlite::FileKind StoreFile{"store", "kqClient store", "kqClient", 0x6B71436C, 1};

constexpr const char* Schema = R"sql(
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

}  // namespace

// The database comes first, so it is closed after its statements.
struct SqliteStore::File {
    sqlite::Database db;
    sqlite::Statement insert;
    sqlite::Statement accept;
    sqlite::Statement attempts;
    sqlite::Statement remove;
    sqlite::Statement begin;
    sqlite::Statement commit;
    sqlite::Statement rollback;
};

struct Waiter {
    bool done = false;
    bool ok = false;
    std::string error;
};

SqliteStore::SqliteStore(const StoreOptions& options) : options(options) {}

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

    std::unique_ptr<SqliteStore> store(new SqliteStore(options));
    store->file = std::move(file);
    std::string reason;
    if (!store->prepare(claim == sqlite::Claim::New, reason) || !store->load(reason))
        return fail(reason);
    store->thread = std::thread(&SqliteStore::run, store.get());
    return store;
}

bool SqliteStore::prepare(bool fresh, std::string& error) {
    File& f = *file;
    const char* synchronous =
        options.synchronousFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    if (!f.db.exec("PRAGMA journal_mode=WAL") || !f.db.exec(synchronous) ||
        (fresh && !(f.db.exec("BEGIN") && f.db.exec(Schema) && sqlite::stamp(f.db, StoreFile) &&
                    f.db.exec("COMMIT")))) {
        error = f.db.error();
        return false;
    }
    constexpr unsigned Kept = SQLITE_PREPARE_PERSISTENT;
    if (!f.insert.prepare(f.db,
                          "INSERT INTO message(seq, message_id, recipient, text, originator, "
                          "message_type, service_provider, attempts, submitted_at, accepted_at) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)",
                          Kept) ||
        !f.accept.prepare(f.db, "UPDATE message SET accepted_at = ?2 WHERE seq = ?1", Kept) ||
        !f.attempts.prepare(f.db, "UPDATE message SET attempts = ?2 WHERE seq = ?1", Kept) ||
        !f.remove.prepare(f.db, "DELETE FROM message WHERE seq = ?1", Kept) ||
        !f.begin.prepare(f.db, "BEGIN", Kept) || !f.commit.prepare(f.db, "COMMIT", Kept) ||
        !f.rollback.prepare(f.db, "ROLLBACK", Kept)) {
        error = f.db.error();
        return false;
    }
    return true;
}

bool SqliteStore::load(std::string& error) {
    sqlite::Database& db = file->db;
    std::int64_t clean = 1;
    // Nothing is written for a send, so after a crash every row that was not
    // accepted may have been written once more than the file says.
    const bool opened =
        db.queryInteger("SELECT value FROM state WHERE key = 'clean_close'", clean) &&
        db.exec(clean ? "UPDATE state SET value = 0 WHERE key = 'clean_close'"
                      : "BEGIN;"
                        "UPDATE message SET attempts = attempts + 1 WHERE accepted_at IS NULL;"
                        "UPDATE state SET value = 0 WHERE key = 'clean_close';"
                        "COMMIT;");
    sqlite::Statement rows;
    if (!opened || !rows.prepare(db,
                                 "SELECT seq, message_id, recipient, text, originator, "
                                 "message_type, service_provider, attempts, submitted_at, "
                                 "accepted_at FROM message ORDER BY seq")) {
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
        row.attempts = rows.columnInt(7);
        row.submittedAtMs = rows.columnInt64(8);
        row.acceptedAtMs = rows.columnInt64(9);
        firstFreeSeq = row.seq + 1;
        recoveredRows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE) error = db.error();
    return result == SQLITE_DONE;
}

void SqliteStore::onFailure(FailureHandler handler) {
    std::lock_guard guard(lock);
    failureHandler = std::move(handler);
}

bool SqliteStore::insert(const std::vector<StoredMessage>& rows, std::string& error) {
    if (rows.empty()) return true;
    Waiter waiter;
    std::unique_lock guard(lock);
    if (stopping) {
        error = "the store is closed";
        return false;
    }
    pending.push_back(Write{Write::Kind::Insert, 0, 0, &rows, &waiter});
    ++waitedInserts;
    changed.notify_all();
    changed.wait(guard, [&] { return waiter.done; });
    if (!waiter.ok) error = waiter.error;
    return waiter.ok;
}

void SqliteStore::push(Write write) {
    std::lock_guard guard(lock);
    if (stopping) return;
    pending.push_back(write);
    if (pending.size() == 1 || pending.size() >= options.maxBatch) changed.notify_all();
}

void SqliteStore::markAccepted(std::int64_t seq, std::int64_t acceptedAtMs) {
    push(Write{Write::Kind::Accept, seq, acceptedAtMs});
}

void SqliteStore::setAttempts(std::int64_t seq, int attempts) {
    push(Write{Write::Kind::Attempts, seq, attempts});
}

void SqliteStore::remove(std::int64_t seq) { push(Write{Write::Kind::Remove, seq, 0}); }

void SqliteStore::run() {
    std::unique_lock guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stopping || !pending.empty(); });
        if (pending.empty()) break;
        // Writes nobody waits for linger a little, so that a burst of
        // acceptances costs one sync, not one each.
        if (waitedInserts == 0 && !stopping && pending.size() < options.maxBatch) {
            changed.wait_for(guard, std::chrono::milliseconds(options.lingerMs), [this] {
                return stopping || waitedInserts > 0 || pending.size() >= options.maxBatch;
            });
        }
        std::deque<Write> batch;
        std::size_t statementsTaken = 0;
        while (!pending.empty() && statementsTaken < options.maxBatch) {
            const Write& next = pending.front();
            statementsTaken += next.kind == Write::Kind::Insert ? next.rows->size() : 1;
            if (next.kind == Write::Kind::Insert) --waitedInserts;
            batch.push_back(next);
            pending.pop_front();
        }
        guard.unlock();
        std::string error;
        const bool ok = commit(batch, error);
        guard.lock();
        ++counts.commits;
        counts.statements += statementsTaken;
        bool lostUnwaited = false;
        for (const Write& write : batch) {
            if (write.waiter) {
                write.waiter->done = true;
                write.waiter->ok = ok;
                write.waiter->error = error;
            } else if (!ok) {
                lostUnwaited = true;
            }
        }
        changed.notify_all();
        if (lostUnwaited && failureHandler) {
            const FailureHandler handler = failureHandler;
            guard.unlock();
            handler("store write failed: " + error);
            guard.lock();
        }
    }
}

bool SqliteStore::apply(const Write& write) {
    File& s = *file;
    switch (write.kind) {
    case Write::Kind::Insert:
        for (const StoredMessage& row : *write.rows) {
            s.insert.bind(1, row.seq);
            s.insert.bindBlob(2, row.messageId);
            s.insert.bindBlob(3, row.recipient);
            s.insert.bindBlob(4, row.text);
            s.insert.bindBlob(5, row.originator);
            s.insert.bindBlob(6, row.messageType);
            s.insert.bindBlob(7, row.serviceProvider);
            s.insert.bind(8, static_cast<std::int64_t>(row.attempts));
            s.insert.bind(9, row.submittedAtMs);
            if (!s.insert.run()) return false;
        }
        return true;
    case Write::Kind::Accept:
        s.accept.bind(1, write.seq);
        s.accept.bind(2, write.value);
        return s.accept.run();
    case Write::Kind::Attempts:
        s.attempts.bind(1, write.seq);
        s.attempts.bind(2, write.value);
        return s.attempts.run();
    case Write::Kind::Remove:
        s.remove.bind(1, write.seq);
        return s.remove.run();
    }
    return false;
}

bool SqliteStore::commit(std::deque<Write>& batch, std::string& error) {
    File& s = *file;
    if (!s.begin.run()) {
        error = s.db.error();
        return false;
    }
    for (const Write& write : batch) {
        if (!apply(write)) {
            error = s.db.error();
            s.rollback.run();
            return false;
        }
    }
    if (!s.commit.run()) {
        error = s.db.error();
        s.rollback.run();
        return false;
    }
    return true;
}

void SqliteStore::close() {
    {
        std::lock_guard guard(lock);
        if (closed) return;
        closed = true;
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    if (file && file->insert) file->db.exec("UPDATE state SET value = 1 WHERE key = 'clean_close'");
}

StoreStats SqliteStore::stats() const {
    std::lock_guard guard(lock);
    return counts;
}

// ---- The outbox's side: messages as rows ---------------------------------------

namespace {

// Wall-clock milliseconds since the epoch, the store's time.
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t seqOf(const Message& message) { return static_cast<std::int64_t>(message.order); }

}  // namespace

bool SqliteStore::insert(const std::vector<Message>& batch) {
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
    }
    std::string error;
    return insert(rows, error);
}

void SqliteStore::accepted(const Message& message) { markAccepted(seqOf(message), wallClockMs()); }

void SqliteStore::finished(const Message& message) { remove(seqOf(message)); }

void SqliteStore::kept(const Message& message) {
    if (message.stage != Message::Stage::Accepted) setAttempts(seqOf(message), message.attempts);
}

void SqliteStore::written(const Message& message) { setAttempts(seqOf(message), message.attempts); }

void SqliteStore::held(const Message& message) { static_cast<void>(message); }

void SqliteStore::finalOutcome(const std::string& id, Clock::time_point until) {
    static_cast<void>(id);
    static_cast<void>(until);
}

void SqliteStore::onCommit(CommitHandler handler) {
    std::lock_guard guard(lock);
    commitHandler = std::move(handler);
}

// Their times move onto this run's steady clock, so each wait goes on from
// where it was in wall-clock time.
std::vector<OutboxStore::Recovered> SqliteStore::recoveredMessages() const {
    const auto steadyNow = Clock::now();
    const std::int64_t wallNow = wallClockMs();
    const auto onSteadyClock = [&](std::int64_t wallMs) {
        return steadyNow - std::chrono::milliseconds(wallNow - wallMs);
    };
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
    }
    return list;
}

std::unique_ptr<OutboxStore> openStore(const std::string& path, bool synchronousFull, std::string& error) {
    StoreOptions options;
    options.synchronousFull = synchronousFull;
    return SqliteStore::open(path, options, error);
}

}  // namespace kq::client
