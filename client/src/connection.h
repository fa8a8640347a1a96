// One login to the gateway: its socket, the handshake, pacing, keep-alives,
// silence detection and the reconnect back-off. What its PDUs mean for the
// messages is its host's business; a connection only moves bytes.
#pragma once

#include "asio.h"
#include "connection_host.h"
#include "loop.h"
#include "protocol.h"
#include "settings.h"
#include "tls.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

// Minimum gap between two writes of one connection; the gateway may rely on it.
inline constexpr auto MinSendGap = std::chrono::milliseconds(protocol::MinSendGapMs);

// A connection that owes more acknowledgements than this reads no more, so
// TCP holds a flooding gateway back; it reads again once it owes at most
// ResumeReadingOwed. Acknowledgements take every other slot while SMS wait,
// so this also bounds how late one is: about 32 x 20 ms.
inline constexpr std::size_t MaxOwedAcknowledgements = 32;
inline constexpr std::size_t ResumeReadingOwed = MaxOwedAcknowledgements / 2;

// A session up this long has shown the gateway works: its loss starts the
// back-off from its floor again.
inline constexpr auto StableUpTime = std::chrono::seconds(10);

// A connection due to fail back while messages are in flight looks again
// this often (or every failback_ms, if shorter) until none is.
inline constexpr auto FailbackRecheck = std::chrono::seconds(1);

// At close a TLS session waits this long at most for the gateway's answer
// to its close_notify.
inline constexpr auto TlsCloseNotifyWait = std::chrono::seconds(1);

class Connection {
public:
    // `tls`: the client's TLS context when it speaks TLS, else nullptr.
    // Everything of the connection runs on `shard`'s thread.
    Connection(ConnectionHost& host, Shard& shard, const Settings& settings, int index, TlsContext* tls = nullptr);

    enum class Phase { Waiting, Connecting, Version, Login, Up, Closed };

    void start();
    // Writes the next PDU when pacing allows: acknowledgements, then
    // handshake and keep-alives, then SMS from the outbox; while both
    // acknowledgements and SMS wait, they take turns.
    void pump();
    // `afterCommit`: the store ticket that must be committed before it goes.
    // `answersSms`: it acknowledges an answer to an SMS of ours, and goes
    // ahead of queued SMS.
    void queueAcknowledgement(std::string pdu, std::uint64_t afterCommit = 0, bool answersSms = false);
    // A message written here was accepted: the session works, and the next
    // loss starts the back-off from its floor.
    void messageAccepted();
    // A keep-alive now, to learn whether a quiet gateway is still there;
    // none when one written after `since` has asked already.
    void probe(Clock::time_point since = Clock::time_point::max());
    // The end of the client: socket shut, timers stopped, CLOSED unless it
    // already was.
    void shutdown();

    int index() const { return slot; }
    Shard& shard() const { return home; }
    // The handler, to be run on the connection's shard, counted among its own.
    template <class Handler>
    auto track(Handler handler) {
        return pending.wrap(std::move(handler));
    }
    // Blocks until no handler of the connection is left on its shard; after
    // shutdown, before the connection is freed.
    void awaitHandlers() { pending.awaitNone(); }
    // The gateway address the connection is on, or tries next: an index
    // into settings.gateways.
    std::size_t address() const { return at; }
    bool up() const { return current == Phase::Up; }
    // Up, and neither writing nor waiting for its pacing gap to end.
    bool idle() const { return up() && !writing && !paceArmed; }
    bool stopped() const { return current == Phase::Closed; }
    // Nothing of this connection waits to be written.
    bool settled() const { return acknowledgements.empty() && !writing; }
    // The gateway has said something this connection has not yet
    // acknowledged, or not yet read because too much was owed.
    bool owesAcknowledgements() const { return !acknowledgements.empty() || holdingReads; }
    // An acknowledgement may go now, the store permitting.
    bool acknowledgementReady() const {
        return !acknowledgements.empty() && acknowledgements.front().afterCommit <= host.committed();
    }

private:
    enum class Sent { Acknowledgement, Handshake, KeepAlive, Sms };

    void connect();
    void onResolved(std::uint64_t generation, const asio::error_code& error,
                    const asio::ip::tcp::resolver::results_type& results);
    // Opens the socket for endpoints[endpointAt], with its protocol, and connects.
    void connectEndpoint(std::uint64_t generation);
    void onConnected(std::uint64_t generation, const asio::error_code& error);
    // The TCP session is there (and its TLS handshake done): the protocol's
    // own handshake begins.
    void beginSession();
    void onTlsHandshake(std::uint64_t generation, const asio::error_code& error);
    // The session was refused (its login, or its TLS): another address may
    // take it; `reason` stops the connection once every address refused.
    void refused(const std::string& reason);
    void startReading();
    // Reads again once few acknowledgements are owed.
    void resumeReading();
    void onRead(std::uint64_t generation, const asio::error_code& error, std::size_t size);
    void handleBody(std::string_view body);
    void handleHandshakeReply(std::string_view body);
    // One step of pump; true when it wrote a PDU whole at once.
    bool pumpOnce();
    // Writes the PDU on the socket at once when it takes all of it (true),
    // else leaves the rest, or the failure, to onWritten.
    bool write(std::string pdu, Sent kind);
    void onWritten(std::uint64_t generation, Sent kind, const asio::error_code& error);
    // A write is complete.
    void written(Sent kind);
    void armPacing(Clock::time_point when);
    // Up, and the host may have an SMS for this connection.
    bool smsMayWait();
    void armKeepAlive();
    void onKeepAlive();
    void armSilence();
    void armPhaseTimeout(const char* what);
    // The connection is lost: DOWN, then a new attempt after the back-off.
    void drop(const std::string& reason);
    // After a failed attempt at `at`: the next address and the wait before
    // it, short while the round through the list goes on.
    int moveOn();
    // The reason, naming the address when the client has a list of them.
    std::string named(const std::string& reason) const;
    void armFailback(std::chrono::milliseconds after);
    void failBack();
    void stop(const std::string& reason, bool notifyTls = false);
    // Ends the session: timers stopped, and the socket closed, or with
    // `notifyTls` closed once close_notify has gone (sayGoodbye).
    void closeSocket(bool notifyTls = false);
    void closeTransport();
    void sayGoodbye();
    std::int32_t nextTransactionId();
    int nextBackoffMs();

    ConnectionHost& host;
    Shard& home;
    const Settings& settings;
    const int slot;
    std::size_t at = 0;  // into settings.gateways
    std::vector<asio::ip::tcp::endpoint> endpoints;  // what the address resolved to
    std::size_t endpointAt = 0;
    asio::ip::tcp::resolver resolver;
    Phase current = Phase::Waiting;
    // Bumped for each socket, so a handler of an earlier one does nothing.
    std::uint64_t generation = 0;

    asio::ip::tcp::socket socket;
    TlsContext* const tlsContext;
    // The session's TLS over `socket`. Shared with the handlers of its
    // operations, which may end after the session has been replaced.
    std::shared_ptr<TlsStream> tls;
    asio::steady_timer paceTimer;
    asio::steady_timer keepAliveTimer;
    asio::steady_timer silenceTimer;
    asio::steady_timer phaseTimer;
    asio::steady_timer failbackTimer;
    asio::steady_timer goodbyeTimer;  // bounds sayGoodbye
    bool paceArmed = false;
    bool silenceArmed = false;
    bool probeQueued = false;  // a keep-alive waits in `control`
    Clock::time_point probeWritten{};  // when the last keep-alive was
    // The transaction of the SMS being written, until it has left whole.
    std::optional<std::int32_t> unfinishedSms;
    bool holdingReads = false;  // no read is pending: too many acknowledgements owed
    // A write of the TLS handshake's aftermath failed: the pending read
    // brings the gateway's verdict (its alert), and nothing more is written.
    bool awaitingVerdict = false;

    protocol::Reassembler reassembler;
    bool skipLogged = false;  // bytes outside PDUs are logged once per connection
    std::array<char, 4096> readBuffer{};
    std::vector<std::string> bodies;  // of one read, kept to spare an allocation per read

    struct Owed {
        std::string pdu;
        std::uint64_t afterCommit;
        bool answersSms;
    };
    std::deque<Owed> acknowledgements;
    std::deque<std::pair<std::string, Sent>> control;  // handshake requests and keep-alives
    // An SMS goes before the next acknowledgement: one went while an SMS waited.
    bool smsTurn = false;
    bool writing = false;
    bool writeAtOnce = false;  // the socket is non-blocking
    Clock::time_point lastSend{};

    std::int32_t transactionId = -1;
    std::vector<int> refusals;  // in a row, of each address
    int failures = 0;  // in a row, for the back-off
    std::size_t failedInRound = 0;  // addresses failed since the last UP or full round
    Clock::time_point upSince{};
    std::minstd_rand jitter;
    // Last: its count goes down as the handlers that hold it end.
    Pending pending;
};

}  // namespace kq::client
