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
// Messages moved into the outbox take a microsecond or more each under the
// client's lock, and a large outbox costs more to grow: a batch of a hundred
// thousand taken whole would hold every connection of the client for a
// tenth of a second. What is handed over waits whole, at no cost per
// message, while the outbox holds enough for every connection's next few
// slots, and goes in as the connections need it: whole when no more than
// MaxWholeTake, else HandoffChunk at a time. A waiting message whose
// validity ends goes in then, to expire.
constexpr std::size_t MaxWholeTake = 1024;
constexpr std::size_t HandoffChunk = 64;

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
                      takeHandoff();
                      dispatch();
                  });
              }),
      outcomes(home, serial, outbox, handoff, events, config, store.get(),
               {[this](int connection) {
                    onConnection(connection, [this, connection] { connections[static_cast<std::size_t>(connection)]->probe(); });
                },
                [this](int connection) {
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
                [this](std::uint64_t writeSeq) { rate.deferred(Clock::now(), writeSeq); },
                [this] { dispatch(); }}),
      lastState(static_cast<std::size_t>(config.connections), 0),
      everUp(static_cast<std::size_t>(config.connections), false),
      refusal(static_cast<std::size_t>(config.connections)),
      owed(static_cast<std::size_t>(config.connections)),
      asking(static_cast<std::size_t>(config.connections), 0),
      rate(config.maxRate, ceilingOf(config)),
      rateTimer(home.context()),
      drainTimer(home.context()),
      takeTimer(home.context()),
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
    post([this] {
        commitPosted = false;
        outcomes.committed(outcomes.noted());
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
    post([this] { outcomes.armDue(); });
    return KQC_OK;
}

void Core::takeHandoff(bool last) {
    handoff.take(incoming, incomingHigh, last);
    // High priority goes into the outbox at once, ahead of every normal
    // message, so it never waits behind those not yet there.
    for (Message& message : incomingHigh) outbox.add(std::move(message));
    incomingHigh.clear();
    if (incomingHigh.capacity() > MaxKeptHandoff) std::vector<Message>().swap(incomingHigh);
    const bool parked = !incoming.empty();
    if (parked) {
        Clock::time_point firstEnd = Clock::time_point::max();
        for (const Message& message : incoming) firstEnd = std::min(firstEnd, outbox.validUntil(message));
        taken.push_back({std::move(incoming), firstEnd});
        incoming.clear();
    }
    // Enough queued for every connection's next few slots: the rest waits.
    const std::size_t waiting = takenCount();
    std::size_t count = waiting;
    if (!last && outbox.queued() >= fedAhead()) count = 0;
    else if (!last && waiting > MaxWholeTake) count = HandoffChunk;
    feedOutbox(count);
    outcomes.armDue();
    if (taken.empty()) return;
    if (outbox.queued() < fedAhead()) scheduleTake();
    if (parked || !takeArmedFor) watchTaken();
}

std::size_t Core::takenCount() const {
    std::size_t count = 0;
    for (const Parked& batch : taken) count += batch.messages.size();
    return count - takenAt;
}

void Core::feedOutbox(std::size_t count) {
    while (count != 0 && !taken.empty()) {
        std::vector<Message>& batch = taken.front().messages;
        const std::size_t end = std::min(batch.size(), takenAt + count);
        count -= end - takenAt;
        for (; takenAt < end; ++takenAt) outbox.add(std::move(batch[takenAt]));
        if (takenAt != batch.size()) break;
        // Its buffer, if not too large, takes the next hand-over.
        std::vector<Message> spent = std::move(batch);
        taken.pop_front();
        takenAt = 0;
        if (incoming.capacity() == 0 && spent.capacity() <= MaxKeptHandoff) {
            spent.clear();
            incoming.swap(spent);
        }
    }
}

void Core::scheduleTake() {
    // The connections' handlers run between two chunks.
    if (takePosted) return;
    takePosted = true;
    post([this] {
        takePosted = false;
        takeHandoff();
        dispatch();
    });
}

void Core::watchTaken() {
    // Whatever waits is taken in when the validity of one of its messages
    // ends, so that it expires then even while no connection writes.
    Clock::time_point firstEnd = Clock::time_point::max();
    for (const Parked& batch : taken) firstEnd = std::min(firstEnd, batch.firstEnd);
    if (firstEnd == Clock::time_point::max() || (takeArmedFor && *takeArmedFor <= firstEnd)) return;
    takeArmedFor = firstEnd;
    takeTimer.expires_at(firstEnd);
    takeTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (error) return;
        takeArmedFor.reset();
        // Every batch up to the last with a message past its validity, in
        // order: their expiry is the outbox's.
        const auto now = Clock::now();
        std::size_t count = 0, due = 0;
        for (const Parked& batch : taken) {
            count += batch.messages.size();
            if (batch.firstEnd <= now) due = count;
        }
        if (due != 0) feedOutbox(due - takenAt);
        takeHandoff();
        dispatch();
    }));
}

void Core::dispatch() {
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    if (!outbox.hasQueued() || finished || askingList.empty()) return;
    // The least loaded connections are offered the queue first. One that
    // is writing or waiting out its pacing gap takes the queue's head by
    // itself when it is free again, so only those that asked are offered.
    // Taken out of the list: a connection pumped here that asks again goes
    // back into it.
    std::vector<int> candidates;
    candidates.swap(askingList);
    std::stable_sort(candidates.begin(), candidates.end(), [this](int a, int b) {
        return outbox.inFlightOn(a) < outbox.inFlightOn(b);
    });
    // Each is posted to, even on this thread, so that its write runs after
    // the client's lock is let go rather than under it, and counted against
    // what is queued. Under a rate only one may go at a time.
    std::size_t posted = 0;
    for (const int connection : candidates) {
        // Down since it asked.
        if (!asking[static_cast<std::size_t>(connection)]) continue;
        const bool more = outbox.queued() > posted && (!rate.limiting() || posted == 0);
        if (!more || finished) {
            askingList.push_back(connection);
            continue;
        }
        asking[static_cast<std::size_t>(connection)] = 0;
        Connection& target = *connections[static_cast<std::size_t>(connection)];
        asio::post(target.shard().context(), target.track([&target] { target.pump(); }));
        ++posted;
    }
}

void Core::asked(int connection) {
    char& flag = asking[static_cast<std::size_t>(connection)];
    if (flag) return;
    flag = 1;
    askingList.push_back(connection);
}

bool Core::hasSubmission(int connection) {
    std::lock_guard guard(serial.mutex());
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    if (!outbox.hasQueued()) {
        asked(connection);
        return false;
    }
    // A window opens with an answer, which pumps its writer.
    if (config.maxInFlight != 0 && outbox.inFlightOn(connection) >= config.maxInFlight) return false;
    if (!rate.limiting()) return true;
    Clock::time_point next;
    if (rate.allows(Clock::now(), next)) return true;
    asked(connection);
    armRate(next);
    return false;
}

void Core::armRate(Clock::time_point when) {
    if (rateArmed) return;
    rateArmed = true;
    rateTimer.expires_at(when);
    rateTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        rateArmed = false;
        if (!error) dispatch();
    }));
}

std::string Core::takeSubmission(int connection, Clock::time_point now,
                                 const std::function<std::int32_t()>& drawTransactionId) {
    std::lock_guard guard(serial.mutex());
    if (!hasSubmission(connection)) return {};
    Message* message = outbox.nextToWrite();
    if (!message) {
        asked(connection);
        return {};
    }
    const std::int32_t transactionId = drawTransactionId();
    const Content& content = *message->content;
    std::string pdu = protocol::sendMessageRequest(
        transactionId, {content.originator, content.recipient, content.messageType, content.text, message->id,
                        content.serviceProvider});
    outbox.markWritten(*message, connection, transactionId, now);
    if (!taken.empty() && outbox.queued() < fedAhead()) scheduleTake();
    queuedHint.store(outbox.hasQueued(), std::memory_order_relaxed);
    rate.sent(now, message->writeSeq);
    // Held messages must never be written twice, across a crash too.
    if (store && config.holdAfterDrop) store->written(*message);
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

void Core::stateChanged(int connection, int state, const std::string& reason, int retryInMs) {
    std::lock_guard guard(serial.mutex());
    const auto slot = static_cast<std::size_t>(connection);
    if (state != KQC_UP) {
        // A session's acknowledgements end with it, and what it asked for:
        // an SMS offered to a connection that is down would wait there.
        owed[slot] = 0;
        if (asking[slot]) {
            asking[slot] = 0;
            const auto listed = std::find(askingList.begin(), askingList.end(), connection);
            if (listed != askingList.end()) askingList.erase(listed);
        }
    }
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
    graceTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (error) return;
        const bool gatewaySpeaking =
            std::any_of(owed.begin(), owed.end(), [](const std::atomic<int>& count) { return count > 0; });
        if (gatewaySpeaking && Clock::now() < graceEnds) return waitForGrace(RecoveryRecheck);
        outbox.releaseHeldBack();
        dispatch();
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
    out.rate = rate.current();
}

}  // namespace kq::client
