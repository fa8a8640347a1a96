// TLS for the gateway's listener: the context made once from the options'
// PEM files, and one stream per connection over its non-blocking socket.
// OpenSSL stays behind this header; sessions see only plaintext and what the
// stream waits for.
#pragma once

#include "options.h"

#include <cstddef>
#include <memory>
#include <string>

namespace kq::sim {

class TlsStream;

class TlsContext {
public:
    // Nullptr, with a line naming the file, when a file cannot be read or
    // does not hold what it should (or the key does not fit the certificate).
    static std::shared_ptr<TlsContext> make(const Options& options, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // The server side of a connection on `socket`, which stays the caller's.
    std::unique_ptr<TlsStream> accept(int socket) const;

private:
    struct Native;
    explicit TlsContext(std::unique_ptr<Native> native);
    std::unique_ptr<Native> native;
};

// One connection's TLS. Each call either makes progress or says which
// readiness of the socket it waits for.
class TlsStream {
public:
    enum class Status {
        Done,       // handshake complete, or bytes moved
        WantRead,   // call again once the socket is readable
        WantWrite,  // call again once the socket is writable
        Closed,     // the peer ended the stream
        Failed      // see error()
    };
    struct Result {
        Status status;
        std::size_t bytes = 0;
    };

    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Result handshake();
    bool established() const { return done; }
    Result read(char* into, std::size_t size);
    // Partial writes allowed; a write that waits must be repeated with the
    // same bytes or more (the buffer itself may move).
    Result write(const char* from, std::size_t size);
    // Decrypted bytes already held, which epoll cannot report.
    bool hasBuffered() const;
    // Sends close_notify once; WantWrite when it must be tried again.
    Status closeNotify();
    // The peer sent its close_notify: its end of the stream was no truncation.
    bool peerNotified() const;
    // Why the last call failed, e.g. "no certificate from the client".
    const std::string& error() const { return lastError; }
    // The protocol version, e.g. "TLSv1.3".
    std::string version() const;

private:
    friend class TlsContext;
    struct Native;
    explicit TlsStream(std::unique_ptr<Native> native);
    Result outcome(int returned);

    std::unique_ptr<Native> native;
    bool done = false;
    bool broken = false;
    bool notified = false;
    std::string lastError;
};

}  // namespace kq::sim
