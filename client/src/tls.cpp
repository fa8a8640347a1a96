/*
 * Builds the one OpenSSL context a client's connections share, and handles the per-session side of
 * a handshake. make() sets the protocol floor, peer verification, trusted roots and an optional
 * client certificate, and gives up with a line in `error` at the first step that fails. expect()
 * has to run on a stream before its handshake, which is when the name is checked and SNI sent.
 * After a failed handshake, failure() words the reason and refusal() decides whether another
 * attempt could end differently; both consult the stream's verify result first.
 */
#include "tls.h"

#include "tls_system.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace kq::client {
namespace {

// Takes the oldest entry of this thread's error queue and drops the rest, so a later failure does
// not report a leftover.
std::string lastOpenSslError() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::make(const Settings& settings, std::string& error) {
    // Has to precede the constructor: creating a context initialises OpenSSL with its defaults,
    // and only the first initialisation decides whether a configuration is read.
    tls_system::start();
    std::unique_ptr<TlsContext> made(new TlsContext());
    SSL_CTX* ctx = made->ssl.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        error = "TLS: " + lastOpenSslError();
        return nullptr;
    }
    // Verification cannot be turned off: an unverified peer would read the
    // password.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A named CA file replaces the system's certificates; it does not add to them.
    if (settings.tlsCaFile.empty()) {
        std::string problem;
        if (!tls_system::trustSystemCertificates(ctx, problem)) {
            error = "TLS: the system's certificates: " + problem;
            return nullptr;
        }
    } else if (SSL_CTX_load_verify_locations(ctx, settings.tlsCaFile.c_str(), nullptr) != 1) {
        error = "TLS: " + settings.tlsCaFile + ": " + lastOpenSslError();
        return nullptr;
    }
    if (!settings.tlsCertFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.tlsCertFile.c_str()) != 1) {
            error = "TLS: " + settings.tlsCertFile + ": " + lastOpenSslError();
            return nullptr;
        }
        // Without a key file the key is read from the certificate's own PEM.
        const bool apart = !settings.tlsKeyFile.empty();
        const std::string& keyFile = apart ? settings.tlsKeyFile : settings.tlsCertFile;
        if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = apart ? "TLS: " + keyFile + ": " + lastOpenSslError()
                          : "TLS: " + keyFile + " holds no private key, and no tls_key_file is given";
            // The "no private key" text leaves OpenSSL's error queue unread, so it is emptied
            // here.
            ERR_clear_error();
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            error = "TLS: " + keyFile + ": " + lastOpenSslError();
            return nullptr;
        }
    }
    return made;
}

bool TlsContext::expect(TlsStream& stream, const std::string& name, std::string& error) {
    SSL* ssl = stream.native_handle();
    asio::error_code notAddress;
    asio::ip::make_address(name, notAddress);
    bool ok;
    if (!notAddress) {
        // An address is checked against the certificate's IP entries; SNI
        // carries names only.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        ok = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!ok) error = "TLS: " + name + ": " + lastOpenSslError();
    return ok;
}

std::string TlsContext::failure(TlsStream& stream, const asio::error_code& error) {
    // Stays X509_V_OK when the handshake broke before a certificate was checked; `error` then
    // holds the reason.
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (verified != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    return "TLS handshake failed: " + error.message();
}

bool TlsContext::refusal(TlsStream& stream, const asio::error_code& error) {
    if (SSL_get_verify_result(stream.native_handle()) != X509_V_OK) return true;
    if (error.category() != asio::error::get_ssl_category()) return false;
    // Asio keeps OpenSSL's packed error code as the value.
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
    // Reason numbers are counted per library, so the library must match before they are compared.
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
    // Alert 40 (handshake_failure) arrives as reason 1040, at or above the offset of 1000, and
    // counts as a refusal.
    const int reason = ERR_GET_REASON(code);
    // OpenSSL numbers the alert a peer sent from SSL_AD_REASON_OFFSET on.
    return reason == SSL_R_CERTIFICATE_VERIFY_FAILED || reason >= SSL_AD_REASON_OFFSET;
}

}  // namespace kq::client
