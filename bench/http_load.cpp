/*
 * Drives many nonblocking HTTP connections from a few threads and adds up what they saw.
 * runConnections deals connection numbers out to Workers; each has its own epoll set and counters,
 * so during a run the threads share little more than two atomics, and they merge their figures
 * under a lock at the end. A connection goes round from connecting to writing to reading: prepare
 * builds a request, write sends it, read waits until answerLength finds a whole answer and then
 * starts the next. runLoad and openIdle both build on this, while httpCall is a blocking path that
 * reuses resolve and answerLength.
 */
#include "http_load.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kq::bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int MaxEvents = 256;
// Bounds one epoll_wait, so a worker without events still checks the stop conditions of run about
// every 10 ms.
constexpr int PollMs = 10;
constexpr std::size_t ReadChunk = 65536;
// A run whose connections keep failing is given up rather than spun.
constexpr std::uint64_t MostFailures = 10000;
// Connections opened at once when many are held idle: a burst beyond the
// listener's backlog only waits for SYN retries.
constexpr int IdleOpenWave = 500;

// sockaddr_storage has room for IPv4 and IPv6 alike; its family field later picks the socket's
// family.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Copies the first address the lookup gives, because the list is freed before the return. Throws
// when nothing is found; runConnections calls this before it starts a thread, so there is nothing
// to unwind.
Address resolve(const HttpTarget& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("cannot resolve " + target.host);
    Address address;
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return address;
}

std::string lowered(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The length of the whole first answer in `in` (0: not complete yet, -1: not
// HTTP), with its status and whether the server closes after it.
long answerLength(const std::string& in, int& status, bool& closes) {
    // Nothing is judged until the blank line that ends the header is in. A header still unfinished
    // beyond 1 MiB is refused, so a peer that never ends it cannot grow the buffer for ever.
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return in.size() > (1 << 20) ? -1 : 0;
    // "HTTP/1.1 200" has 12 characters, the least that holds a whole status code, and the code
    // starts at offset 9.
    if (in.compare(0, 7, "HTTP/1.") != 0 || in.size() < 12) return -1;
    status = std::atoi(in.c_str() + 9);
    // Lowering the header lets names match in any case. The CRLF at the start of each search text
    // ties the match to the beginning of a line.
    const std::string head = lowered(in.substr(0, headEnd));
    closes = head.find("\r\nconnection: close") != std::string::npos || in.compare(0, 8, "HTTP/1.0") == 0;
    const std::size_t bodyStart = headEnd + 4;
    // Walks the chunks by their hexadecimal sizes. For "5", CRLF, "hello", CRLF, "0", CRLF, CRLF
    // after the header, `at` goes from 0 to 3 to 10 to 13 (counted from bodyStart), and the empty
    // line found there makes the body 15 bytes long.
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::size_t at = bodyStart;
        for (;;) {
            const auto lineEnd = in.find("\r\n", at);
            if (lineEnd == std::string::npos) return 0;
            const unsigned long size = std::strtoul(in.c_str() + at, nullptr, 16);
            at = lineEnd + 2;
            if (size == 0) {
                // Trailers, up to an empty line.
                for (;;) {
                    const auto end = in.find("\r\n", at);
                    if (end == std::string::npos) return 0;
                    if (end == at) return static_cast<long>(end + 2);
                    at = end + 2;
                }
            }
            // Steps over the chunk's data and the CRLF behind it. No position is remembered
            // between calls, so an incomplete answer is scanned from its first chunk again when
            // more bytes arrive.
            at += size + 2;
            if (at > in.size()) return 0;
        }
    }
    const auto length = head.find("\r\ncontent-length:");
    if (length == std::string::npos) {
        // No length: the body ends with the connection (answered by its close).
        return status == 204 || status == 304 ? static_cast<long>(bodyStart) : 0;
    }
    // 17 is the length of the text searched for, CRLF included. With the header ending at offset
    // 40 and a length of 5, the body starts at 44 and the answer is whole at 49 bytes.
    const std::size_t total = bodyStart + std::strtoul(head.c_str() + length + 17, nullptr, 10);
    return in.size() >= total ? static_cast<long>(total) : 0;
}

// One request is in flight at a time, so one buffer each way is enough. `connecting` and `writing`
// say which step the next event belongs to; with both false the connection waits for an answer.
struct Connection {
    int index = 0;
    int fd = -1;
    bool connecting = false;
    bool writing = false;
    std::string out;
    std::size_t written = 0;
    std::string in;
    // Only a whole answer advances it, so after a lost connection prepare asks for the same
    // request again.
    std::uint64_t sequence = 0;
    Clock::time_point sentAt;
    bool done = false;  // made its requests (count mode)
};

// State of one run, outliving its workers. The settings and times are set before the threads start
// and only read afterwards; result, lastAnswer and kept are changed under `lock`.
struct Shared {
    Address address;
    LoadSettings settings;
    // Points at the caller's function, which the workers call without a lock, so with more than
    // one thread it must stand concurrent calls.
    const RequestMaker* request = nullptr;
    Clock::time_point countFrom, countUntil, giveUpAt;
    bool counted = false;  // count mode
    bool keepOpen = false;
    std::atomic<int> unfinished{0};
    std::atomic<std::uint64_t> failures{0};
    std::mutex lock;
    LoadResult result;
    Clock::time_point lastAnswer;
    std::vector<int> kept;
};

class Worker {
public:
    Worker(Shared& shared, std::vector<int> indexes) : shared(shared) {
        epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (const int index : indexes) {
            // Held by pointer because epoll events carry the Connection's address, which must not
            // move while the vector grows.
            auto connection = std::make_unique<Connection>();
            connection->index = index;
            connections.push_back(std::move(connection));
        }
    }
    // Closes what run did not hand over: a descriptor moved to Shared::kept has been replaced by
    // -1 here.
    ~Worker() {
        for (auto& connection : connections)
            if (connection->fd >= 0) ::close(connection->fd);
        ::close(epoll);
    }

    void run() {
        for (auto& connection : connections) open(*connection);
        epoll_event events[MaxEvents];
        for (;;) {
            const auto now = Clock::now();
            if (now > shared.giveUpAt || shared.failures.load() > MostFailures) break;
            // In count mode a worker whose own connections are done keeps polling until those of
            // the other workers are done too. In a timed run the requests still in flight at
            // countUntil go uncounted.
            if (shared.counted ? shared.unfinished.load() == 0 : now > shared.countUntil) break;
            const int ready = ::epoll_wait(epoll, events, MaxEvents, PollMs);
            for (int i = 0; i < ready; ++i) {
                auto* connection = static_cast<Connection*>(events[i].data.ptr);
                if (connection->fd < 0) continue;
                // Errors and hang-ups go to write as well, where SO_ERROR or send turns them into
                // a failure.
                if (connection->connecting || connection->writing) {
                    if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) write(*connection);
                } else {
                    read(*connection);
                }
            }
        }
        // RUSAGE_THREAD covers the calling thread alone, so this has to run here, on the worker's
        // own thread, before it ends.
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        const auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.result.generatorCpuSeconds += toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
        shared.result.answered += answered;
        for (const auto& [code, count] : statuses) shared.result.statuses[code] += count;
        shared.result.latencyMs.insert(shared.result.latencyMs.end(), latencies.begin(), latencies.end());
        if (lastAnswer > shared.lastAnswer) shared.lastAnswer = lastAnswer;
        // Only connections that made all their requests are handed over. Setting fd to -1 passes
        // the ownership on, since the destructor would otherwise close a descriptor the caller now
        // holds.
        if (shared.keepOpen)
            for (auto& connection : connections)
                if (connection->done && connection->fd >= 0) {
                    shared.kept.push_back(connection->fd);
                    connection->fd = -1;
                }
    }

private:
    void open(Connection& connection) {
        connection.fd = ::socket(shared.address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connection.fd < 0) {
            // Not reopened from here: fail would call open again at once, and the two would call
            // each other until the failure cap.
            fail(connection, false);
            return;
        }
        const int one = 1;
        ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int status = ::connect(connection.fd, reinterpret_cast<const sockaddr*>(&shared.address.storage),
                                     shared.address.length);
        if (status != 0 && errno != EINPROGRESS) {
            fail(connection, false);
            return;
        }
        // Set even if connect succeeded at once; the socket is then writable, and write finds no
        // error and goes on.
        connection.connecting = true;
        // A partial answer from a lost connection must not be joined to the first bytes of the new
        // one.
        connection.in.clear();
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection.fd, &event);
        prepare(connection);
    }

    void prepare(Connection& connection) {
        // Built before write starts the clock, so the time the request maker takes is not part of
        // the latency.
        connection.out = (*shared.request)(connection.index, connection.sequence);
        connection.written = 0;
        connection.writing = true;
    }

    // Replaces the whole event set. The set is level-triggered, so leaving EPOLLOUT on while
    // waiting for an answer would wake the loop without pause.
    void watch(Connection& connection, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &connection;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection.fd, &event);
    }

    void write(Connection& connection) {
        if (connection.connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            // A nonblocking connect reports its outcome through SO_ERROR once the socket turns
            // writable.
            if (error != 0) {
                fail(connection, true);
                return;
            }
            connection.connecting = false;
        }
        // Latency runs from the first attempt to send, so connecting is not in it.
        if (connection.written == 0) connection.sentAt = Clock::now();
        while (connection.written < connection.out.size()) {
            const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.written,
                                        connection.out.size() - connection.written, MSG_NOSIGNAL);
            // The socket buffer is full: `written` keeps the place, and the next EPOLLOUT
            // continues from there.
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(connection, EPOLLOUT);
                return;
            }
            if (sent <= 0) {
                fail(connection, true);
                return;
            }
            connection.written += static_cast<std::size_t>(sent);
        }
        connection.writing = false;
        watch(connection, EPOLLIN);
    }

    void read(Connection& connection) {
        char buffer[ReadChunk];
        // Takes all that has arrived before parsing, so answerLength runs once per event and not
        // once per chunk.
        for (;;) {
            const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got <= 0) {
                fail(connection, true);
                return;
            }
            connection.in.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        bool closes = false;
        const long length = answerLength(connection.in, status, closes);
        if (length < 0) {
            fail(connection, true);
            return;
        }
        if (length == 0) return;
        connection.in.erase(0, static_cast<std::size_t>(length));
        const auto now = Clock::now();
        // A timed run goes by when the answer arrives: a request sent during the warm-up and
        // answered after countFrom counts.
        if (shared.counted || (now >= shared.countFrom && now <= shared.countUntil)) {
            ++answered;
            ++statuses[status];
            latencies.push_back(std::chrono::duration<double, std::milli>(now - connection.sentAt).count());
            lastAnswer = now;
        }
        ++connection.sequence;
        if (shared.counted && connection.sequence >= shared.settings.requestsPerConnection) {
            connection.done = true;
            shared.unfinished.fetch_sub(1);
            // A connection that is to stay open asks for no more readable events, as nothing reads
            // from it again.
            if (!shared.keepOpen) drop(connection);
            else watch(connection, 0);
            return;
        }
        if (closes) {
            drop(connection);
            open(connection);
            return;
        }
        prepare(connection);
        // Sends at once instead of waiting for an event; if the socket cannot take it all, write
        // falls back to EPOLLOUT.
        write(connection);
    }

    void drop(Connection& connection) {
        if (connection.fd >= 0) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
            ::close(connection.fd);
        }
        connection.fd = -1;
        connection.connecting = connection.writing = false;
    }

    // A lost connection is opened again and its request made again.
    void fail(Connection& connection, bool reopen) {
        shared.failures.fetch_add(1);
        drop(connection);
        if (reopen && Clock::now() < shared.giveUpAt && shared.failures.load() <= MostFailures) open(connection);
    }

    Shared& shared;
    int epoll = -1;
    std::vector<std::unique_ptr<Connection>> connections;
    std::uint64_t answered = 0;
    std::map<int, std::uint64_t> statuses;
    std::vector<double> latencies;
    Clock::time_point lastAnswer;
};

LoadResult runConnections(const HttpTarget& target, const LoadSettings& settings, const RequestMaker& request,
                          bool keepOpen, std::vector<int>* kept) {
    Shared shared;
    shared.address = resolve(target);
    shared.settings = settings;
    shared.request = &request;
    shared.counted = settings.requestsPerConnection > 0;
    shared.keepOpen = keepOpen;
    shared.unfinished = settings.connections;
    const auto started = Clock::now();
    shared.countFrom = started + (shared.counted ? std::chrono::milliseconds(0) : settings.warmUp);
    shared.countUntil = shared.countFrom + settings.duration;
    shared.giveUpAt = started + settings.deadline;
    // No more threads than connections, so no worker is left without one, and at least one thread
    // in any case.
    const int threads = std::max(1, std::min(settings.threads, settings.connections));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < threads; ++t) {
        std::vector<int> indexes;
        // Deals the numbers out in turn: 10 connections on 4 threads give 0,4,8 then 1,5,9 then
        // 2,6 and 3,7.
        for (int i = t; i < settings.connections; i += threads) indexes.push_back(i);
        workers.push_back(std::make_unique<Worker>(shared, std::move(indexes)));
    }
    std::vector<std::thread> running;
    for (auto& worker : workers) running.emplace_back([&worker] { worker->run(); });
    for (auto& thread : running) thread.join();
    // Closes the connections that were not kept, after the threads that used them have been
    // joined.
    workers.clear();
    LoadResult result = std::move(shared.result);
    result.failures = shared.failures.load();
    // Count mode measures up to the last answer, so the time workers take to notice the end is
    // left out.
    result.seconds = shared.counted ? std::chrono::duration<double>(shared.lastAnswer - started).count()
                                    : std::chrono::duration<double>(settings.duration).count();
    if (kept) *kept = std::move(shared.kept);
    return result;
}

}  // namespace

LoadResult runLoad(const HttpTarget& target, const LoadSettings& settings, const RequestMaker& request) {
    return runConnections(target, settings, request, false, nullptr);
}

HttpAnswer httpCall(const HttpTarget& target, const std::string& request, std::chrono::milliseconds timeout) {
    HttpAnswer answer;
    const Address address = resolve(target);
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return answer;
    timeval limit{};
    // Splits the milliseconds: 1500 become 1 s and 500000 us.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string in;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        std::size_t written = 0;
        while (written < request.size()) {
            const ssize_t sent = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
            if (sent <= 0) break;
            written += static_cast<std::size_t>(sent);
        }
        char buffer[ReadChunk];
        int status = 0;
        bool closes = false;
        for (;;) {
            const long length = answerLength(in, status, closes);
            if (length != 0) {
                if (length > 0) {
                    answer.status = status;
                    answer.body = in.substr(in.find("\r\n\r\n") + 4, static_cast<std::size_t>(length));
                }
                break;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            in.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

std::string httpRequest(const std::string& method, const std::string& target, const std::string& host,
                        const std::vector<std::string>& extra, const std::string& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& line : extra) request += line + "\r\n";
    // A POST states its length even when the body is empty; other methods do so only with a body.
    // `extra` should therefore not bring a Content-Length of its own.
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

std::vector<int> openIdle(const HttpTarget& target, int count, const std::string& request,
                          std::chrono::milliseconds timeout) {
    std::vector<int> all;
    const RequestMaker same = [&request](int, std::uint64_t) { return request; };
    const auto deadline = Clock::now() + timeout;
    // Opens in waves, each finished before the next: 1200 connections go as 500, 500 and 200. Each
    // wave gets what is left of the one timeout.
    while (static_cast<int>(all.size()) < count && Clock::now() < deadline) {
        LoadSettings settings;
        settings.connections = std::min(IdleOpenWave, count - static_cast<int>(all.size()));
        settings.threads = 1;
        settings.requestsPerConnection = 1;
        settings.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::vector<int> kept;
        const LoadResult result = runConnections(target, settings, same, true, &kept);
        all.insert(all.end(), kept.begin(), kept.end());
        // A wave that brought only failures ends the attempt, so the caller may get fewer
        // descriptors than it asked for.
        if (kept.empty() && result.failures > 0) break;
    }
    return all;
}

void closeAll(std::vector<int>& descriptors) {
    for (const int fd : descriptors) ::close(fd);
    // Emptied so that a second call cannot close numbers the system has since given to other
    // files.
    descriptors.clear();
}

}  // namespace kq::bench
