#include "core.h"

#include <algorithm>

namespace kq::client {
namespace {

// An id with its final outcome is remembered as long as a message's
// validity, an hour at most (and at most MaxRememberedFinals of them), so
// that whatever the gateway says of it later is not passed on as another
// outcome.
constexpr auto MaxFinalMemory = std::chrono::hours(1);
// After a crash, how long the messages its run may have written wait after
// the first login before they are written again: at least the grace, and
// then until the gateway has nothing more to say that waits to be read or
// acknowledged (its word on them may be queued behind the rest), as a
// message in flight waits accept_timeout_ms for its answer at most.
constexpr auto RecoveryGrace = std::chrono::seconds(2);
constexpr auto RecoveryRecheck = std::chrono::milliseconds(100);
// A hand-over buffer larger than this is given back once emptied.
constexpr std::size_t MaxKeptHandoff = 4096;

// What the connections can write at most, SMS and acknowledgements
// together: where the rate climbs back to after a deferral without max_rate.
double ceilingOf(const Settings& settings) {
    return settings.connections * (1000.0 / protocol::MinSendGapMs);
}

OutboxLimits limitsOf(const Settings& settings) {
    return {settings.acceptTimeout, settings.messageTtl,
            std::min<Clock::duration>(settings.messageTtl, MaxFinalMemory), MaxRememberedFinals};
}

}  // namespace

Core::Core(Settings settings, std::unique_ptr<OutboxStore> outboxStore, std::unique_ptr<TlsContext> tlsContext)
    : config(std::move(settings)),
      store(std::move(outboxStore)),
      tls(std::move(tlsContext)),
      capacity(config.maxQueued,
               [this] {
                   asio::post(loop.context(), [this] { events.room(); });
               }),
      events(config.callback, config.context),
      outbox(limitsOf(config), config.connections, capacity, store.get()),
      handoff(capacity, store.get(), config.messageTtl,
              [this] {
                  asio::post(loop.context(), [this] {
                      handoff.woken();
                      takeHandoff();
                      dispatch();
                  });
              }),
      outcomes(loop, outbox, handoff, events, config, store.get(),
               {[this](int connection) { connections[static_cast<std::size_t>(connection)]->probe(); },
                [this](int connection) { connections[static_cast<std::size_t>(connection)]->messageAccepted(); },
                [this] { checkDrained(); },
                [this](int writtenOn, int receivedOn) {
                    // The receiver pumps once the answer's acknowledgement
                    // is queued; a window elsewhere opened too.
                    if (config.maxInFlight != 0 && writtenOn != receivedOn)
                        connections[static_cast<std::size_t>(writtenOn)]->pump();
                },
                [this](std::uint64_t writeSeq) { rate.deferred(Clock::now(), writeSeq); },
                [this] { dispatch(); }}),
      lastState(static_cast<std::size_t>(config.connections), 0),
      everUp(static_cast<std::size_t>(config.connections), false),
      refusal(static_cast<std::size_t>(config.connections)),
      rate(config.maxRate, ceilingOf(config)),
      rateTimer(loop.context()),
      drainTimer(loop.context()),
      graceTimer(loop.context()) {
    connections.reserve(static_cast<std::size_t>(config.connections));
    ConnectionHost& host = *this;
    for (int i = 0; i < config.connections; ++i)
        connections.push_back(std::make_unique<Connection>(host, loop, config, i, tls.get()));
    outbox.onKeySpent([this](const std::string& key, Clock::time_point now) { handoff.keySpent(key, now); });
    if (store) restoreRecovered();
}

Core::~Core() { close(); }

// Before anything new is drawn: the ids of an earlier run stay reserved and
// its messages go first, in the order they were submitted.
void Core::restoreRecovered() {
    store->onFailure([this](const std::string& line) {
        asio::post(loop.context(), [this, line] { events.log(-1, KQC_LOG_ERROR, line); });
    });
    store->onCommit([this](std::uint64_t ticket) { onCommitted(ticket); });
    std::vector<OutboxStore::Recovered> earlier = store->recoveredMessages();
    handoff.recover(earlier, store->nextOrder());
    handoff.recoverKeys(store->recoveredKeys());
    outcomes.recoverFinals(store->recoveredFinals());
    // A run that crashed may have had an acceptance or a report for them
    // that it did not get to record: the gateway says it again after the
    // next login, and what it says first is not written again.
    const bool crashed = store->endedUnclean();
    for (OutboxStore::Recovered& item : earlier) {
        // Held, or written by a run that may have ended before its answer:
        // with after_drop KQC_HOLD neither is written again.
        const bool held = item.unconfirmed || (config.holdAfterDrop && item.written);
        const bool wait = crashed && item.message.attempts > 0;
        outbox.restore(std::move(item.message), item.acceptedAt, held && !item.acceptedAt, wait);
        holdingBack = holdingBack || (wait && !held && !item.acceptedAt);
    }
}

// On the store's thread: the loop takes the newest ticket once, however
// many commits end before it runs.
void Core::onCommitted(std::uint64_t ticket) {
    outcomes.noteCommit(ticket);
    if (commitPosted.exchange(true)) return;
    asio::post(loop.context(), [this] {
        commitPosted = false;
        outcomes.committed(outcomes.noted());
        // Acknowledgements that waited for this commit may go.
        for (const auto& connection : connections) connection->pump();
        checkDrained();
    });
}

std::vector<OutboxStore::Recovered> Core::recovered() const {
    if (!store) return {};
    return store->recoveredMessages();
}

int Core::start() {
    const bool started = loop.start(
        [this] {
            for (const auto& connection : connections) connection->start();
            outcomes.armDue();
        },
        [this](const std::string& what) { events.log(-1, KQC_LOG_ERROR, "internal error: " + what); });
    return started ? KQC_OK : KQC_ERR_SYSTEM;
}

void Core::takeHandoff(bool last) {
    handoff.take(taken, last);
    for (Message& message : taken) outbox.add(std::move(message));
    taken.clear();
    if (taken.capacity() > MaxKeptHandoff) std::vector<Message>().swap(taken);
    outcomes.armDue();
}

void Core::dispatch() {
    if (!outbox.hasQueued() || finished) return;
    // The least loaded connections are offered the queue first. One that
    // is writing or waiting out its pacing gap takes the queue's head by
    // itself when it is free again, so only the idle ones are asked.
    std::vector<Connection*> up;
    for (const auto& connection : connections)
        if (connection->idle()) up.push_back(connection.get());
    std::stable_sort(up.begin(), up.end(), [this](const Connection* a, const Connection* b) {
        return outbox.inFlightOn(a->index()) < outbox.inFlightOn(b->index());
    });
    for (Connection* connection : up) {
        if (!outbox.hasQueued()) break;
        connection->pump();
    }
}

bool Core::hasSubmission(int connection) {
    if (!outbox.hasQueued()) return false;
    if (config.maxInFlight != 0 && outbox.inFlightOn(connection) >= config.maxInFlight) return false;
    if (!rate.limiting()) return true;
    Clock::time_point next;
    if (rate.allows(Clock::now(), next)) return true;
    armRate(next);
    return false;
}

void Core::armRate(Clock::time_point when) {
    if (rateArmed) return;
    rateArmed = true;
    rateTimer.expires_at(when);
    rateTimer.async_wait([this](const asio::error_code& error) {
        rateArmed = false;
        if (!error) dispatch();
    });
}

std::string Core::takeSubmission(int connection, Clock::time_point now,
                                 const std::function<std::int32_t()>& drawTransactionId) {
    if (!hasSubmission(connection)) return {};
    Message* message = outbox.nextToWrite();
    if (!message) return {};
    const std::int32_t transactionId = drawTransactionId();
    const Content& content = *message->content;
    std::string pdu = protocol::sendMessageRequest(
        transactionId, {content.originator, content.recipient, content.messageType, content.text, message->id,
                        content.serviceProvider});
    outbox.markWritten(*message, connection, transactionId, now);
    rate.sent(now, message->writeSeq);
    // Held messages must never be written twice, across a crash too.
    if (store && config.holdAfterDrop) store->written(*message);
    outcomes.armDue();
    return pdu;
}

void Core::stateChanged(int connection, int state, const std::string& reason, int retryInMs) {
    const auto slot = static_cast<std::size_t>(connection);
    const bool wasUp = lastState[slot] == KQC_UP;
    lastState[slot] = state;
    if (state == KQC_UP) {
        if (holdingBack) releaseAfterGrace();
        ++connectionsUp;
        if (everUp[slot]) ++reconnects;
        everUp[slot] = true;
        events.state(connection, state, reason, retryInMs);
        dispatch();
        return;
    }
    if (wasUp) {
        --connectionsUp;
        // Written again first, wherever a connection is up.
        if (outcomes.connectionLost(connection)) dispatch();
    }
    GatewayPdu& reply = refusal[slot];
    const bool refused = !reply.fields.empty() && (state == KQC_DOWN || state == KQC_CLOSED);
    events.state(connection, state, reason, retryInMs, refused ? &reply : nullptr);
    if (refused) reply.fields.clear();
}

// Once, from the first login after a crash: what the gateway had to say of
// the crashed run's messages comes right after a login.
void Core::releaseAfterGrace() {
    holdingBack = false;
    graceEnds = Clock::now() + std::max<Clock::duration>(RecoveryGrace, config.acceptTimeout);
    waitForGrace(RecoveryGrace);
}

void Core::waitForGrace(Clock::duration wait) {
    graceTimer.expires_after(wait);
    graceTimer.async_wait([this](const asio::error_code& error) {
        if (error) return;
        const bool gatewaySpeaking = std::any_of(connections.begin(), connections.end(),
                                                 [](const auto& c) { return c->owesAcknowledgements(); });
        if (gatewaySpeaking && Clock::now() < graceEnds) return waitForGrace(RecoveryRecheck);
        outbox.releaseHeldBack();
        dispatch();
    });
}

void Core::loginRefused(int connection, std::string_view reply) {
    decodePdu(reply, refusal[static_cast<std::size_t>(connection)]);
}

void Core::stats(kqc_stats& out) const {
    // A held message was written and is not answered: in flight, on no
    // connection.
    const std::size_t inFlight = outbox.inFlight() + outbox.unconfirmed();
    const std::size_t unaccepted = capacity.used();
    out = {};
    out.queued = unaccepted > inFlight ? unaccepted - inFlight : 0;
    out.in_flight = inFlight;
    out.awaiting_report = outbox.awaitingReport();
    events.countsInto(out);
    out.reconnects = reconnects;
    out.connections_up = connectionsUp;
    out.failovers = failovers;
    out.rate = rate.current();
}

}  // namespace kq::client
