// One client: the loop thread and its connections, the hand-over of
// submitted messages, what each gateway PDU means for them, the events, and
// close. Everything below the hand-over runs on the loop thread only.
#pragma once

#include "asio.h"
#include "connection.h"
#include "decode.h"
#include "durable.h"
#include "kqClient.h"
#include "outbox.h"
#include "protocol.h"
#include "settings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kq::client {

// Minimum gap between two writes of one connection; the gateway may rely on it.
inline constexpr auto MinSendGap = std::chrono::milliseconds(protocol::MinSendGapMs);
// A reported id is remembered this long at most, so a late duplicate of the
// report is not passed on twice.
inline constexpr auto MaxDuplicateMemory = std::chrono::hours(1);

// Ids that must not be drawn, each with how many holders it has: a message
// of the outbox and a remembered report can hold the same one. One hash
// lookup per drawn id, which matters under the hand-over lock.
class IdsInUse {
public:
    // False when the id is held already (nothing changes then).
    bool addNew(const std::string& id) { return counts.try_emplace(id, 1).second; }
    void add(const std::string& id) { ++counts[id]; }
    void release(const std::string& id) {
        if (const auto it = counts.find(id); it != counts.end() && --it->second == 0) counts.erase(it);
    }

private:
    std::unordered_map<std::string, int> counts;
};

// An event with every string "" and no fields, so a callback never meets NULL.
inline kqc_event blankEvent(int type, int connection) {
    kqc_event event{};
    event.type = type;
    event.connection = connection;
    event.reason = "";
    event.message_id = "";
    event.status_code = "";
    event.status_message = "";
    return event;
}

class Core {
public:
    // `durable`: the store the outbox lives in, or nullptr to keep it in memory.
    Core(Settings settings, std::unique_ptr<DurableOutbox> durable);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    int start();
    int submit(const kqc_sms* list, std::size_t count, char (*ids)[9], std::size_t* queued);
    int close();
    void stats(kqc_stats& out) const;
    // The messages an earlier run left in the store, as they were at open.
    const std::vector<StoredMessage>& recovered() const;

    // ---- For the connections, on the loop thread --------------------------
    asio::io_context& context() { return io; }
    const Settings& settings() const { return config; }
    const asio::ip::tcp::endpoint& endpoint() const { return gateway; }

    void stateChanged(int connection, int state, const std::string& reason, int retryInMs = 0);
    void log(int connection, int level, const std::string& line);
    // The PDU of the next SMS for `connection`, drawing its transaction id,
    // or "" when none waits; its accept time-out runs from `now`.
    std::string takeSubmission(int connection, Clock::time_point now,
                               const std::function<std::int32_t()>& drawTransactionId);
    // A PDU of the gateway after login; returns its acknowledgement or "".
    std::string handle(int connection, std::string_view body);
    void connectionUp(int connection, bool again);
    bool hasQueued() const { return outbox.hasQueued(); }
    void connectionLost(int connection);
    // During close: ends the loop once nothing is left to write.
    void checkDrained();
    // After a wait that would have been the loop's next wake-up is cancelled.
    void retime();

private:
    struct Handoff {
        std::mutex lock;
        std::vector<Message> pending;
        IdsInUse idsInUse;  // every id with no final outcome yet, or remembered
        protocol::IdGenerator ids;
        std::uint64_t nextOrder = 0;
        bool open = true;
        bool settled = false;  // close has taken the last of them
    };

    void run();
    // Draws the ids of the batch and reserves their places in the outbox,
    // under the hand-over lock; what finds the outbox full is cut off.
    // Returns how many are left.
    std::size_t reserve(std::vector<Message>& batch);
    int submitStored(std::vector<Message>& batch, char (*ids)[9]);
    // Under the hand-over lock: the batch goes to the loop (it is left
    // moved-from, its ids copied out first).
    void handOver(std::vector<Message>& batch, char (*ids)[9]);
    void unreserve(const std::vector<Message>& batch);
    void takeHandoff(bool last = false);
    void dispatch();
    void emit(kqc_event& event);
    void outcome(int connection, const Message& message, int outcome, const GatewayPdu* pdu = nullptr);
    void outcomeFor(int connection, const std::string& id, int attempts, int outcome, const GatewayPdu* pdu);
    void onAcceptance(int connection, const GatewayPdu& pdu);
    void onReport(int connection, const GatewayPdu& pdu);
    void onInbound(int connection, const GatewayPdu& pdu);
    // A message leaves the outbox for good.
    void release(const std::string& id);
    void releaseIds(const std::vector<std::string>& ids);
    void armDue();
    void onDue();
    void restoreRecovered();
    void closeStore();
    void beginClose();
    bool drained() const;
    void finish();
    bool onLoopThread() const { return std::this_thread::get_id() == loopId.load(); }

    // The io_context outlives the connections, their sockets and timers.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    const Settings config;
    // The durable store, when there is one.
    const std::unique_ptr<DurableOutbox> durable;
    OutboxStore* const store;
    asio::ip::tcp::endpoint gateway;
    Outbox outbox;
    std::vector<std::unique_ptr<Connection>> connections;
    asio::steady_timer dueTimer;
    std::optional<Clock::time_point> dueArmedFor;
    asio::steady_timer drainTimer;
    asio::steady_timer retimer;

    // Kept from one gateway PDU and event to the next for their buffers.
    GatewayPdu decoded;
    std::vector<kqc_field> views;

    Handoff handoff;
    std::vector<Message> taken;  // the loop's side of the hand-over, its capacity kept
    std::atomic<bool> kickPosted{false};
    std::atomic<std::size_t> unacceptedCount{0};
    std::atomic<int> storeSubmits{0};  // submits between their commit and the hand-over

    std::thread loop;
    std::atomic<std::thread::id> loopId{};
    std::mutex joinLock;
    std::atomic<bool> closeBegun{false};
    bool draining = false;
    bool finishPosted = false;
    bool finished = false;
    bool silenced = false;  // no callback any more

    std::atomic<std::uint64_t> accepted{0}, rejected{0}, delivered{0}, failed{0}, timeouts{0}, expired{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<int> connectionsUp{0};
};

}  // namespace kq::client
