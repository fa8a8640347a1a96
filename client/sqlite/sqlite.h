// A thin layer over SQLite for kqClient's store and kqSend's journal: a
// database and a prepared statement that close themselves, and the one check
// that tells a file of ours from one we must leave alone.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kq::sqlite {

class Database {
public:
    Database() = default;
    ~Database() { sqlite3_close_v2(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens `path` with SQLITE_OPEN_* flags; on failure error() says why,
    // with the system's reason ("unable to open database file (No such file
    // or directory)").
    bool open(const std::string& path, int flags);
    // Runs one or more statements that return no rows.
    bool exec(const char* sql);
    // Runs a query that yields one integer; `value` keeps what it had when
    // the query yields no row.
    bool queryInteger(const char* sql, std::int64_t& value);

    // The last failure's text, and its primary result code (SQLITE_BUSY, ...).
    std::string error() const {
        if (!openFailure.empty()) return openFailure;
        return db ? sqlite3_errmsg(db) : "out of memory";
    }
    int errorCode() const { return sqlite3_extended_errcode(db) & 0xff; }
    // Rows the last INSERT, UPDATE or DELETE changed.
    std::int64_t changes() const { return sqlite3_changes(db); }
    // Whether a transaction is open (one a failure did not end by itself).
    bool inTransaction() const { return sqlite3_get_autocommit(db) == 0; }

    const std::string& path() const { return filePath; }
    sqlite3* handle() const { return db; }

private:
    sqlite3* db = nullptr;
    std::string filePath;
    std::string openFailure;
};

// A prepared statement. Binds copy their values, so the caller's strings may
// go as soon as the bind returns; column views last until the next step.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // `flags`: SQLITE_PREPARE_PERSISTENT for a statement kept and run many times.
    bool prepare(Database& db, const char* sql, unsigned flags = 0) {
        sqlite3_finalize(statement);
        statement = nullptr;
        return sqlite3_prepare_v3(db.handle(), sql, -1, flags, &statement, nullptr) == SQLITE_OK;
    }
    explicit operator bool() const { return statement != nullptr; }

    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement, index, value); }
    void bindText(int index, std::string_view value) {
        sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void bindBlob(int index, std::string_view value) {
        sqlite3_bind_blob(statement, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }

    // SQLITE_ROW, SQLITE_DONE or the failure's code.
    int step() { return sqlite3_step(statement); }
    // Makes the statement ready to run again; the bindings are cleared too,
    // so no value of one run leaks into the next.
    void reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    // Runs a statement that returns no rows and resets it: true when it ran
    // to its end.
    bool run() {
        const int result = step();
        reset();
        return result == SQLITE_DONE;
    }

    std::int64_t columnInt64(int column) const { return sqlite3_column_int64(statement, column); }
    int columnInt(int column) const { return sqlite3_column_int(statement, column); }
    std::string_view columnText(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                    : std::string_view();
    }
    std::string_view columnBlob(int column) const {
        const void* data = sqlite3_column_blob(statement, column);
        return data ? std::string_view(static_cast<const char*>(data),
                                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                    : std::string_view();
    }

private:
    sqlite3_stmt* statement = nullptr;
};

// What marks a file as one of ours, and the words a refusal of it uses.
struct FileKind {
    const char* label;  // starts the reason line: "store PATH: ..."
    const char* name;   // "not a kqClient store (...)"
    const char* maker;  // "written by a newer kqClient (schema 2)"
    std::int32_t applicationId;
    std::int64_t userVersion;
    // The oldest schema the caller brings up to userVersion itself; 0: none,
    // only userVersion is taken.
    std::int64_t oldestVersion = 0;
};

enum class Claim {
    New,      // missing or empty: the caller creates its schema and stamps it
    Ours,     // our application and schema, and undamaged
    Older,    // ours, undamaged, with a schema from oldestVersion up: the caller migrates it
    Refused,  // anything else, left exactly as it was
};

// Decides whether the open database is ours, reading it in one exclusive
// transaction and writing nothing. Refused: `reason` is a line that names
// the file. Under PRAGMA locking_mode=EXCLUSIVE the file stays held after it.
// A file the process can read but not write (a read-only file or file
// system) is refused as one that "cannot be written".
Claim claim(Database& db, const FileKind& kind, std::string& reason);
// The schema of the file claim() took (its user_version; 0 for a new file).
std::int64_t schemaVersion(Database& db);

// Marks a new file as ours: run it in the transaction that creates the
// schema, so a file never carries the marks without the tables.
bool stamp(Database& db, const FileKind& kind);

// The system's words for an error code of its file calls, as SQLite keeps
// it (errno on POSIX, GetLastError on Windows).
std::string systemReason(int code);

// Which file a path names, so a file deleted or replaced under an open
// database is noticed. POSIX compares device and inode, Windows the volume's
// serial number and the file index; paths are UTF-8 on both.
class FileIdentity {
public:
    // Takes the identity of the file at `path`; false when there is none.
    bool take(const std::string& path);
    // Whether `path` still names the file taken.
    bool stillAt(const std::string& path) const;

private:
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

}  // namespace kq::sqlite
