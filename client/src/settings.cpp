#include "settings.h"

#include "asio.h"
#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kq::client {
namespace {

// Each part 0-255 without a leading zero: a resolver would read 010 as octal.
bool isDottedIpv4(std::string_view text) {
    int parts = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    const auto digit = [&](const char* p) { return p < end && *p >= '0' && *p <= '9'; };
    while (true) {
        int value = 0, digits = 0;
        if (digit(at) && *at == '0' && digit(at + 1)) return false;
        while (digit(at)) {
            value = value * 10 + (*at - '0');
            // Checked after each digit, so value never passes 2559 and cannot overflow, however
            // long the text is.
            if (++digits > 3 || value > 255) return false;
            ++at;
        }
        if (digits == 0) return false;
        ++parts;
        // The text may end only after a number: "1.2.3" stops here with three parts and is
        // refused, while "1.2.3." goes round once more and fails for want of a digit.
        if (at == end) return parts == 4;
        if (*at != '.' || parts == 4) return false;
        ++at;
    }
}

// Digits and dots only: meant as an IPv4 address, never looked up as a name.
bool looksDotted(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The overload with an error code makes bad text a plain false instead of an exception.
bool isIpv6(std::string_view text) {
    asio::error_code error;
    asio::ip::make_address_v6(std::string(text), error);
    return !error;
}

// At most five digits are read, so value stays within 99999 and the range check below sees the
// true number. Signs and blanks are refused, as is port 0; leading zeros are not, so "00080" gives
// 80.
std::optional<std::uint16_t> portOf(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool positive(int value) { return value > 0; }

// A file SQLite keeps in memory, or a temporary one it deletes at close: no
// durability can be had there.
bool durablePath(const char* path) { return *path != '\0' && std::strcmp(path, ":memory:") != 0; }

}  // namespace

// An IPv6 host gets its brackets back, in the form parseGateways reads: "::1" with port 80 gives
// "[::1]:80".
std::string Address::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The order of the tests decides how a host is read. A colon means IPv6 and nothing else, so
// "[::1]" with its brackets is refused here. Digits and dots must then make a full IPv4 address:
// "10.0.1" is refused rather than passed on as a name. Whatever remains counts as a name and is
// not looked up.
bool validHost(std::string_view host) {
    if (host.empty() || host.find_first_of(" \t") != std::string_view::npos ||
        protocol::holdsReservedByte(host))
        return false;
    if (host.find(':') != std::string_view::npos) return isIpv6(host);
    if (looksDotted(host)) return isDottedIpv4(host);
    return true;
}

// Reads "host:port" items split by commas, IPv6 hosts in brackets, and keeps their order and any
// duplicates. One bad item refuses the whole list, and `into` is then left as it was.
bool parseGateways(std::string_view list, std::vector<Address>& into) {
    std::vector<Address> found;
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        Address address;
        std::size_t colon;
        if (!item.empty() && item.front() == '[') {
            const std::size_t close = item.find(']');
            // The bracket must be followed directly by a colon, so "[::1]" without a port and
            // "[::1]x:80" both fail.
            if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ':') return false;
            address.host = item.substr(1, close - 1);
            if (!isIpv6(address.host)) return false;
            colon = close + 1;
        } else {
            colon = item.rfind(':');
            if (colon == std::string_view::npos) return false;
            address.host = item.substr(0, colon);
            // A bare IPv6 literal cannot tell its port apart; a lone bracket is unbalanced.
            if (address.host.find_first_of(":[]") != std::string::npos || !validHost(address.host)) return false;
        }
        const auto port = portOf(item.substr(colon + 1));
        if (!port) return false;
        address.port = *port;
        found.push_back(std::move(address));
        if (comma == std::string_view::npos) break;
        // After a trailing comma the rest is empty and goes round once more as an empty item,
        // which has no colon and is refused. An empty list fails the same way.
        list.remove_prefix(comma + 1);
    }
    into = std::move(found);
    return true;
}

// Pointers not set below, such as the callback and the TLS file names, stay null from the memset.
// Port 0 is no usable default: readOptions refuses it unless `gateways` is given, so a caller must
// set one or the other.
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
    options.gateways = nullptr;
    options.failback_ms = 300000;
    options.tls = 0;
    options.max_rate = 0;
    options.max_in_flight = 0;
    options.retry_codes = nullptr;
    options.retry_min_ms = 1000;
    options.retry_max_ms = 60000;
    options.loop = nullptr;
}

void defaultSubmitOptions(kqc_submit_options& options) {
    std::memset(&options, 0, sizeof options);
    options.struct_size = sizeof options;
    options.priority = KQC_PRIORITY_NORMAL;
    options.ttl_ms = 0;
    options.key = nullptr;
}

bool parseRetryCodes(std::string_view list, std::vector<std::string>& into) {
    std::vector<std::string> found;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const std::string_view digits = item.substr(!item.empty() && item.front() == '-' ? 1 : 0);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        found.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    into = std::move(found);
    return true;
}

// Accepts 1 to MaxKeyBytes printable ASCII characters, spaces included. The length is tested
// inside the loop, so an overlong key is given up at its first byte too many instead of being read
// to its end.
bool validKey(const char* key) {
    if (!key) return false;
    std::size_t size = 0;
    for (const char* at = key; *at; ++at, ++size)
        if (*at < ' ' || *at > '~' || size == MaxKeyBytes) return false;
    return size != 0;
}

// `choice` is reset before anything is checked: null options mean the defaults, and refused ones
// leave those defaults behind, never a half-filled choice.
int readSubmitOptions(const kqc_submit_options* given, SubmitChoice& choice) {
    choice = {};
    if (!given) return KQC_OK;
    if (std::find(std::begin(KnownSubmitOptionSizes), std::end(KnownSubmitOptionSizes), given->struct_size) ==
        std::end(KnownSubmitOptionSizes))
        return KQC_ERR_INVALID;
    if (given->priority != KQC_PRIORITY_NORMAL && given->priority != KQC_PRIORITY_HIGH) return KQC_ERR_INVALID;
    if (given->ttl_ms < 0) return KQC_ERR_INVALID;
    if (given->key && !validKey(given->key)) return KQC_ERR_INVALID;
    choice.high = given->priority == KQC_PRIORITY_HIGH;
    choice.validity = std::chrono::milliseconds(given->ttl_ms);
    choice.key = given->key;
    return KQC_OK;
}

// Null counts as empty text here, just as readOptions stores a null user or password as "".
bool safeUnchanged(const char* text) { return !protocol::holdsReservedByte(text ? text : ""); }

int readOptions(const kqc_options& given, Settings& s, std::string* why) {
    const auto invalid = [why](std::string line) {
        if (why) *why = std::move(line);
        return KQC_ERR_INVALID;
    };
    // A caller built against an earlier header passes a shorter struct: the
    // fields it does not know keep their defaults.
    if (std::find(std::begin(KnownOptionSizes), std::end(KnownOptionSizes), given.struct_size) ==
        std::end(KnownOptionSizes))
        return KQC_ERR_INVALID;
    kqc_options o;
    defaultOptions(o);
    std::memcpy(&o, &given, given.struct_size);

    std::vector<Address> gateways;
    if (o.gateways) {
        if (!parseGateways(o.gateways, gateways)) return KQC_ERR_INVALID;
    } else {
        if (!o.host || !validHost(o.host) || o.port == 0) return KQC_ERR_INVALID;
        gateways.push_back({o.host, o.port});
    }
    if (!positive(o.failback_ms)) return KQC_ERR_INVALID;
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
    // Windows opens the file by its UTF-16 name: other bytes would name
    // another file than the one meant.
    if (o.store_path && !protocol::isUtf8(o.store_path)) return invalid("store_path is not UTF-8");
    if (o.tls != 0 && o.tls != 1) return KQC_ERR_INVALID;
    // A certificate without a key file brings its key in its own PEM; a key
    // needs its certificate.
    if (o.tls_key_file && !o.tls_cert_file)
        return invalid(std::string("tls_key_file ") + o.tls_key_file + " is given without tls_cert_file");
    if (o.tls_server_name && !*o.tls_server_name) return KQC_ERR_INVALID;
    // NaN fails this too.
    if (!(o.max_rate >= 0) || o.max_rate > MaxRate || o.max_in_flight < 0) return KQC_ERR_INVALID;
    std::vector<std::string> retryCodes;
    if (o.retry_codes && !parseRetryCodes(o.retry_codes, retryCodes))
        return invalid(std::string("retry_codes \"") + o.retry_codes + "\" is not a comma-separated list of integers");
    if (!positive(o.retry_min_ms) || o.retry_max_ms < o.retry_min_ms) return KQC_ERR_INVALID;

    s.gateways = std::move(gateways);
    s.listed = o.gateways != nullptr;
    s.failback = std::chrono::milliseconds(o.failback_ms);
    s.tls = o.tls == 1;
    s.tlsCaFile = o.tls_ca_file ? o.tls_ca_file : "";
    s.tlsServerName = o.tls_server_name ? o.tls_server_name : "";
    s.tlsCertFile = o.tls_cert_file ? o.tls_cert_file : "";
    s.tlsKeyFile = o.tls_key_file ? o.tls_key_file : "";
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
    s.maxRate = o.max_rate;
    s.maxInFlight = static_cast<std::size_t>(o.max_in_flight);
    s.retryCodes = std::move(retryCodes);
    s.retryMinMs = o.retry_min_ms;
    s.retryMaxMs = o.retry_max_ms;
    s.callback = o.callback;
    s.context = o.context;
    s.loop = o.loop;
    return KQC_OK;
}

}  // namespace kq::client
