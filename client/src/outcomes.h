// What becomes of a message when the gateway answers, a deadline passes or
// its connection drops: acceptance, rejection, delivery report, inbound SMS,
// expiry, the accept time-out, the end of a report wait, a write lost with
// its connection. Each outcome is decided here, once, and passed on through
// the events. A message has one final outcome: its id is remembered after
// it, and whatever the gateway says of it later is only logged.
//
// With a store, an outcome is passed on after the commit that records it,
// and the gateway's PDU is acknowledged after that: a crash in between
// leaves the gateway to say it again, to a run that knows what it said.
// Under the client's lock only.
#pragma once

#include "connection_host.h"
#include "decode.h"
#include "events.h"
#include "handoff.h"
#include "loop.h"
#include "outbox.h"
#include "outbox_store.h"
#include "settings.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

class Outcomes {
public:
    struct Hooks {
        // A quiet gateway on this connection is asked whether it is there,
        // unless it was asked after `since`.
        std::function<void(int connection, Clock::time_point since)> probe;
        // A message written on this connection was accepted.
        std::function<void(int connection)> accepted;
        // Messages have left the outbox: a closing client may be done.
        std::function<void()> settled;
        // The gateway answered a write made on `writtenOn`, on `receivedOn`:
        // the writer's window has room again.
        std::function<void(int writtenOn, int receivedOn)> answered;
        // The gateway deferred the message of this write ("try later");
        // `again`: it had deferred the message before.
        std::function<void(std::uint64_t writeSeq, bool again)> deferred;
        // Deferred messages were queued again.
        std::function<void()> requeued;
    };

    // Its deadline timer runs on `home`, its handler through `serial`.
    Outcomes(Shard& home, Serial& serial, Outbox& outbox, Handoff& handoff, Events& events, const Settings& settings,
             OutboxStore* store, Hooks hooks);

    // A PDU of the gateway after login, and what its connection owes for it.
    ConnectionHost::Reply handle(int connection, std::string_view body);
    // `connection` is lost: each message it had in flight is written again
    // first, held (after_drop KQC_HOLD), or ends. True when any is queued.
    bool connectionLost(int connection);
    // The write of this transaction on `connection` never left whole: it is
    // no attempt, and the message is queued again first. True when it is.
    bool writeLost(int connection, std::int32_t transactionId);
    // Remembered ids of an earlier run's final outcomes.
    void recoverFinals(const OutboxStore& store);
    // Once, when the loop starts: each message an earlier run left held (or
    // recorded as written and unanswered, after_drop KQC_HOLD) gets its
    // KQC_UNCONFIRMED, as it would have at its drop.
    void announceHeld();

    // From the store's thread: it has committed through `ticket`. The loop
    // catches up at its next gateway PDU or at committed(), whichever is
    // first, so a commit's outcomes are passed on as soon as can be.
    void noteCommit(std::uint64_t ticket);
    std::uint64_t noted() const { return storeCommitted.load(); }
    // The store has committed through `ticket`: outcomes waiting for it go.
    void committed(std::uint64_t ticket);
    // From any thread.
    std::uint64_t committedTicket() const { return committedThrough.load(std::memory_order_acquire); }
    // Outcomes still waiting for a commit.
    bool waiting() const { return !deferred.empty(); }
    // At the end of close, after the store's last commit (`committedAll`:
    // everything reached the file). What it committed goes now; what it
    // could not is never passed on, as the file does not know it. Returns
    // how many outcomes were dropped.
    std::size_t settleAtClose(bool committedAll);

    // Keeps the deadline timer armed for the outbox's next deadline.
    void armDue();
    void stop();

private:
    // An outcome waiting for the commit of `ticket`.
    struct Deferred {
        std::uint64_t ticket;
        int connection;
        std::string id;
        int attempts;
        int outcome;
        std::optional<GatewayPdu> pdu;
        std::string note;
    };

    // Each returns whether the PDU answered a message of ours for the
    // first time.
    bool onAcceptance(int connection, const GatewayPdu& pdu);
    bool onReport(int connection, const GatewayPdu& pdu);
    void onDue();
    void accept(int connection, Message& message, const GatewayPdu* pdu, Clock::time_point now);
    // A final outcome before acceptance: the record goes, the id is
    // remembered, then the event.
    void endUnaccepted(int connection, Message& message, int outcome, const GatewayPdu* pdu,
                       std::string_view note = {});
    // Its id is remembered with its final outcome (with a store, the
    // outcome too); false when it was already. `message`: its record, while
    // the outbox still holds it.
    bool rememberFinal(const std::string& id, const Message* message, Clock::time_point now, int outcome,
                       const GatewayPdu* pdu, std::string_view note = {});
    void expireInFlight(Message& message);
    // A "try later" answer: written again after a back-off, unless its
    // validity ended while it was in flight.
    void defer(int connection, Message& message, const GatewayPdu& pdu);
    bool retryLater(const std::string* statusCode) const;
    // The gateway answered this write of a message in flight.
    void answered(const Message& message);
    // The outcome goes to the application now, or after the store's commit.
    void pass(int connection, const std::string& id, int attempts, int outcome, const GatewayPdu* pdu,
              std::string_view note = {});
    void forgetOverflowingWaits();

    Shard& home;
    Serial& serial;
    Outbox& outbox;
    Handoff& handoff;
    Events& events;
    const Settings& settings;
    OutboxStore* const store;
    const Hooks hooks;

    asio::steady_timer dueTimer;
    std::optional<Clock::time_point> dueArmedFor;
    std::deque<Deferred> deferred;
    // Of each connection, the last of its writes in this session the gateway
    // answered: it has read every write before it.
    std::vector<std::uint64_t> answeredThrough;
    std::atomic<std::uint64_t> committedThrough{0};
    std::atomic<std::uint64_t> storeCommitted{0};
    // Kept from one gateway PDU to the next for its buffers.
    GatewayPdu decoded;
    std::minstd_rand jitter;
};

}  // namespace kq::client
