#include "tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kq::sim {
namespace {

// The oldest error OpenSSL queued on this thread, as words; "" when none.
std::string queuedError() {
    const unsigned long code = ERR_get_error();
    // Drops the later errors too, so they cannot be taken for the result of the next call.
    ERR_clear_error();
    if (code == 0) return {};
    if (const char* reason = ERR_reason_error_string(code)) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// "" when the file can be opened for reading, else why not.
std::string unreadable(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::strerror(errno);
    std::fclose(file);
    return {};
}

// The caller owns the key and must free it. On a parse failure OpenSSL's error stays queued for
// the caller to report.
EVP_PKEY* readKey(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

}  // namespace

// SSL_CTX_free accepts null, so each early return from make() cleans up, however far the setup
// got.
struct TlsContext::Native {
    SSL_CTX* context = nullptr;
    ~Native() { SSL_CTX_free(context); }
};

struct TlsStream::Native {
    SSL* ssl = nullptr;
    // A bare close reads as an end of stream too (SSL_OP_IGNORE_UNEXPECTED_EOF),
    // so the peer's close_notify is watched for among the records.
    bool peerNotified = false;
    ~Native() { SSL_free(ssl); }
};

namespace {

// Sets the bool `notified` points to when the peer's close_notify is read.
extern "C" void watchAlerts(int written, int, int contentType, const void* bytes, std::size_t size, SSL*,
                            void* notified) {
    const auto* alert = static_cast<const unsigned char*>(bytes);
    if (!written && contentType == SSL3_RT_ALERT && size == 2 && alert[1] == SSL_AD_CLOSE_NOTIFY)
        *static_cast<bool*>(notified) = true;
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<Native> native) : native(std::move(native)) {}
// Defaulted here, where Native is complete, because unique_ptr needs the full type to delete it.
TlsContext::~TlsContext() = default;

std::shared_ptr<TlsContext> TlsContext::make(const Options& options, std::string& error) {
    const auto fail = [&error](const std::string& path, const std::string& what) {
        error = path + ": " + what;
        return nullptr;
    };
    // Opening the files first gives the system's own reason, such as a missing file, instead of a
    // PEM error. An empty path is skipped, as the client CA is optional.
    for (const std::string* path : {&options.tlsCertFile, &options.tlsKeyFile, &options.tlsClientCaFile})
        if (!path->empty())
            if (const std::string problem = unreadable(*path); !problem.empty()) return fail(*path, problem);

    ERR_clear_error();
    auto native = std::make_unique<Native>();
    native->context = SSL_CTX_new(TLS_server_method());
    if (!native->context) {
        error = "cannot set up TLS: " + queuedError();
        return nullptr;
    }
    SSL_CTX* context = native->context;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A peer's bare close is an end of stream, as it is without TLS; and the
    // only handshake is the first, so a write never waits for a read.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // The session's buffer is compacted between writes, and a write may
    // take part of it, as send() does.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);

    if (SSL_CTX_use_certificate_chain_file(context, options.tlsCertFile.c_str()) != 1)
        return fail(options.tlsCertFile, "not a PEM certificate (" + queuedError() + ")");
    // Read apart from its use, so a key of another certificate is told from no key at all.
    EVP_PKEY* key = readKey(options.tlsKeyFile);
    if (!key) return fail(options.tlsKeyFile, "not a PEM private key (" + queuedError() + ")");
    const bool fits = SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    // The context holds its own reference once it has taken the key, so this one is released
    // whether or not the key fits.
    EVP_PKEY_free(key);
    if (!fits) {
        ERR_clear_error();
        return fail(options.tlsKeyFile, "does not match the certificate in " + options.tlsCertFile);
    }

    if (!options.tlsClientCaFile.empty()) {
        const char* ca = options.tlsClientCaFile.c_str();
        // These names only tell clients which issuers to pick a certificate from; the locations
        // loaded next are what certificates are verified against.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
        if (!names || SSL_CTX_load_verify_locations(context, ca, nullptr) != 1) {
            if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
            return fail(options.tlsClientCaFile, "not a PEM CA certificate (" + queuedError() + ")");
        }
        // The context takes ownership of the names here, so only the failure path above frees
        // them.
        SSL_CTX_set_client_CA_list(context, names);
        // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag
        // makes the handshake fail then.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return std::shared_ptr<TlsContext>(new TlsContext(std::move(native)));
}

std::unique_ptr<TlsStream> TlsContext::accept(int socket) const {
    auto stream = std::make_unique<TlsStream::Native>();
    stream->ssl = SSL_new(native->context);
    if (!stream->ssl || SSL_set_fd(stream->ssl, socket) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(stream->ssl);
    SSL_set_msg_callback(stream->ssl, watchAlerts);
    SSL_set_msg_callback_arg(stream->ssl, &stream->peerNotified);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(stream)));
}

// ---- One connection ---------------------------------------------------------------

TlsStream::TlsStream(std::unique_ptr<Native> native) : native(std::move(native)) {}
TlsStream::~TlsStream() = default;

// Must directly follow the failed call, on the same thread, because SSL_get_error also looks at
// the thread's error queue. That is why each operation clears the queue and errno first.
TlsStream::Result TlsStream::outcome(int returned) {
    const int code = SSL_get_error(native->ssl, returned);
    switch (code) {
    case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return {Status::WantRead};
    case SSL_ERROR_WANT_WRITE:
        ERR_clear_error();
        return {Status::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return {Status::Closed};
    case SSL_ERROR_SYSCALL: {
        // Saved before the next calls can change it. With no queued error and errno still 0, the
        // peer simply went away.
        const int saved = errno;
        lastError = queuedError();
        if (lastError.empty())
            lastError = saved ? std::strerror(saved) : std::string("connection closed by client");
        break;
    }
    default:
        lastError = queuedError();
        if (lastError.empty()) lastError = "TLS error " + std::to_string(code);
        break;
    }
    // A failed certificate check says more than "certificate verify failed".
    if (!done) {
        // Only a failure during the handshake can come from the certificate check, so later errors
        // are left as they are.
        const long verified = SSL_get_verify_result(native->ssl);
        if (verified != X509_V_OK) lastError += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    broken = true;
    return {Status::Failed};
}

// Call again after each WantRead or WantWrite, once the socket is ready; after success further
// calls return Done at once.
TlsStream::Result TlsStream::handshake() {
    if (done) return {Status::Done};
    ERR_clear_error();
    errno = 0;
    const int returned = SSL_do_handshake(native->ssl);
    if (returned == 1) {
        done = true;
        return {Status::Done};
    }
    return outcome(returned);
}

TlsStream::Result TlsStream::read(char* into, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    if (SSL_read_ex(native->ssl, into, size, &got) == 1) return {Status::Done, got};
    return outcome(0);
}

// May take fewer bytes than offered, so the caller advances by the returned count. After WantRead
// or WantWrite, the retry must offer the same bytes again and no fewer, though they may have moved
// in memory.
TlsStream::Result TlsStream::write(const char* from, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t put = 0;
    if (SSL_write_ex(native->ssl, from, size, &put) == 1) return {Status::Done, put};
    return outcome(0);
}

bool TlsStream::peerNotified() const { return native->peerNotified; }

bool TlsStream::hasBuffered() const { return SSL_pending(native->ssl) > 0; }

TlsStream::Status TlsStream::closeNotify() {
    // OpenSSL forbids a shutdown before the handshake ends or after a fatal error, and one notice
    // is enough.
    if (!done || broken || notified) return Status::Done;
    ERR_clear_error();
    errno = 0;
    const int returned = SSL_shutdown(native->ssl);
    // A result of 0 means our notice went out but the peer's has not arrived; that suffices, as
    // the peer's is not waited for.
    if (returned >= 0) {
        notified = true;
        return Status::Done;
    }
    const Status status = outcome(returned).status;
    // Failed: the connection is closed all the same.
    return status == Status::WantWrite || status == Status::WantRead ? Status::WantWrite : Status::Done;
}

std::string TlsStream::version() const { return SSL_get_version(native->ssl); }

}  // namespace kq::sim
