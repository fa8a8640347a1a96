#include "outbox.h"

#include <algorithm>

namespace kq::client {

Outbox::Outbox(OutboxLimits limits, int connections, Capacity& capacity, OutboxStore* store)
    : limits(limits), capacity(capacity), store(store), inFlightBy(static_cast<std::size_t>(connections), 0) {}

void Outbox::add(Message message) {
    const std::string id = message.id;
    auto [it, added] = records.try_emplace(id, Record{{std::move(message)}, due.end(), due.end()});
    if (!added) return;
    Record& record = it->second;
    record.ttlDue = due.emplace(record.submitted + limits.ttl, Due{Due::Kind::Expired, id, 0});
    // A message recovered with writes behind it is in flight on no
    // connection: it goes first, like one of a dropped connection.
    if (record.attempts > 0) ready.push_front(id);
    else ready.push_back(id);
    enterStage(record, Message::Stage::Queued);
}

void Outbox::restore(Message message, std::optional<Clock::time_point> acceptedAt) {
    const std::string id = message.id;
    auto [it, added] = records.try_emplace(id, Record{{std::move(message)}, due.end(), due.end()});
    if (!added) return;
    Record& record = it->second;
    if (acceptedAt) {
        record.ttlDue = due.emplace(*acceptedAt + limits.ttl, Due{Due::Kind::ReportWaitOver, id, 0});
        enterStage(record, Message::Stage::Accepted);
        return;
    }
    record.ttlDue = due.emplace(record.submitted + limits.ttl, Due{Due::Kind::Expired, id, 0});
    ready.push_back(id);
    capacity.add();
    enterStage(record, Message::Stage::Queued);
}

Message* Outbox::nextToWrite() {
    while (!ready.empty()) {
        const auto it = records.find(ready.front());
        if (it != records.end() && it->second.stage == Message::Stage::Queued) return &it->second;
        ready.pop_front();
    }
    return nullptr;
}

void Outbox::markWritten(Message& message, int connection, std::int32_t transactionId, Clock::time_point now) {
    Record& record = recordOf(message);
    if (!ready.empty() && ready.front() == message.id) ready.pop_front();
    leaveStage(record);
    message.attempts += 1;
    message.connection = connection;
    message.transactionId = transactionId;
    message.writeSeq = nextWriteSeq++;
    dropDue(record.timeoutDue);
    record.timeoutDue = due.emplace(now + limits.acceptTimeout,
                                    Due{Due::Kind::AcceptTimeout, message.id, message.writeSeq});
    enterStage(record, Message::Stage::InFlight);
}

std::size_t Outbox::requeue(int connection) {
    std::vector<Record*> back;
    for (auto& [id, record] : records)
        if (record.stage == Message::Stage::InFlight && record.connection == connection)
            back.push_back(&record);
    std::sort(back.begin(), back.end(),
              [](const Record* a, const Record* b) { return a->writeSeq > b->writeSeq; });
    // Newest first onto the front, so the oldest write leads.
    for (Record* record : back) {
        leaveStage(*record);
        dropDue(record->timeoutDue);
        enterStage(*record, Message::Stage::Queued);
        ready.push_front(record->id);
    }
    return back.size();
}

Message* Outbox::find(const std::string& id) {
    const auto it = records.find(id);
    return it == records.end() ? nullptr : &it->second;
}

Message* Outbox::findInFlight(int connection, std::int32_t transactionId) {
    for (auto& [id, record] : records)
        if (record.stage == Message::Stage::InFlight && record.connection == connection &&
            record.transactionId == transactionId)
            return &record;
    return nullptr;
}

void Outbox::accept(Message& message, Clock::time_point now) {
    Record& record = recordOf(message);
    if (record.stage == Message::Stage::Accepted) return;
    leaveStage(record);
    capacity.release();
    dropDue(record.timeoutDue);
    // The report wait takes over the node of the ttl. Its deadline is most
    // often the latest of all, which the hint at the end finds at once;
    // otherwise the entry goes where emplace would put it.
    const Clock::time_point deadline = now + limits.ttl;
    Due wait{Due::Kind::ReportWaitOver, message.id, 0};
    if (record.ttlDue != due.end()) {
        DueList::node_type node = due.extract(record.ttlDue);
        node.key() = deadline;
        node.mapped() = std::move(wait);
        record.ttlDue = due.insert(due.end(), std::move(node));
    } else {
        record.ttlDue = due.emplace_hint(due.end(), deadline, std::move(wait));
    }
    enterStage(record, Message::Stage::Accepted);
    if (store) store->accepted(message);
}

void Outbox::finish(const std::string& id) {
    const auto it = records.find(id);
    if (it == records.end()) return;
    Record& record = it->second;
    if (record.stage != Message::Stage::Accepted) capacity.release();
    leaveStage(record);
    dropDue(record.timeoutDue);
    dropDue(record.ttlDue);
    if (store) store->finished(record);
    records.erase(it);
}

void Outbox::forgetReportLater(std::uint64_t key, Clock::time_point now) {
    reportedOrder.emplace_back(now + limits.duplicateMemory, key);
}

std::optional<Clock::time_point> Outbox::nextDue() const {
    std::optional<Clock::time_point> next;
    if (!due.empty()) next = due.begin()->first;
    if (!reportedOrder.empty() && (!next || reportedOrder.front().first < *next)) next = reportedOrder.front().first;
    return next;
}

std::vector<Outbox::Due> Outbox::takeDue(Clock::time_point now) {
    std::vector<Due> taken;
    while (!due.empty() && due.begin()->first <= now) {
        const auto first = due.begin();
        Due item = first->second;
        Record& record = records.at(item.id);
        // Each entry is the record's own ttl or time-out; forget the iterator.
        if (record.ttlDue == first) record.ttlDue = due.end();
        if (record.timeoutDue == first) record.timeoutDue = due.end();
        due.erase(first);
        taken.push_back(std::move(item));
    }
    while (!reportedOrder.empty() && reportedOrder.front().first <= now) {
        taken.push_back({Due::Kind::ForgetReported, {}, 0, reportedOrder.front().second});
        reportedOrder.pop_front();
    }
    return taken;
}

std::vector<Message*> Outbox::unaccepted() {
    std::vector<Message*> list;
    for (auto& [id, record] : records)
        if (record.stage != Message::Stage::Accepted) list.push_back(&record);
    std::sort(list.begin(), list.end(), [](const Message* a, const Message* b) { return a->order < b->order; });
    return list;
}

std::vector<std::string> Outbox::ids() const {
    std::vector<std::string> list;
    list.reserve(records.size());
    for (const auto& [id, record] : records) list.push_back(id);
    return list;
}

void Outbox::leaveStage(Record& record) {
    switch (record.stage) {
    case Message::Stage::Queued: --queuedCount; break;
    case Message::Stage::InFlight:
        --inFlightCount;
        --inFlightBy[static_cast<std::size_t>(record.connection)];
        break;
    case Message::Stage::Unconfirmed: --unconfirmedCount; break;
    case Message::Stage::Accepted: --awaitingCount; break;
    }
}

void Outbox::enterStage(Record& record, Message::Stage stage) {
    record.stage = stage;
    switch (stage) {
    case Message::Stage::Queued: ++queuedCount; break;
    case Message::Stage::InFlight:
        ++inFlightCount;
        ++inFlightBy[static_cast<std::size_t>(record.connection)];
        break;
    case Message::Stage::Unconfirmed: ++unconfirmedCount; break;
    case Message::Stage::Accepted: ++awaitingCount; break;
    }
}

void Outbox::dropDue(DueList::iterator& entry) {
    if (entry != due.end()) due.erase(entry);
    entry = due.end();
}

}  // namespace kq::client
