/*
 * Creates, lists, revokes and checks API tokens that the database holds only as SHA-256 digests.
 * TokenFile is the store: open() claims the file and creates its table, and add() returns a
 * token's text just once, since only its hash is written. Authenticator keeps the rows in memory
 * and compares a presented token's hash with them, reading the table again when SQLite's
 * data_version shows a commit by another connection. Both go through the same sha256(), so
 * changing it would make the stored tokens unknown.
 */
#include "tokens.h"

#include "clock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sstream>

namespace kq::relay {

namespace {

constexpr sqlite::FileKind TokensKind{"tokens", "kqRelay token file", "kqRelay", 0x6B71526B, 1};
constexpr std::size_t TokenRandomBytes = 32;  // 256 bits
// Part of the hashed text: a token presented without it matches nothing.
constexpr const char* TokenPrefix = "kqr_";
constexpr int BusyTimeoutMs = 5000;

constexpr const char* Schema =
    "CREATE TABLE tokens (name TEXT PRIMARY KEY, hash BLOB NOT NULL UNIQUE,"
    " scopes INTEGER NOT NULL, created_ms INTEGER NOT NULL);";

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

// The 32 raw digest bytes, not hex. They may include zero bytes, so they are bound as a blob, not
// as text.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// Bits are OR-ed, so a repeated word changes nothing. Words must match exactly: "send,read" gives
// 1 | 2 = 3, while "send, read" gives nullopt because of the space.
std::optional<unsigned> parseScopes(const std::string& text) {
    unsigned scopes = 0;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        if (word == "send") scopes |= ScopeSend;
        else if (word == "read") scopes |= ScopeRead;
        else if (word == "admin") scopes |= ScopeAdmin;
        else return std::nullopt;
    }
    if (scopes == 0) return std::nullopt;
    return scopes;
}

// The inverse of parseScopes(), in a fixed order: 5 gives "send,admin". 0 gives an empty text,
// which parseScopes() would refuse.
std::string scopeText(unsigned scopes) {
    std::string text;
    const auto add = [&](unsigned bit, const char* name) {
        if (scopes & bit) text += (text.empty() ? "" : ",") + std::string(name);
    };
    add(ScopeSend, "send");
    add(ScopeRead, "read");
    add(ScopeAdmin, "admin");
    return text;
}

bool TokenFile::open(const std::string& path, std::string& error) {
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX)) {
        error = "tokens " + path + ": " + db.error();
        return false;
    }
    const sqlite::Claim claim = sqlite::claim(db, TokensKind, error);
    if (claim == sqlite::Claim::Refused) return false;
    sqlite3_busy_timeout(db.handle(), BusyTimeoutMs);
    // Table and stamp are committed together, so a process that dies halfway leaves no stamped
    // file without its table.
    if (claim == sqlite::Claim::New &&
        !(db.exec("BEGIN IMMEDIATE") && db.exec(Schema) && sqlite::stamp(db, TokensKind) && db.exec("COMMIT"))) {
        error = "tokens " + path + ": " + db.error();
        return false;
    }
    // WAL lets the daemon go on reading while a token command commits. SQLite does not switch to
    // it inside a transaction, hence after the COMMIT.
    if (!db.exec("PRAGMA journal_mode=WAL")) {
        error = "tokens " + path + ": " + db.error();
        return false;
    }
    return true;
}

std::string TokenFile::add(const std::string& name, unsigned scopes, std::string& error) {
    unsigned char random[TokenRandomBytes];
    if (RAND_bytes(random, sizeof random) != 1) {
        error = "no random bytes from the system";
        return "";
    }
    const std::string token = TokenPrefix + hexOf(random, sizeof random);
    OPENSSL_cleanse(random, sizeof random);
    sqlite::Statement insert;
    if (!insert.prepare(db, "INSERT INTO tokens (name, hash, scopes, created_ms) VALUES (?, ?, ?, ?)")) {
        error = db.error();
        return "";
    }
    insert.bindText(1, name);
    insert.bindBlob(2, sha256(token));
    insert.bind(3, scopes);
    insert.bind(4, nowMs());
    if (!insert.run()) {
        // The name is the primary key, so a second add() under it fails here and leaves the first
        // token as it was.
        error = db.errorCode() == SQLITE_CONSTRAINT ? "a token named \"" + name + "\" exists already"
                                                    : db.error();
        return "";
    }
    return token;
}

std::vector<TokenInfo> TokenFile::list() {
    std::vector<TokenInfo> tokens;
    sqlite::Statement query;
    if (!query.prepare(db, "SELECT name, scopes, created_ms FROM tokens ORDER BY name")) return tokens;
    while (query.step() == SQLITE_ROW)
        tokens.push_back({std::string(query.columnText(0)), static_cast<unsigned>(query.columnInt(1)),
                          query.columnInt64(2)});
    return tokens;
}

bool TokenFile::revoke(const std::string& name, std::string& error) {
    sqlite::Statement remove;
    if (!remove.prepare(db, "DELETE FROM tokens WHERE name = ?")) {
        error = db.error();
        return false;
    }
    remove.bindText(1, name);
    if (!remove.run()) {
        error = db.error();
        return false;
    }
    if (db.changes() == 0) {
        error = "no token named \"" + name + "\"";
        return false;
    }
    return true;
}

// Called with the lock held, as it replaces `known`. seenVersion starts at -1, which stands for
// nothing loaded yet.
void Authenticator::reloadIfChanged() {
    std::int64_t version = 0;
    // data_version moves when another connection has committed to the file.
    if (!file.database().queryInteger("PRAGMA data_version", version)) return;
    if (version == seenVersion) return;
    // The version was read before the rows: a commit landing between the two costs one more reload
    // at the next check, but is not missed.
    sqlite::Statement query;
    if (!query.prepare(file.database(), "SELECT hash, name, scopes, created_ms FROM tokens")) return;
    std::vector<Known> fresh;
    while (query.step() == SQLITE_ROW)
        fresh.push_back({std::string(query.columnBlob(0)),
                         {std::string(query.columnText(1)), static_cast<unsigned>(query.columnInt(2)),
                          query.columnInt64(3)}});
    known = std::move(fresh);
    seenVersion = version;
}

std::optional<TokenInfo> Authenticator::check(const std::string& token) {
    const std::string hash = sha256(token);
    std::lock_guard<std::mutex> guard(lock);
    reloadIfChanged();
    // Every known hash is compared in full, so the time taken says nothing
    // about which one came close.
    std::optional<TokenInfo> match;
    for (const auto& candidate : known) {
        if (candidate.hash.size() == hash.size() &&
            CRYPTO_memcmp(candidate.hash.data(), hash.data(), hash.size()) == 0)
            match = candidate.info;
    }
    return match;
}

}  // namespace kq::relay
