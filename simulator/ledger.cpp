/*
 * Keeps the record of a session's traffic in both directions and answers questions about it.
 * Received bytes are cut into frames, sorted into requests, acknowledgements and unparsable ones,
 * and counted; sent frames are counted too, and those that call for an acknowledgement are entered
 * in awaited under a rising sequence number. The open map leads from transaction id and action to
 * those numbers, so an arriving acknowledgement finds its entry. One mutex guards this state, and
 * the waiting calls sleep on it until traffic wakes them or their deadline passes. Without
 * keepPdus the counters go on, but PDUs and settled entries are not kept.
 */
#include "ledger.h"

#include "text.h"

#include <algorithm>

namespace kq::sim {
namespace {

constexpr char AckStatusKey[] = "acceptreport.statuscode";
constexpr char Unparsable[] = "(unparsable)";
constexpr char Throttled[] = "throttled";

bool isAwaitedAction(std::string_view action) {
    return action == "sendmessage" || action == "deliveryreport" || action == "messagereceived";
}

// ETX never occurs inside a frame, so it cannot join two values into one key.
std::string ackKey(std::string_view transactionId, std::string_view action) {
    std::string key(transactionId);
    key += ETX;
    key += action;
    return key;
}

// Drops the first and last byte without looking at them; fewer than two bytes give an empty body.
// The result points into frame, which must outlive it.
std::string_view bodyOf(std::string_view frame) {
    return frame.size() >= 2 ? frame.substr(1, frame.size() - 2) : std::string_view();
}

// The first ETX has to be the last byte, so two frames in one write do not pass.
bool isSingleFrame(std::string_view bytes) {
    return bytes.size() >= 2 && bytes.front() == STX && bytes.find(ETX) == bytes.size() - 1;
}

// An acceptance or report says success with status 0, or with none at all.
bool succeeded(const FieldList& fields) {
    const std::string status = valueOf(fields, "statuscode");
    return status.empty() || status == "0";
}

}  // namespace

Ledger::Ledger(bool keepPdus) : keepPdus(keepPdus) {}

std::vector<ReceivedFrame> Ledger::received(std::string_view bytes, Clock::time_point now, bool wake) {
    std::vector<std::string> frames;
    std::vector<ReceivedFrame> result;
    {
        std::lock_guard guard(lock);
        // The cutter keeps an unfinished frame between calls: half a frame gives an empty result
        // now, and the whole frame is returned by the call that completes it.
        cutter.feed(bytes, frames);
        result.reserve(frames.size());
        for (auto& frame : frames) result.push_back(classify(std::move(frame), now));
    }
    if (wake && !result.empty()) changed.notify_all();
    return result;
}

ReceivedFrame Ledger::classify(std::string frame, Clock::time_point now) {
    ReceivedFrame result;
    if (!frame.empty() && frame.front() == STX) result.fields = fieldsOf(bodyOf(frame));
    result.action = valueOf(result.fields, "action");
    result.transactionId = valueOf(result.fields, "transactionid");
    // A PDU without an action field is unparsable, as is a frame not starting with STX, which got
    // no fields. One with an empty action goes on and is counted under the empty name.
    if (result.action.empty() && !has(result.fields, "action")) {
        result.kind = ReceivedFrame::Kind::Unparsable;
        ++unparsable;
    } else if (has(result.fields, AckStatusKey)) {
        result.kind = ReceivedFrame::Kind::Acknowledgement;
        ++acks[result.action];
        matchAcknowledgement(result, now);
    } else {
        result.kind = ReceivedFrame::Kind::Request;
        ++requests[result.action];
        // Counts up here and down in sent(): after three SMS without an answer mostAtOnce is 3,
        // and it stays there when the answers come.
        if (result.action == "sendmessage") mostAtOnce = std::max(mostAtOnce, ++unanswered);
    }
    ++inboundCount;
    if (keepPdus) inbound.push_back({frame, toMap(result.fields), now});
    result.raw = std::move(frame);
    return result;
}

void Ledger::matchAcknowledgement(ReceivedFrame& frame, Clock::time_point now) {
    const std::string key = ackKey(frame.transactionId, frame.action);
    // The client's bytes go into the note escaped, as every log line holds them.
    const std::string action = printable(frame.action);
    const auto subjectOf = [&](const AwaitedAck& ack) {
        return ack.messageId.empty() ? "transactionid=" + printable(frame.transactionId) : printable(ack.messageId);
    };
    const auto queue = open.find(key);
    if (queue != open.end() && !queue->second.empty()) {
        // A transaction id may come up again, so the oldest open PDU with this key is settled
        // first. If entries 4 and 9 share a key, the first acknowledgement closes 4 and the second
        // closes 9.
        const std::uint64_t sequence = queue->second.front();
        queue->second.erase(queue->second.begin());
        if (queue->second.empty()) open.erase(queue);
        AwaitedAck& ack = awaited.at(sequence).ack;
        ack.acknowledged = true;
        ack.acknowledgedAt = now;
        ++acknowledgedTotal;
        if (ack.action == "deliveryreport") ++reportsAcknowledged;
        if (ack.action == "messagereceived") ++inboundAcknowledged;
        frame.ackNote = "ack of " + action + " " + subjectOf(ack);
        // Keeping the entry lets a repeated acknowledgement be recognised, and ensures that the
        // at() below finds it. Without keepPdus the entry goes, after the note has read it, and a
        // repeat is noted as unknown.
        if (keepPdus) lastAcknowledged[key] = sequence;
        else awaited.erase(sequence);
        return;
    }
    const auto last = lastAcknowledged.find(key);
    if (last != lastAcknowledged.end()) {
        frame.ackNote = "repeated ack of " + action + " " + subjectOf(awaited.at(last->second).ack);
        return;
    }
    frame.ackNote = "ack of unknown " + action + " transactionid=" + printable(frame.transactionId);
}

SentBytes Ledger::sent(std::string_view bytes, Clock::time_point now) {
    SentBytes result;
    std::vector<std::string> frames;
    // A fresh cutter for each call: a frame split over two calls is not joined, and the bytes left
    // over are returned as unframed.
    FrameCutter cut;
    cut.feed(bytes, frames);
    result.unframed = cut.tail();
    {
        std::lock_guard guard(lock);
        // Kept as one entry per call, with fields if the bytes are exactly one frame. Two frames
        // sent together give one entry without fields, though the counters below see both.
        if (keepPdus)
            outbound.push_back(
                {std::string(bytes), isSingleFrame(bytes) ? toMap(fieldsOf(bodyOf(bytes))) : FieldMap{}, now});
        for (const auto& frame : frames) {
            const std::string_view body = bodyOf(frame);
            const FieldList fields = fieldsOf(body);
            const std::string action = valueOf(fields, "action");
            ++sentActions[action.empty() ? Unparsable : action];
            if (action == "sendmessage") {
                // A refusal to take it now is told apart from a refusal of the SMS.
                if (succeeded(fields)) ++accepted;
                else if (percentDecode(valueOf(fields, "statusmessage")) == Throttled) ++throttled;
                else ++rejected;
                // An answer may be sent with no request open, as from a script, so the count stops
                // at zero.
                if (unanswered > 0) --unanswered;
            }
            if (action == "deliveryreport") {
                ++reportsSent;
                if (!succeeded(fields)) ++failed;
            }
            if (action == "messagereceived") ++inboundSent;
            if (isAwaitedAction(action)) await(fields, now);
            result.bodies.emplace_back(body);
        }
    }
    changed.notify_all();
    return result;
}

void Ledger::await(const FieldList& fields, Clock::time_point now) {
    Awaited entry;
    entry.ack.transactionId = valueOf(fields, "transactionid");
    entry.ack.action = valueOf(fields, "action");
    if (entry.ack.action != "messagereceived") entry.ack.messageId = percentDecode(valueOf(fields, "messageid"));
    entry.ack.sentAt = now;
    entry.statusCode = valueOf(fields, "statuscode");
    entry.statusMessage = percentDecode(valueOf(fields, "statusmessage"));
    // The caller holds the lock. Sequence numbers rise, so awaited is walked in the order of
    // sending.
    const std::uint64_t sequence = nextAwaited++;
    open[ackKey(entry.ack.transactionId, entry.ack.action)].push_back(sequence);
    awaited.emplace(sequence, std::move(entry));
}

std::string Ledger::unframed() const {
    std::lock_guard guard(lock);
    return cutter.tail();
}

std::size_t Ledger::unframedSize() const {
    std::lock_guard guard(lock);
    return cutter.tail().size();
}

std::vector<OpenReport> Ledger::handOnOpenReports() {
    std::vector<OpenReport> reports;
    std::lock_guard guard(lock);
    for (auto it = awaited.begin(); it != awaited.end();) {
        Awaited& entry = it->second;
        if (entry.ack.action != "deliveryreport" || entry.ack.acknowledged || entry.handedOn) {
            ++it;
            continue;
        }
        reports.push_back({entry.ack.messageId, entry.statusCode, entry.statusMessage});
        entry.handedOn = true;
        ++reportsHandedOn;
        auto& queue = open[ackKey(entry.ack.transactionId, entry.ack.action)];
        // Removed by number, as another report with the same key may still be open. A late
        // acknowledgement no longer finds this entry, so a report is not counted both as handed on
        // and as acknowledged.
        std::erase(queue, it->first);
        if (queue.empty()) open.erase(ackKey(entry.ack.transactionId, entry.ack.action));
        it = keepPdus ? std::next(it) : awaited.erase(it);
    }
    return reports;
}

std::vector<Pdu> Ledger::receivedPdus() const {
    std::lock_guard guard(lock);
    return inbound;
}

std::vector<Pdu> Ledger::sentPdus() const {
    std::lock_guard guard(lock);
    return outbound;
}

std::size_t Ledger::countAction(const std::string& action) const {
    std::lock_guard guard(lock);
    const auto found = requests.find(action);
    return found == requests.end() ? 0 : found->second;
}

std::size_t Ledger::receivedCount() const {
    std::lock_guard guard(lock);
    return inboundCount;
}

std::vector<AwaitedAck> Ledger::awaitedAcks() const {
    std::lock_guard guard(lock);
    std::vector<AwaitedAck> list;
    // With keepPdus this lists settled PDUs as well as open ones; otherwise those still open are
    // left.
    for (const auto& [sequence, entry] : awaited) list.push_back(entry.ack);
    return list;
}

std::size_t Ledger::acknowledgedReports() const {
    std::lock_guard guard(lock);
    return reportsAcknowledged;
}

std::size_t Ledger::unacknowledgedReports() const {
    std::lock_guard guard(lock);
    // The two groups taken off do not overlap, so the difference cannot go below zero: 10 sent, 6
    // acknowledged and 1 handed on leave 3.
    return reportsSent - reportsAcknowledged - reportsHandedOn;
}

std::size_t Ledger::acknowledgements() const {
    std::lock_guard guard(lock);
    return acknowledgedTotal;
}

std::size_t Ledger::mostUnanswered() const {
    std::lock_guard guard(lock);
    return mostAtOnce;
}

bool Ledger::waitFor(const std::function<bool(const std::vector<Pdu>&)>& done, Millis deadline) const {
    std::unique_lock guard(lock);
    // done runs with the lock held, so it must not call the ledger. Without keepPdus inbound stays
    // empty and done sees no PDU.
    return changed.wait_for(guard, deadline, [&] { return done(inbound); });
}

bool Ledger::waitForPdus(std::size_t count, Millis deadline) const {
    std::unique_lock guard(lock);
    // Uses the counter, not inbound, so it works without kept PDUs too; acknowledgements and
    // unparsable frames count as well.
    return changed.wait_for(guard, deadline, [&] { return inboundCount >= count; });
}

bool Ledger::waitForAction(const std::string& action, std::size_t count, Millis deadline) const {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, deadline, [&] {
        const auto found = requests.find(action);
        return found != requests.end() && found->second >= count;
    });
}

bool Ledger::waitForAcknowledgements(std::size_t count, Millis deadline) const {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, deadline, [&] { return acknowledgedTotal >= count; });
}

void Ledger::addTo(Summary& summary, int sessionId) const {
    std::lock_guard guard(lock);
    for (const auto& [action, count] : requests) summary.receivedByAction[action] += count;
    for (const auto& [action, count] : acks) summary.receivedByAction["ack " + action] += count;
    if (unparsable) summary.receivedByAction[Unparsable] += unparsable;
    for (const auto& [action, count] : sentActions) summary.sentByAction[action] += count;
    summary.reportsSent += reportsSent;
    summary.reportsAcknowledged += reportsAcknowledged;
    summary.reportsHandedOn += reportsHandedOn;
    summary.accepted += accepted;
    summary.rejected += rejected;
    summary.throttled += throttled;
    // A peak is not added up like the counts around it: sessions that reached 3 and 5 give 5, not
    // 8.
    summary.mostUnanswered = std::max(summary.mostUnanswered, mostAtOnce);
    summary.failed += failed;
    summary.inboundSent += inboundSent;
    summary.inboundAcknowledged += inboundAcknowledged;
    for (const auto& [sequence, entry] : awaited)
        if (entry.ack.action == "deliveryreport" && !entry.ack.acknowledged && !entry.handedOn)
            summary.unacknowledgedReports.push_back("session " + std::to_string(sessionId) + " message " +
                                                    entry.ack.messageId);
}

}  // namespace kq::sim
