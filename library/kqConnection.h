// The one implementation of kqApi: a connection to the gateway with its
// socket, send queue and two workers. Private to the library; its tests reach
// inside through kqConnectionTestPeer.
#pragma once

#include "kqApi.h"
#include "net.h"
#include "protocol.h"
#include "sendqueue.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

inline constexpr int KeepAliveIntervalMs = 30000;
inline constexpr int HandshakeTimeoutMs = 10000;
inline constexpr int CloseDrainTimeoutMs = 5000;
inline constexpr std::size_t ReceiveChunkSize = 1024;
inline constexpr int SelectTimeoutSeconds = 1;
inline constexpr int IdleSleepMs = 100;
inline constexpr int SendPauseMs = kq::protocol::MinSendGapMs;
inline constexpr std::size_t MaxInboundPduBytes = kq::protocol::MaxInboundPduBytes;

class kqConnection final : public kqApi {
public:
    // Timings and bounds; the defaults are the library's, tests shorten them.
    struct Settings {
        int keepAliveIntervalMs = KeepAliveIntervalMs;
        int handshakeTimeoutMs = HandshakeTimeoutMs;
        int closeDrainTimeoutMs = CloseDrainTimeoutMs;
        std::size_t maxInboundPduBytes = MaxInboundPduBytes;
    };

    kqConnection();
    explicit kqConnection(const Settings& settings);
    // Users never destroy a connection; tests do, and then it is closed first.
    ~kqConnection();

    kqConnection(const kqConnection&) = delete;
    kqConnection& operator=(const kqConnection&) = delete;

    std::int32_t connect(std::string host, std::uint16_t port) override;
    bool login(std::string userName, std::string password) override;
    std::int32_t close() override;
    std::string sendMessage(std::string recipient, std::string messageData,
                            std::string originator, std::string messageType,
                            std::string serviceProvider) override;

private:
    friend class kqConnectionTestPeer;

    // ---- Transport ----------------------------------------------------------

    // Writes one framed PDU with one send: 0, or -1 for an empty PDU (or one
    // that could not go because close is under way), -2 after an exception.
    // A failed or short send ends the process.
    int sendPdu(std::string pdu);
    // True from startThreads until close has joined both workers.
    bool workersStarted() const;

    // ---- Handshake ----------------------------------------------------------

    // Reads one reply of the handshake through `inbound`, up to and including
    // its ETX; bytes behind it stay in `pending`. False after a time-out, a
    // lost connection or an oversized reply.
    bool readReply(std::string& pending, std::string& body);
    int startThreads();

    // ---- Text helpers ---------------------------------------------------------

    // Unused (the workers call kq::protocol): kept so each text operation is a method here.
    std::string urlEncode(std::string value);
    void SplitString(std::string text, std::string delimiters, std::vector<std::string>& tokens);
    void SplitPdu(std::string text, std::vector<std::string>& pdus);

    // Message ids for sendMessage, drawn under idsLock.
    std::string randomString(std::int32_t length, bool lowerCase);
    std::string generateMessageId();

    // ---- Outbound and keep-alive ---------------------------------------------

    std::int32_t nextTransactionId();
    int sendKeepAlive();
    int keepAliveThread();
    static std::uint32_t keepAliveThreadProc(void* connection);
    // Pauses up to `milliseconds`; false when close began or the I/O worker
    // ended meanwhile.
    bool pauseWhileRunning(int milliseconds);
    // Ends the keep-alive worker's pause.
    void wakeKeepAlive();

    // ---- I/O worker -----------------------------------------------------------

    int receiveThread();
    static std::uint32_t receiveThreadProc(void* connection);
    void workerEnded();
    void writeStep();
    void readStep(char* chunk);
    void handleInbound(std::string_view bytes);

    // ---- State ------------------------------------------------------------

    // Holds sendQueueLock, the in-flight PDU, the drain and the wake channel.
    SendQueue sendQueue;
    kq::platform::SocketLibrary wsaData;
    kq::platform::Ipv4Endpoint serverAddress;
    kq::platform::SocketHandle socketHandle = kq::platform::InvalidSocket;
    std::atomic<std::int32_t> transactionId{-1};
    // From a successful login until close, or until the I/O worker ends.
    std::atomic<bool> loggedIn{false};
    std::thread receiveThreadHandle;
    std::thread keepAliveThreadHandle;

    Settings settings;

    // One caller at a time through connect, login and close: none of them
    // works on a socket or a thread handle that another is changing.
    std::mutex operationsLock;
    bool closed = false;  // under operationsLock

    // Message ids may be drawn by several callers of sendMessage at once.
    std::mutex idsLock;
    kq::protocol::IdGenerator ids;

    // Both worker loops run while this is set: from startThreads until close
    // has drained the queue, or until the I/O worker leaves on its own.
    std::atomic<bool> workersRun{false};
    // Set once close begins: failures caused by the close itself end nothing.
    std::atomic<bool> closing{false};
    // Wakes the keep-alive worker's pause.
    std::mutex stateLock;
    std::condition_variable stateChanged;

    // The framing of everything the gateway sends: the handshake reads its
    // replies through it, then the I/O worker goes on with it.
    kq::protocol::Reassembler inbound;
    // Bytes that arrived behind the login reply: the I/O worker's first input.
    std::string handshakeLeftover;
};
