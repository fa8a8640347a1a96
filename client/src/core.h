// One client: its loop, its connections and the rooms between them (the
// hand-over of submits, the feed from it into the outbox, the outbox, the
// dispatch of SMS to the connections, the outcomes, the events), wired
// together, and how they are started and closed. It serves its connections
// through ConnectionHost.
//
// The connections are spread over the loop's threads, each run by its own;
// the rooms they share are touched under the client's lock only (Serial),
// which every handler of the client and every call a connection makes of
// its host takes. What the client asks of a connection runs on that
// connection's thread: at once when it is the calling one, else posted.
#pragma once

#include "connection.h"
#include "connection_host.h"
#include "dispatch.h"
#include "events.h"
#include "feed.h"
#include "handoff.h"
#include "kqClient.h"
#include "loop.h"
#include "outbox.h"
#include "outbox_store.h"
#include "outcomes.h"
#include "settings.h"
#include "tls.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq::client {

class Core final : private ConnectionHost {
public:
    // `store`: the file the outbox lives in, or nullptr to keep it in memory.
    // `tls`: the context its connections speak TLS with, or nullptr.
    // `shared`: the loop the client runs on, or nullptr for a loop of one
    // thread of its own.
    Core(Settings settings, std::unique_ptr<OutboxStore> store, std::unique_ptr<TlsContext> tls = nullptr,
         Loop* shared = nullptr);
    ~Core() override;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    int start();
    int submit(const kqc_sms* list, const kqc_submit_options* options, std::size_t count, char (*ids)[9],
               std::size_t* queued) {
        return handoff.submit(list, options, count, ids, queued);
    }
    int close();
    void stats(kqc_stats& out) const;
    // The messages an earlier run left in the store, as they were at open.
    std::vector<OutboxStore::Recovered> recovered() const;
    // The outcome a message ended with, as the store holds it; without a
    // store none is known.
    OutboxStore::Lookup endedOutcome(const std::string& id, OutboxStore::Ended& out, std::string& error) const {
        return store ? store->ended(id, out, error) : OutboxStore::Lookup::Unknown;
    }

private:
    // ---- ConnectionHost ------------------------------------------------------
    bool hasSubmission(int connection) override;
    bool mayHaveSubmission() const override { return dispatch.mayHaveQueued(); }
    std::string takeSubmission(int connection, Clock::time_point now,
                               const std::function<std::int32_t()>& drawTransactionId) override;
    Reply received(int connection, std::string_view body) override;
    std::uint64_t committed() const override { return outcomes.committedTicket(); }
    void stateChanged(int connection, int state, const std::string& reason, int retryInMs) override;
    void writeLost(int connection, std::int32_t transactionId) override;
    void loginRefused(int connection, std::string_view reply) override;
    void log(int connection, int level, const std::string& line) override;
    void acknowledgementWritten(int connection) override { --owed[static_cast<std::size_t>(connection)]; }
    void writesSettled() override;
    std::size_t inFlightOn(int connection) const override;
    void addressChanged(int) override { ++failovers; }

    // `work` on the thread of `connection`: now when it is this one.
    template <class Work>
    void onConnection(int connection, Work work);
    // `work` on the client's own shard, under its lock.
    template <class Work>
    void post(Work work) {
        asio::post(home.context(), serial.wrap(std::move(work)));
    }
    void restoreRecovered();
    void onCommitted(std::uint64_t ticket);
    void releaseAfterGrace();
    void waitForGrace(Clock::duration wait);

    // ---- Close (close.cpp) -----------------------------------------------------
    void beginClose();
    bool drained() const;
    // During close: ends the loop once nothing is left to write.
    void checkDrained();
    void finish();
    // Every connection has shut down: nothing more reaches the application.
    void end();
    bool closeStore();
    void settleStore();

    // Tells the loop the client is gone once everything of it on the loop is.
    struct LoopUse {
        Loop* loop;
        explicit LoopUse(Loop* loop) : loop(loop) {
            if (loop) loop->attach();
        }
        ~LoopUse() {
            if (loop) loop->detach();
        }
    };
    LoopUse use;
    // Outlives the own loop, whose queued handlers hold it.
    mutable Serial serial;
    // The loop's io_contexts outlive the connections, their sockets and timers.
    std::unique_ptr<Loop> ownLoop;
    Loop& loop;
    // Where the client's own timers and hand-overs run: its first
    // connection's shard.
    Shard& home;
    const Settings config;
    const std::unique_ptr<OutboxStore> store;
    const std::unique_ptr<TlsContext> tls;
    Capacity capacity;
    Events events;
    Outbox outbox;
    Handoff handoff;
    Outcomes outcomes;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<int> lastState;  // of each connection, as its host last heard
    std::vector<bool> everUp;
    std::vector<GatewayPdu> refusal;  // of each connection, for its next DOWN or CLOSED
    Feed feed;
    // Acknowledgements each connection owes: asked for by received(), not
    // yet written in its session. Written by its thread alone but for the
    // count that received() adds.
    std::vector<std::atomic<int>> owed;
    Dispatch dispatch;

    asio::steady_timer drainTimer;
    asio::steady_timer graceTimer;
    bool holdingBack = false;  // messages a crashed run may have written wait for the first login
    Clock::time_point graceEnds{};
    std::atomic<bool> closeBegun{false};
    std::mutex closeLock;  // one caller at a time waits for the loop and closes the store
    std::atomic<bool> draining{false};
    bool finishPosted = false;
    bool finished = false;
    bool started = false;
    std::size_t shuttingDown = 0;  // connections still to shut at the end
    std::mutex endLock;
    std::condition_variable endSignal;
    bool ended = false;

    std::atomic<bool> commitPosted{false};

    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<int> connectionsUp{0};
    std::atomic<std::uint64_t> failovers{0};
};

template <class Work>
void Core::onConnection(int connection, Work work) {
    Connection& target = *connections[static_cast<std::size_t>(connection)];
    if (target.shard().onThread()) work();
    else asio::post(target.shard().context(), target.track(std::move(work)));
}

}  // namespace kq::client
