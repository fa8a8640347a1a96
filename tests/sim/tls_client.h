// A TLS client made with OpenSSL directly, for tests of the gateway's TLS
// listener: it connects over a blocking socket with timeouts, checks the
// server's certificate when told a CA, shows its own when given one, and
// reads PDUs as RawClient does.
#pragma once

#include "protocol.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kq::test {

struct TlsClientOptions {
    std::string host = "127.0.0.1";
    // The server's certificate must come from this CA and name `verifyName`;
    // empty: not checked.
    std::string caFile;
    std::string verifyName = "localhost";
    std::string certFile, keyFile;  // the client's own, if any
    int receiveBufferBytes = 0;     // SO_RCVBUF (0: the system's)
};

class TlsClient {
public:
    static constexpr int TimeoutMs = 5000;

    TlsClient(std::uint16_t port, const TlsClientOptions& options = {}) {
        // OpenSSL writes with write(): a gateway that has closed must fail
        // the write with EPIPE, not end the test program.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        if (!options.caFile.empty()) {
            SSL_CTX_load_verify_locations(context, options.caFile.c_str(), nullptr);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        }
        if (!options.certFile.empty() &&
            (SSL_CTX_use_certificate_file(context, options.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
            problem = "cannot load " + options.certFile;
            return;
        }
        if (!connectTo(options, port)) return;
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (!options.caFile.empty()) {
            X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
            // An address is checked as an IP subjectAltName, a name as a DNS one.
            if (X509_VERIFY_PARAM_set1_ip_asc(check, options.verifyName.c_str()) != 1) {
                ERR_clear_error();
                X509_VERIFY_PARAM_set1_host(check, options.verifyName.c_str(), 0);
                SSL_set_tlsext_host_name(ssl, options.verifyName.c_str());
            }
        }
        if (SSL_connect(ssl) == 1) {
            handshaken = true;
            return;
        }
        problem = lastError();
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) problem += std::string(": ") + X509_verify_cert_error_string(verified);
    }
    ~TlsClient() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        SSL_CTX_free(context);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The handshake as the client saw it; under TLS 1.3 the server may still
    // refuse the client's certificate after this, at the first read.
    bool handshakeDone() const { return handshaken; }
    const std::string& error() const { return problem; }
    std::string version() const { return ssl ? SSL_get_version(ssl) : ""; }

    bool send(const std::string& bytes) {
        std::size_t put = 0;
        return handshaken && SSL_write_ex(ssl, bytes.data(), bytes.size(), &put) == 1 && put == bytes.size();
    }

    // Sends close_notify; the socket closes with the client.
    void closeNotify() {
        if (handshaken) SSL_shutdown(ssl);
    }

    // The plaintext of one read (one TLS record at most); empty at the end
    // of the stream, an error or the timeout, with `ended`, cleanEnd and
    // error() telling which.
    std::string receiveSome() {
        if (!handshaken || ended) return {};
        char chunk[16 * 1024];
        std::size_t got = 0;
        if (SSL_read_ex(ssl, chunk, sizeof chunk, &got) == 1) return std::string(chunk, got);
        ended = true;
        cleanEnd = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
        problem = lastError();
        return {};
    }

    // The next PDU, STX to ETX; empty if the stream ends or times out first.
    std::string readPdu() {
        std::size_t end;
        while ((end = pending.find(protocol::ETX)) == std::string::npos) {
            const std::string more = receiveSome();
            if (more.empty()) return {};
            pending += more;
        }
        std::string pdu = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return pdu;
    }

    std::string pending;
    bool ended = false;
    bool cleanEnd = false;  // close_notify, not a bare close or a failure

private:
    bool connectTo(const TlsClientOptions& options, std::uint16_t port) {
        sockaddr_storage address{};
        socklen_t length = 0;
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        if (::inet_pton(AF_INET, options.host.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            length = sizeof v4;
        } else if (::inet_pton(AF_INET6, options.host.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            length = sizeof v6;
        } else {
            problem = "not an address: " + options.host;
            return false;
        }
        fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{TimeoutMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (options.receiveBufferBytes > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            problem = "cannot connect";
            return false;
        }
        return true;
    }

    static std::string lastError() {
        const unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code == 0) return "connection ended";
        const char* reason = ERR_reason_error_string(code);
        return reason ? reason : "TLS error";
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool handshaken = false;
    std::string problem;
};

}  // namespace kq::test
