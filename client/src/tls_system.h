// What TLS takes from the system: how OpenSSL starts, and the certificates
// trusted when a client names no CA file. Linux reads OpenSSL's own
// configuration and certificate folders; Windows reads no openssl.cnf and
// trusts the certificates of its ROOT store.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace kq::client::tls_system {

// Runs before the first TLS context is made.
void start();
// Makes `ctx` trust the system's certificates; false, with the OpenSSL or
// system error in `error`, when none could be read.
bool trustSystemCertificates(SSL_CTX* ctx, std::string& error);

}  // namespace kq::client::tls_system
