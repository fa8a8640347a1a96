/*
 * Opens a non-blocking listening socket, accepts pending clients on the loop's thread and hands
 * each descriptor with its peer name to a callback, while a second class keeps track of the
 * sessions. The calls go open(), begin(), close(): open() binds without touching the loop, and
 * begin() registers the socket with it. One mutex guards the session lists and totals. Without
 * keepAll a session is either running or folded into the totals, never both, so the summary counts
 * it once.
 */
#include "listener.h"

#include "session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kq::sim {
namespace {

// Out of descriptors: accepting pauses this long instead of spinning on the
// pending connection.
constexpr Millis AcceptPause(100);
constexpr std::size_t MaxKeptNames = 100;

// An IPv6 peer is written [ADDR]:PORT, so the port stays readable.
std::string peerName(const sockaddr_storage& address) {
    // The question mark stays if the address cannot be turned into text. The buffer is sized for
    // IPv6, so IPv4 fits too.
    char host[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

Listener::Listener(Loop& loop, Accepted accepted, std::function<void(const std::string&)> log)
    : loop(loop), accepted(std::move(accepted)), log(std::move(log)) {}

Listener::~Listener() {
    if (listenFd >= 0) ::close(listenFd);
}

bool Listener::open(const Options& options, std::string& error) {
    const auto fail = [&](const std::string& what) {
        error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        if (listenFd >= 0) ::close(listenFd);
        listenFd = -1;
        return false;
    };
    // Cleared so that fail() adds a system reason only when a call below has set one; text that is
    // no address leaves errno at 0.
    errno = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET, options.host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(options.port);
        length = sizeof v4;
    } else if (::inet_pton(AF_INET6, options.host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(options.port);
        length = sizeof v6;
    } else {
        return fail("not an IPv4 or IPv6 address: " + options.host);
    }
    // Non-blocking matters to onReady(), which accepts until the queue is empty and must then get
    // an error rather than hang.
    listenFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return fail("socket failed");
    int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "::" means IPv6 only, as "0.0.0.0" means IPv4 only.
    if (address.ss_family == AF_INET6) ::setsockopt(listenFd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Set before listen, so accepted sockets inherit it and the window
    // offered to the client is small from the first segment.
    if (options.receiveBufferBytes > 0)
        ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return fail("cannot bind " + options.host + ":" + std::to_string(options.port));
    if (::listen(listenFd, SOMAXCONN) != 0) return fail("listen failed");
    // Port 0 lets the kernel choose, so the real port is read back from the socket.
    length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.ss_family == AF_INET6 ? v6.sin6_port : v4.sin_port);
    return true;
}

void Listener::begin() {
    if (listenFd < 0) return;
    accepting = true;
    loop.watch(listenFd, EPOLLIN, this);
}

void Listener::close() {
    // Forgotten before it is closed, while the number still names this socket.
    if (accepting) loop.forget(listenFd);
    accepting = false;
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
}

void Listener::onReady(std::uint32_t) {
    // The callback may call close(), so the flag is checked again before each accept.
    while (accepting) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // The connection stays queued and epoll would report it again at once, so the socket
            // leaves the loop until the timer fires. The timer checks `accepting` because close()
            // may have come in between.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log(std::string("accept failed: ") + std::strerror(errno));
                loop.forget(listenFd);
                loop.at(Clock::now() + AcceptPause, [this] {
                    if (accepting) loop.watch(listenFd, EPOLLIN, this);
                });
            }
            return;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // From here the callback owns the descriptor; this class does not close it.
        accepted(fd, peerName(address));
    }
}

// ---- Registry -------------------------------------------------------------------

void Registry::add(std::shared_ptr<Session> session) {
    {
        std::lock_guard guard(lock);
        ++total;
        // Copied here, because the pointer is moved into `all` below.
        running.emplace(session->id(), session);
        peak = std::max(peak, running.size());
        if (keepAll) all.push_back(std::move(session));
    }
    added.notify_all();
}

void Registry::ended(Session& session) {
    std::lock_guard guard(lock);
    const auto found = running.find(session.id());
    // A second call for the same session finds nothing, so its counts cannot be folded twice.
    if (found == running.end()) return;
    if (!keepAll) {
        // Folding and erasing happen under one lock, so summary() sees the session on one side or
        // the other. addTo() must not call back into the registry, whose mutex is not recursive.
        session.addTo(folded);
        // Counts grow, names do not: the summary lists only a few.
        if (folded.unacknowledgedReports.size() > MaxKeptNames) folded.unacknowledgedReports.resize(MaxKeptNames);
    }
    running.erase(found);
}

std::shared_ptr<Session> Registry::waitFor(std::size_t index, Millis deadline) const {
    std::unique_lock guard(lock);
    // Without keepAll `all` stays empty, so this waits out the deadline and returns null.
    if (!added.wait_for(guard, deadline, [&] { return all.size() > index; })) return nullptr;
    return all[index];
}

std::vector<std::shared_ptr<Session>> Registry::list() const {
    if (!keepAll) return live();
    std::lock_guard guard(lock);
    return all;
}

std::vector<std::shared_ptr<Session>> Registry::live() const {
    std::lock_guard guard(lock);
    std::vector<std::shared_ptr<Session>> sessions;
    for (const auto& [id, session] : running) sessions.push_back(session);
    return sessions;
}

Summary Registry::summary() const {
    std::lock_guard guard(lock);
    // With three sessions added and one ended, `folded` holds the counts of one, the loop below
    // adds the other two, and `total` says 3.
    Summary summary = folded;
    summary.sessions = total;
    summary.peakSessions = peak;
    if (keepAll)
        for (const auto& session : all) session->addTo(summary);
    else
        for (const auto& [id, session] : running) session->addTo(summary);
    return summary;
}

}  // namespace kq::sim
