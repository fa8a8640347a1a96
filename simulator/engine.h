// The gateway simulator's engine: a loopback TCP server that speaks the
// gateway's side of the protocol, keeps everything each client sent, and lets
// a test script what the gateway sends back. kqSim wraps it; the integration
// tests run it in-process on a free port. POSIX only.
#pragma once

#include "protocol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kq::sim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

inline constexpr char Version[] = "1.0.0";

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port, see Engine::port()
    std::string user = "admin";
    std::string password;

    // Delay between accepting an SMS and sending its delivery report;
    // negative: no automatic reports.
    int reportDelayMs = 50;
    // Off: the gateway answers nothing by itself; the test sends what it likes.
    bool autoRespond = true;
    bool refuseLogin = false;
    // Each automatic reply goes in two segments, splitGapMs apart.
    bool splitReplies = false;
    int splitGapMs = 20;
    // Close the connection right after accepting a login.
    bool closeAfterLogin = false;

    enum class Handshake {
        Full,               // answer version and login requests
        VersionOnly,        // answer the version request, never the login
        None,               // answer neither
        CloseBeforeVersion  // close the connection instead of the version reply
    };
    Handshake handshake = Handshake::Full;

    // Stop reading for this long after accepting a login (0: never).
    int stallMs = 0;
    // SO_RCVBUF of accepted sockets (0: the system's), small to make a
    // stalled gateway back the client up quickly.
    int receiveBufferBytes = 0;
    // A client that sends more than this without an ETX is disconnected;
    // by default the bound the client itself keeps for one inbound PDU.
    std::size_t maxUnframedBytes = protocol::MaxInboundPduBytes;

    // One readable line per event, without a line end; called from session
    // threads, one call at a time.
    std::function<void(const std::string&)> log;
    // Called from a session's thread when that session has ended.
    std::function<void(int sessionId)> onSessionEnd;
};

// One PDU as it crossed the wire: for received ones the bytes from STX to
// ETX exactly as they arrived, for sent ones the bytes of one write request.
struct Pdu {
    std::string raw;
    protocol::FieldMap fields;  // empty when the bytes do not parse
    Clock::time_point time;
};
using ReceivedPdu = Pdu;

// A gateway PDU that the client is expected to acknowledge.
struct AwaitedAck {
    std::string transactionId;
    std::string action;     // sendmessage, deliveryreport or messagereceived
    std::string messageId;  // empty for messagereceived
    Clock::time_point sentAt;
    bool acknowledged = false;
    Clock::time_point acknowledgedAt{};
};

struct Summary {
    std::size_t sessions = 0;
    std::map<std::string, std::size_t> receivedByAction;  // acks as "ack <action>"
    std::map<std::string, std::size_t> sentByAction;
    std::size_t reportsSent = 0;
    std::size_t reportsAcknowledged = 0;
    std::vector<std::string> unacknowledgedReports;  // "session N message ID"
};

// The summary as printed lines, one string each.
std::vector<std::string> formatSummary(const Summary& summary);

// One client's connection. Use a session only while its engine lives.
class Session {
public:
    // `logLine` takes whole log lines; options.onSessionEnd is called at the end.
    Session(int id, int socket, const Options& options, std::string peer,
            std::function<void(const std::string&)> logLine);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int id() const { return sessionId; }

    // ---- What the client sent -----------------------------------------------
    std::vector<Pdu> received() const;
    std::vector<Pdu> sent() const;
    // Requests only (PDUs with this action that are not acknowledgements).
    std::size_t countAction(const std::string& action) const;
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

    // For the engine.
    void start();
    void stop();
    void join();
    void addTo(Summary& summary) const;

private:
    struct Scheduled {
        Clock::time_point due;
        std::string messageId;
    };

    void run();
    // Each returns why the session ends, or "" to go on.
    std::string serve();
    std::string readChunk();
    void handleFrame(std::string frame);
    void handleRequest(const protocol::FieldMap& fields, const std::string& body);
    void handleAcknowledgement(const protocol::FieldMap& fields, const std::string& body);
    void answerLogin(const std::string& transactionId, const std::string& body);
    void sendDueReports();
    bool sendReply(const std::string& pdu);
    bool writeAndRecord(const std::string& bytes, std::vector<std::size_t> offsets, Millis gap);
    bool record(const std::string& bytes, std::size_t segments);
    bool writeAll(const char* data, std::size_t length);
    std::size_t countRequests(const std::string& action) const;
    std::string nextTransactionId();
    void wake();
    void end(const std::string& reason);
    void log(const std::string& text) const;

    const int sessionId;
    const Options& options;
    const std::string peer;
    int socketFd;
    int wakeFds[2] = {-1, -1};

    const std::function<void(const std::string&)> logLine;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // writeLock serialises writes (a split send holds it throughout);
    // it is always taken before stateLock.
    std::mutex writeLock;
    mutable std::mutex stateLock;
    mutable std::condition_variable changed;
    std::vector<Pdu> inbound;
    std::vector<Pdu> outbound;
    std::vector<AwaitedAck> awaited;
    std::vector<Scheduled> scheduled;
    std::map<std::string, std::size_t> sentActions;
    std::string unframed;
    Clock::time_point readingResumes{};
    std::int64_t gatewayTransactionId = 0;
    bool isLoggedIn = false;
    bool closeRequested = false;
    bool isClosed = false;
    std::string reason;
    protocol::IdGenerator ids;
};

class Engine {
public:
    explicit Engine(Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds and starts serving; false (with lastError()) when the address
    // cannot be bound.
    bool start();
    std::uint16_t port() const { return boundPort; }
    std::string lastError() const { return error; }
    // Closes every session and joins all threads. Idempotent.
    void stop();

    // Session `index` (0 for the first client), once it has connected.
    std::shared_ptr<Session> waitForSession(std::size_t index, Millis deadline) const;
    std::vector<std::shared_ptr<Session>> sessions() const;
    Summary summary() const;

private:
    void acceptLoop();
    void acceptOne();
    void log(const std::string& text) const;

    Options options;
    int listenFd = -1;
    int wakeFds[2] = {-1, -1};
    std::uint16_t boundPort = 0;
    std::string error;
    std::thread acceptThread;
    bool started = false;

    mutable std::mutex logLock;
    mutable std::mutex sessionsLock;
    mutable std::condition_variable sessionAdded;
    std::vector<std::shared_ptr<Session>> all;
};

}  // namespace kq::sim
