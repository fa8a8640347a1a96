// API tokens: made by `kqRelay token add`, kept only as SHA-256 hashes in
// the data directory's tokens.db, checked by the daemon on every request.
#pragma once

#include "sqlite.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kq::relay {

enum Scope : unsigned { ScopeSend = 1, ScopeRead = 2, ScopeAdmin = 4 };

// "send,read" -> ScopeSend | ScopeRead; nullopt for an unknown or empty list.
std::optional<unsigned> parseScopes(const std::string& text);
std::string scopeText(unsigned scopes);

struct TokenInfo {
    std::string name;
    unsigned scopes = 0;
    std::int64_t createdMs = 0;
};

// The file of token hashes. Several processes may hold it at once: the
// daemon reads, the token commands write.
class TokenFile {
public:
    // False with `error` set when the file is not ours or cannot be opened.
    bool open(const std::string& path, std::string& error);

    // A new token for `name`: its text, shown once, or "" with `error`
    // (a name already taken, a store failure).
    std::string add(const std::string& name, unsigned scopes, std::string& error);
    std::vector<TokenInfo> list();
    // False when no token has that name.
    bool revoke(const std::string& name, std::string& error);

    sqlite::Database& database() { return db; }

private:
    sqlite::Database db;
};

// The daemon's view of the tokens, read again whenever another process has
// changed the file, so a token added or revoked counts from the next request.
class Authenticator {
public:
    explicit Authenticator(TokenFile& file) : file(file) {}
    // The token's name and scopes, or nullopt when it is no known token.
    std::optional<TokenInfo> check(const std::string& token);

private:
    struct Known {
        std::string hash;
        TokenInfo info;
    };
    void reloadIfChanged();
    TokenFile& file;
    std::mutex lock;
    std::int64_t seenVersion = -1;
    std::vector<Known> known;
};

std::string sha256(const std::string& bytes);

}  // namespace kq::relay
