/*
 * Keeps every message not yet finished in `records` and moves it from queue to connection to
 * report wait. add() or restore() puts it in, nextToWrite() offers the next one, writeRecorded()
 * and markWritten() turn it into a write, and accept(), defer(), requeue() or hold() follow from
 * what becomes of it, until finish() erases it. A change of stage calls leaveStage() before
 * enterStage(), which keep the counts. The queues hold ids only and may name messages that have
 * moved on, so their readers check the stage. Deadlines sit in time order, where nextDue() looks
 * and takeDue() takes them out.
 */
#include "outbox.h"

#include <algorithm>
#include <limits>

namespace kq::client {

// `store` may be null; then nothing is recorded and writes wait for no record. inFlightBy has one
// counter per connection, and its size also sets how far nextToWrite() looks past waiting records.
Outbox::Outbox(OutboxLimits limits, int connections, Capacity& capacity, OutboxStore* store)
    : limits(limits), capacity(capacity), store(store), inFlightBy(static_cast<std::size_t>(connections), 0) {}

// Takes no capacity itself, though accept() or finish() will release one for this message, so the
// caller must have counted it before. An id already present is ignored.
void Outbox::add(Message message) {
    // Copied first, because the Record below is built from the moved message even when the id
    // turns out to be taken.
    const std::string id = message.id;
    auto [it, added] = records.try_emplace(id, Record{{std::move(message)}, due.end(), due.end()});
    if (!added) return;
    Record& record = it->second;
    record.ttlDue = due.emplace(record.submitted + validityOf(record), Due{Due::Kind::Expired, id, 0});
    // A message recovered with writes behind it is in flight on no
    // connection: it goes first, like one of a dropped connection.
    if (record.attempts > 0) readyOf(record).push_front(id);
    else readyOf(record).push_back(id);
    enterStage(record, Message::Stage::Queued);
}

// Puts a message from an earlier run back into the stage it had. Unlike add(), it takes the
// capacity itself, except for an accepted message, whose share accept() would already have
// released.
void Outbox::restore(Message message, std::optional<Clock::time_point> acceptedAt, bool unconfirmed,
                     bool heldBack) {
    const std::string id = message.id;
    auto [it, added] = records.try_emplace(id, Record{{std::move(message)}, due.end(), due.end()});
    if (!added) return;
    Record& record = it->second;
    if (acceptedAt) {
        record.content.reset();
        // The wait counts from the acceptance of that time, not from now, so one that ran out in
        // between is due at the next takeDue().
        record.ttlDue =
            reportWaits.emplace(*acceptedAt + validityOf(record), Due{Due::Kind::ReportWaitOver, id, 0});
        enterStage(record, Message::Stage::Accepted);
        return;
    }
    record.ttlDue = due.emplace(record.submitted + validityOf(record), Due{Due::Kind::Expired, id, 0});
    capacity.add();
    if (unconfirmed) {
        record.content.reset();
        enterStage(record, Message::Stage::Unconfirmed);
        return;
    }
    // A message held back counts as queued, but nextToWrite() cannot see it until
    // releaseHeldBack() moves its id to a ready queue.
    if (heldBack) this->heldBack.push_back(id);
    else readyOf(record).push_back(id);
    enterStage(record, Message::Stage::Queued);
}

void Outbox::releaseHeldBack() {
    // Going from the back and pushing to the front keeps the order: A, B held back before a queue
    // of C gives B, C and then A, B, C. Ids finished meanwhile are dropped.
    while (!heldBack.empty()) {
        if (const auto it = records.find(heldBack.back()); it != records.end())
            readyOf(it->second).push_front(heldBack.back());
        heldBack.pop_back();
    }
}

// Offers a message without taking it out; markWritten() does that. High priority goes before
// normal, and within each the released retries go before the ready queue. The result may still be
// waiting for its record, so writeRecorded() has to be asked before the write.
Message* Outbox::nextToWrite(std::uint64_t recordsCommitted) {
    const auto recording = [&](const Message& message) {
        // The record for the coming write has been asked for but is not committed yet.
        return message.recordedWrite == message.attempts + 1 && message.recordTicket > recordsCommitted;
    };
    for (const bool high : {true, false}) {
        auto& again = retries[high ? 1 : 0];
        while (!again.empty()) {
            const auto it = records.find(again.begin()->second);
            // Retries are in submission order, and the first is returned even while its record is
            // waiting.
            if (it != records.end() && it->second.stage == Message::Stage::Queued) return &it->second;
            again.erase(again.begin());
        }
        std::deque<std::string>* queue = high ? &readyHigh : &ready;
        while (!queue->empty()) {
            const auto it = records.find(queue->front());
            // Only stale ids at the front are removed here; those further back are skipped below
            // until they reach the front.
            if (it != records.end() && it->second.stage == Message::Stage::Queued) break;
            queue->pop_front();
        }
        // At most one waiting record per connection lies ahead; when all
        // of those wait, the first does, so no priority is passed over.
        Message* first = nullptr;
        // With 2 connections up to 3 entries are looked at: if the first two wait for tickets 8
        // and 9 and 7 is committed, the third can still be written.
        const std::size_t looked = std::min(queue->size(), inFlightBy.size() + 1);
        for (std::size_t i = 0; i < looked; ++i) {
            const auto it = records.find((*queue)[i]);
            if (it == records.end() || it->second.stage != Message::Stage::Queued) continue;
            if (!recording(it->second)) return &it->second;
            if (!first) first = &it->second;
        }
        if (first) return first;
    }
    return nullptr;
}

// Asks the store for one record per write and says whether it is committed. With attempts 0 the
// first call sets recordedWrite to 1 and, say, ticket 5; it returns false while 4 is committed and
// true from 5 on, without asking again.
bool Outbox::writeRecorded(Message& message, std::uint64_t committedThrough) {
    if (!store) return true;
    if (message.recordedWrite != message.attempts + 1) {
        store->writing(message);
        message.recordedWrite = message.attempts + 1;
        // Read straight after writing(), so that it is the ticket of this record and not of a
        // later one.
        message.recordTicket = store->lastTicket();
    }
    return message.recordTicket <= committedThrough;
}

void Outbox::markWritten(Message& message, int connection, std::int32_t transactionId, Clock::time_point now) {
    Record& record = recordOf(message);
    // Taken from near the front: one behind a record still waiting.
    std::deque<std::string>& queue = readyOf(record);
    // The same window as in nextToWrite(), so a message it has just offered is found here, unless
    // it came from the retries.
    const auto near = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), inFlightBy.size() + 1));
    if (const auto at = std::find(queue.begin(), near, message.id); at != near) queue.erase(at);
    retries[message.high ? 1 : 0].erase(message.order);
    leaveStage(record);
    message.attempts += 1;
    message.connection = connection;
    message.transactionId = transactionId;
    // Grows with each write and goes into the time-out entry too, so that entry names one write
    // and not just the message.
    message.writeSeq = nextWriteSeq++;
    message.writtenAt = now;
    dropDue(record.timeoutDue);
    record.timeoutDue = due.emplace(now + limits.acceptTimeout,
                                    Due{Due::Kind::AcceptTimeout, message.id, message.writeSeq});
    // Must come after the connection is set, since the count per connection is taken from it.
    enterStage(record, Message::Stage::InFlight);
}

std::vector<Message*> Outbox::inFlightList(int connection) {
    std::vector<Message*> list;
    for (auto& [id, record] : records)
        if (record.stage == Message::Stage::InFlight && record.connection == connection) list.push_back(&record);
    // Oldest write first; handed to requeue() in this order, the messages go out again as they
    // went before.
    std::sort(list.begin(), list.end(),
              [](const Message* a, const Message* b) { return a->writeSeq < b->writeSeq; });
    return list;
}

void Outbox::requeue(const std::vector<Message*>& messages) {
    // The last onto the front first, so the first given leads.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        Record& record = recordOf(**it);
        // Still needs the connection of the lost write, to lower that connection's count.
        leaveStage(record);
        dropDue(record.timeoutDue);
        enterStage(record, Message::Stage::Queued);
        readyOf(record).push_front(record.id);
    }
}

void Outbox::unwrite(Message& message) {
    // The write does not count. With attempts back from 1 to 0, a recordedWrite of 1 matches the
    // next write again, so its record serves without a second one.
    message.attempts -= 1;
    requeue({&message});
}

void Outbox::defer(Message& message, Clock::time_point retryAt) {
    Record& record = recordOf(message);
    leaveStage(record);
    dropDue(record.timeoutDue);
    message.deferrals += 1;
    // Keyed by submission order, not by time, because forEachUnheld() decides by order who waits
    // for whom.
    deferredWaits[message.high ? 1 : 0].emplace(message.order, std::make_pair(retryAt, message.id));
    enterStage(record, Message::Stage::Deferred);
}

// A deferred message waits for those submitted before it that were deferred
// as often or less, whose back-offs are alike: they go again in their order.
// One deferred more often waits out a longer back-off of its own and holds
// none back. `visit` sees each wait nothing before it holds back, and says
// whether it ends now; one that does not holds back those after it.
template <class Waits, class Visit>
void Outbox::forEachUnheld(Waits& waits, Visit visit) const {
    // Example in submission order: deferrals 2 not yet due, 1 due, 2 due. The first stays and sets
    // 2, the second is below 2 and goes, the third is not below 2 and is held back.
    int leastWaiting = std::numeric_limits<int>::max();
    // A deferred message has at least 1 deferral, so once one with 1 is waiting, nothing after it
    // can pass.
    for (auto it = waits.begin(); it != waits.end() && leastWaiting > 1; ++it) {
        const int deferrals = records.at(it->second.second).deferrals;
        if (deferrals < leastWaiting && visit(it)) continue;
        leastWaiting = std::min(leastWaiting, deferrals);
    }
}

void Outbox::releaseDeferred(Clock::time_point now, std::vector<Due>& taken) {
    for (auto& waits : deferredWaits) {
        // Collected first and moved afterwards, as leaveStage() erases from the very list being
        // walked.
        std::vector<Record*> released;
        // A released one holds nothing back; one still waiting does.
        forEachUnheld(waits, [&](auto it) {
            if (it->second.first > now) return false;
            released.push_back(&records.at(it->second.second));
            return true;
        });
        if (released.empty()) continue;
        for (Record* record : released) {
            leaveStage(*record);
            enterStage(*record, Message::Stage::Queued);
            retries[record->high ? 1 : 0].emplace(record->order, record->id);
            taken.push_back({Due::Kind::Retry, record->id, 0, 0});
        }
    }
}

// The message keeps its capacity and its validity entry in `due`, so it still expires unless
// accepted or finished before.
void Outbox::hold(Message& message) {
    Record& record = recordOf(message);
    leaveStage(record);
    dropDue(record.timeoutDue);
    // Never written again, so only its id is needed from here on.
    record.content.reset();
    enterStage(record, Message::Stage::Unconfirmed);
    if (store) store->held(message);
}

// False once takeDue() has handed the time-out out or the message has left the write behind.
bool Outbox::acceptTimeoutPending(Message& message) { return recordOf(message).timeoutDue != due.end(); }

Message* Outbox::find(const std::string& id) {
    const auto it = records.find(id);
    return it == records.end() ? nullptr : &it->second;
}

// The stage is checked too, since a queued message still carries the connection and transaction id
// of its last write.
Message* Outbox::findInFlight(int connection, std::int32_t transactionId) {
    for (auto& [id, record] : records)
        if (record.stage == Message::Stage::InFlight && record.connection == connection &&
            record.transactionId == transactionId)
            return &record;
    return nullptr;
}

void Outbox::accept(Message& message, Clock::time_point now) {
    Record& record = recordOf(message);
    // A second acceptance must not release the capacity twice or start the report wait anew.
    if (record.stage == Message::Stage::Accepted) return;
    leaveStage(record);
    capacity.release();
    dropDue(record.timeoutDue);
    // Has to run before enterStage(), because dropTtl() picks the list by the stage the entry was
    // made in.
    dropTtl(record);
    // Its report needs the id only.
    record.content.reset();
    // Acceptances come in time order, so the wait goes at the end almost
    // always, which the hint finds at once.
    record.ttlDue = reportWaits.emplace_hint(reportWaits.end(), now + validityOf(record),
                                             Due{Due::Kind::ReportWaitOver, message.id, 0});
    enterStage(record, Message::Stage::Accepted);
    if (store) store->accepted(message);
}

// Works from any stage. Ids left in the ready queues or retries are not searched for;
// nextToWrite() drops them when it meets them.
void Outbox::finish(const std::string& id) {
    const auto it = records.find(id);
    if (it == records.end()) return;
    Record& record = it->second;
    if (record.stage != Message::Stage::Accepted) capacity.release();
    // For a deferred message this also removes its wait, which forEachUnheld() relies on when it
    // looks up the record with at().
    leaveStage(record);
    dropDue(record.timeoutDue);
    dropTtl(record);
    if (!record.key.empty()) {
        const auto now = Clock::now();
        // Before the message goes, so no crash in between forgets the key.
        if (store) store->keySpent({record.key, record.id, now + limits.ttl});
        if (keySpent) keySpent(record.key, now);
    }
    if (store) store->finished(record);
    records.erase(it);
}

// Keeps `remembered` sorted by end time and returns the key pushed out when the bound is passed,
// so the caller can forget it as well. That is the one ending soonest, which may be the key just
// given.
std::optional<std::uint64_t> Outbox::rememberFinal(std::uint64_t key, Clock::time_point until,
                                                  const std::string* id, const OutboxStore::Ended* ended) {
    if (store && id && ended) store->finalOutcome(*id, until, *ended);
    // Nearly always the latest; a remembered one from an earlier run may
    // end sooner and goes where its time puts it.
    if (remembered.empty() || remembered.back().first <= until) {
        remembered.emplace_back(until, key);
    } else {
        // With ends 10, 20 and 30, a new end of 20 goes between 20 and 30, behind its equal.
        const auto at = std::upper_bound(remembered.begin(), remembered.end(), until,
                                         [](Clock::time_point t, const auto& entry) { return t < entry.first; });
        remembered.emplace(at, until, key);
    }
    if (remembered.size() <= limits.maxRemembered) return std::nullopt;
    const std::uint64_t oldest = remembered.front().second;
    remembered.pop_front();
    return oldest;
}

Message* Outbox::oldestAwaiting() {
    if (reportWaits.empty()) return nullptr;
    // The one whose report wait ends first, which need not be the first accepted when validities
    // differ.
    return find(reportWaits.begin()->second.id);
}

std::optional<Clock::time_point> Outbox::nextDue() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point when) {
        if (!next || when < *next) next = when;
    };
    if (!due.empty()) consider(due.begin()->first);
    if (!reportWaits.empty()) consider(reportWaits.begin()->first);
    if (!remembered.empty()) consider(remembered.front().first);
    // Those held back go with or after one that holds them.
    for (const auto& waits : deferredWaits)
        forEachUnheld(waits, [&](auto it) {
            consider(it->second.first);
            // Counting each visited wait as still waiting stops the walk early: waits with 1
            // deferral ending at 20 and then at 10 give 20, as the second cannot go before the
            // first.
            return false;
        });
    return next;
}

// Takes out what is due but, apart from releasing deferred messages, changes no stage; acting on
// the entries is left to the caller. The list goes by kind, not by time across kinds.
std::vector<Outbox::Due> Outbox::takeDue(Clock::time_point now) {
    std::vector<Due> taken;
    while (!due.empty() && due.begin()->first <= now) {
        const auto first = due.begin();
        Due item = first->second;
        Record& record = records.at(item.id);
        // Each entry is the record's own ttl or time-out; forget the iterator.
        if (record.ttlDue == first) record.ttlDue = due.end();
        // A stale iterator left here would make a later dropDue() erase an entry that is gone.
        if (record.timeoutDue == first) record.timeoutDue = due.end();
        due.erase(first);
        taken.push_back(std::move(item));
    }
    while (!reportWaits.empty() && reportWaits.begin()->first <= now) {
        const auto first = reportWaits.begin();
        // The record is looked up before the entry, and the id in it, is moved away.
        records.at(first->second.id).ttlDue = reportWaits.end();
        taken.push_back(std::move(first->second));
        reportWaits.erase(first);
    }
    while (!remembered.empty() && remembered.front().first <= now) {
        taken.push_back({Due::Kind::ForgetFinal, {}, 0, remembered.front().second});
        remembered.pop_front();
    }
    // A message can be in the list twice, as Expired and then as Retry, when both times have come.
    releaseDeferred(now, taken);
    return taken;
}

std::vector<Message*> Outbox::unaccepted() {
    std::vector<Message*> list;
    for (auto& [id, record] : records)
        if (record.stage != Message::Stage::Accepted) list.push_back(&record);
    std::sort(list.begin(), list.end(), [](const Message* a, const Message* b) { return a->order < b->order; });
    return list;
}

// Copies, so the caller may finish messages while going through the list.
std::vector<std::string> Outbox::ids() const {
    std::vector<std::string> list;
    list.reserve(records.size());
    for (const auto& [id, record] : records) list.push_back(id);
    return list;
}

// Undoes the counts of the present stage but leaves record.stage as it is, so dropTtl() can still
// read it until enterStage() sets the next.
void Outbox::leaveStage(Record& record) {
    switch (record.stage) {
    case Message::Stage::Queued: --queuedCount; break;
    case Message::Stage::InFlight:
        --inFlightCount;
        --inFlightBy[static_cast<std::size_t>(record.connection)];
        break;
    case Message::Stage::Deferred:
        --deferredCount;
        deferredWaits[record.high ? 1 : 0].erase(record.order);
        break;
    case Message::Stage::Unconfirmed: --unconfirmedCount; break;
    case Message::Stage::Accepted: --awaitingCount; break;
    }
}

// Only sets the stage and counts; putting the id into a queue, the retries or the deferred waits
// is up to the caller.
void Outbox::enterStage(Record& record, Message::Stage stage) {
    record.stage = stage;
    switch (stage) {
    case Message::Stage::Queued: ++queuedCount; break;
    case Message::Stage::InFlight:
        ++inFlightCount;
        ++inFlightBy[static_cast<std::size_t>(record.connection)];
        break;
    case Message::Stage::Deferred: ++deferredCount; break;
    case Message::Stage::Unconfirmed: ++unconfirmedCount; break;
    case Message::Stage::Accepted: ++awaitingCount; break;
    }
}

// Resets the caller's iterator to due.end(), which stands for no entry, so dropping twice does no
// harm.
void Outbox::dropDue(DueList::iterator& entry) {
    if (entry != due.end()) due.erase(entry);
    entry = due.end();
}

// The ttl entry lives in `due` until acceptance and in `reportWaits` after.
void Outbox::dropTtl(Record& record) {
    if (record.stage == Message::Stage::Accepted) {
        // Here reportWaits.end() stands for no entry, and the end of `due` must not be mixed up
        // with it.
        if (record.ttlDue != reportWaits.end()) reportWaits.erase(record.ttlDue);
        record.ttlDue = reportWaits.end();
    } else {
        dropDue(record.ttlDue);
    }
}

}  // namespace kq::client
