#include "handoff.h"

#include "settings.h"

#include <climits>
#include <cstring>
#include <thread>

namespace kq::client {
namespace {

constexpr std::string_view DefaultMessageType = "SMS:TEXT";

// The bytes urlEncode makes of `text`: letters and digits stay, every other
// byte takes three.
std::size_t encodedSize(const char* text) {
    std::size_t size = 0;
    for (const char* at = text ? text : ""; *at; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        size += ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? 1 : 3;
    }
    return size;
}

// A PDU larger than a gateway's frame would be dropped with its session, and
// written first again after every reconnect: it is refused at submit.
bool fitsOneFrame(const kqc_sms& sms) {
    static const std::size_t empty =
        protocol::sendMessageRequest(INT32_MIN, {"", "", "", "", "AAAAAAAA", ""}).size();
    const std::size_t type = sms.message_type ? std::strlen(sms.message_type) : DefaultMessageType.size();
    return empty + type + encodedSize(sms.recipient) + encodedSize(sms.text) + encodedSize(sms.originator) +
               encodedSize(sms.service_provider) <=
           protocol::MaxInboundPduBytes;
}

bool valid(const kqc_sms& sms) {
    return sms.recipient && *sms.recipient && safeUnchanged(sms.message_type) && fitsOneFrame(sms);
}

// The message's fields, copied; its id and order are drawn under the lock.
Message messageOf(const kqc_sms& sms) {
    Message message;
    Content& content = *message.content;
    content.recipient = sms.recipient;
    content.text = sms.text ? sms.text : "";
    content.originator = sms.originator ? sms.originator : "";
    content.messageType = sms.message_type ? sms.message_type : DefaultMessageType;
    content.serviceProvider = sms.service_provider ? sms.service_provider : "";
    message.submitted = Clock::now();
    return message;
}

}  // namespace

Handoff::Handoff(Capacity& capacity, OutboxStore* store, std::function<void()> wake)
    : capacity(capacity), store(store), wake(std::move(wake)) {}

int Handoff::submit(const kqc_sms* list, std::size_t count, char (*ids)[9], std::size_t* queued) {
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
        std::lock_guard guard(lock);
        if (!open) return KQC_ERR_CLOSED;
        if (const std::size_t wanted = batch.size(); reserve(batch) < wanted) status = KQC_ERR_FULL;
        handOver(batch, ids);
    } else {
        {
            std::lock_guard guard(lock);
            if (!open) return KQC_ERR_CLOSED;
            if (const std::size_t wanted = batch.size(); reserve(batch) < wanted) status = KQC_ERR_FULL;
        }
        if (batch.empty()) return status;
        if (const int stored = commitAndHandOver(batch, ids); stored != KQC_OK) return stored;
    }
    if (batch.empty()) return status;
    if (queued) *queued = batch.size();
    wakeLoop();
    return status;
}

// A store commits the batch here, on the submitting thread and with no lock
// held, so that concurrent submits can share one commit.
int Handoff::commitAndHandOver(std::vector<Message>& batch, char (*ids)[9]) {
    ++committing;
    if (!store->insert(batch)) {
        --committing;
        unreserve(batch);
        return KQC_ERR_STORE;
    }
    bool tooLate;
    {
        std::lock_guard guard(lock);
        // Close has already settled every message: too late for these.
        tooLate = settled;
        if (!tooLate) handOver(batch, ids);
    }
    if (tooLate)
        for (const Message& message : batch) store->finished(message);
    --committing;
    if (tooLate) {
        unreserve(batch);
        return KQC_ERR_CLOSED;
    }
    return KQC_OK;
}

std::size_t Handoff::reserve(std::vector<Message>& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!capacity.reserve()) {
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
            return i;
        }
        Message& message = batch[i];
        do message.id = ids.generateMessageId();
        while (!idsInUse.addNew(idKey(message.id)));
        message.order = nextOrder++;
    }
    return batch.size();
}

void Handoff::handOver(std::vector<Message>& batch, char (*out)[9]) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (out) std::memcpy(out[i], batch[i].id.c_str(), batch[i].id.size() + 1);
        pending.push_back(std::move(batch[i]));
    }
}

void Handoff::unreserve(const std::vector<Message>& batch) {
    {
        std::lock_guard guard(lock);
        for (const Message& message : batch) idsInUse.release(idKey(message.id));
    }
    capacity.release(batch.size());
}

void Handoff::wakeLoop() {
    // One wake covers every submit until the loop has taken them; the plain
    // load first leaves the flag's cache line alone while a wake is pending.
    if (!wakePosted.load(std::memory_order_relaxed) && !wakePosted.exchange(true)) wake();
}

void Handoff::recover(const std::vector<OutboxStore::Recovered>& messages, std::uint64_t next) {
    std::lock_guard guard(lock);
    for (const OutboxStore::Recovered& item : messages) idsInUse.add(idKey(item.message.id));
    nextOrder = next;
}

void Handoff::take(std::vector<Message>& into, bool last) {
    std::lock_guard guard(lock);
    // The submitters go on filling the buffer the loop emptied last time,
    // so the hand-over seldom allocates.
    into.swap(pending);
    settled = last;
}

void Handoff::close() {
    std::lock_guard guard(lock);
    open = false;
}

void Handoff::awaitCommits() const {
    while (committing.load() != 0) std::this_thread::yield();
}

void Handoff::release(const std::string& id) {
    const std::uint64_t key = idKey(id);
    std::lock_guard guard(lock);
    idsInUse.release(key);
}

bool Handoff::markFinal(std::uint64_t key, bool heldByMessage) {
    std::lock_guard guard(lock);
    const bool marked = idsInUse.mark(key);
    if (heldByMessage) idsInUse.release(key);
    return marked;
}

bool Handoff::isFinal(std::uint64_t key) const {
    std::lock_guard guard(lock);
    return idsInUse.marked(key);
}

void Handoff::forgetFinals(const std::vector<std::uint64_t>& keys) {
    if (keys.empty()) return;
    std::lock_guard guard(lock);
    for (const std::uint64_t key : keys) idsInUse.unmark(key);
}

}  // namespace kq::client
