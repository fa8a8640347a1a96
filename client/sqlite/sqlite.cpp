#include "sqlite.h"

namespace kq::sqlite {

bool Database::open(const std::string& path, int flags) {
    filePath = path;
    openFailure.clear();
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK) return true;
    // SQLite's own words name no cause: a missing folder and a forbidden one
    // read alike.
    openFailure = db ? sqlite3_errmsg(db) : "out of memory";
    if (const int code = db ? sqlite3_system_errno(db) : 0; code != 0) openFailure += " (" + systemReason(code) + ")";
    return false;
}

bool Database::exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Database::queryInteger(const char* sql, std::int64_t& value) {
    Statement query;
    if (!query.prepare(*this, sql)) return false;
    const int result = query.step();
    if (result == SQLITE_ROW) value = query.columnInt64(0);
    return result == SQLITE_ROW || result == SQLITE_DONE;
}

namespace {

// Why a file that opened as SQLite is not one of ours, or "" when it is;
// `fresh` when it holds nothing at all. Reads only.
std::string inspect(Database& db, const FileKind& kind, bool& fresh) {
    const std::string notOurs = std::string("not a ") + kind.name;
    std::int64_t application = 0, version = 0, tables = 0;
    if (!db.queryInteger("PRAGMA application_id", application) ||
        !db.queryInteger("PRAGMA user_version", version) ||
        !db.queryInteger("SELECT count(*) FROM sqlite_master", tables)) {
        return db.errorCode() == SQLITE_CORRUPT ? "the database is damaged (" + db.error() + ")"
                                                : notOurs + " (" + db.error() + ")";
    }
    // An empty file reads as a database with no tables and no marks.
    if (application == 0 && tables == 0) {
        fresh = true;
        return "";
    }
    if (application != kind.applicationId) return notOurs + " (another application's database)";
    if (version > kind.userVersion)
        return std::string("written by a newer ") + kind.maker + " (schema " +
               std::to_string(version) + ")";
    if (version < kind.userVersion && (kind.oldestVersion == 0 || version < kind.oldestVersion))
        return notOurs + " (no schema)";
    Statement check;
    if (!check.prepare(db, "PRAGMA quick_check"))
        return "the database is damaged (" + db.error() + ")";
    if (check.step() != SQLITE_ROW || check.columnText(0) != "ok") return "the database is damaged";
    return "";
}

}  // namespace

Claim claim(Database& db, const FileKind& kind, std::string& reason) {
    const auto refuse = [&](const std::string& why) {
        reason = std::string(kind.label) + " " + db.path() + ": " + why;
        return Claim::Refused;
    };
    // SQLite opens such a file read-only without a word, and its first
    // lock fails as a disk I/O error: say what it is before anything reads.
    if (sqlite3_db_readonly(db.handle(), "main") == 1)
        return refuse("cannot be written (a read-only file or file system)");
    // A file another process holds is refused at once, not waited for.
    sqlite3_busy_timeout(db.handle(), 0);
    if (!db.exec("BEGIN EXCLUSIVE")) {
        const int code = db.errorCode();
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return refuse("in use by another client");
        if (code == SQLITE_CORRUPT) return refuse("the database is damaged (" + db.error() + ")");
        return refuse(std::string("not a ") + kind.name + " (" + db.error() + ")");
    }
    // Everything is read before anything is written, so a refused file
    // leaves here exactly as it came.
    bool fresh = false;
    const std::string why = inspect(db, kind, fresh);
    db.exec("COMMIT");
    if (!why.empty()) return refuse(why);
    if (fresh) return Claim::New;
    return schemaVersion(db) < kind.userVersion ? Claim::Older : Claim::Ours;
}

std::int64_t schemaVersion(Database& db) {
    std::int64_t version = 0;
    return db.queryInteger("PRAGMA user_version", version) ? version : 0;
}

bool stamp(Database& db, const FileKind& kind) {
    const std::string marks = "PRAGMA application_id=" + std::to_string(kind.applicationId) +
                              ";PRAGMA user_version=" + std::to_string(kind.userVersion) + ";";
    return db.exec(marks.c_str());
}

}  // namespace kq::sqlite
