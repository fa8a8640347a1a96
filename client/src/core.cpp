#include "core.h"

#include "timer_resolution.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kq::client {
namespace {

constexpr std::string_view DefaultMessageType = "SMS:TEXT";
// A hand-over buffer larger than this is given back once emptied.
constexpr std::size_t MaxKeptHandoff = 4096;


bool valid(const kqc_sms& sms) {
    return sms.recipient && *sms.recipient && safeUnchanged(sms.message_type);
}

// The message's fields, copied; its id and order are drawn under the lock.
Message messageOf(const kqc_sms& sms) {
    Message message;
    message.recipient = sms.recipient;
    message.text = sms.text ? sms.text : "";
    message.originator = sms.originator ? sms.originator : "";
    message.messageType = sms.message_type ? sms.message_type : DefaultMessageType;
    message.serviceProvider = sms.service_provider ? sms.service_provider : "";
    message.submitted = Clock::now();
    return message;
}

OutboxLimits limitsOf(const Settings& settings) {
    return {settings.acceptTimeout, settings.messageTtl,
            std::min<Clock::duration>(settings.messageTtl, MaxDuplicateMemory)};
}

std::optional<std::int32_t> asTransactionId(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Core::Core(Settings settings, std::unique_ptr<DurableOutbox> durableOutbox)
    : config(std::move(settings)),
      durable(std::move(durableOutbox)),
      store(durable.get()),
      gateway(asio::ip::make_address_v4(config.host), config.port),
      outbox(limitsOf(config), config.connections, store),
      dueTimer(io),
      drainTimer(io),
      retimer(io) {
    connections.reserve(static_cast<std::size_t>(config.connections));
    for (int i = 0; i < config.connections; ++i) connections.push_back(std::make_unique<Connection>(*this, i));
    if (durable) restoreRecovered();
}

// Before anything new is drawn: the ids of an earlier run stay reserved and
// its messages go first, in the order they were submitted.
void Core::restoreRecovered() {
    durable->file().onFailure([this](const std::string& line) {
        asio::post(io, [this, line] { log(-1, 0, line); });
    });
    std::lock_guard lock(handoff.lock);
    for (DurableOutbox::Recovered& item : durable->recovered()) {
        handoff.idsInUse.add(item.message.id);
        if (!item.acceptedAt) ++unacceptedCount;
        outbox.restore(std::move(item.message), item.acceptedAt);
    }
    handoff.nextOrder = durable->nextOrder();
}

const std::vector<StoredMessage>& Core::recovered() const {
    static const std::vector<StoredMessage> none;
    return durable ? durable->recoveredRows() : none;
}

Core::~Core() { close(); }

int Core::start() {
    keepRunning.emplace(io.get_executor());
    try {
        loop = std::thread(&Core::run, this);
    } catch (const std::system_error&) {
        keepRunning.reset();
        return KQC_ERR_SYSTEM;
    }
    loopId = loop.get_id();
    return KQC_OK;
}

void Core::run() {
    loopId = std::this_thread::get_id();
    const FineTimers fineTimers;
    for (const auto& connection : connections) connection->start();
    armDue();
    // A failure inside one handler (memory, most likely) is logged and the
    // loop goes on: the process never ends because of the client.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            log(-1, 0, std::string("internal error: ") + error.what());
        }
    }
}

// ---- Submitting -------------------------------------------------------------

int Core::submit(const kqc_sms* list, std::size_t count, char (*ids)[9], std::size_t* queued) {
    if (queued) *queued = 0;
    if (!list && count != 0) return KQC_ERR_INVALID;
    // Checked and copied before the lock, which then only draws the ids.
    std::vector<Message> batch;
    batch.reserve(count);
    int status = KQC_OK;
    for (std::size_t i = 0; i < count && status == KQC_OK; ++i) {
        if (!valid(list[i])) status = KQC_ERR_INVALID;
        else batch.push_back(messageOf(list[i]));
    }
    if (!store) {
        // In memory the ids are drawn and the messages handed over under
        // one lock: while the client is open, close cannot have settled.
        std::lock_guard lock(handoff.lock);
        if (!handoff.open) return KQC_ERR_CLOSED;
        if (const std::size_t wanted = batch.size(); reserve(batch) < wanted) status = KQC_ERR_FULL;
        handOver(batch, ids);
    } else {
        {
            std::lock_guard lock(handoff.lock);
            if (!handoff.open) return KQC_ERR_CLOSED;
            if (const std::size_t wanted = batch.size(); reserve(batch) < wanted) status = KQC_ERR_FULL;
        }
        if (batch.empty()) return status;
        if (const int stored = submitStored(batch, ids); stored != KQC_OK) return stored;
    }
    if (batch.empty()) return status;
    if (queued) *queued = batch.size();
    // One post covers every submit until the loop has taken them; the plain
    // load first leaves the flag's cache line alone while a post is pending.
    if (!kickPosted.load(std::memory_order_relaxed) && !kickPosted.exchange(true)) {
        asio::post(io, [this] {
            kickPosted = false;
            takeHandoff();
            dispatch();
        });
    }
    return status;
}

// A durable store commits the batch here, on the submitting thread and with
// no lock held, so that concurrent submits can share one commit.
int Core::submitStored(std::vector<Message>& batch, char (*ids)[9]) {
    ++storeSubmits;
    if (!store->insert(batch)) {
        --storeSubmits;
        unreserve(batch);
        return KQC_ERR_STORE;
    }
    bool tooLate;
    {
        std::lock_guard lock(handoff.lock);
        // Close has already settled every message: too late for these.
        tooLate = handoff.settled;
        if (!tooLate) handOver(batch, ids);
    }
    if (tooLate)
        for (const Message& message : batch) store->finished(message);
    --storeSubmits;
    if (tooLate) {
        unreserve(batch);
        return KQC_ERR_CLOSED;
    }
    return KQC_OK;
}

void Core::handOver(std::vector<Message>& batch, char (*ids)[9]) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (ids) std::memcpy(ids[i], batch[i].id.c_str(), batch[i].id.size() + 1);
        handoff.pending.push_back(std::move(batch[i]));
    }
}

std::size_t Core::reserve(std::vector<Message>& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (unacceptedCount.load() >= config.maxQueued) {
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
            return i;
        }
        Message& message = batch[i];
        do message.id = handoff.ids.generateMessageId();
        while (!handoff.idsInUse.addNew(message.id));
        message.order = handoff.nextOrder++;
        ++unacceptedCount;
    }
    return batch.size();
}

void Core::unreserve(const std::vector<Message>& batch) {
    std::vector<std::string> ids;
    for (const Message& message : batch) ids.push_back(message.id);
    releaseIds(ids);
    unacceptedCount -= batch.size();
}

void Core::takeHandoff(bool last) {
    {
        std::lock_guard lock(handoff.lock);
        // The submitters go on filling the buffer the loop emptied last time,
        // so the hand-over seldom allocates.
        taken.swap(handoff.pending);
        handoff.settled = last;
    }
    for (Message& message : taken) outbox.add(std::move(message));
    taken.clear();
    if (taken.capacity() > MaxKeptHandoff) taken = {};
    armDue();
}

void Core::dispatch() {
    if (!outbox.hasQueued()) return;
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

std::string Core::takeSubmission(int connection, Clock::time_point now,
                                 const std::function<std::int32_t()>& drawTransactionId) {
    Message* message = outbox.nextToWrite();
    if (!message) return {};
    const std::int32_t transactionId = drawTransactionId();
    std::string pdu = protocol::sendMessageRequest(
        transactionId, {message->originator, message->recipient, message->messageType, message->text, message->id,
                        message->serviceProvider});
    outbox.markWritten(*message, connection, transactionId, now);
    armDue();
    return pdu;
}

// ---- What the gateway says ------------------------------------------------------

std::string Core::handle(int connection, std::string_view body) {
    decodePdu(body, decoded);
    const GatewayPdu& pdu = decoded;
    switch (pdu.kind) {
    case PduKind::Acceptance: onAcceptance(connection, pdu); break;
    case PduKind::Report: onReport(connection, pdu); break;
    case PduKind::Inbound: onInbound(connection, pdu); break;
    case PduKind::Other: return {};
    }
    // After the callback: the gateway hears of it once the application has.
    return protocol::acknowledgement(pdu.acknowledge->transactionId, pdu.acknowledge->action);
}

void Core::onAcceptance(int connection, const GatewayPdu& pdu) {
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
        log(connection, 2, "acceptance for unknown message " + (id ? *id : std::string("(no messageid)")));
        return;
    }
    if (message->stage == Message::Stage::Accepted) return;  // said twice

    --unacceptedCount;
    if (isSuccess(pdu.find("statuscode"))) {
        outbox.accept(*message, Clock::now());
        ++accepted;
        outcome(connection, *message, KQC_ACCEPTED, &pdu);
        armDue();
    } else {
        ++rejected;
        outcome(connection, *message, KQC_REJECTED, &pdu);
        release(message->id);
    }
}

void Core::onReport(int connection, const GatewayPdu& pdu) {
    const std::string* found = pdu.find("messageid");
    if (!found || found->empty()) {
        log(connection, 1, "delivery report without a messageid");
        return;
    }
    const std::string id = *found;
    // Remembered before it is passed on: acknowledged again, it is passed on once.
    const auto now = Clock::now();
    if (!outbox.rememberReport(id, now)) return;

    const bool wasDelivered = isSuccess(pdu.find("statuscode"));
    const int result = wasDelivered ? KQC_DELIVERED : KQC_FAILED;
    ++(wasDelivered ? delivered : failed);
    if (Message* message = outbox.find(id)) {
        // A report ahead of the acceptance is the acceptance too.
        if (message->stage != Message::Stage::Accepted) {
            --unacceptedCount;
            outbox.accept(*message, now);
            ++accepted;
            outcome(connection, *message, KQC_ACCEPTED);
        }
        outcome(connection, *message, result, &pdu);
        // The id stays in use while the report is remembered.
        outbox.finish(id);
    } else {
        {
            std::lock_guard lock(handoff.lock);
            handoff.idsInUse.add(id);
        }
        outcomeFor(connection, id, 0, result, &pdu);
    }
    armDue();
}

void Core::onInbound(int connection, const GatewayPdu& pdu) {
    kqc_event event = blankEvent(KQC_EVENT_INBOUND, connection);
    fieldViews(pdu, views);
    event.fields = views.data();
    event.field_count = views.size();
    emit(event);
}

void Core::outcome(int connection, const Message& message, int result, const GatewayPdu* pdu) {
    outcomeFor(connection, message.id, message.attempts, result, pdu);
}

void Core::outcomeFor(int connection, const std::string& id, int attempts, int result, const GatewayPdu* pdu) {
    kqc_event event = blankEvent(KQC_EVENT_OUTCOME, connection);
    event.message_id = id.c_str();
    event.outcome = result;
    event.attempts = attempts;
    // The decoded PDU outlives the callback: its values are pointed at.
    const std::string* code = pdu ? pdu->find("statuscode") : nullptr;
    const std::string* text = pdu ? pdu->find("statusmessage") : nullptr;
    if (pdu) fieldViews(*pdu, views);
    else views.clear();
    event.status_code = code ? code->c_str() : "";
    event.status_message = text ? text->c_str() : "";
    event.fields = views.empty() ? nullptr : views.data();
    event.field_count = views.size();
    emit(event);
}

void Core::release(const std::string& id) {
    const std::string kept = id;  // `id` may live in the record erased here
    outbox.finish(kept);
    releaseIds({kept});
}

void Core::releaseIds(const std::vector<std::string>& ids) {
    std::lock_guard lock(handoff.lock);
    for (const std::string& id : ids) handoff.idsInUse.release(id);
}

// ---- Deadlines ------------------------------------------------------------------

void Core::armDue() {
    const auto next = outbox.nextDue();
    if (next == dueArmedFor) return;
    // A later deadline leaves the armed timer alone: it fires early, finds
    // nothing due and arms for the next. Re-arming for each acceptance of
    // the oldest message would cost a cancelled wait per message.
    if (next && dueArmedFor && *next > *dueArmedFor) return;
    dueArmedFor = next;
    if (!next) {
        dueTimer.cancel();
        retime();
        return;
    }
    dueTimer.expires_at(*next);
    dueTimer.async_wait([this](const asio::error_code& error) {
        if (error) return;
        dueArmedFor.reset();
        onDue();
    });
}

void Core::onDue() {
    std::vector<std::string> forgotten;
    for (const Outbox::Due& due : outbox.takeDue(Clock::now())) {
        Message* message = outbox.find(due.id);
        switch (due.kind) {
        case Outbox::Due::Kind::Expired:
            if (message && message->stage != Message::Stage::Accepted) {
                --unacceptedCount;
                ++expired;
                outcome(message->connection, *message, KQC_EXPIRED);
                release(due.id);
            }
            break;
        case Outbox::Due::Kind::AcceptTimeout:
            if (message && message->stage == Message::Stage::InFlight && message->writeSeq == due.writeSeq) {
                ++timeouts;
                const int connection = message->connection;
                outcome(connection, *message, KQC_TIMEOUT);
                // A quiet gateway is asked at once whether it is still there.
                connections[static_cast<std::size_t>(connection)]->probe();
            }
            break;
        case Outbox::Due::Kind::ReportWaitOver: release(due.id); break;
        case Outbox::Due::Kind::ForgetReported: forgotten.push_back(due.id); break;
        }
    }
    releaseIds(forgotten);
    armDue();
    checkDrained();
}

void Core::retime() {
    // Asio leaves its timer descriptor set for a cancelled wait, so an idle
    // loop would still wake at the handshake or keep-alive time-out it no
    // longer needs. A wait that is already due is the earliest of all:
    // scheduling it makes Asio set the descriptor again from what is left.
    retimer.expires_at(Clock::now());
    retimer.async_wait([](const asio::error_code&) {});
}

// ---- Connections ----------------------------------------------------------------

void Core::stateChanged(int connection, int state, const std::string& reason, int retryInMs) {
    kqc_event event = blankEvent(KQC_EVENT_STATE, connection);
    event.state = state;
    event.reason = reason.c_str();
    event.retry_in_ms = retryInMs;
    emit(event);
}

void Core::log(int connection, int level, const std::string& line) {
    kqc_event event = blankEvent(KQC_EVENT_LOG, connection);
    event.log_level = level;
    event.reason = line.c_str();
    emit(event);
}

void Core::connectionUp(int connection, bool again) {
    ++connectionsUp;
    if (again) ++reconnects;
    stateChanged(connection, KQC_UP, "");
    dispatch();
}

void Core::connectionLost(int connection) {
    --connectionsUp;
    // Written again first, wherever a connection is up.
    if (outbox.requeue(connection) != 0) dispatch();
}



void Core::emit(kqc_event& event) {
    if (silenced || !config.callback) return;
    try {
        config.callback(&event, config.context);
    } catch (...) {
        // Nothing may unwind through the loop from an application's callback.
    }
}

// ---- Close ------------------------------------------------------------------

int Core::close() {
    {
        std::lock_guard lock(handoff.lock);
        handoff.open = false;
    }
    if (!closeBegun.exchange(true)) asio::post(io, [this] { beginClose(); });
    // From a callback the loop cannot wait for itself: it finishes later.
    if (onLoopThread()) return KQC_OK;
    std::lock_guard lock(joinLock);
    if (loop.joinable()) loop.join();
    closeStore();
    return KQC_OK;
}

// After the loop: a submit still committing its batch settles it first, so
// the store holds nothing its caller was told is not queued.
void Core::closeStore() {
    if (!durable) return;
    while (storeSubmits.load() != 0) std::this_thread::yield();
    durable->file().close();
}

void Core::beginClose() {
    if (draining) return;
    draining = true;
    takeHandoff();
    dispatch();
    drainTimer.expires_after(config.closeDrain);
    drainTimer.async_wait([this](const asio::error_code& error) {
        if (!error) finish();
    });
    checkDrained();
}

bool Core::drained() const {
    const bool allStopped = std::all_of(connections.begin(), connections.end(),
                                        [](const auto& connection) { return connection->stopped(); });
    const bool settled = std::all_of(connections.begin(), connections.end(),
                                     [](const auto& connection) { return connection->settled(); });
    return allStopped || (unacceptedCount.load() == 0 && settled);
}

void Core::checkDrained() {
    if (!draining || finishPosted || !drained()) return;
    // Finished from a handler of its own, and only if nothing was queued
    // since: an acknowledgement may follow the event that emptied the outbox.
    finishPosted = true;
    asio::post(io, [this] {
        finishPosted = false;
        if (drained()) finish();
    });
}

void Core::finish() {
    if (finished) return;
    finished = true;
    finishPosted = true;
    takeHandoff(true);
    drainTimer.cancel();
    for (Message* message : outbox.unaccepted()) {
        const bool written = message->attempts > 0;
        if (written) ++timeouts;
        --unacceptedCount;
        outcome(message->connection, *message, written ? KQC_TIMEOUT : KQC_UNSENT);
    }
    // Reports are not waited for: whatever is left is forgotten here, and
    // kept in the store for the next open.
    const std::vector<std::string> left = outbox.ids();
    if (store) {
        for (const std::string& id : left)
            if (const Message* message = outbox.find(id)) store->kept(*message);
        outbox.detachStore();
    }
    for (const std::string& id : left) outbox.finish(id);
    for (const auto& connection : connections) connection->shutdown();
    silenced = true;
    dueTimer.cancel();
    keepRunning.reset();
    io.stop();
}

void Core::stats(kqc_stats& out) const {
    const std::size_t inFlight = outbox.inFlight();
    const std::size_t unaccepted = unacceptedCount.load();
    out = {};
    out.queued = unaccepted > inFlight ? unaccepted - inFlight : 0;
    out.in_flight = inFlight;
    out.awaiting_report = outbox.awaitingReport();
    out.accepted = accepted;
    out.rejected = rejected;
    out.delivered = delivered;
    out.failed = failed;
    out.timeouts = timeouts;
    out.expired = expired;
    out.reconnects = reconnects;
    out.connections_up = connectionsUp;
}

}  // namespace kq::client
