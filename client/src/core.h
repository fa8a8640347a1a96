// One client: its loop, its connections and the rooms between them (the
// hand-over of submits, the outbox, the outcomes, the events), and how they
// are started and closed. It serves its connections through ConnectionHost.
#pragma once

#include "connection.h"
#include "connection_host.h"
#include "events.h"
#include "handoff.h"
#include "kqClient.h"
#include "loop.h"
#include "outbox.h"
#include "outbox_store.h"
#include "outcomes.h"
#include "rate.h"
#include "settings.h"
#include "tls.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq::client {

class Core final : private ConnectionHost {
public:
    // `store`: the file the outbox lives in, or nullptr to keep it in memory.
    // `tls`: the context its connections speak TLS with, or nullptr.
    Core(Settings settings, std::unique_ptr<OutboxStore> store, std::unique_ptr<TlsContext> tls = nullptr);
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

private:
    // ---- ConnectionHost ------------------------------------------------------
    bool hasSubmission(int connection) override;
    std::string takeSubmission(int connection, Clock::time_point now,
                               const std::function<std::int32_t()>& drawTransactionId) override;
    Reply received(int connection, std::string_view body) override { return outcomes.handle(connection, body); }
    std::uint64_t committed() const override { return outcomes.committedTicket(); }
    void stateChanged(int connection, int state, const std::string& reason, int retryInMs) override;
    void loginRefused(int connection, std::string_view reply) override;
    void log(int connection, int level, const std::string& line) override { events.log(connection, level, line); }
    void writesSettled() override { checkDrained(); }
    std::size_t inFlightOn(int connection) const override { return outbox.inFlightOn(connection); }
    void addressChanged(int) override { ++failovers; }

    void restoreRecovered();
    void onCommitted(std::uint64_t ticket);
    void releaseAfterGrace();
    void waitForGrace(Clock::duration wait);
    void takeHandoff(bool last = false);
    // The rate lets the next SMS go at `when`: the queue is offered then.
    void armRate(Clock::time_point when);
    // Offers the queue to the idle connections, least loaded first.
    void dispatch();

    // ---- Close (close.cpp) -----------------------------------------------------
    void beginClose();
    bool drained() const;
    // During close: ends the loop once nothing is left to write.
    void checkDrained();
    void finish();
    void closeStore();

    // The loop's io_context outlives the connections, their sockets and timers.
    Loop loop;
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
    std::vector<Message> taken;  // the loop's side of the hand-over, its capacity kept

    RateGate rate;
    asio::steady_timer rateTimer;
    bool rateArmed = false;

    asio::steady_timer drainTimer;
    asio::steady_timer graceTimer;
    bool holdingBack = false;  // messages a crashed run may have written wait for the first login
    Clock::time_point graceEnds{};
    std::atomic<bool> closeBegun{false};
    std::mutex closeLock;  // one caller at a time waits for the loop and closes the store
    bool draining = false;
    bool finishPosted = false;
    bool finished = false;

    std::atomic<bool> commitPosted{false};

    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<int> connectionsUp{0};
    std::atomic<std::uint64_t> failovers{0};
};

}  // namespace kq::client
