// kqRelay's configuration: a TOML file read and checked whole before anything
// starts. Each problem is one line naming the file, the line and the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kq::relay {

struct ListenAddress {
    std::string host;  // an IPv4 or IPv6 address, without brackets
    std::uint16_t port = 0;
    std::string text() const;
};

struct HttpSettings {
    std::vector<ListenAddress> listen;
    std::size_t maxBodyBytes = 4194304;
    std::size_t maxConnections = 1024;
    int requestTimeoutMs = 30000;
    bool statusPage = true;
    int threads = 2;  // the server's threads; connections share them, none has its own
    // PEM files; when set, every listener speaks HTTPS only.
    std::string tlsCert, tlsKey;
};

// Where a secret came from, for --check-config and the log: never the secret.
struct Secret {
    std::string value;
    std::string source;  // "environment variable KQ_PASSWORD_SHOP", "file /etc/..."
};

struct AccountSettings {
    std::string name;
    std::vector<std::string> gateways;  // HOST:PORT each, tried in order
    std::string user;
    Secret password;
    int connections = 1;
    bool tls = false;
    std::string caFile, serverName, certFile, keyFile;
    double maxRate = 0;
    int maxInFlight = 0;
    std::string retryCodes;  // "88,89"
    std::string defaultFrom;
    std::string defaultType = "SMS:TEXT";
    int messageTtlSeconds = 86400;
    std::size_t maxQueued = 100000;
    bool atMostOnce = false;
};

struct WebhookSettings {
    std::string url;
    std::vector<std::string> events;
    Secret secret;
    std::string caFile;           // a private CA for an https URL; "": the system's
    int connections = 4;          // at most this many at once to the URL
    int maxAgeSeconds = 86400;    // an event not delivered by then is given up
    std::int64_t retryBaseMs = 5000;  // the first retry's wait, doubling; shorter only for tests
};

constexpr int DefaultRetentionDays = 30;

struct Config {
    std::string file;
    std::string dataDir;
    int drainSeconds = 10;
    // Final messages and inbound SMS older than this are purged, and the
    // idempotency keys of those messages with them.
    int retentionDays = DefaultRetentionDays;
    HttpSettings http;
    std::vector<AccountSettings> accounts;
    std::vector<WebhookSettings> webhooks;

    const AccountSettings* account(const std::string& name) const;
};

// The variables a configuration reads its secrets from; the process's
// environment by default.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

// Reads and checks `file`. On problems returns false with each in `errors`,
// "FILE:LINE: KEY: what". Secrets are read through `environment`; with
// nullptr they are not read at all (for commands that need no account).
bool loadConfig(const std::string& file, Config& config, std::vector<std::string>& errors,
                const Environment* environment);

// What --check-config prints: everything that would run, no secret.
std::string describe(const Config& config);

// "host:port" or "[v6]:port"; false when it is neither. The port is 1-65535,
// or 0 too when `portZero`.
bool parseHostPort(const std::string& text, ListenAddress& address, bool portZero = false);

// Webhook event names a configuration may list.
const std::vector<std::string>& webhookEventNames();

}  // namespace kq::relay
