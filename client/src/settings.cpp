#include "settings.h"

#include "protocol.h"

#include <cstddef>
#include <cstring>

namespace kq::client {
namespace {

// Dotted-decimal IPv4 only, each part 0-255 without a leading zero, as the
// socket layer reads them: a host name is never looked up.
bool isDottedIpv4(const char* text) {
    int parts = 0;
    const char* at = text;
    while (true) {
        int value = 0, digits = 0;
        if (at[0] == '0' && at[1] >= '0' && at[1] <= '9') return false;
        while (*at >= '0' && *at <= '9') {
            value = value * 10 + (*at - '0');
            if (++digits > 3 || value > 255) return false;
            ++at;
        }
        if (digits == 0) return false;
        ++parts;
        if (*at == '\0') return parts == 4;
        if (*at != '.' || parts == 4) return false;
        ++at;
    }
}

bool positive(int value) { return value > 0; }

// A file SQLite keeps in memory, or a temporary one it deletes at close: no
// durability can be had there.
bool durablePath(const char* path) { return *path != '\0' && std::strcmp(path, ":memory:") != 0; }

}  // namespace

void defaultOptions(kqc_options& options) {
    std::memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.user = "";
    options.password = "";
    options.connections = 1;
    options.keepalive_ms = 30000;
    options.reply_timeout_ms = 10000;
    options.handshake_timeout_ms = 10000;
    options.reconnect_min_ms = 1000;
    options.reconnect_max_ms = 60000;
    options.login_refusals_to_stop = 3;
    options.accept_timeout_ms = 30000;
    options.message_ttl_ms = 86400000;
    options.close_drain_ms = 5000;
    options.max_queued = 100000;
    options.store_path = nullptr;
    options.store_synchronous_full = 1;
    options.max_attempts = 5;
    options.max_awaiting = 1000000;
    options.after_drop = KQC_RESEND;
}

bool safeUnchanged(const char* text) { return !protocol::holdsReservedByte(text ? text : ""); }

int readOptions(const kqc_options& given, Settings& s) {
    // A caller built against an earlier header passes a shorter struct: the
    // fields it does not know keep their defaults.
    constexpr std::size_t firstRelease = offsetof(kqc_options, max_attempts);
    if (given.struct_size != sizeof(kqc_options) && given.struct_size != firstRelease) return KQC_ERR_INVALID;
    kqc_options o;
    defaultOptions(o);
    std::memcpy(&o, &given, given.struct_size);

    if (!o.host || !isDottedIpv4(o.host) || o.port == 0) return KQC_ERR_INVALID;
    // User name and password go into the login unchanged.
    if (!safeUnchanged(o.user) || !safeUnchanged(o.password)) return KQC_ERR_INVALID;
    if (o.connections < 1) return KQC_ERR_INVALID;
    if (o.keepalive_ms < MinKeepAliveMs || o.reply_timeout_ms < MinReplyTimeoutMs ||
        o.handshake_timeout_ms < MinReplyTimeoutMs || !positive(o.reconnect_min_ms) ||
        o.reconnect_max_ms < o.reconnect_min_ms || !positive(o.login_refusals_to_stop) ||
        o.accept_timeout_ms < MinReplyTimeoutMs || !positive(o.message_ttl_ms) || o.close_drain_ms < 0 ||
        o.max_queued == 0)
        return KQC_ERR_INVALID;
    if (!positive(o.max_attempts) || o.max_awaiting == 0 || (o.after_drop != KQC_RESEND && o.after_drop != KQC_HOLD))
        return KQC_ERR_INVALID;
    if (o.store_path && !durablePath(o.store_path)) return KQC_ERR_INVALID;

    s.host = o.host;
    s.port = o.port;
    s.user = o.user ? o.user : "";
    s.password = o.password ? o.password : "";
    s.connections = o.connections;
    s.keepalive = std::chrono::milliseconds(o.keepalive_ms);
    s.replyTimeout = std::chrono::milliseconds(o.reply_timeout_ms);
    s.handshakeTimeout = std::chrono::milliseconds(o.handshake_timeout_ms);
    s.reconnectMinMs = o.reconnect_min_ms;
    s.reconnectMaxMs = o.reconnect_max_ms;
    s.loginRefusalsToStop = o.login_refusals_to_stop;
    s.acceptTimeout = std::chrono::milliseconds(o.accept_timeout_ms);
    s.messageTtl = std::chrono::milliseconds(o.message_ttl_ms);
    s.closeDrain = std::chrono::milliseconds(o.close_drain_ms);
    s.maxQueued = o.max_queued;
    if (o.store_path) s.storePath = o.store_path;
    s.storeSynchronousFull = o.store_synchronous_full != 0;
    s.maxAttempts = o.max_attempts;
    s.maxAwaiting = o.max_awaiting;
    s.holdAfterDrop = o.after_drop == KQC_HOLD;
    s.callback = o.callback;
    s.context = o.context;
    return KQC_OK;
}

}  // namespace kq::client
