/*
 * Carries HTTP connections, plain or TLS, from raw bytes to the API and back. readMore() feeds
 * http_parser, whose callbacks gather one request at a time; messageComplete() queues a slot for
 * it and hands it to the API, which may answer later. answered() fills the slot and writeNext()
 * sends from the front only, so answers leave in the requests' order. Connection state has no
 * lock: it relies on the executor running one handler at a time, so outside calls are dispatched
 * there. Pending handlers share ownership, and the last release removes the connection from its
 * registry.
 */
#include "http_connection.h"

#include "log.h"

#include <http_parser.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace kq::relay {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// The request line and headers together; more is answered 431.
constexpr std::size_t MostHeaderBytes = 16384;
constexpr std::size_t MostHeaderCount = 100;
// A body this much past max_body_bytes (or max_body_bytes past it, if less)
// is still read, for the API to answer 413; beyond that the connection is
// closed unread. The margin bounds what a connection may make the relay hold.
constexpr std::size_t MostBodyMargin = 1 << 20;
// Requests read ahead of their answers; then reading waits.
constexpr std::size_t MostPipelined = 16;
constexpr std::size_t PlainReadBytes = 65536;
// A TLS record carries at most 16384 bytes of plaintext, so one read has room for a whole one.
constexpr std::size_t TlsReadBytes = 16384;
// After a last answer (an error, or Connection: close) what the client still
// sends is read and dropped for this long, so that its unread bytes do not
// make the kernel reset the connection before the answer is read.
constexpr auto LingerTime = std::chrono::seconds(2);

// Plain connections read into their thread's buffer once the socket is
// readable, so an idle one holds no buffer of its own.
thread_local char plainReadBuffer[PlainReadBytes];

// Both transports offer the same members, so Connection is written once; here the handshake
// succeeds at once and the TLS context goes unused.
class PlainTransport {
public:
    PlainTransport(tcp::socket socket, asio::ssl::context*) : socket(std::move(socket)) {
        // Non-blocking, so that read_some() after a false readiness report returns would_block
        // instead of stalling the other connections on this thread.
        asio::error_code ignored;
        this->socket.non_blocking(true, ignored);
    }
    tcp::socket& lowest() { return socket; }
    template <typename Done> void handshake(Done done) { done(asio::error_code()); }
    // `got(error, bytes)`; the bytes are valid during the call only.
    template <typename Got> void read(Got got) {
        // `got` holds the connection's shared_ptr, which keeps `this` alive while the wait is
        // pending.
        socket.async_wait(tcp::socket::wait_read, [this, got = std::move(got)](asio::error_code error) mutable {
            if (error) return got(error, std::string_view());
            const std::size_t n = socket.read_some(asio::buffer(plainReadBuffer), error);
            if (error == asio::error::would_block || error == asio::error::try_again) return read(std::move(got));
            got(error, std::string_view(plainReadBuffer, n));
        });
    }
    template <typename Buffers, typename Done> void write(const Buffers& buffers, Done done) {
        asio::async_write(socket, buffers, std::move(done));
    }

private:
    tcp::socket socket;
};

// The context must not be null, as the constructor dereferences it; ConnectionRegistry::open()
// picks this class only when it has one.
class TlsTransport {
public:
    TlsTransport(tcp::socket socket, asio::ssl::context* tls) : stream(std::move(socket), *tls) {}
    tcp::socket& lowest() { return stream.next_layer(); }
    template <typename Done> void handshake(Done done) { stream.async_handshake(asio::ssl::stream_base::server, std::move(done)); }
    // Waits for the socket first, so an idle connection holds no buffer of
    // its own; bytes OpenSSL holds already are read at once.
    template <typename Got> void read(Got got) {
        if (SSL_has_pending(stream.native_handle())) return readRecord(std::move(got));
        stream.next_layer().async_wait(tcp::socket::wait_read, [this, got = std::move(got)](const asio::error_code& error) mutable {
            if (error) return got(error, std::string_view());
            readRecord(std::move(got));
        });
    }
    template <typename Buffers, typename Done> void write(const Buffers& buffers, Done done) {
        asio::async_write(stream, buffers, std::move(done));
    }

private:
    template <typename Got> void readRecord(Got got) {
        auto buffer = std::make_unique<char[]>(TlsReadBytes);
        // Taken before the move below: from then on the handler owns the buffer, and `buffer` may
        // already be null when the other arguments are evaluated.
        char* bytes = buffer.get();
        stream.async_read_some(asio::buffer(bytes, TlsReadBytes),
                               [buffer = std::move(buffer), got = std::move(got)](const asio::error_code& error, std::size_t n) mutable {
                                   got(error, std::string_view(buffer.get(), n));
                               });
    }

    asio::ssl::stream<tcp::socket> stream;
};

// An unlisted status gets the phrase "Status", so the status line keeps its three parts.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The unsigned char matters: std::tolower is undefined for the negative values a plain char can
// hold.
void lowerInPlace(std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
}

// What ends reading before a request is whole.
enum class Refusal { None, HeadersTooLarge, BodyFarTooLarge, Malformed };

// A connection goes from handshake to requests, then to `stopped` when no further request will be
// taken, `lingering` once the last answer is out, and `closed`. An error or a timeout may jump
// straight to `closed`.
template <typename Transport>
class Connection final : public HttpConnection, public std::enable_shared_from_this<Connection<Transport>> {
public:
    // With the default limit of 4194304 bytes, bodyLimit is 5242880, the margin being capped at
    // 1048576; with a limit of 1000 it is 2000. The executor is copied from the socket before the
    // socket is moved into the transport, which holds only while those members stay declared in
    // that order.
    Connection(ConnectionRegistry& registry, std::uint64_t id, tcp::socket socket, asio::ssl::context* tls)
        : registry(registry), id(id), executor(socket.get_executor()), transport(std::move(socket), tls),
          timer(executor), timeout(registry.settings.requestTimeoutMs),
          bodyLimit(registry.settings.maxBodyBytes + std::min(registry.settings.maxBodyBytes, MostBodyMargin)) {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = this;
    }

    // Runs when the last handler or pending answer lets go, which can be well after closeNow();
    // until then the registry still counts the connection.
    ~Connection() override { registry.forget(id); }

    void start() override {
        asio::dispatch(executor, [self = this->shared_from_this()] {
            self->openedAt = Clock::now();
            // Armed before the handshake, so a client that never finishes it is closed after the
            // timeout.
            self->armTimer();
            self->transport.handshake([self](const asio::error_code& error) {
                if (self->closed) return;
                if (error) return self->closeNow();
                self->handshaken = true;
                self->idleSince = Clock::now();
                self->readMore();
                self->armTimer();
            });
        });
    }

    // Dispatched, so that a caller on another thread does not touch the connection's state
    // directly.
    void close() override {
        asio::dispatch(executor, [self = this->shared_from_this()] { self->closeNow(); });
    }

private:
    // One request waiting for its answer or for its turn to be written. Sequences in `slots` are
    // consecutive, which lets answered() turn a sequence into an index.
    struct Slot {
        std::uint64_t sequence;
        std::optional<HttpResponse> response;
        bool head = false;        // HEAD: the length is sent, the body not
        bool closeAfter = false;  // the last answer of this connection
        bool http10 = false;
    };

    // ---- reading

    void readMore() {
        // One read at a time. While the parser is paused, further bytes wait in the kernel; a
        // stopped connection reads again only to linger.
        if (reading || closed || paused || (stopped && !lingering)) return;
        reading = true;
        transport.read([self = this->shared_from_this()](const asio::error_code& error, std::string_view bytes) {
            self->reading = false;
            if (self->closed) return;
            if (error == asio::error::eof && !self->lingering && !self->slots.empty()) {
                // The client is done sending: what it asked is still answered.
                self->stopped = true;
                // written() ends the connection after this slot, so the answers before it still go
                // out. With no slot waiting, the end of input closes at once, below.
                self->slots.back().closeAfter = true;
                return self->armTimer();
            }
            if (error) return self->closeNow();
            // A timeout may have refused the request while this read was pending, and lingering
            // only drops bytes; neither may reach the parser.
            if (!self->stopped) self->feed(bytes);
            self->readMore();
            self->armTimer();
        });
    }

    void feed(std::string_view bytes) {
        const std::size_t used = http_parser_execute(&parser, &settings(), bytes.data(), bytes.size());
        const auto problem = HTTP_PARSER_ERRNO(&parser);
        if (problem == HPE_PAUSED) {
            if (!stopped) {
                paused = true;
                // `bytes` is valid during the call only, so the unparsed rest is copied for
                // resume(). Once stopped it is dropped instead, since no request in it will be
                // taken.
                leftover.assign(bytes.substr(used));
            }
            return;
        }
        if (problem == HPE_OK) return;
        // A callback that stops the parser has set `refusal` beforehand; when none has, the parser
        // itself objected, and its error decides between 431 and 400.
        if (refusal == Refusal::None) refusal = problem == HPE_HEADER_OVERFLOW ? Refusal::HeadersTooLarge : Refusal::Malformed;
        switch (refusal) {
        case Refusal::HeadersTooLarge:
            return refuse(errorResponse(431, "headers_too_large",
                                        "the request line and headers exceed " + std::to_string(MostHeaderBytes) +
                                            " bytes or " + std::to_string(MostHeaderCount) + " headers"));
        case Refusal::BodyFarTooLarge:
            // Not worth reading to answer: the client is told by the close.
            return closeNow();
        default:
            return refuse(errorResponse(400, "bad_request", std::string("not an HTTP/1.1 request: ") +
                                                                http_errno_description(problem)));
        }
    }

    // After answers were written: reads what was held back.
    void resume() {
        // With 16 requests waiting, one written answer leaves 15, so one more may be parsed before
        // messageComplete() pauses again.
        if (!paused || stopped || slots.size() >= MostPipelined) return;
        paused = false;
        http_parser_pause(&parser, 0);
        // Moved to a local first, because feed() may pause again and assign `leftover` while these
        // bytes are still being used.
        const std::string rest = std::move(leftover);
        leftover = std::string();
        feed(rest);
    }

    // The last answer: nothing more is read as a request.
    void refuse(HttpResponse response) {
        stopped = true;
        leftover = std::string();
        registry.metrics.countRequest(Api::routeOf(pathOf(url)), response.status, Clock::now() - requestStarted);
        // The slot is queued already answered, behind earlier requests, whose answers are still
        // sent first. Taking a sequence number keeps the run unbroken.
        slots.push_back({nextSequence++, std::move(response), false, true, false});
        writeNext();
    }

    static std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

    // ---- the parser's callbacks

    static const http_parser_settings& settings() {
        // One table serves all connections of this transport; of() finds the right one through the
        // parser's `data`, set in the constructor.
        static const http_parser_settings callbacks = [] {
            http_parser_settings s{};
            s.on_message_begin = [](http_parser* p) { return of(p).messageBegin(); };
            s.on_url = [](http_parser* p, const char* at, std::size_t n) { return of(p).urlPart(at, n); };
            s.on_header_field = [](http_parser* p, const char* at, std::size_t n) { return of(p).fieldPart(at, n); };
            s.on_header_value = [](http_parser* p, const char* at, std::size_t n) { return of(p).valuePart(at, n); };
            s.on_headers_complete = [](http_parser* p) { return of(p).headersComplete(); };
            s.on_body = [](http_parser* p, const char* at, std::size_t n) { return of(p).bodyPart(at, n); };
            s.on_message_complete = [](http_parser* p) { return of(p).messageComplete(); };
            return s;
        }();
        return callbacks;
    }

    static Connection& of(http_parser* p) { return *static_cast<Connection*>(p->data); }

    // The counters restart here, so each request on a kept-alive connection has the full header
    // allowance. The time taken here also starts the limit for receiving the whole request.
    int messageBegin() {
        inMessage = true;
        requestStarted = Clock::now();
        request = HttpRequest();
        url.clear();
        field.clear();
        value.clear();
        inValue = false;
        headerBytes = 0;
        headerCount = 0;
        return 0;
    }

    // Counts the request line and headers; 1 stops the parser past the bound.
    int countHeaderBytes(std::size_t n) {
        // Adds up the URL, names and values as the parser hands them over, not the separators
        // between them; a total of 16384 passes and 16385 stops.
        headerBytes += n;
        if (headerBytes <= MostHeaderBytes) return 0;
        refusal = Refusal::HeadersTooLarge;
        return 1;
    }

    int urlPart(const char* at, std::size_t n) {
        url.append(at, n);
        return countHeaderBytes(n);
    }

    int fieldPart(const char* at, std::size_t n) {
        // The parser may deliver a name or a value in several pieces, so a header is known to be
        // whole only when the next name begins or the headers end.
        if (inValue) keepHeader();
        field.append(at, n);
        return countHeaderBytes(n);
    }

    int valuePart(const char* at, std::size_t n) {
        // Counted at the first piece of a value: the 100th header passes, the 101st stops the
        // parser.
        if (!inValue && ++headerCount > MostHeaderCount) {
            refusal = Refusal::HeadersTooLarge;
            return 1;
        }
        inValue = true;
        value.append(at, n);
        return countHeaderBytes(n);
    }

    void keepHeader() {
        lowerInPlace(field);
        // A repeated name replaces the earlier value, also when the two differ in case.
        request.headers[field] = std::move(value);
        field.clear();
        value = std::string();
        inValue = false;
    }

    int headersComplete() {
        if (inValue) keepHeader();
        // A declared length is refused before its body is read; a chunked body declares none and
        // is bounded in bodyPart().
        if ((parser.flags & F_CONTENTLENGTH) && parser.content_length > bodyLimit) {
            refusal = Refusal::BodyFarTooLarge;
            // Not 1: from this callback http_parser takes 1 to mean that no body follows, and
            // would go on parsing.
            return -1;
        }
        return 0;
    }

    // Checked before appending, so the body held never exceeds bodyLimit, whatever length was
    // declared.
    int bodyPart(const char* at, std::size_t n) {
        if (request.body.size() + n > bodyLimit) {
            refusal = Refusal::BodyFarTooLarge;
            return 1;
        }
        request.body.append(at, n);
        return 0;
    }

    int messageComplete() {
        inMessage = false;
        // After an upgrade request the next bytes need not be HTTP, so the connection ends with
        // this answer.
        const bool keepAlive = http_should_keep_alive(&parser) != 0 && !parser.upgrade;
        request.method = http_method_str(static_cast<http_method>(parser.method));
        const std::size_t question = url.find('?');
        request.path = url.substr(0, question);
        if (question != std::string::npos) request.query = url.substr(question + 1);
        // Queued before the API sees the request, because an answer given at once may run
        // answered() inside the call below.
        slots.push_back({nextSequence, std::nullopt, parser.method == HTTP_HEAD, !keepAlive, parser.http_minor == 0});
        handToApi(nextSequence++);
        // An idle connection keeps nothing of the request it was sent.
        request = HttpRequest();
        url = std::string();
        if (!keepAlive) stopped = true;
        // Pausing inside the callback makes feed() see HPE_PAUSED with the bytes not yet parsed:
        // kept when 16 requests wait, dropped when stopped.
        if (stopped || slots.size() >= MostPipelined) http_parser_pause(&parser, 1);
        return 0;
    }

    void handToApi(std::uint64_t sequence) {
        // The answer may come from another thread, or after the client has gone. The closure
        // therefore keeps the connection alive, carries its own copy of the start time and route,
        // as the members move on to the next request, and passes the answer to the executor.
        const auto started = requestStarted;
        Respond respond = [self = this->shared_from_this(), sequence, started,
                           route = Api::routeOf(request.path)](HttpResponse response) {
            self->registry.metrics.countRequest(route, response.status, Clock::now() - started);
            asio::dispatch(self->executor, [self, sequence, response = std::move(response)]() mutable {
                self->answered(sequence, std::move(response));
            });
        };
        try {
            registry.api.handle(request, respond);
        } catch (const std::exception& failure) {
            logLine(LogLevel::Error, std::string("http: a request failed inside: ") + failure.what());
            // If the API had already answered before it threw, answered() drops this second
            // response.
            respond(errorResponse(500, "internal", "the relay failed to answer this request"));
        }
    }

    // ---- writing, in the requests' order

    void answered(std::uint64_t sequence, HttpResponse response) {
        // Drops an answer whose slot is gone, as after closeNow(). With slots 7, 8 and 9 waiting,
        // an answer for 9 goes to index 2, while 6 and 10 match none; testing for a smaller
        // sequence first keeps the unsigned subtraction from wrapping.
        if (closed || slots.empty() || sequence < slots.front().sequence ||
            sequence - slots.front().sequence >= slots.size())
            return;
        Slot& slot = slots[sequence - slots.front().sequence];
        if (slot.response) return;
        slot.response = std::move(response);
        writeNext();
        armTimer();
    }

    void writeNext() {
        // Only the front slot is written, one write at a time; an answer to a later request waits
        // until written() has removed those before it.
        if (writing || closed || slots.empty() || !slots.front().response) return;
        Slot& slot = slots.front();
        HttpResponse& response = *slot.response;
        // The text is kept in members because the write goes on after this function returns, while
        // new requests may make `slots` reallocate.
        outHead = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) +
                  "\r\nContent-Type: " + response.contentType + "\r\nContent-Length: " +
                  std::to_string(response.body.size()) +
                  "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
        for (const auto& [name, text] : response.headers) outHead += name + ": " + text + "\r\n";
        // HTTP/1.0 clients expect a close unless told otherwise; HTTP/1.1 clients expect the
        // connection to stay open.
        if (slot.closeAfter) outHead += "Connection: close\r\n";
        else if (slot.http10) outHead += "Connection: keep-alive\r\n";
        outHead += "\r\n";
        // Moved only now, after Content-Length was taken from its size above.
        outBody = slot.head ? std::string() : std::move(response.body);
        writing = true;
        writeStarted = Clock::now();
        const std::vector<asio::const_buffer> buffers = {asio::buffer(outHead), asio::buffer(outBody)};
        transport.write(buffers, [self = this->shared_from_this()](const asio::error_code& error, std::size_t) {
            self->written(error);
        });
        armTimer();
    }

    void written(const asio::error_code& error) {
        writing = false;
        // Assigned anew because clear() would keep the capacity for as long as the connection
        // idles.
        outHead = std::string();
        outBody = std::string();
        // closeNow() has emptied `slots`, so front() below must not be reached.
        if (closed) return;
        if (error) return closeNow();
        // Read only after the write, since the end of the client's input may have set it in the
        // meantime.
        const bool last = slots.front().closeAfter;
        slots.erase(slots.begin());
        if (last) return linger();
        if (slots.empty()) idleSince = Clock::now();
        writeNext();
        // Held-back bytes are older than those still in the socket, so they are parsed before
        // readMore() asks for more.
        resume();
        readMore();
        armTimer();
    }

    // The last answer is out: no more is sent, what comes is dropped until
    // the client closes or the linger time is over.
    void linger() {
        asio::error_code ignored;
        // Only the sending side is shut: the client sees that the answers are over while its own
        // bytes can still be read.
        transport.lowest().shutdown(tcp::socket::shutdown_send, ignored);
        lingering = true;
        lingerSince = Clock::now();
        readMore();
        armTimer();
    }

    // ---- the one timer: handshake, request, write, idle and linger limits

    std::optional<Clock::time_point> deadline() const {
        // The first state that applies sets the limit, so the order matters: a client that stops
        // taking its answer is timed by the write, even with its next request half read. With a
        // timeout of 500 ms, lingering also ends after 500 ms instead of 2 s.
        if (closed) return std::nullopt;
        if (lingering) return lingerSince + std::min<Clock::duration>(LingerTime, timeout);
        if (!handshaken) return openedAt + timeout;
        if (writing) return writeStarted + timeout;
        if (inMessage && !stopped) return requestStarted + timeout;
        if (slots.empty()) return idleSince + timeout;
        return std::nullopt;  // waiting for the API's answer
    }

    // Deadlines mostly move later, so the timer is re-armed only when the
    // new one is earlier; a late expiry looks again.
    void armTimer() {
        const auto due = deadline();
        // If the timer is due at 30 s and the deadline moves to 45 s, nothing is done here; at 30
        // s timerExpired() finds it too early and arms it again. Without a deadline, a pending
        // timer just runs out.
        if (!due || (timerArmed && timer.expiry() <= *due)) return;
        timer.expires_at(*due);
        timerArmed = true;
        // Moving the expiry cancels the earlier wait, but its handler still runs, without an error
        // if it was already queued. The generation keeps it from being taken for the current one.
        timer.async_wait([self = this->shared_from_this(), generation = ++timerGeneration](const asio::error_code& error) {
            if (generation != self->timerGeneration) return;
            self->timerArmed = false;
            if (error || self->closed) return;
            self->timerExpired();
        });
    }

    void timerExpired() {
        const auto due = deadline();
        if (!due) return;
        if (Clock::now() < *due) return armTimer();
        // Only a request still arriving is answered; an unfinished handshake or a half-sent answer
        // leaves no way to send a 408.
        if (inMessage && handshaken && !writing && !lingering && !stopped)
            return refuse(errorResponse(408, "request_timeout",
                                        "the request was not complete within " + std::to_string(timeout.count()) + " ms"));
        // An idle keep-alive connection, a stalled write, a handshake or a linger.
        closeNow();
    }

    // Calls after the first do nothing. Closing the socket ends pending operations with an error,
    // and their handlers go no further once they find `closed` set. The slots and buffers are
    // emptied here because a pending answer may keep the object alive longer.
    void closeNow() {
        if (closed) return;
        closed = true;
        timer.cancel();
        asio::error_code ignored;
        transport.lowest().shutdown(tcp::socket::shutdown_both, ignored);
        transport.lowest().close(ignored);
        slots.clear();
        leftover = std::string();
        request = HttpRequest();
    }

    // Must outlive every connection, since the destructor calls forget() on it.
    ConnectionRegistry& registry;
    const std::uint64_t id;
    asio::any_io_executor executor;
    Transport transport;
    asio::steady_timer timer;
    const std::chrono::milliseconds timeout;
    const std::size_t bodyLimit;
    http_parser parser{};

    HttpRequest request;
    std::string url, field, value;
    bool inValue = false;
    std::size_t headerBytes = 0, headerCount = 0;
    Refusal refusal = Refusal::None;

    std::vector<Slot> slots;
    std::uint64_t nextSequence = 0;
    std::string leftover;  // read while paused; empty but for a burst of pipelined requests
    std::string outHead, outBody;

    bool handshaken = false, inMessage = false, reading = false, writing = false;
    // resume() can undo `paused`; the other three, once set, stay set.
    bool paused = false, stopped = false, lingering = false, closed = false;
    bool timerArmed = false;
    std::uint64_t timerGeneration = 0;
    Clock::time_point openedAt, requestStarted, idleSince, writeStarted, lingerSince;
};

}  // namespace

// The map holds weak pointers and keeps no connection alive. The caller must hold the result until
// start() has run; from then on the pending handlers hold it.
std::shared_ptr<HttpConnection> ConnectionRegistry::open(tcp::socket socket, asio::ssl::context* tls) {
    std::lock_guard<std::mutex> guard(lock);
    const std::uint64_t id = nextId++;
    std::shared_ptr<HttpConnection> connection;
    if (tls) connection = std::make_shared<Connection<TlsTransport>>(*this, id, std::move(socket), tls);
    else connection = std::make_shared<Connection<PlainTransport>>(*this, id, std::move(socket), nullptr);
    connections.emplace(id, connection);
    return connection;
}

std::size_t ConnectionRegistry::count() {
    std::lock_guard<std::mutex> guard(lock);
    return connections.size();
}

void ConnectionRegistry::closeAll() {
    std::vector<std::shared_ptr<HttpConnection>> open;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [id, weak] : connections)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    // Done outside the lock: close() may act at once, and releasing a last reference runs the
    // destructor, whose forget() takes the same mutex.
    for (const auto& connection : open) connection->close();
}

void ConnectionRegistry::forget(std::uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    connections.erase(id);
}

}  // namespace kq::relay
