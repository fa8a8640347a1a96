// One client's connection, the wire only: readiness, pausing, reading, and
// whole or split writes, all on its loop's thread. What was said is kept by
// its ledger; what to answer is the gateway's. The public methods may be
// called from any thread; use a session only while its engine lives.
#pragma once

#include "clock.h"
#include "conversation.h"
#include "ledger.h"
#include "loop.h"
#include "options.h"
#include "protocol.h"
#include "tls.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq::sim {

using ReceivedPdu = Pdu;

class Session : public std::enable_shared_from_this<Session>, private Loop::Watcher {
public:
    struct Host {
        const Options& options;
        // Answers a request the client sent (the gateway's behaviour), on the
        // loop's thread.
        std::function<void(Session&, const ReceivedFrame&)> answer;
        std::function<void(const std::string&)> logLine;
        std::function<void(Session&)> ended;
        // Set when the listener speaks TLS.
        std::shared_ptr<const TlsContext> tls;
    };

    Session(int id, int socket, std::string peer, Loop& loop, Host host);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int id() const { return sessionId; }

    // ---- What the client sent -----------------------------------------------
    // Both empty unless the engine keeps PDUs (Options::keepPdus).
    std::vector<Pdu> received() const;
    std::vector<Pdu> sent() const;
    // Requests only (PDUs with this action that are not acknowledgements).
    std::size_t countAction(const std::string& action) const;
    // The most SMS read and not yet answered at one time.
    std::size_t mostUnanswered() const;
    bool waitForPdus(std::size_t count, Millis deadline) const;
    bool waitForAction(const std::string& action, std::size_t count, Millis deadline) const;
    // Waits until `done` holds for the received PDUs (checked under the lock).
    bool waitFor(const std::function<bool(const std::vector<Pdu>&)>& done, Millis deadline) const;

    // ---- Acknowledgements ---------------------------------------------------
    std::vector<AwaitedAck> awaitedAcks() const;
    std::size_t acknowledgedReports() const;
    std::size_t unacknowledgedReports() const;
    bool waitForAcknowledgements(std::size_t count, Millis deadline) const;

    // ---- Scripting ----------------------------------------------------------
    // Each returns false when the bytes could not all be written.
    bool sendRaw(const std::string& bytes);
    // Writes the pieces between the offsets, `gap` apart, with nothing else
    // in between.
    bool sendSplit(const std::string& bytes, std::vector<std::size_t> offsets, Millis gap);
    bool sendBytewise(const std::string& bytes, Millis gap);
    // Both return the fresh gateway transaction id they carried.
    std::string sendDeliveryReport(const std::string& messageId);
    std::string sendMessageReceived(const std::string& originator, const std::string& text);
    // Stops reading for `duration` from now; the client's sends back up.
    void pauseReading(Millis duration);
    // Closes the connection from the gateway's side.
    void close();

    // ---- State --------------------------------------------------------------
    bool loggedIn() const;
    bool closed() const;
    // Waits for the session's end, however it came (peer, script, stop).
    bool waitClosed(Millis deadline) const;
    // Why it ended, e.g. "closed by client"; empty while it runs.
    std::string endReason() const;
    bool wasDropped() const;
    bool wasMuted() const;

    // ---- For the engine -----------------------------------------------------
    // Starts serving, on the loop's thread.
    void begin();
    // Ends the session from any thread.
    void stop();
    void addTo(Summary& summary) const;

    // ---- For the gateway, on the loop's thread ------------------------------
    using Done = std::function<void(bool written)>;
    // A reply as the options shape replies (whole, or in two segments).
    void reply(const std::string& pdu, Done done = {});
    void write(const std::string& bytes, std::vector<std::size_t> cuts, Millis gap, Done done = {});
    // Runs `task` after `delay` unless the session has ended by then.
    void after(Millis delay, std::function<void(Session&)> task);
    void pauseUntil(Clock::time_point until);
    // Stops reading, or reads again, for as long as the gateway needs (SMS
    // waiting for the window), whatever pauses besides.
    void holdReading(bool held);
    // Shuts both ways and closes at once.
    void closeNow(const std::string& why);
    // A clean close: shut down for writing once everything is written, read
    // and discard until the client closes (at most LingerMs), then close.
    void leave(const std::string& why);
    // Reads and answers nothing more; only the client's close is noticed.
    void mute(const std::string& why);
    void markLoggedIn(const std::string& user);
    Conversation& conversation() { return talk; }
    Ledger& ledger() { return record; }
    std::string nextTransactionId();
    std::string nextMessageId();
    void log(const std::string& text) const;
    void logPdu(const std::string& text) const;

private:
    void onReady(std::uint32_t events) override;
    void continueHandshake();
    void readAvailable();
    // Reads once more at the pass's end when TLS holds decrypted bytes that
    // epoll cannot report.
    void readBufferedLater();
    // One recv or TLS read: bytes, 0 at the peer's end, -1 with `problem`
    // set on an error, or -1 with it empty when nothing is there yet.
    std::ptrdiff_t receive(char* into, std::size_t size, std::string& problem);
    // One send or TLS write, as receive() reports.
    std::ptrdiff_t transmit(const char* from, std::size_t size, std::string& problem);
    // Paused for a time or held by the gateway: the client's bytes wait.
    bool readingPaused() const;
    void handleBytes(std::string_view bytes);
    void logReceived(const ReceivedFrame& frame) const;
    void flush();
    std::size_t unwritten() const { return out.size() - outFront; }
    void updateInterest();
    void end(const std::string& why);
    // Runs `job` on the loop and waits for the result it reports.
    bool onLoop(std::function<void(Done)> job);

    const int sessionId;
    const std::string peer;
    Loop& loop;
    const Host host;
    int socketFd;
    std::unique_ptr<TlsStream> tls;  // loop thread only

    // Loop thread only.
    Ledger record;
    Conversation talk;
    struct Mark {
        std::uint64_t at;  // offset in the stream of everything queued
        bool cut;          // a pause of `gap` before the bytes after it; else a completion
        Millis gap{0};
        Done done;
    };
    std::string out;
    std::size_t outFront = 0;
    std::uint64_t written = 0, queued = 0;
    std::deque<Mark> marks;
    bool gapWaiting = false;
    bool flushQueued = false;
    bool writeBlocked = false;
    // What a blocked write waits for: EPOLLOUT, or EPOLLIN when TLS must read first.
    std::uint32_t writeWaitsFor = 0;
    // A TLS read that must write first waits for EPOLLOUT.
    bool readWaitsForWrite = false;
    std::uint32_t handshakeWaitsFor = 0;
    bool bufferedReadQueued = false;
    bool watching = false;
    std::uint32_t watched = 0;
    Clock::time_point readingResumes{};
    bool readingHeld = false;
    bool leaving = false;
    bool shutDownForWriting = false;
    std::string leaveReason;
    bool ended = false;

    std::atomic<std::int64_t> gatewayTransactionId{0};
    protocol::IdGenerator ids;  // loop thread only

    mutable std::mutex stateLock;
    mutable std::condition_variable changed;
    bool isLoggedIn = false;
    bool isClosed = false;
    bool dropped = false;
    bool muted = false;
    enum class Handshake { None, Done, Failed } handshakeState = Handshake::None;
    std::string reason;
};

}  // namespace kq::sim
