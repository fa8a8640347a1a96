#include "outcomes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace kq::client {
namespace {

std::optional<std::int32_t> asTransactionId(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Outcomes::Outcomes(Shard& home, Serial& serial, Outbox& outbox, Handoff& handoff, Events& events,
                   const Settings& settings, OutboxStore* store, Hooks hooks)
    : home(home),
      serial(serial),
      outbox(outbox),
      handoff(handoff),
      events(events),
      settings(settings),
      store(store),
      hooks(std::move(hooks)),
      dueTimer(home.context()),
      answeredThrough(static_cast<std::size_t>(settings.connections), 0),
      jitter(std::random_device{}()) {}

ConnectionHost::Reply Outcomes::handle(int connection, std::string_view body) {
    // What a commit that ended meanwhile lets go, before anything new.
    if (store) committed(storeCommitted.load());
    decodePdu(body, decoded);
    const GatewayPdu& pdu = decoded;
    bool answersSms = false;
    switch (pdu.kind) {
    case PduKind::Acceptance: answersSms = onAcceptance(connection, pdu); break;
    case PduKind::Report: answersSms = onReport(connection, pdu); break;
    case PduKind::Inbound: events.inbound(connection, pdu); break;
    case PduKind::Other: return {};
    }
    // After the application has heard of it, and with a store after the
    // commit that records it: the gateway hears of it last.
    const bool recorded = store && pdu.kind != PduKind::Inbound;
    return {protocol::acknowledgement(pdu.acknowledge->transactionId, pdu.acknowledge->action),
            recorded ? store->lastTicket() : 0, answersSms};
}

bool Outcomes::onAcceptance(int connection, const GatewayPdu& pdu) {
    const std::string* id = pdu.find("messageid");
    Message* message = nullptr;
    if (id && !id->empty()) {
        message = outbox.find(*id);
    } else if (const auto transactionId = asTransactionId(pdu.acknowledge->transactionId)) {
        // Without a message id the gateway's echo of our transaction id
        // still tells which write it answers.
        message = outbox.findInFlight(connection, *transactionId);
    }
    if (!message) {
        const std::string shown = id ? *id : std::string("(no messageid)");
        if (id && handoff.isFinal(idKey(*id)))
            events.log(connection, KQC_LOG_WARNING, "acceptance for message " + shown + ", which has its final outcome already");
        else
            events.log(connection, KQC_LOG_INFO, "acceptance for unknown message " + shown);
        return false;
    }
    if (message->stage == Message::Stage::Accepted) return false;  // said twice

    const int writtenOn = message->stage == Message::Stage::InFlight ? message->connection : -1;
    if (writtenOn >= 0) answered(*message);
    const std::string* code = pdu.find("statuscode");
    if (isSuccess(code)) {
        accept(connection, *message, &pdu, Clock::now());
        armDue();
    } else if (retryLater(code) && message->stage == Message::Stage::InFlight) {
        defer(connection, *message, pdu);
    } else {
        endUnaccepted(connection, *message, KQC_REJECTED, &pdu);
    }
    if (writtenOn >= 0) hooks.answered(writtenOn, connection);
    return true;
}

void Outcomes::answered(const Message& message) {
    std::uint64_t& through = answeredThrough[static_cast<std::size_t>(message.connection)];
    through = std::max(through, message.writeSeq);
}

bool Outcomes::retryLater(const std::string* code) const {
    return code && std::find(settings.retryCodes.begin(), settings.retryCodes.end(), *code) != settings.retryCodes.end();
}

void Outcomes::defer(int connection, Message& message, const GatewayPdu& pdu) {
    // Its validity ended while it was in flight: not written again.
    if (message.validityOver) return endUnaccepted(connection, message, KQC_EXPIRED, &pdu);
    // Full jitter above the floor: never sooner than retry_min_ms, the
    // ceiling doubling with each deferral of the message.
    const long long floor = settings.retryMinMs;
    const long long ceiling =
        std::min<long long>(settings.retryMaxMs, floor << std::min(message.deferrals + 1, 30));
    std::uniform_int_distribution<long long> pick(floor, std::max(floor, ceiling));
    const std::uint64_t writeSeq = message.writeSeq;
    const bool again = message.deferrals > 0;
    outbox.defer(message, Clock::now() + std::chrono::milliseconds(pick(jitter)));
    hooks.deferred(writeSeq, again);
    pass(connection, message.id, message.attempts, KQC_DEFERRED, &pdu);
    armDue();
}

bool Outcomes::onReport(int connection, const GatewayPdu& pdu) {
    const std::string* found = pdu.find("messageid");
    if (!found || found->empty()) {
        events.log(connection, KQC_LOG_WARNING, "delivery report without a messageid");
        return false;
    }
    const std::string id = *found;
    const auto now = Clock::now();
    const int result = isSuccess(pdu.find("statuscode")) ? KQC_DELIVERED : KQC_FAILED;
    Message* message = outbox.find(id);
    // Remembered before it is passed on: said again, it is only logged.
    if (!rememberFinal(id, message, now, result, &pdu)) {
        events.log(connection, KQC_LOG_INFO, "delivery report for message " + id + ", which has its final outcome already");
        return false;
    }
    const bool ours = message != nullptr;
    if (message) {
        // Read first: making room for its wait may let the record go.
        const int attempts = message->attempts;
        // A report ahead of the acceptance is the acceptance too.
        if (message->stage == Message::Stage::InFlight) answered(*message);
        if (message->stage != Message::Stage::Accepted) accept(connection, *message, nullptr, now);
        outbox.finish(id);
        pass(connection, id, attempts, result, &pdu);
    } else {
        pass(connection, id, 0, result, &pdu);
    }
    armDue();
    return ours;
}

void Outcomes::accept(int connection, Message& message, const GatewayPdu* pdu, Clock::time_point now) {
    // The write that was answered tells of its connection, whichever
    // connection the answer came on.
    if (message.stage == Message::Stage::InFlight) hooks.accepted(message.connection);
    outbox.accept(message, now);
    pass(connection, message.id, message.attempts, KQC_ACCEPTED, pdu);
    forgetOverflowingWaits();
}

// Beyond max_awaiting the oldest wait is given up, as if its time had passed.
void Outcomes::forgetOverflowingWaits() {
    while (outbox.awaitingReport() > settings.maxAwaiting) {
        Message* oldest = outbox.oldestAwaiting();
        if (!oldest) break;
        const std::string id = oldest->id;
        outbox.finish(id);
        handoff.release(id);
        events.log(-1, KQC_LOG_WARNING,
                   "gave up waiting for the report of message " + id + ": more than " +
                       std::to_string(settings.maxAwaiting) + " messages wait for one");
    }
}

void Outcomes::endUnaccepted(int connection, Message& message, int outcome, const GatewayPdu* pdu,
                             std::string_view note) {
    const std::string id = message.id;  // the record goes before the event
    const int attempts = message.attempts;
    rememberFinal(id, &message, Clock::now(), outcome, pdu, note);
    outbox.finish(id);
    pass(connection, id, attempts, outcome, pdu, note);
}

bool Outcomes::rememberFinal(const std::string& id, const Message* message, Clock::time_point now, int outcome,
                             const GatewayPdu* pdu, std::string_view note) {
    const std::uint64_t key = idKey(id);
    if (!handoff.markFinal(key, message != nullptr)) return false;
    // As the event will tell it, so an application that missed the event
    // hears the same from kqc_ended.
    OutboxStore::Ended ended;
    if (store) {
        const std::string* code = pdu ? pdu->find("statuscode") : nullptr;
        const std::string* text = pdu ? pdu->find("statusmessage") : nullptr;
        ended.outcome = outcome;
        ended.statusCode = code ? *code : std::string();
        ended.statusMessage = text ? *text : pdu ? std::string() : std::string(note);
        ended.attempts = message ? message->attempts : 0;
        ended.atMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
    if (const auto forgotten = outbox.rememberFinal(key, outbox.finalUntil(message, now), &id, &ended))
        handoff.forgetFinals({*forgotten});
    return true;
}

void Outcomes::recoverFinals(const OutboxStore& store) {
    std::vector<std::uint64_t> forgotten;
    store.eachRecoveredFinal([&](const OutboxStore::Final& final) {
        const std::uint64_t key = idKey(final.id);
        if (!handoff.markFinal(key, false)) return;
        if (const auto dropped = outbox.rememberFinal(key, final.until, nullptr)) forgotten.push_back(*dropped);
    });
    handoff.forgetFinals(forgotten);
}

bool Outcomes::connectionLost(int connection) {
    std::vector<Message*> again;
    // TCP keeps the order: the gateway has read every write before the last
    // one it answered, and may have been reading the first after it. Those
    // behind that one only waited; the loss is not counted against them.
    std::uint64_t& answered = answeredThrough[static_cast<std::size_t>(connection)];
    bool suspect = true;
    for (Message* message : outbox.inFlightList(connection)) {
        if (message->writeSeq < answered || suspect) message->drops += 1;
        if (message->writeSeq > answered) suspect = false;
        if (message->validityOver) {
            // Its validity is over: it is not written again.
            endUnaccepted(connection, *message, KQC_EXPIRED, nullptr);
        } else if (settings.holdAfterDrop) {
            outbox.hold(*message);
            pass(connection, message->id, message->attempts, KQC_UNCONFIRMED, nullptr);
        } else if (message->drops >= settings.maxAttempts) {
            // A message the gateway drops its session over would stall
            // everything behind it, after every reconnect.
            endUnaccepted(connection, *message, KQC_REJECTED, nullptr,
                          "the connection was lost " + std::to_string(message->drops) +
                              " times while the gateway may have been reading it");
        } else {
            again.push_back(message);
        }
    }
    answered = 0;
    outbox.requeue(again);
    armDue();
    hooks.settled();
    return !again.empty();
}

bool Outcomes::writeLost(int connection, std::int32_t transactionId) {
    Message* message = outbox.findInFlight(connection, transactionId);
    if (!message) return false;
    outbox.unwrite(*message);
    // Never written, yet past its validity: not written now either.
    if (message->validityOver) {
        endUnaccepted(connection, *message, KQC_EXPIRED, nullptr);
        return false;
    }
    return true;
}

void Outcomes::expireInFlight(Message& message) {
    // In flight when its validity ends: the gateway's answer decides, or
    // the end of its accept time-out without one.
    if (outbox.acceptTimeoutPending(message)) message.validityOver = true;
    else endUnaccepted(message.connection, message, KQC_EXPIRED, nullptr);
}

// ---- Passing outcomes on ------------------------------------------------------

void Outcomes::pass(int connection, const std::string& id, int attempts, int outcome, const GatewayPdu* pdu,
                    std::string_view note) {
    const std::uint64_t ticket = store ? store->lastTicket() : 0;
    if (deferred.empty() && ticket <= committedThrough) {
        events.outcome(connection, id, attempts, outcome, pdu, note);
        return;
    }
    Deferred& later = deferred.emplace_back(Deferred{ticket, connection, id, attempts, outcome, std::nullopt,
                                                     std::string(note)});
    if (pdu) later.pdu = *pdu;
}

void Outcomes::noteCommit(std::uint64_t ticket) {
    std::uint64_t seen = storeCommitted.load();
    while (seen < ticket && !storeCommitted.compare_exchange_weak(seen, ticket)) {
    }
}

void Outcomes::committed(std::uint64_t ticket) {
    if (ticket > committedThrough) committedThrough.store(ticket, std::memory_order_release);
    while (!deferred.empty() && deferred.front().ticket <= committedThrough) {
        Deferred item = std::move(deferred.front());
        deferred.pop_front();
        events.outcome(item.connection, item.id, item.attempts, item.outcome, item.pdu ? &*item.pdu : nullptr,
                       item.note);
    }
}

std::size_t Outcomes::settleAtClose(bool committedAll) {
    committed(committedAll ? ~std::uint64_t{0} : storeCommitted.load());
    const std::size_t dropped = deferred.size();
    deferred.clear();
    return dropped;
}

void Outcomes::announceHeld() {
    for (Message* message : outbox.unaccepted())
        if (message->stage == Message::Stage::Unconfirmed)
            pass(-1, message->id, message->attempts, KQC_UNCONFIRMED, nullptr);
}

// ---- Deadlines --------------------------------------------------------------

void Outcomes::armDue() {
    const auto next = outbox.nextDue();
    if (next == dueArmedFor) return;
    // A later deadline leaves the armed timer alone: it fires early, finds
    // nothing due and arms for the next. Re-arming for each acceptance of
    // the oldest message would cost a cancelled wait per message.
    if (next && dueArmedFor && *next > *dueArmedFor) return;
    dueArmedFor = next;
    if (!next) {
        dueTimer.cancel();
        home.retime();
        return;
    }
    dueTimer.expires_at(*next);
    dueTimer.async_wait(serial.wrap([this](const asio::error_code& error) {
        if (error) return;
        dueArmedFor.reset();
        onDue();
    }));
}

void Outcomes::onDue() {
    std::vector<std::uint64_t> forgotten;
    bool requeued = false;
    for (const Outbox::Due& due : outbox.takeDue(Clock::now())) {
        switch (due.kind) {
        case Outbox::Due::Kind::Expired:
            if (Message* message = outbox.find(due.id); message && message->stage != Message::Stage::Accepted) {
                if (message->stage == Message::Stage::InFlight) expireInFlight(*message);
                else endUnaccepted(message->connection, *message, KQC_EXPIRED, nullptr);
            }
            break;
        case Outbox::Due::Kind::AcceptTimeout:
            if (Message* message = outbox.find(due.id);
                message && message->stage == Message::Stage::InFlight && message->writeSeq == due.writeSeq) {
                const int connection = message->connection;
                if (message->validityOver) {
                    endUnaccepted(connection, *message, KQC_EXPIRED, nullptr);
                } else {
                    pass(connection, message->id, message->attempts, KQC_TIMEOUT, nullptr);
                    hooks.probe(connection, message->writtenAt);
                }
            }
            break;
        case Outbox::Due::Kind::ReportWaitOver:
            outbox.finish(due.id);
            handoff.release(due.id);
            break;
        case Outbox::Due::Kind::ForgetFinal: forgotten.push_back(due.key); break;
        case Outbox::Due::Kind::Retry: requeued = true; break;
        }
    }
    handoff.forgetFinals(forgotten);
    if (requeued) hooks.requeued();
    armDue();
    hooks.settled();
}

void Outcomes::stop() {
    dueTimer.cancel();
    dueArmedFor.reset();
}

}  // namespace kq::client
