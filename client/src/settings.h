// The options of one client, copied out of kqc_options at open, so nothing
// the caller owns is read after kqc_open returns. Every default is set once,
// by kqc_options_init; a Settings holds only what readOptions found valid.
#pragma once

#include "kqClient.h"
#include "outbox_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

// One gateway a connection may log in to: a host name, an IPv4 or an IPv6
// literal (without brackets), looked up on every attempt.
struct Address {
    std::string host;
    std::uint16_t port = 0;
    // HOST:PORT, an IPv6 literal in brackets.
    std::string text() const;
};

struct Settings {
    // Tried in order; host/port alone unless `gateways` was given. `listed`:
    // it was, and each state event names its address.
    std::vector<Address> gateways;
    bool listed = false;
    std::chrono::milliseconds failback{};
    std::string user;
    std::string password;
    int connections = 0;
    std::chrono::milliseconds keepalive{};
    std::chrono::milliseconds replyTimeout{};
    std::chrono::milliseconds handshakeTimeout{};
    int reconnectMinMs = 0;
    int reconnectMaxMs = 0;
    int loginRefusalsToStop = 0;
    std::chrono::milliseconds acceptTimeout{};
    std::chrono::milliseconds messageTtl{};
    std::chrono::milliseconds closeDrain{};
    std::size_t maxQueued = 0;
    std::optional<std::string> storePath;  // none: the outbox lives in memory
    bool storeSynchronousFull = false;
    int maxAttempts = 0;
    std::size_t maxAwaiting = 0;
    bool holdAfterDrop = false;  // after_drop KQC_HOLD
    bool tls = false;
    std::string tlsCaFile;      // "": the system's store
    std::string tlsServerName;  // "": each address's host
    std::string tlsCertFile, tlsKeyFile;
    double maxRate = 0;  // SMS per second for the client; 0: pacing alone
    std::size_t maxInFlight = 0;  // per connection; 0: no limit
    std::vector<std::string> retryCodes;  // "try later"
    int retryMinMs = 0;
    int retryMaxMs = 0;
    kqc_callback callback = nullptr;
    void* context = nullptr;
    kqc_loop* loop = nullptr;  // none: a loop of the client's own
    // Ids with their final outcome remembered in memory at most; no option
    // sets it, tests lower it.
    std::size_t maxRememberedFinals = MaxRememberedFinals;
};

// The sizes kqc_options had in earlier releases, oldest first; a caller
// built against any of them is served with defaults for the rest.
inline constexpr std::size_t KnownOptionSizes[] = {offsetof(kqc_options, max_attempts),
                                                   offsetof(kqc_options, gateways), offsetof(kqc_options, tls),
                                                   offsetof(kqc_options, max_rate), offsetof(kqc_options, loop),
                                                   sizeof(kqc_options)};

// Likewise for kqc_submit_options.
inline constexpr std::size_t KnownSubmitOptionSizes[] = {sizeof(kqc_submit_options)};

// What the first release's kqc_stats held: through connections_up, padded as
// its compiler did.
inline constexpr std::size_t FirstStatsSize =
    (offsetof(kqc_stats, connections_up) + sizeof(int) + alignof(kqc_stats) - 1) / alignof(kqc_stats) *
    alignof(kqc_stats);

static_assert(offsetof(kqc_stats, failovers) == FirstStatsSize, "kqc_stats grows at its end only");

// Defaults of every option.
void defaultOptions(kqc_options& options);

// KQC_OK and the settings, or KQC_ERR_INVALID for options that cannot work;
// then `why`, when given, may get the line a LOG event says it with.
int readOptions(const kqc_options& options, Settings& settings, std::string* why = nullptr);

// A host a connection can look up: a name, a dotted IPv4 (each part without
// a leading zero) or an IPv6 literal; never empty, no space or reserved byte.
bool validHost(std::string_view host);

// "host:port,[v6]:port" into `into`; false on an empty item, a missing port,
// a port of 0 or beyond 65535, unbalanced brackets or a bad host.
bool parseGateways(std::string_view list, std::vector<Address>& into);

// "88,89" into `into`; false unless each item is an integer (digits, a
// leading "-" allowed).
bool parseRetryCodes(std::string_view list, std::vector<std::string>& into);

// An idempotency key: 1 to MaxKeyBytes printable ASCII bytes.
inline constexpr std::size_t MaxKeyBytes = 64;
bool validKey(const char* key);

// What one submit asked for, checked: KQC_OK, or KQC_ERR_INVALID.
struct SubmitChoice {
    bool high = false;
    std::chrono::milliseconds validity{};  // 0: message_ttl_ms
    const char* key = nullptr;
};
int readSubmitOptions(const kqc_submit_options* given, SubmitChoice& choice);
void defaultSubmitOptions(kqc_submit_options& options);

// True when the text may go into a field written unchanged: no "&", STX or ETX.
bool safeUnchanged(const char* text);

// Below these a timer leaves no slot for an SMS (a keep-alive every few
// writes) or gives up before any gateway can answer.
inline constexpr int MinKeepAliveMs = 40;
inline constexpr int MinReplyTimeoutMs = 20;
// A max_rate beyond any gateway's: its gap between two SMS would round to
// nothing.
inline constexpr double MaxRate = 1e6;

}  // namespace kq::client
