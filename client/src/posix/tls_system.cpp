#include "tls_system.h"

#include <openssl/err.h>

namespace kq::client::tls_system {

// OpenSSL starts by itself, with the system's openssl.cnf.
void start() {}

bool trustSystemCertificates(SSL_CTX* ctx, std::string& error) {
    if (SSL_CTX_set_default_verify_paths(ctx) == 1) return true;
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    error = text;
    return false;
}

}  // namespace kq::client::tls_system
