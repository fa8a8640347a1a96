/*
 * Runs a small message gateway in a child process, which answers clients on the loopback address,
 * can flood them with inbound messages and measures how soon they acknowledge. A single poll loop
 * serves standard input, the listener and the peers: received bytes become bodies, answer() queues
 * replies, and flush() sends them. Timed PDUs leave a mark in the output stream; their clock
 * starts once the last byte is written and stops when the acknowledgement is read. The parent
 * learns the port from the first output line, and finish() closes the child's input, waits, and
 * parses the printed counts.
 */
#include "raw_gateway.h"

#include "load_common.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kq::bench {
namespace {

using protocol::ETX;
using protocol::STX;

constexpr std::size_t ReadChunkBytes = 64 * 1024;
// A flood is refilled only once the last batch has left, so an acceptance
// waits behind one batch at most, not behind a backlog of our own.
constexpr int FloodBatchPdus = 64;
// Bytes one connection may take in one round before the others and the
// standard input get their turn.
constexpr std::size_t RoundBytes = 1024 * 1024;
// Upper bound for one poll; a due report or the end of a flood shortens it.
constexpr int IdlePollMs = 100;
// The plus sign has to be URL-encoded, since a bare plus stands for a space in these bodies.
constexpr char InboundOriginator[] = "+4912345";
constexpr char InboundText[] = "An inbound message of ordinary length, sent again and again";
constexpr int Letters = 26;
constexpr int MessageIdLetters = 8;

// The body must already be encoded: a raw STX or ETX inside it would break the framing.
std::string pdu(std::string_view body) {
    std::string framed;
    framed.reserve(body.size() + 2);
    framed += STX;
    framed.append(body);
    framed += ETX;
    return framed;
}

// Eight upper-case letters counting up from AAAAAAAA.
std::string numberedId(std::uint64_t number) {
    // Base 26, last letter first: 27 gives 27 % 26 = 1, a B, then 1, another B, so AAAAAABB. Zero
    // stays AAAAAAAA. From 26 to the power of 8 on, higher digits are dropped and ids repeat.
    std::string id(MessageIdLetters, 'A');
    for (int i = MessageIdLetters - 1; i >= 0 && number > 0; --i, number /= Letters)
        id[static_cast<std::size_t>(i)] = static_cast<char>('A' + number % Letters);
    return id;
}

// What leaves the socket and is stamped once its last byte has gone.
struct Mark {
    // Inbound marks are only counted; the other two kinds start a timed wait for an
    // acknowledgement.
    enum class Kind { Inbound, Acceptance, Report };
    // Counted from the start of the connection, because positions in `out` start again at zero
    // whenever it is emptied.
    std::uint64_t end;  // offset in the connection's output stream just past the PDU
    Kind kind;
    // Empty for Inbound, which is not matched by key.
    std::string key;    // what its acknowledgement echoes: action and transaction id
};

// The delay is the same for each report, so the queue is in order of `due` and its front is the
// next one to send.
struct DueReport {
    Clock::time_point due;
    std::string messageId;
};

// One client connection. Between calls, appended - written equals out.size() - outAt; the marks
// depend on that. An fd of -1 means the peer is closed and waits to be erased.
struct Peer {
    int fd = -1;
    protocol::Reassembler in;
    std::string out;
    std::size_t outAt = 0;        // bytes of `out` already written
    std::uint64_t appended = 0;   // bytes ever given to `out`
    std::uint64_t written = 0;    // bytes ever written
    std::deque<Mark> marks;
    // An entry appears when the PDU has left the socket completely, not when it is queued, so time
    // spent in our own buffer is not charged to the client.
    std::unordered_map<std::string, Clock::time_point> awaitingAck;  // key -> when it left
    std::deque<DueReport> reports;
    bool loggedIn = false;
    Clock::time_point floodUntil{};
    // Shared by delivery reports and inbound messages, so no two PDUs the gateway starts on a
    // connection carry the same id.
    std::int32_t nextTransaction = 1;
    std::uint64_t nextInbound = 0;
};

// Totals over all connections. The InFlood counts are the part that fell within the flood of the
// peer concerned.
struct Counts {
    std::uint64_t sms = 0, smsInFlood = 0, acceptedInFlood = 0;
    std::uint64_t inboundWritten = 0, inboundAcked = 0, inboundAckedInFlood = 0;
    std::uint64_t unmatchedAcks = 0, logins = 0;
    double floodSeconds = 0;
    std::vector<double> acceptanceAckUs, reportAckUs;
};

// Client and gateway number their transactions separately, so the id alone is ambiguous:
// "sendmessage/5" and "deliveryreport/5" can be waiting at the same time.
std::string ackKey(std::string_view action, std::string_view transactionId) {
    return std::string(action) + "/" + std::string(transactionId);
}

class Server {
public:
    Server(const RawGatewaySettings& settings, int listener) : settings(settings), listener(listener) {
        // The part all flood messages share is encoded once here. It ends in "&messageid=", so
        // flood() only puts the transaction in front and the id behind.
        const std::string middle = "&action=messagereceived&originator=" + protocol::urlEncode(InboundOriginator) +
                                   "&recipient=admin&messagetype=" + protocol::urlEncode("SMS:TEXT") +
                                   "&messagedata=" + protocol::urlEncode(InboundText) + "&messageid=";
        inboundMiddle = middle;
    }

    void run() {
        bool open = true;
        while (open) {
            std::vector<pollfd> fds;
            fds.push_back({STDIN_FILENO, POLLIN, 0});
            fds.push_back({listener, POLLIN, 0});
            const auto now = Clock::now();
            for (const auto& peer : peers) {
                short events = POLLIN;
                // Ask for POLLOUT only with something to send: an idle socket is nearly always
                // writable, and poll would return at once, round after round.
                if (peer->outAt < peer->out.size() || flooding(*peer, now)) events |= POLLOUT;
                fds.push_back({peer->fd, events, 0});
            }
            ::poll(fds.data(), fds.size(), pollTimeoutMs(now));

            // Any event counts, since a closed pipe may show up as POLLHUP without POLLIN. The
            // round is still finished before the loop ends.
            if (fds[0].revents != 0) open = readCommands();
            if (fds[1].revents & POLLIN) acceptPeers();
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer& peer = *peers[i];
                const short got = fds[i + 2].revents;
                bool alive = true;
                // Hang-ups and errors go through recv() too, which first delivers what is still
                // buffered and then reports the end.
                if (got & (POLLIN | POLLHUP | POLLERR)) alive = readFrom(peer);
                // Due reports are queued before the flood adds a batch, so they don't wait behind
                // it. The chain stops at the first failure, and the final flush sends what the
                // others left queued.
                if (alive) alive = sendDueReports(peer) && flood(peer) && flush(peer);
                if (!alive) drop(peer);
            }
            // Dropped peers are removed only after the loop, so indexes don't shift while it runs.
            peers.erase(std::remove_if(peers.begin(), peers.end(), [](const auto& p) { return p->fd < 0; }),
                        peers.end());
        }
        for (auto& peer : peers) drop(*peer);
        report();
    }

private:
    bool flooding(const Peer& peer, Clock::time_point now) const {
        // All three are needed: an accepted login, no stop command, and time left. Callers pass
        // `now` so that one decision uses one reading of the clock.
        return peer.loggedIn && !floodStopped && now < peer.floodUntil;
    }

    int pollTimeoutMs(Clock::time_point now) const {
        auto next = now + std::chrono::milliseconds(IdlePollMs);
        for (const auto& peer : peers) {
            if (!peer->reports.empty()) next = std::min(next, peer->reports.front().due);
            if (flooding(*peer, now)) next = std::min(next, peer->floodUntil);
        }
        // Rounded up: with 0.4 ms left, truncation would give 0 and poll would spin until the time
        // came. A report already overdue gives a negative wait, raised to 0.
        return static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    }

    // "s" stops every flood; the end of input ends the gateway.
    bool readCommands() {
        char bytes[64];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        // Zero is the end of input; a read error ends the gateway as well.
        if (got <= 0) return false;
        if (std::string_view(bytes, static_cast<std::size_t>(got)).find('s') != std::string_view::npos)
            floodStopped = true;
        return true;
    }

    void acceptPeers() {
        // Takes all waiting connections. The listener is non-blocking, so accept4() fails once
        // none is left, and that ends the loop.
        while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            // Without TCP_NODELAY the kernel may hold small PDUs back for earlier ones to be
            // confirmed, which would inflate the measured delays.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto peer = std::make_unique<Peer>();
            peer->fd = fd;
            peers.push_back(std::move(peer));
        }
    }

    void drop(Peer& peer) {
        // The check makes a second call harmless. Output not yet sent and acknowledgements still
        // awaited are lost with the peer.
        if (peer.fd >= 0) ::close(peer.fd);
        peer.fd = -1;
    }

    // False means the connection is finished and the caller must drop it; an empty socket is no
    // failure and returns true.
    bool readFrom(Peer& peer) {
        char bytes[ReadChunkBytes];
        std::size_t taken = 0;
        std::vector<std::string> bodies;
        // Tested before each read, so a round may exceed the limit by less than one chunk. What
        // remains stays in the socket, and the next poll reports it again.
        while (taken < RoundBytes) {
            const ssize_t got = ::recv(peer.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            taken += static_cast<std::size_t>(got);
            // Otherwise bodies from the previous read would be answered twice.
            bodies.clear();
            peer.in.feed(std::string_view(bytes, static_cast<std::size_t>(got)), bodies);
            for (const auto& body : bodies) answer(peer, body);
        }
        return true;
    }

    // All output goes through here, keeping `appended` in step with `out`; bytes added directly
    // would make later marks fire too early.
    void queue(Peer& peer, const std::string& bytes) {
        peer.out += bytes;
        peer.appended += bytes.size();
    }

    void queueMarked(Peer& peer, const std::string& bytes, Mark::Kind kind, std::string key) {
        queue(peer, bytes);
        // Taken after queueing, so `end` lies just past this PDU: with 300 bytes appended before
        // and a PDU of 120, the mark is reached when `written` gets to 420.
        peer.marks.push_back({peer.appended, kind, std::move(key)});
    }

    static std::string value(const protocol::FieldMap& fields, const std::string& key) {
        // A missing field and an empty one look the same to the caller.
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    }

    void answer(Peer& peer, const std::string& body) {
        const auto fields = protocol::parseFields(body);
        const std::string action = value(fields, "action");
        const std::string transaction = value(fields, "transactionid");
        const auto now = Clock::now();
        // This has to come first: an acknowledgement repeats the action it confirms, so that of a
        // sendmessage would otherwise count as a new SMS.
        if (fields.count("acceptreport.statuscode")) return acknowledged(peer, action, transaction, now);
        if (action == "getversion") {
            queue(peer, pdu("transactionid=" + transaction +
                            "&action=getversion&statuscode=0&statusmessage=ok&version=kqHostileBench"));
        } else if (action == "login") {
            const bool accepted = value(fields, "password") == settings.password;
            queue(peer, pdu("transactionid=" + transaction + "&action=login&statuscode=" + (accepted ? "0" : "1") +
                            "&statusmessage=" + (accepted ? "active+account" : "invalid+login")));
            // A refused client gets its answer and stays connected, but no flood starts for it.
            if (!accepted) return;
            ++counts.logins;
            peer.loggedIn = true;
            if (settings.floodMs > 0 && !floodStopped) peer.floodUntil = now + std::chrono::milliseconds(settings.floodMs);
        } else if (action == "keepalive") {
            queue(peer, pdu("transactionid=" + transaction + "&action=keepalive&statuscode=0&statusmessage=ok"));
        } else if (action == "sendmessage") {
            ++counts.sms;
            // Judged when the SMS arrives, while acceptedInFlood is judged when the acceptance has
            // been written, so the two can differ at the edges of a flood.
            if (flooding(peer, now)) ++counts.smsInFlood;
            const std::string messageId = value(fields, "messageid");
            queueMarked(peer,
                        pdu("transactionid=" + transaction +
                            "&action=sendmessage&statuscode=0&statusmessage=message+accepted&messageid=" + messageId),
                        Mark::Kind::Acceptance, ackKey(action, transaction));
            // The delay runs from the arrival of the SMS. Even at zero the report follows the
            // acceptance, which is already queued.
            if (settings.reports)
                peer.reports.push_back({now + std::chrono::milliseconds(settings.reportDelayMs), messageId});
        }
    }

    void acknowledged(Peer& peer, const std::string& action, const std::string& transaction, Clock::time_point now) {
        // Flood messages leave without a key, so their acknowledgements are counted but neither
        // matched nor timed.
        if (action == "messagereceived") {
            ++counts.inboundAcked;
            if (flooding(peer, now)) ++counts.inboundAckedInFlood;
            return;
        }
        const auto found = peer.awaitingAck.find(ackKey(action, transaction));
        // Covers a key that was never sent as well as a second acknowledgement, since the first
        // one erases the entry.
        if (found == peer.awaitingAck.end()) {
            ++counts.unmatchedAcks;
            return;
        }
        (action == "deliveryreport" ? counts.reportAckUs : counts.acceptanceAckUs).push_back(micros(now - found->second));
        peer.awaitingAck.erase(found);
    }

    bool sendDueReports(Peer& peer) {
        const auto now = Clock::now();
        while (!peer.reports.empty() && peer.reports.front().due <= now) {
            const std::string transaction = std::to_string(peer.nextTransaction++);
            queueMarked(peer,
                        pdu("transactionid=" + transaction + "&action=deliveryreport&messageid=" +
                            peer.reports.front().messageId + "&statuscode=0&statusmessage=delivered"),
                        Mark::Kind::Report, ackKey("deliveryreport", transaction));
            peer.reports.pop_front();
        }
        // Nothing is written here, so it can't fail; the bool only fits the chain in run().
        return true;
    }

    // Batches of inbound SMS while the socket takes them, up to a round's worth.
    bool flood(Peer& peer) {
        std::size_t sent = 0;
        // The clock is read again for each batch, so a flood ends on time even in the middle of a
        // round.
        while (sent < RoundBytes && flooding(peer, Clock::now())) {
            if (peer.outAt < peer.out.size()) {
                const std::uint64_t before = peer.written;
                if (!flush(peer)) return false;
                // Only bytes the socket took count towards the round, not those merely queued.
                sent += static_cast<std::size_t>(peer.written - before);
                if (peer.outAt < peer.out.size()) return true;  // the socket is full
            }
            // Reached only with an empty buffer, so at most one batch of the flood is pending. The
            // last one is left to the next flush().
            for (int i = 0; i < FloodBatchPdus; ++i) {
                const std::string transaction = std::to_string(peer.nextTransaction++);
                queueMarked(peer,
                            pdu("transactionid=" + transaction + inboundMiddle + numberedId(peer.nextInbound++)),
                            Mark::Kind::Inbound, {});
            }
        }
        return true;
    }

    // True also when the socket is full. A caller that needs to know whether everything went must
    // compare outAt with out.size(), as flood() does. MSG_NOSIGNAL turns a closed connection into
    // an error instead of a SIGPIPE that would end the process.
    bool flush(Peer& peer) {
        while (peer.outAt < peer.out.size()) {
            const ssize_t put =
                ::send(peer.fd, peer.out.data() + peer.outAt, peer.out.size() - peer.outAt, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            peer.outAt += static_cast<std::size_t>(put);
            peer.written += static_cast<std::uint64_t>(put);
            // After each partial send, so a PDU gets the time of the send that took its last byte,
            // not that of the whole buffer.
            stampWritten(peer);
        }
        // Sent bytes stay in front until all have gone, which avoids moving the rest after each
        // partial send.
        peer.out.clear();
        peer.outAt = 0;
        return true;
    }

    void stampWritten(Peer& peer) {
        const auto now = Clock::now();
        const bool inFlood = flooding(peer, now);
        // Marks are queued in order of `end`, so the first one not yet reached ends the search.
        while (!peer.marks.empty() && peer.marks.front().end <= peer.written) {
            Mark& mark = peer.marks.front();
            if (mark.kind == Mark::Kind::Inbound) {
                ++counts.inboundWritten;
                if (!firstInbound) firstInbound = now;
                lastInbound = now;
            } else {
                if (mark.kind == Mark::Kind::Acceptance && inFlood) ++counts.acceptedInFlood;
                // If the key is already waiting, emplace() keeps the earlier time.
                peer.awaitingAck.emplace(std::move(mark.key), now);
            }
            peer.marks.pop_front();
        }
    }

    static std::string summary(std::vector<double> values) {
        // Sorted for percentile(), which picks by rank: 10, 20, 30 and 40 give rank 2 for p50 and
        // rank 4 for p99, so "4 20 40 40". No values give "0 0 0 0".
        std::sort(values.begin(), values.end());
        return std::to_string(values.size()) + " " + fixed(percentile(values, 0.50), 0) + " " +
               fixed(percentile(values, 0.99), 0) + " " + fixed(values.empty() ? 0 : values.back(), 0);
    }

    // One "name value" line each; the delays as "name count p50 p99 max".
    void report() {
        // From the first to the last inbound message written on any connection; stays 0 if there
        // was none.
        if (firstInbound) counts.floodSeconds = seconds(*lastInbound - *firstInbound);
        // finish() splits each line at its first blank, so names must not contain one.
        std::printf("logins %llu\nsms %llu\nsms_in_flood %llu\naccepted_in_flood %llu\n"
                    "inbound_written %llu\ninbound_acked %llu\ninbound_acked_in_flood %llu\n"
                    "unmatched_acks %llu\nflood_seconds %.3f\n",
                    static_cast<unsigned long long>(counts.logins), static_cast<unsigned long long>(counts.sms),
                    static_cast<unsigned long long>(counts.smsInFlood),
                    static_cast<unsigned long long>(counts.acceptedInFlood),
                    static_cast<unsigned long long>(counts.inboundWritten),
                    static_cast<unsigned long long>(counts.inboundAcked),
                    static_cast<unsigned long long>(counts.inboundAckedInFlood),
                    static_cast<unsigned long long>(counts.unmatchedAcks), counts.floodSeconds);
        std::printf("acceptance_ack_us %s\nreport_ack_us %s\n", summary(counts.acceptanceAckUs).c_str(),
                    summary(counts.reportAckUs).c_str());
        std::fflush(stdout);
    }

    const RawGatewaySettings settings;
    const int listener;
    std::string inboundMiddle;
    std::vector<std::unique_ptr<Peer>> peers;
    bool floodStopped = false;
    Counts counts;
    std::optional<Clock::time_point> firstInbound, lastInbound;
};

// In the child: the port on the first line, then serve until standard input ends.
int serve(const RawGatewaySettings& settings) {
    // A forked child keeps every descriptor of its parent, the write end of
    // its own standard input among them, and would never see that input end.
    ::close_range(STDERR_FILENO + 1, ~0U, 0);
    // Each client takes a descriptor, so this comes before any is accepted.
    raiseFileLimit();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname() reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 1;
    // Must be the first output, as the parent takes the port from it. It is printed after
    // listen(), so a client can connect as soon as the port is known; the flush is needed because
    // output to a pipe is buffered.
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    Server(settings, listener).run();
    ::close(listener);
    return 0;
}

test::ProcessOptions keepInputOpen() {
    test::ProcessOptions run;
    run.input = "";
    run.timeout = std::chrono::hours(1);
    return run;
}

}  // namespace

// The settings are captured by value, so the child doesn't depend on the caller's object. If no
// line arrives within 30 seconds, `listening` is not set here.
RawGateway::RawGateway(const RawGatewaySettings& settings)
    : child([settings] { return serve(settings); }, keepInputOpen()) {
    if (child.waitForOutput("\n", std::chrono::seconds(30)))
        listening = static_cast<std::uint16_t>(std::atoi(child.outputSoFar().c_str()));
}

RawGateway::~RawGateway() {
    // Ends the child if the caller never asked for figures; they are then discarded.
    if (!finished) finish();
}

// The child acts on it in its next poll round; messages already queued still go out.
void RawGateway::stopFlood() { child.writeInput("s"); }

GatewayFigures RawGateway::finish() {
    // Set first, so the destructor won't repeat this even if something below throws.
    finished = true;
    // Has to precede the wait: the child serves until its input ends and prints the counts only
    // then.
    child.closeInput();
    const test::ProcessResult result = child.wait(std::chrono::seconds(60));
    GatewayFigures figures;
    const auto lines = test::splitLines(result.out);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto blank = lines[i].find(' ');
        if (blank == std::string::npos) continue;
        const std::string name = lines[i].substr(0, blank);
        // "name count p50 p99 max" becomes name_count, name_p50, ...
        const char* suffixes[] = {"_count", "_p50", "_p99", "_max"};
        const char* at = lines[i].c_str() + blank;
        char* end = nullptr;
        const double first = std::strtod(at, &end);
        if (end == at) continue;
        // A lone number keeps its name: "sms 120" becomes sms = 120. With "report_ack_us 4 20 40
        // 40" more text follows, so the 4 goes to report_ack_us_count and the loop below fills
        // _p50, _p99 and _max.
        if (*end == '\0') {
            figures[name] = first;
            continue;
        }
        figures[name + suffixes[0]] = first;
        for (int k = 1; k < 4 && *end != '\0'; ++k) {
            at = end;
            figures[name + suffixes[k]] = std::strtod(at, &end);
        }
    }
    return figures;
}

}  // namespace kq::bench
