/*
 * Loads the relay's TOML configuration, checks it and prints a summary of it. loadConfig parses
 * the file and wraps each table in a TableReader; the read functions pull typed values through it
 * into the settings. A bad value is added to one shared error list and reading goes on, so a
 * single run can report many mistakes; only a syntax error ends the load at once. The settings may
 * therefore be half filled, and are fit for use only when loadConfig returns true. Within a table,
 * refuseUnknown has to come after the reads, and the retention check has to come after the
 * accounts it compares with.
 */
#include "config.h"

#include <toml++/toml.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

namespace kq::relay {

namespace {

// These upper limits are inclusive and appear in the error text. TableReader::integer compares in
// 64 bits and then casts to the field's type, so a raised limit must still fit that field.
constexpr int MostConnections = 1000;
constexpr int MostHttpThreads = 64;
constexpr std::int64_t MostBodyBytes = 1LL << 30;
constexpr std::int64_t MostHttpConnections = 1000000;
constexpr std::int64_t MostTimeoutMs = 3600000;
constexpr std::int64_t MostDrainSeconds = 3600;
constexpr std::int64_t MostTtlSeconds = 30LL * 86400;
constexpr std::int64_t MostRetentionDays = 3650;
constexpr std::int64_t MostQueued = 100000000;
constexpr std::size_t MostAccountNameBytes = 64;
constexpr int MostWebhookConnections = 16;
constexpr std::int64_t MostWebhookAgeSeconds = 30LL * 86400;
constexpr std::int64_t MostRetryBaseMs = 3600000;

// Reads one TOML table: each key taken is checked off, so what is left at
// the end is unknown. Problems go to the shared list with file, line and key.
class TableReader {
public:
    // Only the path is copied. The table, file name and error list are held by reference and must
    // outlive the reader.
    TableReader(const toml::table& table, std::string path, const std::string& file,
                std::vector<std::string>& errors)
        : table(table), path(std::move(path)), file(file), errors(errors) {}

    // Without a node, as for a missing key, the line is that of the table itself. A wrong type in
    // the first account reads like "FILE:12: account[0].user: must be a string".
    void fail(const toml::node* node, const std::string& key, const std::string& what) {
        const auto& where = node ? node->source() : table.source();
        errors.push_back(file + ":" + std::to_string(where.begin.line) + ": " + keyPath(key) +
                         ": " + what);
    }

    std::string keyPath(const std::string& key) const { return path.empty() ? key : path + "." + key; }

    // Checks the key off even when it is absent, which does no harm as refuseUnknown walks the
    // table's own keys. Looking a key up with table.get instead leaves it unchecked.
    const toml::node* take(const std::string& key) {
        taken.insert(key);
        return table.get(key);
    }

    // Tests for presence only and does not check the key off, so the caller still has to read it
    // with one of the typed methods.
    bool required(const std::string& key) {
        if (table.get(key)) return true;
        fail(nullptr, key, "missing");
        return false;
    }

    // An absent key is no error and leaves the value as it was, which is how defaults survive. The
    // value is also left alone on a wrong type, so callers that test it afterwards first ask
    // whether the node is a string.
    void string(const std::string& key, std::string& value) {
        const toml::node* node = take(key);
        if (!node) return;
        if (const auto* text = node->as_string()) value = text->get();
        else fail(node, key, "must be a string");
    }

    void boolean(const std::string& key, bool& value) {
        const toml::node* node = take(key);
        if (!node) return;
        if (const auto* flag = node->as_boolean()) value = flag->get();
        else fail(node, key, "must be true or false");
    }

    template <typename Integer>
    void integer(const std::string& key, Integer& value, std::int64_t least, std::int64_t most) {
        const toml::node* node = take(key);
        if (!node) return;
        const auto* number = node->as_integer();
        if (!number) return fail(node, key, "must be an integer");
        // Both ends are allowed. The test is made on the 64-bit number, before the cast could cut
        // it down to a smaller type.
        if (number->get() < least || number->get() > most)
            return fail(node, key, "must be from " + std::to_string(least) + " to " + std::to_string(most));
        value = static_cast<Integer>(number->get());
    }

    void number(const std::string& key, double& value, double least, double most) {
        const toml::node* node = take(key);
        if (!node) return;
        std::optional<double> read;
        // TOML keeps 50 and 50.0 as different types; both are accepted here.
        if (const auto* real = node->as_floating_point()) read = real->get();
        else if (const auto* whole = node->as_integer()) read = static_cast<double>(whole->get());
        if (!read) return fail(node, key, "must be a number");
        // Written as a negated "in range" because TOML has nan: each comparison with it is false,
        // so this form refuses it where "< least || > most" would let it pass.
        if (!(*read >= least && *read <= most))
            return fail(node, key, "must be from " + std::to_string(least) + " to " + std::to_string(most));
        value = *read;
    }

    // An array of strings; `each` checks one and says what is wrong, "" when nothing.
    void strings(const std::string& key, std::vector<std::string>& values,
                 const std::function<std::string(const std::string&)>& each) {
        const toml::node* node = take(key);
        if (!node) return;
        const auto* array = node->as_array();
        if (!array) return fail(node, key, "must be an array of strings");
        // The list given replaces the default instead of adding to it. Bad items are reported
        // under their index, as in "gateways[1]", and left out, so after an error the result can
        // be shorter than the array.
        values.clear();
        for (std::size_t i = 0; i < array->size(); ++i) {
            const toml::node& item = *array->get(i);
            const std::string itemKey = key + "[" + std::to_string(i) + "]";
            const auto* text = item.as_string();
            if (!text) {
                fail(&item, itemKey, "must be a string");
                continue;
            }
            const std::string problem = each(text->get());
            if (!problem.empty()) fail(&item, itemKey, problem);
            else values.push_back(text->get());
        }
    }

    // Every key of the table not taken is an error: a misspelt key would
    // otherwise leave its setting at the default without a word.
    void refuseUnknown() {
        // Must run after the last read of this table, since a key read later would be reported as
        // unknown.
        for (const auto& [key, node] : table) {
            const std::string name(key.str());
            if (!taken.count(name)) fail(&node, name, "unknown key");
        }
    }

    // Public so that the read functions can look at a node again, for its type or its line, after
    // its value was read.
    const toml::table& table;

private:
    std::string path;
    const std::string& file;
    std::vector<std::string>& errors;
    std::set<std::string> taken;
};

// Drops the line end that editors put after a secret. Spaces, and line breaks further inside, stay
// part of it.
std::string trimmedLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A secret from `envKey` or `fileKey` (one of them), never from the file
// itself: a configuration is often readable by more people than its secrets.
void readSecret(TableReader& reader, const std::string& envKey, const std::string& fileKey,
                const Environment* environment, Secret& secret) {
    std::string variable, path;
    const toml::node* envNode = reader.table.get(envKey);
    const toml::node* fileNode = reader.table.get(fileKey);
    // Both keys are read before the first return, so that neither is reported as unknown on top of
    // the real mistake.
    reader.string(envKey, variable);
    reader.string(fileKey, path);
    // The choice is made by the nodes, not the strings read from them: a key with an empty string
    // or a wrong type still counts as given.
    if (!envNode && !fileNode) return reader.fail(nullptr, envKey, "missing (or " + fileKey + ")");
    if (envNode && fileNode) return reader.fail(fileNode, fileKey, "give " + envKey + " or " + fileKey + ", not both");
    // Without an environment (the token commands) the secrets are not read.
    if (!environment) return;
    // A node of the wrong type was reported by reader.string already, so it is passed over here,
    // and likewise for the file below.
    if (envNode && envNode->is_string()) {
        const auto value = (*environment)(variable);
        // A variable that is set but empty is treated like one that is not set.
        if (!value || value->empty())
            return reader.fail(envNode, envKey, "environment variable " + variable + " is not set");
        secret.value = *value;
        // The source is what describe prints in place of the value, so it must not contain the
        // secret.
        secret.source = "environment variable " + variable;
    }
    if (fileNode && fileNode->is_string()) {
        // The mode is tested before the content is read. The mask 077 covers the group's and
        // others' bits: 0640 leaves 040 and is refused, 0600 leaves 0.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return reader.fail(fileNode, fileKey, "cannot read " + path + ": " + std::strerror(errno));
        // Anyone else who can read it knows the account's password.
        if ((info.st_mode & 077) != 0)
            return reader.fail(fileNode, fileKey, path + " is readable or writable by others (mode 0600 or stricter needed)");
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // An empty file sets the fail state on content, not on in, so it gets past this test and
        // is reported as empty below.
        if (!in) return reader.fail(fileNode, fileKey, "cannot read " + path);
        secret.value = trimmedLine(content.str());
        if (secret.value.empty()) return reader.fail(fileNode, fileKey, path + " is empty");
        secret.source = "file " + path;
    }
}

// Only judges the text, in the form TableReader::strings expects: "" means nothing is wrong. The
// parsed address is dropped and the account keeps the gateway as written.
std::string gatewayProblem(const std::string& text) {
    ListenAddress address;
    return parseHostPort(text, address) ? "" : "must be HOST:PORT or [IPv6]:PORT with a port 1-65535";
}

bool validAccountName(const std::string& name) {
    // It names the account's store file, so it stays a plain file name.
    return !name.empty() && name.size() <= MostAccountNameBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               // The ranges are spelled out so that the locale has no say in what a letter is.
               // Without '.' and '/' a name cannot be ".." or lead into another directory.
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// The bytes kqClient refuses in a message type, as it forges protocol fields.
bool hasReservedByte(const std::string& text) {
    return text.find_first_of(std::string("&\x02\x03", 3)) != std::string::npos;
}

std::string opensslReason() {
    // Takes the oldest queued error and clears the rest, so that a later failure does not report a
    // leftover from this one. The text starts with a space and is empty without an error, ready to
    // append to a message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(" (") + text + ")";
}

// A key behind a passphrase cannot be used unattended; OpenSSL's default would prompt.
int noPassphrase(char*, int, int, void*) { return 0; }

// The certificate and key are read now, so that a wrong file is a
// configuration error naming its line, not a listener that fails later.
void checkTlsFiles(TableReader& reader, const HttpSettings& http) {
    // readHttp has read both keys by now; the nodes are fetched again for their presence, type and
    // line. With neither given there is nothing to check, and describe calls that plain HTTP.
    const toml::node* certNode = reader.table.get("tls_cert");
    const toml::node* keyNode = reader.table.get("tls_key");
    if (!certNode && !keyNode) return;
    // The error is put on the key that was given, as the other has no line to point to.
    if (!certNode || !keyNode)
        return reader.fail(certNode ? certNode : keyNode, certNode ? "tls_cert" : "tls_key",
                           "tls_cert and tls_key go together");
    if (!certNode->is_string() || !keyNode->is_string()) return;  // named already as the wrong type
    if (http.tlsCert.empty()) return reader.fail(certNode, "tls_cert", "must name a PEM file");
    if (http.tlsKey.empty()) return reader.fail(keyNode, "tls_key", "must name a PEM file");
    std::unique_ptr<BIO, decltype(&BIO_free)> certFile(BIO_new_file(http.tlsCert.c_str(), "r"), BIO_free);
    if (!certFile)
        return reader.fail(certNode, "tls_cert", "cannot read " + http.tlsCert + ": " + std::strerror(errno));
    // Reads the first certificate of the file. In a file with a whole chain the relay's own has to
    // come first, or the comparison with the key below fails.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return reader.fail(certNode, "tls_cert", http.tlsCert + " holds no PEM certificate" + opensslReason());

    struct stat info {};
    if (::stat(http.tlsKey.c_str(), &info) != 0)
        return reader.fail(keyNode, "tls_key", "cannot read " + http.tlsKey + ": " + std::strerror(errno));
    // Whoever else can read the key can pose as this relay.
    if ((info.st_mode & 077) != 0)
        return reader.fail(keyNode, "tls_key", http.tlsKey + " is readable or writable by others (mode 0600 or stricter needed)");
    std::unique_ptr<BIO, decltype(&BIO_free)> keyFile(BIO_new_file(http.tlsKey.c_str(), "r"), BIO_free);
    if (!keyFile) return reader.fail(keyNode, "tls_key", "cannot read " + http.tlsKey + ": " + std::strerror(errno));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyFile.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
    if (!key) return reader.fail(keyNode, "tls_key", http.tlsKey + " holds no PEM private key (without a passphrase)" + opensslReason());
    // Compares the public half of the key with the one in the certificate, so two valid files that
    // do not belong together are caught here.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        // The mismatch leaves an entry in OpenSSL's queue; it is cleared so that a later
        // opensslReason does not pick it up.
        ERR_clear_error();
        return reader.fail(keyNode, "tls_key", http.tlsKey + " is not the key of " + http.tlsCert);
    }
}

void readHttp(TableReader& reader, HttpSettings& http) {
    std::vector<std::string> listen;
    // Port 0 takes a free one, which the log's "listening on" line names.
    reader.strings("listen", listen, [](const std::string& text) {
        ListenAddress address;
        return parseHostPort(text, address, true) ? "" : "must be ADDRESS:PORT or [IPv6]:PORT with a port 0-65535";
    });
    // Without the key, or with a value that is no array, the default address set by loadConfig
    // stays. An array replaces it.
    if (const toml::node* node = reader.table.get("listen"); node && node->is_array()) {
        http.listen.clear();
        for (const auto& text : listen) {
            ListenAddress address;
            // strings has kept only texts that parsed with port 0 allowed, so the same call with
            // the same flag succeeds again, this time for its result.
            if (parseHostPort(text, address, true)) http.listen.push_back(address);
        }
        // Looks at the array in the file, not at http.listen: if its entries were all bad, each
        // has its own error and the list is not called empty as well.
        if (node->as_array()->empty()) reader.fail(node, "listen", "must list at least one address");
    }
    reader.integer("max_body_bytes", http.maxBodyBytes, 1024, MostBodyBytes);
    reader.integer("max_connections", http.maxConnections, 1, MostHttpConnections);
    reader.integer("request_timeout_ms", http.requestTimeoutMs, 100, MostTimeoutMs);
    reader.boolean("status_page", http.statusPage);
    reader.integer("threads", http.threads, 1, MostHttpThreads);
    reader.string("tls_cert", http.tlsCert);
    reader.string("tls_key", http.tlsKey);
    // Has to follow the two reads above, as it opens the files named in http.
    checkTlsFiles(reader, http);
    reader.refuseUnknown();
}

void readAccount(TableReader& reader, const Environment* environment, AccountSettings& account) {
    if (reader.required("name")) {
        reader.string("name", account.name);
        // The type is asked first because a name that is no string leaves account.name unset,
        // which would bring a second, misleading error.
        if (reader.table.get("name")->is_string() && !validAccountName(account.name))
            reader.fail(reader.table.get("name"), "name", "must be 1 to 64 letters, digits, '-' or '_'");
    }
    if (reader.required("gateways")) {
        reader.strings("gateways", account.gateways, gatewayProblem);
        const toml::node* node = reader.table.get("gateways");
        if (node->is_array() && node->as_array()->empty()) reader.fail(node, "gateways", "must list at least one gateway");
    }
    if (reader.required("user")) reader.string("user", account.user);
    readSecret(reader, "password_env", "password_file", environment, account.password);
    reader.integer("connections", account.connections, 1, MostConnections);
    reader.boolean("tls", account.tls);
    reader.string("ca_file", account.caFile);
    reader.string("server_name", account.serverName);
    reader.string("cert_file", account.certFile);
    reader.string("key_file", account.keyFile);
    reader.number("max_rate", account.maxRate, 0, 1000000);
    reader.integer("max_in_flight", account.maxInFlight, 0, 100000);
    // The codes are joined into one string, [88, 89] becoming "88,89". Unlike in strings, one bad
    // item refuses the whole list, and the error names the key without an index. An empty array
    // gives an empty string.
    if (const toml::node* node = reader.take("retry_codes")) {
        const auto* array = node->as_array();
        std::string codes;
        bool good = array != nullptr;
        if (array) {
            for (const auto& item : *array) {
                const auto* code = item.as_integer();
                if (!code || code->get() < 0 || code->get() > 999999999) good = false;
                else codes += (codes.empty() ? "" : ",") + std::to_string(code->get());
            }
        }
        if (good) account.retryCodes = codes;
        else reader.fail(node, "retry_codes", "must be an array of status codes, e.g. [88, 89]");
    }
    reader.string("default_from", account.defaultFrom);
    reader.string("default_type", account.defaultType);
    // Also runs when the key is absent and so covers the default; the error then carries the line
    // of the account's table.
    if (hasReservedByte(account.defaultType) || account.defaultType.empty())
        reader.fail(reader.table.get("default_type"), "default_type", "must be a message type without '&', STX or ETX");
    reader.integer("message_ttl_s", account.messageTtlSeconds, 1, MostTtlSeconds);
    reader.integer("max_queued", account.maxQueued, 1, MostQueued);
    reader.boolean("at_most_once", account.atMostOnce);
    // True when exactly one of the two is set. The error goes to the one that is: with an empty
    // certFile that is key_file.
    if (account.certFile.empty() != account.keyFile.empty())
        reader.fail(reader.table.get(account.certFile.empty() ? "key_file" : "cert_file"),
                    account.certFile.empty() ? "key_file" : "cert_file", "cert_file and key_file go together");
    if (!account.tls) {
        // These settings have a use only with TLS. They are refused by presence, whatever their
        // value, so that nobody believes a connection is protected by a certificate while tls is
        // off.
        for (const char* key : {"ca_file", "server_name", "cert_file", "key_file"}) {
            if (const toml::node* node = reader.table.get(key)) reader.fail(node, key, "needs tls = true");
        }
    }
    reader.refuseUnknown();
}

void readWebhook(TableReader& reader, const Environment* environment, WebhookSettings& webhook) {
    if (reader.required("url")) {
        reader.string("url", webhook.url);
        const toml::node* node = reader.table.get("url");
        // rfind with position 0 can match only at the very start, which makes it a "starts with"
        // test that does not search the rest of the URL.
        if (node->is_string() && webhook.url.rfind("http://", 0) != 0 && webhook.url.rfind("https://", 0) != 0)
            reader.fail(node, "url", "must start with http:// or https://");
    }
    if (reader.required("events")) {
        reader.strings("events", webhook.events, [](const std::string& name) {
            const auto& known = webhookEventNames();
            // "*" is accepted as an entry of its own and stored as it is, not expanded into the
            // known names.
            return name == "*" || std::find(known.begin(), known.end(), name) != known.end()
                       ? ""
                       : "unknown event \"" + name + "\"";
        });
    }
    readSecret(reader, "secret_env", "secret_file", environment, webhook.secret);
    reader.string("ca_file", webhook.caFile);
    // Depends on the url being read above. The file is only tested for read access here, so that a
    // wrong path is reported with its line; its content is not looked at.
    if (const toml::node* node = reader.table.get("ca_file"); node && node->is_string()) {
        if (webhook.url.rfind("https://", 0) != 0) reader.fail(node, "ca_file", "needs an https:// url");
        else if (::access(webhook.caFile.c_str(), R_OK) != 0)
            reader.fail(node, "ca_file", "cannot read " + webhook.caFile + ": " + std::strerror(errno));
    }
    reader.integer("connections", webhook.connections, 1, MostWebhookConnections);
    reader.integer("max_age_s", webhook.maxAgeSeconds, 1, MostWebhookAgeSeconds);
    reader.integer("retry_base_ms", webhook.retryBaseMs, 10, MostRetryBaseMs);
    reader.refuseUnknown();
}

// Each [[name]] entry as a table, or an error when `name` is something else.
template <typename Read>
void readTables(TableReader& top, const std::string& name, const std::string& file,
                std::vector<std::string>& errors, Read read) {
    // An absent name is no error here and read is not called at all. A single [name] table is not
    // an array and is refused.
    const toml::node* node = top.take(name);
    if (!node) return;
    const auto* array = node->as_array();
    if (!array) return top.fail(node, name, "must be [[" + name + "]] tables");
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        const std::string path = name + "[" + std::to_string(i) + "]";
        const auto* table = item.as_table();
        if (!table) {
            errors.push_back(file + ":" + std::to_string(item.source().begin.line) + ": " + path +
                             ": must be a table");
            continue;
        }
        // The reader lives for this one round, so read must not keep a reference to it. The path,
        // like "webhook[0]", counts entries from 0 in file order.
        TableReader reader(*table, path, file, errors);
        read(reader);
    }
}

// A purged message's key must be one kqClient has forgotten too: else a
// resubmit with it would be taken by kqClient as the old message's and
// recorded anew as a message that never ends.
void readRetention(TableReader& top, const toml::table& root, Config& config) {
    top.integer("retention_days", config.retentionDays, 0, MostRetentionDays);
    // 0 stands for the default. It is replaced before the comparison, so the default too has to
    // cover each account's message_ttl_s.
    if (config.retentionDays == 0) config.retentionDays = DefaultRetentionDays;
    for (std::size_t i = 0; i < config.accounts.size(); ++i) {
        const std::int64_t ttl = config.accounts[i].messageTtlSeconds;
        // Equal is enough: 2 days are 172800 s and allow a message_ttl_s of 172800, but not
        // 172801.
        if (static_cast<std::int64_t>(config.retentionDays) * 86400 >= ttl) continue;
        top.fail(root.get("retention_days"), "retention_days",
                 std::to_string(config.retentionDays) + " day(s) is shorter than account[" + std::to_string(i) +
                     "].message_ttl_s (" + std::to_string(ttl) + " s), for which its keys are remembered");
        // The first account that does not fit ends the check, so one short retention gives one
        // error and not one for each account.
        return;
    }
}

}  // namespace

// The host is stored without brackets, so one with a colon in it, an IPv6 address, gets them back:
// "::1" and 8080 give "[::1]:8080", which parseHostPort reads again.
std::string ListenAddress::text() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
}

// Writes to address only once the whole text has passed, so a refused text leaves it unchanged.
// The host is not resolved.
bool parseHostPort(const std::string& text, ListenAddress& address, bool portZero) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        // For "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // Brackets are for IPv6 alone: "[localhost]:80" is refused.
        if (host.find(':') == std::string::npos) return false;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address without brackets is refused, since in "::1:8080" the last group and the
        // port cannot be told apart.
        if (host.find(':') != std::string::npos) return false;
    }
    if (host.empty() || host.find_first_of(" \t/") != std::string::npos) return false;
    // With at most five characters, digits only, strtol cannot overflow or meet a sign or a space.
    // Its result is at most 99999, which the range test then narrows.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long number = std::strtol(port.c_str(), nullptr, 10);
    if (number < (portZero ? 0 : 1) || number > 65535) return false;
    address.host = host;
    address.port = static_cast<std::uint16_t>(number);
    return true;
}

// The list is built on the first call and shared from then on, so the reference stays good.
// readWebhook accepts exactly these names and "*".
const std::vector<std::string>& webhookEventNames() {
    static const std::vector<std::string> names = {
        "message.accepted", "message.delivered", "message.failed", "message.rejected",
        "message.expired",  "message.unsent",    "message.deferred", "inbound.received"};
    return names;
}

// Tells an unset variable (nullopt) from an empty one (""). The value is copied because a later
// change of the environment may overwrite what getenv points to.
Environment processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

const AccountSettings* Config::account(const std::string& name) const {
    // The pointer goes into the accounts vector and is no longer good once an account is added.
    // loadConfig therefore only tests it before it appends.
    for (const auto& candidate : accounts)
        if (candidate.name == name) return &candidate;
    return nullptr;
}

bool loadConfig(const std::string& file, Config& config, std::vector<std::string>& errors,
                const Environment* environment) {
    // Starts afresh, so nothing of an earlier load stays in config or, below, in errors.
    config = Config{};
    config.file = file;
    config.http.listen = {ListenAddress{"127.0.0.1", 8080}};
    errors.clear();
    toml::table root;
    try {
        root = toml::parse_file(file);
    } catch (const toml::parse_error& error) {
        // After a syntax error there is no tree to check, so this is the only error reported and
        // the other settings are left at their defaults.
        const auto line = error.source().begin.line;
        errors.push_back(file + ":" + std::to_string(line) + ": " + std::string(error.description()));
        return false;
    }
    TableReader top(root, "", file, errors);
    if (top.required("data_dir")) top.string("data_dir", config.dataDir);
    // A missing key was reported by required and a wrong type by string, so only a string that is
    // really empty gets this error.
    if (const toml::node* node = root.get("data_dir"); node && node->is_string() && config.dataDir.empty())
        top.fail(node, "data_dir", "must not be empty");
    top.integer("drain_seconds", config.drainSeconds, 0, MostDrainSeconds);
    if (const toml::node* node = top.take("http")) {
        if (const auto* table = node->as_table()) {
            TableReader reader(*table, "http", file, errors);
            readHttp(reader, config.http);
        } else {
            top.fail(node, "http", "must be a table");
        }
    }
    readTables(top, "account", file, errors, [&](TableReader& reader) {
        AccountSettings account;
        readAccount(reader, environment, account);
        // Asked before the account is appended, as it would otherwise find itself. Accounts
        // without a name are not compared, since each has its own error already.
        if (!account.name.empty() && config.account(account.name))
            reader.fail(reader.table.get("name"), "name", "account \"" + account.name + "\" is defined twice");
        // Appended even when it has errors, so that later accounts are still compared with its
        // name and readRetention still sees its message_ttl_s.
        config.accounts.push_back(std::move(account));
    });
    if (config.accounts.empty() && !root.get("account"))
        errors.push_back(file + ":1: account: at least one [[account]] is needed");
    readTables(top, "webhook", file, errors, [&](TableReader& reader) {
        WebhookSettings webhook;
        readWebhook(reader, environment, webhook);
        config.webhooks.push_back(std::move(webhook));
    });
    readRetention(top, root, config);
    // By now each section has been checked off by its own take, so what remains at the top level
    // is a key or table that was not read above.
    top.refuseUnknown();
    return errors.empty();
}

std::string describe(const Config& config) {
    std::ostringstream out;
    // Says "ok" without testing anything, so it is for a config that loadConfig has returned true
    // for.
    out << "configuration " << config.file << ": ok\n";
    out << "data_dir " << config.dataDir << "\n";
    out << "drain_seconds " << config.drainSeconds << "\n";
    out << "retention_days " << config.retentionDays << "\n";
    out << "http listen";
    for (const auto& address : config.http.listen) out << " " << address.text();
    out << "; max_body_bytes " << config.http.maxBodyBytes << "; max_connections "
        << config.http.maxConnections << "; request_timeout_ms " << config.http.requestTimeoutMs
        << "; threads " << config.http.threads
        << (config.http.tlsCert.empty() ? std::string("; plain HTTP")
                                        : "; HTTPS with tls_cert " + config.http.tlsCert + " and tls_key " + config.http.tlsKey)
        << "; status_page "
        << (config.http.statusPage ? "true (not built yet)" : "false") << "\n";
    for (const auto& account : config.accounts) {
        out << "account " << account.name << ": gateways";
        for (const auto& gateway : account.gateways) out << " " << gateway;
        // Names where the password comes from, not the password, which keeps the summary fit for a
        // terminal or a log. The webhooks' secrets below are treated alike.
        out << "; user " << account.user << "; password from " << account.password.source
            << "; connections " << account.connections << "; tls " << (account.tls ? "on" : "off");
        // Optional settings are printed only when they are set, so an empty string or a 0 leaves
        // its entry out.
        if (!account.caFile.empty()) out << "; ca_file " << account.caFile;
        if (!account.serverName.empty()) out << "; server_name " << account.serverName;
        if (!account.certFile.empty()) out << "; cert_file " << account.certFile << "; key_file " << account.keyFile;
        if (account.maxRate > 0) out << "; max_rate " << account.maxRate;
        if (account.maxInFlight > 0) out << "; max_in_flight " << account.maxInFlight;
        if (!account.retryCodes.empty()) out << "; retry_codes " << account.retryCodes;
        if (!account.defaultFrom.empty()) out << "; default_from " << account.defaultFrom;
        out << "; default_type " << account.defaultType << "; message_ttl_s " << account.messageTtlSeconds
            << "; max_queued " << account.maxQueued << (account.atMostOnce ? "; at_most_once" : "") << "\n";
    }
    for (const auto& webhook : config.webhooks) {
        out << "webhook " << webhook.url << ": events";
        for (const auto& event : webhook.events) out << " " << event;
        out << "; secret from " << webhook.secret.source << "; connections " << webhook.connections
            << "; max_age_s " << webhook.maxAgeSeconds << "; retry_base_ms " << webhook.retryBaseMs;
        if (!webhook.caFile.empty()) out << "; ca_file " << webhook.caFile;
        out << "\n";
    }
    return out.str();
}

}  // namespace kq::relay
