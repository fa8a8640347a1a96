// The one implementation of kqApi: a connection to the gateway with its
// socket, send queue and two workers. Private to the library and its tests.
#pragma once

#include "kqApi.h"
#include "net.h"
#include "protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
inline constexpr int SendPauseMs = 10;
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

    // ---- Internal operations ----------------------------------------------

    // Writes one framed PDU with one send: 0, or -1 for an empty PDU (or one
    // that could not go because close is under way), -2 after an exception.
    // A failed or short send ends the process.
    int sendPdu(std::string pdu);
    int startThreads();

    std::string urlEncode(std::string value);
    std::string randomString(std::int32_t length, bool lowerCase);
    std::string generateMessageId();

    std::int32_t nextTransactionId();
    int sendKeepAlive();
    int keepAliveThread();
    static std::uint32_t keepAliveThreadProc(void* connection);

    void SplitString(std::string text, std::string delimiters, std::vector<std::string>& tokens);
    void SplitPdu(std::string text, std::vector<std::string>& pdus);

    int receiveThread();
    static std::uint32_t receiveThreadProc(void* connection);

    // Queue access, each one step under sendQueueLock.
    void enqueue(std::string pdu);
    bool takeFront(std::string& pdu);
    std::size_t queuedCount();
    // True while the I/O worker runs its loop.
    bool workerActive() const { return workerRunning; }

    // ---- State ------------------------------------------------------------

    std::deque<std::string> sendQueue;
    std::mutex sendQueueLock;
    kq::platform::SocketLibrary wsaData;
    kq::platform::Ipv4Endpoint serverAddress;
    kq::platform::SocketHandle socketHandle = kq::platform::InvalidSocket;
    std::atomic<std::int32_t> transactionId{-1};
    std::atomic<bool> loggedIn{false};
    std::thread receiveThreadHandle;
    std::thread keepAliveThreadHandle;

private:
    // Reads one reply of the handshake up to and including its ETX; bytes
    // behind it stay in `pending`. False after a time-out or a lost connection.
    bool readReply(std::string& pending, std::string& reply);
    bool queueHoldsPdus();
    void wakeWorker();
    void writeStep();
    void readStep(kq::protocol::Reassembler& reassembler, char* chunk);
    void handleInbound(kq::protocol::Reassembler& reassembler, std::string_view bytes);
    void waitForDrain();
    bool sleepUnlessClosing(int milliseconds);

    Settings settings;
    kq::protocol::IdGenerator ids;

    // Bytes that arrived behind the login reply: the I/O worker's first input.
    std::string handshakeLeftover;

    // Set once close begins: failures caused by the close itself end nothing,
    // and nothing new is queued.
    std::atomic<bool> closing{false};
    bool closed = false;

    // Wakes the keep-alive worker's pause when close begins.
    std::mutex stateLock;
    std::condition_variable stateChanged;

    // Under sendQueueLock: the I/O worker holds a PDU taken from the queue and
    // not yet written. close waits on queueDrained until the queue is empty
    // and nothing is in flight.
    bool sending = false;
    std::condition_variable queueDrained;
    std::atomic<bool> workerRunning{false};

    // Signalled when the queue gains a PDU or close begins, so the idle I/O
    // worker wakes at once instead of polling.
    kq::platform::WakeChannel wake;
};
