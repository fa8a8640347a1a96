#include "core.h"

#include <algorithm>

namespace kq::client {
namespace {

// After a crash, how long the messages its run may have written wait after
// the first login before they are written again: at least the grace, and
// then until the gateway has nothing more to say that waits to be read or
// acknowledged (its word on them may be queued behind the rest), as a
// message in flight waits accept_timeout_ms for its answer at most.
constexpr auto RecoveryGrace = std::chrono::seconds(2);
constexpr auto RecoveryRecheck = std::chrono::milliseconds(100);

OutboxLimits limitsOf(const Settings& settings) {
    return {settings.acceptTimeout, settings.messageTtl, settings.maxRememberedFinals};
}

}  // namespace

Core::Core(Settings settings, std::unique_ptr<OutboxStore> outboxStore, std::unique_ptr<TlsContext> tlsContext,
           Loop* shared)
    : use(shared),
      serial([this](const std::string& what) {
          std::lock_guard guard(serial.mutex());
          events.log(-1, KQC_LOG_ERROR, "internal error: " + what);
      }),
      ownLoop(shared ? nullptr : std::make_unique<Loop>(1)),
      loop(shared ? *shared : *ownLoop),
      home(loop.nextShard()),
      config(std::move(settings)),
      store(std::move(outboxStore)),
      tls(std::move(tlsContext)),
      capacity(config.maxQueued, [this] { post([this] { events.room(); }); }),
      events(config.callback, config.context),
      outbox(limitsOf(config), config.connections, capacity, store.get()),
      handoff(capacity, store.get(), config.messageTtl,
              [this] {
                  post([this] {
                      handoff.woken();
                      feed.take();
                      dispatch.offer();
                  });
              }),
      outcomes(home, serial, outbox, handoff, events, config, store.get(),
               {[this](int connection, Clock::time_point since) {
                    onConnection(connection, [this, connection, since] {
                        connections[static_cast<std::size_t>(connection)]->probe(since);
                    });
                },
                [this](int connection) {
                    dispatch.accepted();
                    onConnection(connection, [this, connection] {
                        connections[static_cast<std::size_t>(connection)]->messageAccepted();
                    });
                },
                [this] { checkDrained(); },
                [this](int writtenOn, int receivedOn) {
                    // The receiver pumps once the answer's acknowledgement
                    // is queued; a window elsewhere opened too.
                    if (config.maxInFlight != 0 && writtenOn != receivedOn)
                        onConnection(writtenOn, [this, writtenOn] { connections[static_cast<std::size_t>(writtenOn)]->pump(); });
                },
                [this](std::uint64_t writeSeq, bool again) { dispatch.deferred(writeSeq, again); },
                [this] { dispatch.offer(); }}),
      lastState(static_cast<std::size_t>(config.connections), 0),
      everUp(static_cast<std::size_t>(config.connections), false),
      refusal(static_cast<std::size_t>(config.connections)),
      feed(home, serial, handoff, outbox, config.connections, [this] { outcomes.armDue(); },
           [this] { dispatch.offer(); }),
      owed(static_cast<std::size_t>(config.connections)),
      dispatch(home, serial, outbox, connections, config),
      drainTimer(home.context()),
      graceTimer(home.context()) {
    connections.reserve(static_cast<std::size_t>(config.connections));
    ConnectionHost& host = *this;
    // The first on the client's own shard, the rest spread over the loop.
    for (int i = 0; i < config.connections; ++i)
        connections.push_back(
            std::make_unique<Connection>(host, i == 0 ? home : loop.nextShard(), config, i, tls.get()));
    outbox.onKeySpent([this](const std::string& key, Clock::time_point now) { handoff.keySpent(key, now); });
    if (store) restoreRecovered();
}

Core::~Core() { close(); }

// Before anything new is drawn: the ids of an earlier run stay reserved and
// its messages go first, in the order they were submitted.
void Core::restoreRecovered() {
    store->onFailure([this](const std::string& line) { post([this, line] { events.log(-1, KQC_LOG_ERROR, line); }); });
    store->onCommit([this](std::uint64_t ticket) { onCommitted(ticket); });
    std::vector<OutboxStore::Recovered> earlier = store->recoveredMessages();
    handoff.recover(earlier, store->nextOrder());
    outcomes.recoverFinals(*store);
    store->releaseRecoveredFinals();
    // A run that crashed may have had an acceptance or a report for them
    // that it did not get to record: the gateway says it again after the
    // next login, and what it says first is not written again.
    const bool crashed = store->endedUnclean();
    for (OutboxStore::Recovered& item : earlier) {
        // Held, or recorded as written by a run that may have ended before
        // its answer: with after_drop KQC_HOLD neither is written again. A
        // row a crashed run only loaded is sent, its attempts as they were.
        const bool held = item.unconfirmed || (config.holdAfterDrop && item.written);
        const bool wait = crashed && item.message.attempts > 0;
        if (config.holdAfterDrop && item.unrecordedWrite) --item.message.attempts;
        outbox.restore(std::move(item.message), item.acceptedAt, held && !item.acceptedAt, wait);
        holdingBack = holdingBack || (wait && !held && !item.acceptedAt);
    }
}

// On the store's thread: the loop takes the newest ticket once, however
// many commits end before it runs.
void Core::onCommitted(std::uint64_t ticket) {
    outcomes.noteCommit(ticket);
    if (commitPosted.exchange(true)) return;
    post([this] {
        commitPosted = false;
        outcomes.committed(outcomes.noted());
        // Writes that waited for their record may go.
        dispatch.offer();
        // Acknowledgements that waited for this commit may go.
        for (int i = 0; i < config.connections; ++i)
            if (owed[static_cast<std::size_t>(i)] > 0)
                onConnection(i, [this, i] { connections[static_cast<std::size_t>(i)]->pump(); });
        checkDrained();
    });
}

std::vector<OutboxStore::Recovered> Core::recovered() const {
    if (!store) return {};
    return store->recoveredMessages();
}

int Core::start() {
    if (ownLoop && !ownLoop->start()) return KQC_ERR_SYSTEM;
    started = true;
    for (const auto& connection : connections)
        asio::post(connection->shard().context(), connection->track([c = connection.get()] { c->start(); }));
    post([this] {
        outcomes.announceHeld();
        outcomes.armDue();
    });
    return KQC_OK;
}

bool Core::hasSubmission(int connection) {
    std::lock_guard guard(serial.mutex());
    return dispatch.mayWrite(connection);
}

std::string Core::takeSubmission(int connection, Clock::time_point now,
                                 const std::function<std::int32_t()>& drawTransactionId) {
    std::lock_guard guard(serial.mutex());
    if (!hasSubmission(connection)) return {};
    Message* message = outbox.nextToWrite(outcomes.noted());
    // At most once across a crash too: the write waits for its record.
    if (!message || (config.holdAfterDrop && !outbox.writeRecorded(*message, outcomes.noted()))) {
        dispatch.asked(connection);
        return {};
    }
    const std::int32_t transactionId = drawTransactionId();
    const Content& content = *message->content;
    std::string pdu = protocol::sendMessageRequest(
        transactionId, {content.originator, content.recipient, content.messageType, content.text, message->id,
                        content.serviceProvider});
    outbox.markWritten(*message, connection, transactionId, now);
    feed.written();
    dispatch.written(now, message->writeSeq);
    // Recorded with the next commit, so attempts count writes across runs
    // (held ones were recorded before).
    if (store && !config.holdAfterDrop) store->written(*message);
    outcomes.armDue();
    return pdu;
}

ConnectionHost::Reply Core::received(int connection, std::string_view body) {
    std::lock_guard guard(serial.mutex());
    Reply reply = outcomes.handle(connection, body);
    if (!reply.acknowledgement.empty()) ++owed[static_cast<std::size_t>(connection)];
    return reply;
}

void Core::log(int connection, int level, const std::string& line) {
    std::lock_guard guard(serial.mutex());
    events.log(connection, level, line);
}

void Core::writesSettled() {
    // Only a closing client waits for its writes.
    if (!draining.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(serial.mutex());
    checkDrained();
}

std::size_t Core::inFlightOn(int connection) const {
    std::lock_guard guard(serial.mutex());
    return outbox.inFlightOn(connection);
}

void Core::writeLost(int connection, std::int32_t transactionId) {
    std::lock_guard guard(serial.mutex());
    if (outcomes.writeLost(connection, transactionId)) dispatch.offer();
}

void Core::stateChanged(int connection, int state, const std::string& reason, int retryInMs) {
    std::lock_guard guard(serial.mutex());
    const auto slot = static_cast<std::size_t>(connection);
    if (state != KQC_UP) {
        // A session's acknowledgements end with it, and what it asked for:
        // an SMS offered to a connection that is down would wait there.
        owed[slot] = 0;
        dispatch.forget(connection);
    }
    const bool wasUp = lastState[slot] == KQC_UP;
    lastState[slot] = state;
    if (state == KQC_UP) {
        if (holdingBack) releaseAfterGrace();
        ++connectionsUp;
        if (everUp[slot]) ++reconnects;
        everUp[slot] = true;
        events.state(connection, state, reason, retryInMs);
        dispatch.offer();
        return;
    }
    if (wasUp) {
        --connectionsUp;
        // Written again first, wherever a connection is up.
        if (outcomes.connectionLost(connection)) dispatch.offer();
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
    graceTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (error) return;
        const bool gatewaySpeaking =
            std::any_of(owed.begin(), owed.end(), [](const std::atomic<int>& count) { return count > 0; });
        if (gatewaySpeaking && Clock::now() < graceEnds) return waitForGrace(RecoveryRecheck);
        outbox.releaseHeldBack();
        dispatch.offer();
    }));
}

void Core::loginRefused(int connection, std::string_view reply) {
    std::lock_guard guard(serial.mutex());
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
    out.rate = dispatch.currentRate();
}

}  // namespace kq::client
