#include "outcomes.h"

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

Outcomes::Outcomes(Loop& loop, Outbox& outbox, Handoff& handoff, Events& events, Hooks hooks)
    : loop(loop), outbox(outbox), handoff(handoff), events(events), hooks(std::move(hooks)), dueTimer(loop.context()) {}

ConnectionHost::Reply Outcomes::handle(int connection, std::string_view body) {
    decodePdu(body, decoded);
    const GatewayPdu& pdu = decoded;
    switch (pdu.kind) {
    case PduKind::Acceptance: onAcceptance(connection, pdu); break;
    case PduKind::Report: onReport(connection, pdu); break;
    case PduKind::Inbound: events.inbound(connection, pdu); break;
    case PduKind::Other: return {};
    }
    // After the callback: the gateway hears of it once the application has.
    return {protocol::acknowledgement(pdu.acknowledge->transactionId, pdu.acknowledge->action), 0};
}

void Outcomes::onAcceptance(int connection, const GatewayPdu& pdu) {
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
        events.log(connection, KQC_LOG_INFO,
                   "acceptance for unknown message " + (id ? *id : std::string("(no messageid)")));
        return;
    }
    if (message->stage == Message::Stage::Accepted) return;  // said twice

    if (isSuccess(pdu.find("statuscode"))) {
        accept(connection, *message, &pdu, Clock::now());
        armDue();
    } else {
        endUnaccepted(connection, *message, KQC_REJECTED, &pdu);
    }
}

void Outcomes::onReport(int connection, const GatewayPdu& pdu) {
    const std::string* found = pdu.find("messageid");
    if (!found || found->empty()) {
        events.log(connection, KQC_LOG_WARNING, "delivery report without a messageid");
        return;
    }
    const std::string id = *found;
    // Remembered before it is passed on: acknowledged again, it is passed on once.
    const auto now = Clock::now();
    const std::uint64_t key = idKey(id);
    if (!handoff.rememberReport(key)) return;
    outbox.forgetReportLater(key, now);

    const int result = isSuccess(pdu.find("statuscode")) ? KQC_DELIVERED : KQC_FAILED;
    if (Message* message = outbox.find(id)) {
        // A report ahead of the acceptance is the acceptance too.
        if (message->stage != Message::Stage::Accepted) accept(connection, *message, nullptr, now);
        events.outcome(connection, message->id, message->attempts, result, &pdu);
        // The id stays in use while the report is remembered.
        outbox.finish(id);
        handoff.release(id);
    } else {
        events.outcome(connection, id, 0, result, &pdu);
    }
    armDue();
}

void Outcomes::accept(int connection, Message& message, const GatewayPdu* pdu, Clock::time_point now) {
    outbox.accept(message, now);
    events.outcome(connection, message.id, message.attempts, KQC_ACCEPTED, pdu);
}

void Outcomes::endUnaccepted(int connection, Message& message, int outcome, const GatewayPdu* pdu) {
    const std::string id = message.id;  // the record goes before the event
    const int attempts = message.attempts;
    outbox.finish(id);
    events.outcome(connection, id, attempts, outcome, pdu);
    handoff.release(id);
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
        loop.retime();
        return;
    }
    dueTimer.expires_at(*next);
    dueTimer.async_wait([this](const asio::error_code& error) {
        if (error) return;
        dueArmedFor.reset();
        onDue();
    });
}

void Outcomes::onDue() {
    std::vector<std::uint64_t> forgotten;
    for (const Outbox::Due& due : outbox.takeDue(Clock::now())) {
        switch (due.kind) {
        case Outbox::Due::Kind::Expired:
            if (Message* message = outbox.find(due.id); message && message->stage != Message::Stage::Accepted)
                endUnaccepted(message->connection, *message, KQC_EXPIRED, nullptr);
            break;
        case Outbox::Due::Kind::AcceptTimeout:
            if (Message* message = outbox.find(due.id);
                message && message->stage == Message::Stage::InFlight && message->writeSeq == due.writeSeq) {
                const int connection = message->connection;
                events.outcome(connection, message->id, message->attempts, KQC_TIMEOUT);
                hooks.probe(connection);
            }
            break;
        case Outbox::Due::Kind::ReportWaitOver:
            outbox.finish(due.id);
            handoff.release(due.id);
            break;
        case Outbox::Due::Kind::ForgetReported: forgotten.push_back(due.key); break;
        }
    }
    handoff.forgetReports(forgotten);
    armDue();
    hooks.settled();
}

void Outcomes::stop() {
    dueTimer.cancel();
    dueArmedFor.reset();
}

}  // namespace kq::client
