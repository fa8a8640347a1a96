#include "store.h"

#include <sqlite3.h>

#include <chrono>
#include <utility>

namespace kq::client {

namespace {

// "kqCl": marks our files, so another application's database is never taken
// for a store (and never changed).
constexpr int ApplicationId = 0x6B71436C;
constexpr int SchemaVersion = 1;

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

std::string describe(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool execute(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : describe(db);
    sqlite3_free(message);
    return false;
}

// A prepared statement, finalised with its owner.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(statement); }

    bool prepare(sqlite3* db, const char* sql) {
        return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) ==
               SQLITE_OK;
    }
    sqlite3_stmt* get() const { return statement; }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement, index, value); }
    void bind(int index, const std::string& value) {
        sqlite3_bind_blob(statement, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void bindNull(int index) { sqlite3_bind_null(statement, index); }
    // Runs a statement that returns no rows and makes it ready to run again.
    bool run() {
        const int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return result == SQLITE_DONE;
    }

private:
    sqlite3_stmt* statement = nullptr;
};

std::string columnText(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

// Runs a query that yields one integer: SQLITE_OK, or the failure's code
// with its text in `error`.
int queryInteger(sqlite3* db, const char* sql, std::int64_t& value, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = describe(db);
        return sqlite3_errcode(db);
    }
    int result = sqlite3_step(statement);
    if (result == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
    if (result == SQLITE_ROW || result == SQLITE_DONE) result = SQLITE_OK;
    else error = describe(db);
    sqlite3_finalize(statement);
    return result;
}

bool quickCheck(sqlite3* db, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) != SQLITE_OK) {
        error = describe(db);
        return false;
    }
    bool ok = sqlite3_step(statement) == SQLITE_ROW &&
              columnText(statement, 0) == "ok";
    if (!ok) error = "the database is damaged";
    sqlite3_finalize(statement);
    return ok;
}

}  // namespace

struct Store::Statements {
    Statement insert;
    Statement accept;
    Statement attempts;
    Statement remove;
    Statement begin;
    Statement commit;
    Statement rollback;
};

struct Waiter {
    bool done = false;
    bool ok = false;
    std::string error;
};

Store::Store(sqlite3* db, const StoreOptions& options) : db(db), options(options) {}

Store::~Store() {
    close();
    statements.reset();
    sqlite3_close_v2(db);
}

std::unique_ptr<Store> Store::open(const std::string& path, const StoreOptions& options,
                                   std::string& error) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    if (opened != SQLITE_OK) {
        error = "store " + path + ": cannot open: " + describe(db);
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(db, options));
    std::string reason;
    if (!store->prepare(reason) || !store->load(reason)) {
        error = "store " + path + ": " + reason;
        return nullptr;
    }
    store->thread = std::thread(&Store::run, store.get());
    return store;
}

bool Store::prepare(std::string& error) {
    // Held for as long as the store is open: a second client, in this process
    // or another, is refused at once instead of sharing the file.
    sqlite3_busy_timeout(db, 0);
    if (!execute(db, "PRAGMA locking_mode=EXCLUSIVE", error)) return false;
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const int code = sqlite3_extended_errcode(db);
        if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
            error = "in use by another client";
        else if ((code & 0xff) == SQLITE_CORRUPT)
            error = "the database is damaged (" + describe(db) + ")";
        else
            error = "not a kqClient store (" + describe(db) + ")";
        return false;
    }
    // Everything is read before anything is written, so a file that is not
    // ours leaves this function exactly as it came.
    std::int64_t application = 0, version = 0, tables = 0;
    std::string failure;
    bool fresh = false;
    int code = queryInteger(db, "PRAGMA application_id", application, failure);
    if (code == SQLITE_OK) code = queryInteger(db, "PRAGMA user_version", version, failure);
    if (code == SQLITE_OK)
        code = queryInteger(db, "SELECT count(*) FROM sqlite_master", tables, failure);
    if (code != SQLITE_OK) {
        error = (code & 0xff) == SQLITE_CORRUPT
                    ? "the database is damaged (" + failure + ")"
                    : "not a kqClient store (" + failure + ")";
    } else if (application == 0 && tables == 0) {
        fresh = true;
    } else if (application != ApplicationId) {
        error = "not a kqClient store (another application's database)";
    } else if (version > SchemaVersion) {
        error = "written by a newer kqClient (schema " + std::to_string(version) + ")";
    } else if (version < SchemaVersion) {
        error = "not a kqClient store (no schema)";
    } else {
        quickCheck(db, error);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (!error.empty()) return false;

    const char* synchronous =
        options.synchronousFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    if (!execute(db, "PRAGMA journal_mode=WAL", error) || !execute(db, synchronous, error))
        return false;
    if (fresh) {
        const std::string create = "BEGIN;" + std::string(Schema) +
                                   "PRAGMA application_id=" + std::to_string(ApplicationId) +
                                   ";PRAGMA user_version=" + std::to_string(SchemaVersion) +
                                   ";COMMIT;";
        if (!execute(db, create.c_str(), error)) return false;
    }

    statements = std::make_unique<Statements>();
    auto& s = *statements;
    if (!s.insert.prepare(db,
                          "INSERT INTO message(seq, message_id, recipient, text, originator, "
                          "message_type, service_provider, attempts, submitted_at, accepted_at) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL)") ||
        !s.accept.prepare(db, "UPDATE message SET accepted_at = ?2 WHERE seq = ?1") ||
        !s.attempts.prepare(db, "UPDATE message SET attempts = ?2 WHERE seq = ?1") ||
        !s.remove.prepare(db, "DELETE FROM message WHERE seq = ?1") ||
        !s.begin.prepare(db, "BEGIN") || !s.commit.prepare(db, "COMMIT") ||
        !s.rollback.prepare(db, "ROLLBACK")) {
        error = describe(db);
        return false;
    }
    return true;
}

bool Store::load(std::string& error) {
    std::int64_t clean = 1;
    if (queryInteger(db, "SELECT value FROM state WHERE key = 'clean_close'", clean, error) !=
        SQLITE_OK)
        return false;
    // Nothing is written for a send, so after a crash every row that was not
    // accepted may have been written once more than the file says.
    const char* open = clean
                           ? "UPDATE state SET value = 0 WHERE key = 'clean_close'"
                           : "BEGIN;"
                             "UPDATE message SET attempts = attempts + 1 WHERE accepted_at IS NULL;"
                             "UPDATE state SET value = 0 WHERE key = 'clean_close';"
                             "COMMIT;";
    if (!execute(db, open, error)) return false;

    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, message_id, recipient, text, originator, message_type, "
                           "service_provider, attempts, submitted_at, accepted_at "
                           "FROM message ORDER BY seq",
                           -1, &rows, nullptr) != SQLITE_OK) {
        error = describe(db);
        return false;
    }
    int result;
    while ((result = sqlite3_step(rows)) == SQLITE_ROW) {
        StoredMessage row;
        row.seq = sqlite3_column_int64(rows, 0);
        row.messageId = columnText(rows, 1);
        row.recipient = columnText(rows, 2);
        row.text = columnText(rows, 3);
        row.originator = columnText(rows, 4);
        row.messageType = columnText(rows, 5);
        row.serviceProvider = columnText(rows, 6);
        row.attempts = sqlite3_column_int(rows, 7);
        row.submittedAtMs = sqlite3_column_int64(rows, 8);
        row.acceptedAtMs = sqlite3_column_int64(rows, 9);
        firstFreeSeq = row.seq + 1;
        recoveredRows.push_back(std::move(row));
    }
    if (result != SQLITE_DONE) error = describe(db);
    sqlite3_finalize(rows);
    return result == SQLITE_DONE;
}

void Store::onFailure(FailureHandler handler) {
    std::lock_guard guard(lock);
    failureHandler = std::move(handler);
}

bool Store::insert(const std::vector<StoredMessage>& rows, std::string& error) {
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

void Store::push(Write write) {
    std::lock_guard guard(lock);
    if (stopping) return;
    pending.push_back(write);
    if (pending.size() == 1 || pending.size() >= options.maxBatch) changed.notify_all();
}

void Store::markAccepted(std::int64_t seq, std::int64_t acceptedAtMs) {
    push(Write{Write::Kind::Accept, seq, acceptedAtMs});
}

void Store::setAttempts(std::int64_t seq, int attempts) {
    push(Write{Write::Kind::Attempts, seq, attempts});
}

void Store::remove(std::int64_t seq) { push(Write{Write::Kind::Remove, seq, 0}); }

void Store::run() {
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

bool Store::apply(const Write& write) {
    auto& s = *statements;
    switch (write.kind) {
    case Write::Kind::Insert:
        for (const StoredMessage& row : *write.rows) {
            s.insert.bind(1, row.seq);
            s.insert.bind(2, row.messageId);
            s.insert.bind(3, row.recipient);
            s.insert.bind(4, row.text);
            s.insert.bind(5, row.originator);
            s.insert.bind(6, row.messageType);
            s.insert.bind(7, row.serviceProvider);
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

bool Store::commit(std::deque<Write>& batch, std::string& error) {
    auto& s = *statements;
    if (!s.begin.run()) {
        error = describe(db);
        return false;
    }
    for (const Write& write : batch) {
        if (!apply(write)) {
            error = describe(db);
            s.rollback.run();
            return false;
        }
    }
    if (!s.commit.run()) {
        error = describe(db);
        s.rollback.run();
        return false;
    }
    return true;
}

void Store::close() {
    {
        std::lock_guard guard(lock);
        if (closed) return;
        closed = true;
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    std::string error;
    if (statements) execute(db, "UPDATE state SET value = 1 WHERE key = 'clean_close'", error);
}

StoreStats Store::stats() const {
    std::lock_guard guard(lock);
    return counts;
}

}  // namespace kq::client
