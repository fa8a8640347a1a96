/*
 * Builds each event on the stack, points it at the caller's strings and PDU, and hands it to the
 * application's callback before returning. The public notifiers all start from blankEvent and end
 * in emit, where silencing takes effect. Outcomes are tallied on the way, and outcome and inbound
 * share one field buffer.
 */
#include "events.h"

namespace kq::client {

kqc_event blankEvent(int type, int connection) {
    kqc_event event{};
    event.type = type;
    event.connection = connection;
    event.reason = "";
    event.message_id = "";
    event.status_code = "";
    event.status_message = "";
    return event;
}

void Events::state(int connection, int state, const std::string& reason, int retryInMs,
                   const GatewayPdu* reply) {
    kqc_event event = blankEvent(KQC_EVENT_STATE, connection);
    event.state = state;
    // Borrowed, not copied: the pointer need only last through the callback inside emit.
    event.reason = reason.c_str();
    event.retry_in_ms = retryInMs;
    const std::string* code = reply ? reply->find("statuscode") : nullptr;
    const std::string* text = reply ? reply->find("statusmessage") : nullptr;
    event.status_code = code ? code->c_str() : "";
    event.status_message = text ? text->c_str() : "";
    emit(event);
}

void Events::log(int connection, int level, const std::string& line) {
    kqc_event event = blankEvent(KQC_EVENT_LOG, connection);
    event.log_level = level;
    event.reason = line.c_str();
    emit(event);
}

void Events::outcome(int connection, const std::string& id, int attempts, int result, const GatewayPdu* pdu,
                     std::string_view note) {
    // Counted ahead of emit, so an outcome enters the totals even when silenced or without a
    // callback.
    count(result);
    kqc_event event = blankEvent(KQC_EVENT_OUTCOME, connection);
    event.message_id = id.c_str();
    event.outcome = result;
    event.attempts = attempts;
    // The decoded PDU outlives the callback: its values are pointed at.
    const std::string* code = pdu ? pdu->find("statuscode") : nullptr;
    const std::string* text = pdu ? pdu->find("statusmessage") : nullptr;
    // The buffer may still hold an earlier event's fields; without a PDU it must be emptied or
    // they would be reported again.
    if (pdu) fieldViews(*pdu, views);
    else views.clear();
    event.status_code = code ? code->c_str() : "";
    // A string_view need not end in a NUL, so the note is copied into a local that outlives emit.
    // With a PDU the note is dropped, even if that PDU has no statusmessage.
    const std::string noted(pdu ? std::string_view{} : note);
    event.status_message = text ? text->c_str() : noted.c_str();
    event.fields = views.empty() ? nullptr : views.data();
    event.field_count = views.size();
    emit(event);
}

void Events::inbound(int connection, const GatewayPdu& pdu) {
    kqc_event event = blankEvent(KQC_EVENT_INBOUND, connection);
    fieldViews(pdu, views);
    event.fields = views.data();
    event.field_count = views.size();
    emit(event);
}

void Events::room() {
    kqc_event event = blankEvent(KQC_EVENT_ROOM, -1);
    emit(event);
}

void Events::count(int result) {
    switch (result) {
    case KQC_ACCEPTED: ++accepted; break;
    case KQC_REJECTED: ++rejected; break;
    case KQC_DELIVERED: ++delivered; break;
    case KQC_FAILED: ++failed; break;
    case KQC_TIMEOUT: ++timeouts; break;
    case KQC_EXPIRED: ++expired; break;
    case KQC_DEFERRED: ++deferred; break;
    default: break;
    }
}

void Events::countsInto(kqc_stats& stats) const {
    // Each counter is loaded on its own, so an outcome counted meanwhile may show in one total and
    // not another.
    stats.accepted = accepted;
    stats.rejected = rejected;
    stats.delivered = delivered;
    stats.failed = failed;
    stats.timeouts = timeouts;
    stats.expired = expired;
    stats.deferred = deferred;
}

void Events::emit(kqc_event& event) {
    if (silenced || !callback) return;
    try {
        callback(&event, context);
    } catch (...) {
        // Nothing may unwind through the loop from an application's callback.
    }
}

}  // namespace kq::client
