/*
 * Turns new rows of the records' history and inbound tables into signed JSON POSTs to the
 * configured URLs, and keeps each event in a store of its own until it is delivered or given up.
 * The feeder thread reads the records past a cursor, commits events, deliveries and cursor in one
 * transaction, and only then hands the deliveries to the hooks. Each hook sends from its own
 * thread and posts the results back, which the feeder writes with its next commit. A result not
 * yet committed when the process ends means the event is sent again. The calls go open(), start(),
 * stop().
 */
#include "webhooks.h"

#include "api.h"
#include "clock.h"
#include "log.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>

namespace kq::relay {

using nlohmann::json;

namespace {

constexpr sqlite::FileKind StoreKind{"webhooks", "kqRelay webhooks file", "kqRelay", 0x6B715257, 1};
constexpr int BusyTimeoutMs = 5000;
// The longest wait between two tries of one event, before jitter: an hour.
constexpr std::int64_t MostRetryDelayMs = 3600000;
// A webhook whose connections fail (refused, timed out) is down: one probe
// at a time, its waits doubling to this, so an outage costs few requests
// and a receiver back up is found soon.
constexpr std::int64_t MostProbeDelayMs = 60000;
// For the whole request, connecting included; a receiver that answers later counts as failed.
constexpr long RequestTimeoutMs = 10000;
// What in flight is given at a stop before it is left to the next start.
constexpr auto StopGrace = std::chrono::milliseconds(1000);
// How often the feeder looks whether the records took a commit.
constexpr auto FeedInterval = std::chrono::milliseconds(20);
// Rows read from each table per round. A full batch makes the feeder go round again without
// waiting.
constexpr int FeedBatch = 2000;
constexpr auto SweepInterval = std::chrono::milliseconds(1000);
constexpr int EventIdBytes = 12;

// `cursor` holds one row: the last history and inbound rows already turned into events. An event's
// body is stored once, with one delivery row per URL that wants it. The time of the next try is
// not stored, so after a restart what is pending is due at once. The first index serves the search
// for an event's remaining deliveries, the second the loading of one URL's queue in order.
constexpr const char* Schema = R"(
CREATE TABLE cursor (history INTEGER NOT NULL, inbound INTEGER NOT NULL);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL,
  chain INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY,
  event INTEGER NOT NULL,
  url TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX deliveries_by_event ON deliveries(event);
CREATE INDEX deliveries_by_url ON deliveries(url, id);
)";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Usually 12 random bytes as 24 hex digits. The ID is stored with the event, so each retry carries
// the same one and a receiver can tell a repeat by it.
std::string newEventId() {
    unsigned char bytes[EventIdBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Unique within the store all the same: time and a counter.
        static std::uint64_t counter = 0;
        // The counter has no lock: only derive() asks for IDs, on the feeder's thread.
        return "evt_" + std::to_string(nowMs()) + "_" + std::to_string(++counter);
    }
    return "evt_" + hex(bytes, sizeof bytes);
}

bool wants(const WebhookSettings& settings, const std::string& type) {
    return std::any_of(settings.events.begin(), settings.events.end(),
                       [&](const std::string& name) { return name == "*" || name == type; });
}

bool finalStatus(const std::string& status) {
    return status == "delivered" || status == "failed" || status == "rejected" || status == "expired" ||
           status == "unsent";
}

// The message as it stood at its history entry `count` (1-based): later
// entries and what they changed are left out, so each event tells its own step.
MessageRecord asOf(MessageRecord record, std::size_t count) {
    // A position outside the history, such as the 0 that derive() passes when its count fails,
    // leaves the record as it stands now.
    if (count == 0 || count > record.history.size()) return record;
    record.history.resize(count);
    const HistoryEntry& step = record.history.back();
    record.status = step.status;
    record.statusCode = step.statusCode;
    record.statusMessage = step.statusMessage;
    // Example: accepted at 1000, delivered at 5000. As of entry 1 the status is "accepted" and
    // finishedMs is 0; as of entry 2 finishedMs is 5000. An acceptance later than the step had not
    // happened yet, so it is cleared.
    if (record.acceptedMs > step.atMs) record.acceptedMs = 0;
    record.finishedMs = finalStatus(step.status) ? step.atMs : 0;
    return record;
}

// Without a write callback libcurl prints the response to stdout. Returning less than it was given
// would fail the transfer, so the full size is reported.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// The HMAC-SHA256 covers the time, a dot and the body, so neither can be altered without the
// secret. A receiver has to compute it over the body's exact bytes, before parsing. The result
// looks like "t=1700000000,v1=" and 64 hex digits.
std::string webhookSignature(const std::string& secret, std::int64_t unixSeconds, const std::string& body) {
    const std::string t = std::to_string(unixSeconds);
    const std::string signed_ = t + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &size);
    return "t=" + t + ",v1=" + hex(mac, size);
}

// An empty result means that the status raises no event, and derive() passes over the row.
// "deferred" raises one though it is not a final status.
std::string webhookEventType(const std::string& status) {
    static const std::set<std::string> raising = {"accepted", "delivered", "failed", "rejected",
                                                  "expired",  "unsent",    "deferred"};
    return raising.count(status) ? "message." + status : "";
}

// Doubles from the base with each retry. With a base of 1000 and a limit of 60000, retries 1 to 6
// give 1000 to 32000, and the seventh gives 60000 instead of 64000. The loop ends once the limit
// is reached, so a high retry number cannot overflow the product.
std::int64_t webhookRetryDelayMs(int retry, std::int64_t baseMs, std::int64_t mostMs) {
    std::int64_t delay = baseMs;
    for (int i = 1; i < retry && delay < mostMs; ++i) delay *= 2;
    return std::min(delay, mostMs);
}

// A change to webhooks.db that a hook asks of the feeder.
struct Webhooks::Change {
    enum class Kind { Finished, Failed };  // Finished: delivered or given up
    Kind kind = Kind::Finished;
    // Row ids in the store. The event's is needed to delete its body once the last delivery is
    // gone.
    std::int64_t delivery = 0, event = 0;
    int attempts = 0;
    std::string error;
};

// An event read from the records, with the deliveries it makes once stored.
struct Webhooks::Derived {
    std::string eventId, body;
    std::int64_t chain = 0, createdMs = 0;
    // Indexes into Webhooks::hooks, whose order is fixed by the constructor.
    std::vector<std::size_t> hooks;
    // Set by commit(): the rows' ids, with deliveryRows in step with `hooks`. They mean nothing if
    // the commit failed.
    std::int64_t eventRow = 0;
    std::vector<std::int64_t> deliveryRows;
};

// One URL: its own queue, its own connections (a curl multi handle) and its
// own thread, so a slow or dead receiver holds up no other.
class Webhooks::Hook {
public:
    // What is kept in memory for a pending delivery; the body stays in the store until send()
    // reads it. createdMs decides when it is given up, and a nextMs of 0 makes it due at once.
    struct Delivery {
        std::int64_t id = 0, event = 0, chain = 0, createdMs = 0;
        int attempts = 0;
        std::int64_t nextMs = 0;
        bool inFlight = false;
    };

    Hook(WebhookSettings settings, Webhooks& owner) : settings(std::move(settings)), owner(owner) {}
    // stop() may run twice: the second call finds no thread to join and no multi handle.
    ~Hook() { stop(); }

    // Needs the events table to exist, as the statement is prepared here. The connection is the
    // hook's own and read-only; the rows are written by the feeder.
    bool open(const std::string& storePath, std::string& error) {
        if (!bodies.open(storePath, SQLITE_OPEN_READONLY) ||
            !readBody.prepare(bodies, "SELECT event_id, body FROM events WHERE id = ?", SQLITE_PREPARE_PERSISTENT)) {
            error = "webhooks " + storePath + ": " + bodies.error();
            return false;
        }
        sqlite3_busy_timeout(bodies.handle(), BusyTimeoutMs);
        multi = curl_multi_init();
        if (!multi) {
            error = "webhooks: libcurl did not start";
            return false;
        }
        // The first limit caps the connections open at a time, the second how many stay cached for
        // reuse by later requests.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(settings.connections));
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.connections));
        return true;
    }

    void start() { thread = std::thread([this] { run(); }); }

    // Order matters: the flag is set and the poll woken, then the thread is joined, and only then
    // is the multi handle freed, because run() uses it to its last step.
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        if (multi) curl_multi_cleanup(multi);
        multi = nullptr;
    }

    // Stored deliveries, in the order their events were stored.
    void add(std::vector<Delivery> deliveries) {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& delivery : deliveries) insert(delivery);
        }
        // The thread may be in a poll of up to a second, so it is woken for the new work. The
        // handle is still null when loadPending() fills the queue before open().
        if (multi) curl_multi_wakeup(multi);
    }

    WebhookStatus status() const {
        std::lock_guard<std::mutex> guard(lock);
        WebhookStatus status;
        status.url = settings.url;
        status.events = settings.events;
        status.backlog = pending.size();
        // The lowest delivery id is the one stored first.
        if (!pending.empty()) status.oldestPendingAtMs = pending.begin()->second.createdMs;
        status.lastError = lastError;
        // While the URL is down nothing goes out before the next probe, however long a delivery
        // has been due. With all chains' heads in flight there is no next attempt to tell.
        if (!ready.empty()) status.nextAttemptAtMs = std::max(ready.begin()->first, down() ? probeAtMs : 0);
        status.delivered = delivered;
        status.givenUp = givenUp;
        return status;
    }

    WebhookCounts counts() const {
        std::lock_guard<std::mutex> guard(lock);
        // `failed` counts tries and `givenUp` counts deliveries, so one delivery may add several
        // to the first.
        return {settings.url, pending.size(), delivered, failed, givenUp};
    }

    const WebhookSettings settings;

private:
    // Lives in a std::map, whose elements do not move. libcurl keeps pointers to the body, the
    // headers and the error buffer until the transfer is removed.
    struct Transfer {
        std::int64_t delivery = 0;
        bool probe = false;  // sent while the URL was down
        std::string body;
        curl_slist* headers = nullptr;
        char error[CURL_ERROR_SIZE] = {};
    };

    // Counts failures to get any HTTP answer. An error status such as 500 shows that the receiver
    // is there and resets it.
    bool down() const { return connectFailures > 0; }

    // Only the first pending delivery of a chain becomes ready. If a message has deliveries 31
    // (accepted) and 32 (delivered), 32 waits until 31 is removed, so the receiver gets them in
    // order even when 31 is retried.
    void insert(const Delivery& delivery) {
        pending[delivery.id] = delivery;
        auto& chain = chains[delivery.chain];
        chain.insert(delivery.id);
        if (*chain.begin() == delivery.id) ready.insert({delivery.nextMs, delivery.id});
    }

    // Takes a delivery out; the next of its message's events may go.
    void remove(std::int64_t id) {
        const auto found = pending.find(id);
        if (found == pending.end()) return;
        // A copy, because the erase below destroys the entry that the reference leads to.
        const Delivery delivery = found->second;
        pending.erase(found);
        // Finds nothing when the delivery was already taken from `ready` for sending.
        ready.erase({delivery.nextMs, id});
        auto chain = chains.find(delivery.chain);
        const bool wasHead = *chain->second.begin() == id;
        chain->second.erase(id);
        if (chain->second.empty()) {
            chains.erase(chain);
        } else if (wasHead) {
            // The removed delivery was holding this one back; now it leads the chain and may be
            // sent when due.
            const Delivery& next = pending[*chain->second.begin()];
            if (!next.inFlight) ready.insert({next.nextMs, next.id});
        }
    }

    void giveUp(const Delivery& delivery, std::int64_t now) {
        ++givenUp;
        logLine(LogLevel::Warning, "webhook " + settings.url + ": an event given up after " +
                                       std::to_string(delivery.attempts) + " attempt(s), " +
                                       std::to_string((now - delivery.createdMs) / 1000) + " s old" +
                                       (lastError.empty() ? "" : " (last: " + lastError + ")"));
        // The store's rows are deleted by the feeder. remove() has to come last, since `delivery`
        // usually refers to the entry in `pending` that it destroys.
        owner.post({Change::Kind::Finished, delivery.id, delivery.event, delivery.attempts, ""});
        remove(delivery.id);
    }

    // Age counts from the event's own time, not from when it was stored or first tried. With a
    // maxAgeSeconds of 3600 it is expired from exactly 3600000 ms on.
    bool expired(const Delivery& delivery, std::int64_t now) const {
        return now - delivery.createdMs >= static_cast<std::int64_t>(settings.maxAgeSeconds) * 1000;
    }

    // Old events that are not in flight are given up, oldest first.
    void sweep(std::int64_t now) {
        while (!pending.empty()) {
            const Delivery& oldest = pending.begin()->second;
            // One in flight is left to finish: it may still succeed, and if not, fail() looks at
            // its age. The sweep stops there and goes on a second later.
            if (oldest.inFlight || !expired(oldest, now)) return;
            giveUp(oldest, now);
        }
    }

    // The hook's thread. It holds the lock except around the libcurl calls that do the network
    // work, so status() and add() are not held up by a slow receiver. Each round starts what is
    // due, lets libcurl work or wait, and then settles what has ended.
    void run() {
        auto nextSweep = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> guard(lock);
        std::chrono::steady_clock::time_point stopBy{};
        for (;;) {
            const std::int64_t now = nowMs();
            // The grace period starts at the first round that sees the stop, and a hook with
            // nothing in flight ends at once.
            if (stopping && stopBy == std::chrono::steady_clock::time_point{})
                stopBy = std::chrono::steady_clock::now() + StopGrace;
            if (stopping && (transfers.empty() || std::chrono::steady_clock::now() >= stopBy)) break;
            if (std::chrono::steady_clock::now() >= nextSweep) {
                sweep(now);
                nextSweep = std::chrono::steady_clock::now() + SweepInterval;
            }
            if (!stopping) startDue(now);
            // Never longer than the sweep's interval, so old events are noticed even when nothing
            // else happens.
            long waitMs = static_cast<long>(SweepInterval.count());
            if (!ready.empty() && transfers.size() < static_cast<std::size_t>(settings.connections)) {
                const std::int64_t due = std::max(ready.begin()->first, down() ? probeAtMs : 0);
                // A due time matters only while a connection is free. Due in 300 ms gives a wait
                // of 300, long overdue gives 1, and an hour ahead gives 1000.
                waitMs = static_cast<long>(std::clamp<std::int64_t>(due - now, 1, waitMs));
            }
            // A probe of a webhook that is down is awaited, not hurried.
            if (down() && !transfers.empty()) waitMs = static_cast<long>(SweepInterval.count());
            // Short, so that the end of the grace period is not overslept.
            if (stopping) waitMs = 50;
            guard.unlock();
            int running = 0;
            // Runs without the lock; `transfers`, read just below, is touched by this thread
            // alone.
            curl_multi_perform(multi, &running);
            // A transfer that ended in that call is taken at once, not after the wait.
            if (running == static_cast<int>(transfers.size())) {
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
                curl_multi_perform(multi, &running);
            }
            guard.lock();
            finishDone();
        }
        // What the grace period did not suffice for is cut off. Its delivery row is still in the
        // store, so the next start sends it again. A handle has to leave the multi handle before
        // it is cleaned up.
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            curl_slist_free_all(transfer.headers);
        }
        transfers.clear();
    }

    // Fills the free connections with due deliveries, earliest first. While the URL is down it
    // starts at most one, and only once probeAtMs has come and no earlier transfer is left.
    void startDue(std::int64_t now) {
        while (!ready.empty() && transfers.size() < static_cast<std::size_t>(settings.connections)) {
            if (down() && (!transfers.empty() || now < probeAtMs)) return;
            // A copy of the pair, as its element is erased below.
            const auto [dueMs, id] = *ready.begin();
            if (dueMs > now) return;
            // Taken out while it is being sent. fail() puts it back with a new time, and remove()
            // lets the next of its chain in.
            ready.erase(ready.begin());
            Delivery& delivery = pending[id];
            if (expired(delivery, now)) {
                giveUp(delivery, now);
                continue;
            }
            if (!send(delivery, now)) {
                // Its stored event is unreadable now: tried again like a failure.
                fail(delivery, now, "the stored event could not be read", false);
            }
        }
    }

    // Starts one POST and returns without waiting; finishDone() takes its result. False means that
    // nothing was started and the attempt is not counted.
    bool send(Delivery& delivery, std::int64_t now) {
        readBody.bind(1, delivery.event);
        std::string eventId, body;
        const bool found = readBody.step() == SQLITE_ROW;
        if (found) {
            eventId = readBody.columnText(0);
            body = readBody.columnText(1);
        }
        // Ends the read, which would otherwise hold back WAL checkpoints, and readies the
        // statement for the next bind. The texts are copied by then.
        readBody.reset();
        if (!found) return false;
        CURL* easy = curl_easy_init();
        if (!easy) return false;
        Transfer& transfer = transfers[easy];
        transfer.delivery = delivery.id;
        transfer.probe = down();
        transfer.body = std::move(body);
        // Signed anew for each try, so the time in the signature is that of the sending and not of
        // the event.
        const std::string signature = webhookSignature(settings.secret.value, now / 1000, transfer.body);
        // "Expect:" with no value stops libcurl from adding "Expect: 100-continue", which for
        // larger bodies would wait for the receiver's go-ahead.
        for (const std::string& header :
             {std::string("Content-Type: application/json"), "Kq-Event-Id: " + eventId, "Kq-Signature: " + signature,
              std::string("Expect:")})
            transfer.headers = curl_slist_append(transfer.headers, header.c_str());
        curl_easy_setopt(easy, CURLOPT_URL, settings.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
        // libcurl does not copy these bytes; they have to stay in the Transfer until it ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "kqRelay/" KQ_VERSION);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, RequestTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, RequestTimeoutMs);
        // No signals for timeouts, which would be unsuitable in a process with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
        if (!settings.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_multi_add_handle(multi, easy);
        delivery.inFlight = true;
        ++delivery.attempts;
        return true;
    }

    // Settles each ended transfer: 2xx finishes the delivery, any other HTTP status is a failed
    // try, and no answer at all also marks the URL as down. Called with the lock held.
    void finishDone() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            // Read before the handle is removed, as that invalidates the message.
            const CURLcode result = message->data.result;
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            auto transfer = transfers.find(easy);
            const std::int64_t id = transfer->second.delivery;
            const bool probe = transfer->second.probe;
            // Copied out before the Transfer and its buffer are erased. The buffer's text is more
            // precise than the general one for the code, but may be empty.
            const std::string error = transfer->second.error[0] ? transfer->second.error : curl_easy_strerror(result);
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            curl_slist_free_all(transfer->second.headers);
            transfers.erase(transfer);
            const auto found = pending.find(id);
            if (found == pending.end()) continue;
            Delivery& delivery = found->second;
            delivery.inFlight = false;
            const std::int64_t now = nowMs();
            // Redirects are not followed, so a 3xx is a failure like a 4xx or 5xx.
            if (result == CURLE_OK && code >= 200 && code < 300) {
                ++delivered;
                lastError.clear();
                connectFailures = 0;
                owner.post({Change::Kind::Finished, delivery.id, delivery.event, delivery.attempts, ""});
                remove(id);
            } else if (result == CURLE_OK) {
                connectFailures = 0;
                fail(delivery, now, "HTTP " + std::to_string(code), true);
            } else {
                fail(delivery, now, error, true);
                // Requests in flight when it went down fail together: they count as one.
                if (probe || connectFailures == 0) ++connectFailures;
                // With a retryBaseMs of 1000 the probes wait about 1, 2, 4, 8, 16 and 32 s, then
                // 60 s each time.
                probeAtMs = now + withJitter(webhookRetryDelayMs(connectFailures, settings.retryBaseMs, MostProbeDelayMs));
            }
        }
    }

    // Plans the next try, or gives up if the event is too old. `tried` is false when no request
    // went out, which leaves the count of failed tries alone. lastError is set first because
    // giveUp() logs it.
    void fail(Delivery& delivery, std::int64_t now, const std::string& why, bool tried) {
        if (tried) ++failed;
        lastError = why;
        if (expired(delivery, now)) return giveUp(delivery, now);
        const std::int64_t giveUpAt = delivery.createdMs + static_cast<std::int64_t>(settings.maxAgeSeconds) * 1000;
        // Example: a base of 1000 and a third attempt give 4000 ms plus up to 400 of jitter. The
        // time is never set past the event's expiry, so startDue() gives it up then instead of
        // after a long wait. `attempts` may still be 0 when the body could not be read, hence the
        // max.
        delivery.nextMs =
            std::min(now + withJitter(webhookRetryDelayMs(std::max(delivery.attempts, 1), settings.retryBaseMs,
                                                          MostRetryDelayMs)),
                     giveUpAt);
        // It is still first in its chain, so the message's later events go on waiting.
        ready.insert({delivery.nextMs, delivery.id});
        owner.post({Change::Kind::Failed, delivery.id, delivery.event, delivery.attempts, why});
    }

    // Up to a tenth more, so receivers back from an outage are not hit in step.
    std::int64_t withJitter(std::int64_t delayMs) {
        // 8000 becomes 8000 to 8800. The tenth is added after the limit, so an hour may become 66
        // minutes.
        return delayMs + std::uniform_int_distribution<std::int64_t>(0, delayMs / 10)(random);
    }

    Webhooks& owner;
    sqlite::Database bodies;
    sqlite::Statement readBody;
    CURLM* multi = nullptr;
    std::thread thread;
    std::mt19937_64 random{std::random_device{}()};

    // Guards the queue and the figures below, which add(), status() and counts() reach from other
    // threads. post() takes the owner's lock while this one is held, so the owner must not call
    // into a hook while holding its own.
    mutable std::mutex lock;
    bool stopping = false;
    std::map<std::int64_t, Delivery> pending;                // by delivery id: the order of storing
    std::map<std::int64_t, std::set<std::int64_t>> chains;  // a message's pending deliveries
    std::set<std::pair<std::int64_t, std::int64_t>> ready;  // (due, id) of chains' first, not in flight
    std::map<CURL*, Transfer> transfers;
    std::string lastError;
    int connectFailures = 0;
    std::int64_t probeAtMs = 0;
    std::uint64_t delivered = 0, failed = 0, givenUp = 0;
};

// The hooks are made once and the list does not change afterwards, so status() and counts() read
// it without a lock.
Webhooks::Webhooks(std::vector<WebhookSettings> settings) {
    for (auto& webhook : settings) hooks.push_back(std::make_unique<Hook>(std::move(webhook), *this));
}

Webhooks::~Webhooks() { stop(); }

// Opens the records for reading and the store for writing, then loads what is pending. Must
// succeed before start(), as the threads use these connections. False leaves the reason in
// `error`.
bool Webhooks::open(const std::string& storePath, const std::string& recordsPath, Records& records_,
                    std::string& error) {
    records = &records_;
    storeFile = storePath;
    // Once per process, before any thread of ours uses libcurl.
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) {
        error = "webhooks: libcurl did not start";
        return false;
    }
    const auto failed = [&](sqlite::Database& db, const std::string& path) {
        error = "webhooks " + path + ": " + db.error();
        return false;
    };
    if (!recordsView.open(recordsPath, SQLITE_OPEN_READONLY)) return failed(recordsView, recordsPath);
    sqlite3_busy_timeout(recordsView.handle(), BusyTimeoutMs);
    if (!store.open(storePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return failed(store, storePath);
    const sqlite::Claim claim = sqlite::claim(store, StoreKind, error);
    if (claim == sqlite::Claim::Refused) return false;
    sqlite3_busy_timeout(store.handle(), BusyTimeoutMs);
    // WAL lets the hooks read bodies while the feeder commits. FULL syncs the log at each commit,
    // so a stored event or result survives a power cut.
    if (!store.exec("PRAGMA journal_mode=WAL") || !store.exec("PRAGMA synchronous=FULL")) return failed(store, storePath);
    if (claim == sqlite::Claim::New) {
        // A new store starts at the records' present: what happened before
        // any webhook was configured is not sent.
        std::int64_t history = 0, inbound = 0;
        if (!recordsView.queryInteger("SELECT coalesce(max(rowid), 0) FROM history", history) ||
            !recordsView.queryInteger("SELECT coalesce(max(id), 0) FROM inbound", inbound))
            return failed(recordsView, recordsPath);
        const std::string start =
            "INSERT INTO cursor VALUES (" + std::to_string(history) + ", " + std::to_string(inbound) + ")";
        // Schema, cursor and stamp go in together: a store that counts as claimed always has its
        // cursor row.
        if (!(store.exec("BEGIN IMMEDIATE") && store.exec(Schema) && store.exec(start.c_str()) &&
              sqlite::stamp(store, StoreKind) && store.exec("COMMIT")))
            return failed(store, storePath);
    }
    if (!store.queryInteger("SELECT history FROM cursor", historyCursor) ||
        !store.queryInteger("SELECT inbound FROM cursor", inboundCursor))
        return failed(store, storePath);
    // Before the hooks open and before any thread runs, so the old deliveries come ahead of new
    // ones in each queue.
    if (!loadPending(error)) return false;
    for (auto& hook : hooks)
        if (!hook->open(storePath, error)) return false;
    return true;
}

bool Webhooks::loadPending(std::string& error) {
    // Deliveries for a URL no longer configured have no one to go to.
    std::string known = "'\x01'";
    for (const auto& hook : hooks) {
        std::string quoted;
        // Doubles each quote for the SQL text: it's becomes it''s.
        for (char c : hook->settings.url) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        known += ", '" + quoted + "'";
    }
    std::int64_t dropped = 0;
    const std::string count = "SELECT count(*) FROM deliveries WHERE url NOT IN (" + known + ")";
    const std::string drop = "DELETE FROM deliveries WHERE url NOT IN (" + known + ")";
    // Events left without a delivery go in the same transaction, as no later change would delete
    // them.
    if (!store.queryInteger(count.c_str(), dropped) || !store.exec("BEGIN IMMEDIATE") || !store.exec(drop.c_str()) ||
        !store.exec("DELETE FROM events WHERE id NOT IN (SELECT event FROM deliveries)") || !store.exec("COMMIT")) {
        error = "webhooks " + storeFile + ": " + store.error();
        return false;
    }
    if (dropped > 0)
        logLine(LogLevel::Warning, "webhooks: " + std::to_string(dropped) +
                                       " pending delivery(ies) to URLs no longer configured dropped");
    sqlite::Statement query;
    if (!query.prepare(store, "SELECT d.id, d.event, e.chain, e.created_ms, d.attempts FROM deliveries d"
                              " JOIN events e ON e.id = d.event WHERE d.url = ? ORDER BY d.id")) {
        error = "webhooks " + storeFile + ": " + store.error();
        return false;
    }
    // The number of attempts is restored, so the waits go on from where they were: after 5 earlier
    // failures the next one counts as the sixth. nextMs stays 0, and each is due as soon as the
    // hook starts. The order by id rebuilds the chains as they were stored.
    for (auto& hook : hooks) {
        std::vector<Hook::Delivery> deliveries;
        query.bindText(1, hook->settings.url);
        while (query.step() == SQLITE_ROW) {
            Hook::Delivery delivery;
            delivery.id = query.columnInt64(0);
            delivery.event = query.columnInt64(1);
            delivery.chain = query.columnInt64(2);
            delivery.createdMs = query.columnInt64(3);
            delivery.attempts = query.columnInt(4);
            deliveries.push_back(delivery);
        }
        query.reset();
        if (!deliveries.empty())
            logLine(LogLevel::Info, "webhook " + hook->settings.url + ": " + std::to_string(deliveries.size()) +
                                        " event(s) pending from before, sent again");
        hook->add(std::move(deliveries));
    }
    return true;
}

void Webhooks::start() {
    for (auto& hook : hooks) hook->start();
    feeder = std::thread([this] { feedLoop(); });
}

// The hooks stop first, so their last results are in `changes` before the feeder is told to end;
// its final round then writes them. The other way round they would be lost and their events sent
// again.
void Webhooks::stop() {
    for (auto& hook : hooks) hook->stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (feeder.joinable()) feeder.join();
}

// Called by the hooks with their own lock held. It does not wake the feeder, which looks again
// within FeedInterval anyway.
void Webhooks::post(Change change) {
    std::lock_guard<std::mutex> guard(lock);
    changes.push_back(std::move(change));
}

std::vector<WebhookStatus> Webhooks::status() const {
    std::vector<WebhookStatus> all;
    for (const auto& hook : hooks) all.push_back(hook->status());
    return all;
}

std::vector<WebhookCounts> Webhooks::counts() const {
    std::vector<WebhookCounts> all;
    for (const auto& hook : hooks) all.push_back(hook->counts());
    return all;
}

bool Webhooks::recordsChanged() {
    std::int64_t version = 0;
    if (!recordsView.queryInteger("PRAGMA data_version", version)) return true;
    if (version == seenDataVersion) return false;
    seenDataVersion = version;
    return true;
}

// Reads up to a batch from each table past the cursors and makes an event for each row that some
// hook wants. It moves the cursors in memory only; commit() stores them, and feedLoop() puts them
// back if that fails. `more` tells that a batch was full.
void Webhooks::derive(std::vector<Derived>& derived, bool& more) {
    more = false;
    const auto wanting = [&](const std::string& type) {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < hooks.size(); ++i)
            if (wants(hooks[i]->settings, type)) found.push_back(i);
        return found;
    };
    const auto event = [&](const std::string& type, std::int64_t chain, std::int64_t createdMs, json data,
                           std::vector<std::size_t> to) {
        Derived item;
        item.eventId = newEventId();
        item.chain = chain;
        item.createdMs = createdMs;
        item.hooks = std::move(to);
        // Built once and stored, so each URL and each retry gets the same bytes. Bytes that are
        // not valid UTF-8 are replaced, where the default handler would throw on the feeder's
        // thread.
        item.body = json{{"id", item.eventId}, {"type", type}, {"created_at", rfc3339(createdMs)}, {"data", data}}
                        .dump(-1, ' ', false, json::error_handler_t::replace);
        derived.push_back(std::move(item));
    };

    sqlite::Statement history, position;
    if (!history.prepare(recordsView, "SELECT rowid, message, status, at_ms FROM history WHERE rowid > ?"
                                      " ORDER BY rowid LIMIT ?") ||
        !position.prepare(recordsView, "SELECT count(*) FROM history WHERE message = ? AND rowid <= ?"))
        return;
    history.bind(1, historyCursor);
    history.bind(2, std::int64_t{FeedBatch});
    struct Step {
        std::int64_t row, message, atMs;
        std::string status;
    };
    // The rows are collected and the query reset before the records are asked for each message.
    std::vector<Step> steps;
    while (history.step() == SQLITE_ROW)
        steps.push_back({history.columnInt64(0), history.columnInt64(1), history.columnInt64(3),
                         std::string(history.columnText(2))});
    history.reset();
    if (steps.size() == static_cast<std::size_t>(FeedBatch)) more = true;
    for (const Step& step : steps) {
        // Moves past rows that raise no event too, or they would be read again each round.
        historyCursor = step.row;
        const std::string type = webhookEventType(step.status);
        if (type.empty()) continue;
        auto to = wanting(type);
        if (to.empty()) continue;
        const auto record = records->message(step.message);
        if (!record) continue;
        position.bind(1, step.message);
        position.bind(2, step.row);
        // The entry's place in its message's history. With rows 10, 14 and 19 for a message, row
        // 14 gives 2, and asOf() leaves out the third step although it is already recorded.
        const std::size_t count = position.step() == SQLITE_ROW ? static_cast<std::size_t>(position.columnInt64(0)) : 0;
        position.reset();
        event(type, step.message, step.atMs, messageObject(asOf(*record, count)), std::move(to));
    }

    sqlite::Statement inbound;
    if (!inbound.prepare(recordsView, "SELECT id, account, originator, recipient, text, received_ms FROM inbound"
                                      " WHERE id > ? ORDER BY id LIMIT ?"))
        return;
    inbound.bind(1, inboundCursor);
    inbound.bind(2, std::int64_t{FeedBatch});
    int rows = 0;
    const auto to = wanting("inbound.received");
    while (inbound.step() == SQLITE_ROW) {
        ++rows;
        InboundRecord sms{inbound.columnInt64(0), std::string(inbound.columnText(1)),
                          std::string(inbound.columnText(2)), std::string(inbound.columnText(3)),
                          std::string(inbound.columnText(4)), inbound.columnInt64(5)};
        // Moves on even when no hook wants inbound messages. The chain below is the negated id, so
        // inbound 5 (-5) does not share a chain with message 5.
        inboundCursor = sms.id;
        // An inbound SMS is a chain of its own: nothing orders it after another.
        if (!to.empty()) event("inbound.received", -sms.id, sms.receivedMs, inboundObject(sms), to);
    }
    inbound.reset();
    if (rows == FeedBatch) more = true;
}

// Writes the hooks' results, the new events and the cursors in one transaction. A crash therefore
// neither loses an event between cursor and store nor stores it twice. On success each Derived
// holds its row ids.
bool Webhooks::commit(const std::vector<Change>& batch, std::vector<Derived>& derived) {
    sqlite::Statement finish, forget, retried, addEvent, addDelivery, cursor;
    // BEGIN comes last in the chain, so a statement that cannot be prepared leaves no transaction
    // open.
    bool ok = finish.prepare(store, "DELETE FROM deliveries WHERE id = ?") &&
              forget.prepare(store, "DELETE FROM events WHERE id = ?1 AND NOT EXISTS"
                                    " (SELECT 1 FROM deliveries WHERE event = ?1)") &&
              retried.prepare(store, "UPDATE deliveries SET attempts = ?, last_error = ? WHERE id = ?") &&
              addEvent.prepare(store, "INSERT INTO events (event_id, chain, created_ms, body) VALUES (?, ?, ?, ?)") &&
              addDelivery.prepare(store, "INSERT INTO deliveries (event, url) VALUES (?, ?)") &&
              cursor.prepare(store, "UPDATE cursor SET history = ?, inbound = ?") && store.exec("BEGIN IMMEDIATE");
    for (const Change& change : batch) {
        if (!ok) break;
        if (change.kind == Change::Kind::Finished) {
            finish.bind(1, change.delivery);
            forget.bind(1, change.event);
            // In this order: the event goes only if no delivery is left. With two URLs, the first
            // to finish leaves the body for the second.
            ok = finish.run() && forget.run();
        } else {
            retried.bind(1, std::int64_t{change.attempts});
            retried.bindText(2, change.error);
            retried.bind(3, change.delivery);
            ok = retried.run();
        }
    }
    for (Derived& item : derived) {
        if (!ok) break;
        addEvent.bindText(1, item.eventId);
        addEvent.bind(2, item.chain);
        addEvent.bind(3, item.createdMs);
        addEvent.bindText(4, item.body);
        ok = addEvent.run();
        // Read before the deliveries are inserted, as each insert replaces the last row id.
        item.eventRow = sqlite3_last_insert_rowid(store.handle());
        item.deliveryRows.clear();
        for (std::size_t i = 0; ok && i < item.hooks.size(); ++i) {
            addDelivery.bind(1, item.eventRow);
            addDelivery.bindText(2, hooks[item.hooks[i]]->settings.url);
            ok = addDelivery.run();
            item.deliveryRows.push_back(sqlite3_last_insert_rowid(store.handle()));
        }
    }
    if (ok) {
        cursor.bind(1, historyCursor);
        cursor.bind(2, inboundCursor);
        ok = cursor.run() && store.exec("COMMIT");
    }
    // SQLite may have rolled back by itself after an error such as a full disk, so it is asked
    // first.
    if (!ok && store.inTransaction()) store.exec("ROLLBACK");
    return ok;
}

// The feeder's thread, the only writer of the store once it runs. Each round takes the posted
// changes, derives new events, commits both and hands the stored deliveries to the hooks.
void Webhooks::feedLoop() {
    // `more` starts true, so the first round reads at once and catches up on what was recorded
    // while the daemon was down.
    bool failing = false, more = true;
    for (;;) {
        std::vector<Change> batch;
        bool ending = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            if (!more) wake.wait_for(guard, FeedInterval, [&] { return stopping; });
            batch.swap(changes);
            ending = stopping;
        }
        const std::int64_t historyBefore = historyCursor, inboundBefore = inboundCursor;
        std::vector<Derived> derived;
        const bool again = more;
        more = false;
        // After a failed commit the cursors are back, but data_version need not move again;
        // `failing` makes the rows be read once more.
        if (again || recordsChanged() || failing) derive(derived, more);
        // Nothing to store. A cursor that moved without raising events is still committed, so a
        // restart does not read those rows again.
        if (batch.empty() && historyCursor == historyBefore && inboundCursor == inboundBefore) {
            if (ending) return;
            continue;
        }
        const bool ok = commit(batch, derived);
        if (!ok) {
            // Read again from the same cursor at the next round; the changes wait too.
            historyCursor = historyBefore;
            inboundCursor = inboundBefore;
            if (!failing) logLine(LogLevel::Error, "webhooks " + storeFile + ": a commit failed: " + store.error());
            std::lock_guard<std::mutex> guard(lock);
            // Put back ahead of what the hooks posted meanwhile, so a delivery's failed try is
            // still written before its end.
            changes.insert(changes.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        } else if (failing) {
            logLine(LogLevel::Info, "webhooks " + storeFile + ": commits go through again");
        }
        failing = !ok;
        if (ok) {
            // Counted as pending only now that they are stored.
            std::vector<std::vector<Hook::Delivery>> handed(hooks.size());
            for (const Derived& item : derived)
                for (std::size_t i = 0; i < item.hooks.size(); ++i)
                    handed[item.hooks[i]].push_back(
                        {item.deliveryRows[i], item.eventRow, item.chain, item.createdMs, 0, 0, false});
            for (std::size_t i = 0; i < hooks.size(); ++i)
                if (!handed[i].empty()) hooks[i]->add(std::move(handed[i]));
        }
        // At a stop the thread ends when all results are written, or after a failed commit instead
        // of trying on. Records not yet read wait for the next start, at the stored cursor.
        if (ending && (ok || failing)) {
            std::lock_guard<std::mutex> guard(lock);
            if (changes.empty() || failing) return;
        }
        // A pause between tries, so that a store that stays unwritable does not keep the thread
        // spinning.
        if (failing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace kq::relay
