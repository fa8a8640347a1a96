#include "handoff.h"

#include "settings.h"

#include <algorithm>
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
Message messageOf(const kqc_sms& sms, const SubmitChoice& choice) {
    Message message;
    Content& content = *message.content;
    content.recipient = sms.recipient;
    content.text = sms.text ? sms.text : "";
    content.originator = sms.originator ? sms.originator : "";
    content.messageType = sms.message_type ? sms.message_type : DefaultMessageType;
    content.serviceProvider = sms.service_provider ? sms.service_provider : "";
    message.submitted = Clock::now();
    message.high = choice.high;
    message.validity = choice.validity;
    if (choice.key) message.key = choice.key;
    return message;
}

}  // namespace

Handoff::Handoff(Capacity& capacity, OutboxStore* store, Clock::duration keyMemory, std::function<void()> wake)
    : capacity(capacity),
      store(store),
      wake(std::move(wake)),
      spentKeys(store ? SpentKeysBesideAStore : MaxSpentKeysInMemory),
      keyMemory(keyMemory) {}

int Handoff::submit(const kqc_sms* list, const kqc_submit_options* options, std::size_t count, char (*ids)[9],
                    std::size_t* queued) {
    if (queued) *queued = 0;
    if (!list && count != 0) return KQC_ERR_INVALID;
    // Checked and copied before the lock, which then only draws the ids.
    Batch batch;
    batch.messages.reserve(count);
    int status = KQC_OK;
    for (std::size_t i = 0; i < count && status == KQC_OK; ++i) {
        SubmitChoice choice;
        if (!valid(list[i]) || readSubmitOptions(options ? &options[i] : nullptr, choice) != KQC_OK) {
            status = KQC_ERR_INVALID;
        } else {
            batch.messages.push_back(messageOf(list[i], choice));
            batch.at.push_back(i);
        }
    }
    if (!store) {
        // In memory the ids are drawn and the messages handed over under
        // one lock (while the client is open, close cannot have settled), a
        // slice at a time: the loop takes the lock too, to take what was
        // handed over and to settle outcomes, and a batch of a hundred
        // thousand would hold it for tens of milliseconds. The loop starts
        // on the first slice while the rest follows. An empty batch takes
        // the lock once too, to learn whether the client is closed.
        std::size_t done = 0;
        for (std::size_t from = 0; from == 0 || from < batch.messages.size(); from += SubmitSlice) {
            Batch slice = sliceOf(batch, from);
            bool full;
            {
                std::unique_lock guard(lock);
                if (!open) {
                    if (queued) *queued = done;
                    return KQC_ERR_CLOSED;
                }
                full = !reserve(slice, guard);
                handOver(slice, ids);
            }
            done += slice.done();
            if (!slice.messages.empty()) wakeLoop();
            if (full) {
                status = KQC_ERR_FULL;
                break;
            }
        }
        if (queued) *queued = done;
        return status;
    } else {
        {
            std::unique_lock guard(lock);
            if (!open) return KQC_ERR_CLOSED;
            if (!reserve(batch, guard)) status = KQC_ERR_FULL;
        }
        if (!batch.messages.empty()) {
            if (const int stored = commitAndHandOver(batch, ids); stored != KQC_OK) return stored;
        } else {
            std::lock_guard guard(lock);
            handOver(batch, ids);
        }
    }
    if (queued) *queued = batch.done();
    if (!batch.messages.empty()) wakeLoop();
    return status;
}

Handoff::Batch Handoff::sliceOf(Batch& batch, std::size_t from) {
    const std::size_t end = std::min(batch.messages.size(), from + SubmitSlice);
    Batch slice;
    slice.messages.reserve(end - from);
    slice.messages.insert(slice.messages.end(), std::make_move_iterator(batch.messages.begin() + from),
                          std::make_move_iterator(batch.messages.begin() + end));
    slice.at.assign(batch.at.begin() + from, batch.at.begin() + end);
    return slice;
}

// A store commits the batch here, on the submitting thread and with no lock
// held, so that concurrent submits can share one commit.
int Handoff::commitAndHandOver(Batch& batch, char (*ids)[9]) {
    ++committing;
    std::vector<OutboxStore::KnownKey> inStore;
    if (!store->insert(batch.messages, inStore)) {
        --committing;
        unreserve(batch);
        return KQC_ERR_STORE;
    }
    // Keys memory had forgotten and the store knew: nothing of theirs was
    // stored, and their places and ids go back.
    if (!inStore.empty()) unreserve(takeKnown(batch, inStore));
    bool tooLate;
    {
        std::lock_guard guard(lock);
        // Close has already settled every message: too late for these.
        tooLate = settled;
        if (!tooLate) {
            keysCommitted(batch);
            handOver(batch, ids);
        }
    }
    if (tooLate)
        for (const Message& message : batch.messages) store->finished(message);
    --committing;
    if (tooLate) {
        unreserve(batch);
        return KQC_ERR_CLOSED;
    }
    return KQC_OK;
}

bool Handoff::reserve(Batch& batch, std::unique_lock<std::mutex>& guard) {
    std::vector<Message> kept;
    std::vector<std::size_t> keptAt;
    // Never grows past this, so views of its keys stay valid.
    kept.reserve(batch.messages.size());
    keptAt.reserve(batch.messages.size());
    std::unordered_map<std::string_view, const std::string*> drawnKeys;
    bool full = false;
    for (std::size_t i = 0; i < batch.messages.size(); ++i) {
        Message& message = batch.messages[i];
        if (!message.key.empty()) {
            // A key this batch drew already names its message at once; one
            // of another submit's batch once that commit has ended.
            if (const auto ours = drawnKeys.find(message.key); ours != drawnKeys.end()) {
                batch.known.emplace_back(batch.at[i], *ours->second);
                continue;
            }
            if (std::optional<std::string> id = knownKey(message.key, guard)) {
                batch.known.emplace_back(batch.at[i], std::move(*id));
                continue;
            }
        }
        if (!capacity.reserve()) {
            full = true;
            break;
        }
        do message.id = ids.generateMessageId();
        while (!idsInUse.addNew(idKey(message.id)));
        message.order = nextOrder++;
        if (!message.key.empty()) keys[message.key] = KeyEntry{message.id, store != nullptr};
        keptAt.push_back(batch.at[i]);
        kept.push_back(std::move(message));
        if (!kept.back().key.empty()) drawnKeys.emplace(kept.back().key, &kept.back().id);
    }
    batch.messages = std::move(kept);
    batch.at = std::move(keptAt);
    return !full;
}

std::optional<std::string> Handoff::knownKey(const std::string& key, std::unique_lock<std::mutex>& guard) {
    while (true) {
        const auto it = keys.find(key);
        if (it == keys.end()) return spentKeys.find(key, Clock::now());
        // Another submit is committing this key: its outcome decides
        // whether the key names a message at all.
        if (!it->second.committing) return it->second.id;
        keyCommitted.wait(guard);
    }
}

Handoff::Batch Handoff::takeKnown(Batch& batch, const std::vector<OutboxStore::KnownKey>& inStore) {
    // A later entry of the batch with the same key was given the drawn id.
    std::unordered_map<std::string, std::string> storedFor;
    std::vector<bool> known(batch.messages.size(), false);
    for (const OutboxStore::KnownKey& item : inStore) {
        storedFor[batch.messages[item.index].id] = item.id;
        known[item.index] = true;
    }
    for (auto& [at, id] : batch.known)
        if (const auto stored = storedFor.find(id); stored != storedFor.end()) id = stored->second;
    Batch gone;
    Batch kept;
    for (std::size_t i = 0; i < batch.messages.size(); ++i) {
        if (known[i]) {
            batch.known.emplace_back(batch.at[i], storedFor[batch.messages[i].id]);
            gone.messages.push_back(std::move(batch.messages[i]));
        } else {
            kept.messages.push_back(std::move(batch.messages[i]));
            kept.at.push_back(batch.at[i]);
        }
    }
    batch.messages = std::move(kept.messages);
    batch.at = std::move(kept.at);
    return gone;
}

void Handoff::keysCommitted(const Batch& batch) {
    bool any = false;
    for (const Message& message : batch.messages) {
        if (message.key.empty()) continue;
        if (const auto it = keys.find(message.key); it != keys.end() && it->second.id == message.id) {
            it->second.committing = false;
            any = true;
        }
    }
    if (any) keyCommitted.notify_all();
}

void Handoff::handOver(Batch& batch, char (*out)[9]) {
    if (out) {
        for (std::size_t i = 0; i < batch.messages.size(); ++i) {
            const std::string& id = batch.messages[i].id;
            std::memcpy(out[batch.at[i]], id.c_str(), id.size() + 1);
        }
        for (const auto& [at, id] : batch.known) std::memcpy(out[at], id.c_str(), id.size() + 1);
    }
    for (Message& message : batch.messages) (message.high ? pendingHigh : pending).push_back(std::move(message));
}

void Handoff::unreserve(const Batch& batch) {
    {
        std::lock_guard guard(lock);
        bool anyKey = false;
        for (const Message& message : batch.messages) {
            idsInUse.release(idKey(message.id));
            if (message.key.empty()) continue;
            if (const auto it = keys.find(message.key); it != keys.end() && it->second.id == message.id) {
                keys.erase(it);
                anyKey = true;
            }
        }
        if (anyKey) keyCommitted.notify_all();
    }
    capacity.release(batch.messages.size());
}

void Handoff::keySpent(const std::string& key, Clock::time_point now) {
    std::lock_guard guard(lock);
    const auto it = keys.find(key);
    if (it == keys.end()) return;
    spentKeys.forget(now);
    spentKeys.add(key, it->second.id, now + keyMemory);
    keys.erase(it);
}

void Handoff::wakeLoop() {
    // One wake covers every submit until the loop has taken them; the plain
    // load first leaves the flag's cache line alone while a wake is pending.
    if (!wakePosted.load(std::memory_order_relaxed) && !wakePosted.exchange(true)) wake();
}

void Handoff::recover(const std::vector<OutboxStore::Recovered>& messages, std::uint64_t next) {
    std::lock_guard guard(lock);
    for (const OutboxStore::Recovered& item : messages) {
        idsInUse.add(idKey(item.message.id));
        if (!item.message.key.empty()) keys[item.message.key] = KeyEntry{item.message.id, false};
    }
    nextOrder = next;
}

void Handoff::take(std::vector<Message>& normal, std::vector<Message>& high, bool last) {
    std::lock_guard guard(lock);
    // The submitters go on filling the buffers the loop emptied last time,
    // so the hand-over seldom allocates.
    normal.swap(pending);
    high.swap(pendingHigh);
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
