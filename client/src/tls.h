// TLS for a client's connections: one context per client built from its
// options (TLS 1.2 or newer, the peer always verified), and per session the
// name it must prove and the text of what went wrong.
#pragma once

#include "asio.h"
#include "settings.h"

#include <asio/ssl.hpp>

#include <memory>
#include <string>

namespace kq::client {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

class TlsContext {
public:
    // nullptr, with a line naming the file in `error`, when a file cannot
    // be used.
    static std::unique_ptr<TlsContext> make(const Settings& settings, std::string& error);

    asio::ssl::context& context() { return ssl; }

    // Before the handshake: the name the certificate must carry (a host
    // name, or an address) and SNI for a name. False with `error` set when
    // OpenSSL refuses it.
    static bool expect(TlsStream& stream, const std::string& name, std::string& error);
    // Why a handshake failed, in the TLS library's words.
    static std::string failure(TlsStream& stream, const asio::error_code& error);
    // The failure is a verdict (the certificate did not verify, or the
    // gateway sent an alert): asking again gets the same answer. Anything
    // else, a time-out, a close or a reset, is a connection lost.
    static bool refusal(TlsStream& stream, const asio::error_code& error);

private:
    TlsContext() : ssl(asio::ssl::context::tls_client) {}
    asio::ssl::context ssl;
};

}  // namespace kq::client
