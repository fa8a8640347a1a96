// The webhooks: every outcome and inbound SMS the records hold becomes an
// event stored in webhooks.db, then POSTed, signed, to each webhook that
// asked for its type, until a 2xx came or the event is too old.
//
// The records file is the source, not the in-process event stream: a feeder
// reads relay.db's history and inbound rows past a cursor kept in
// webhooks.db, and stores the events with the cursor in one transaction. An
// outcome committed to the records but not yet turned into an event at a
// kill -9 is found again past the cursor at the next start.
#pragma once

#include "config.h"
#include "records.h"
#include "sqlite.h"
#include "webhook_status.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::relay {

// "t=UNIX_SECONDS,v1=HEX": HMAC-SHA256 with `secret` over t + "." + body.
std::string webhookSignature(const std::string& secret, std::int64_t unixSeconds, const std::string& body);
// The event an API status word raises, "" for none (queued, sent, unconfirmed).
std::string webhookEventType(const std::string& status);
// The wait before retry number `retry` (1 = the first): `baseMs` doubling,
// at most `mostMs`, without jitter.
std::int64_t webhookRetryDelayMs(int retry, std::int64_t baseMs, std::int64_t mostMs);

// What the metrics count per webhook, beyond its status.
struct WebhookCounts {
    std::string url;
    std::uint64_t backlog = 0, delivered = 0, failed = 0, givenUp = 0;
};

class Webhooks {
public:
    explicit Webhooks(std::vector<WebhookSettings> settings);
    ~Webhooks();
    Webhooks(const Webhooks&) = delete;
    Webhooks& operator=(const Webhooks&) = delete;

    // Opens (or creates) `storePath` and loads what is pending; events are
    // read from `recordsPath` and the message objects through `records`.
    bool open(const std::string& storePath, const std::string& recordsPath, Records& records, std::string& error);
    void start();
    // Deliveries in flight get a short grace; whatever is pending stays stored.
    void stop();

    std::vector<WebhookStatus> status() const;
    std::vector<WebhookCounts> counts() const;

private:
    class Hook;
    struct Change;
    struct Derived;
    void feedLoop();
    bool recordsChanged();
    void derive(std::vector<Derived>& derived, bool& more);
    bool commit(const std::vector<Change>& changes, std::vector<Derived>& derived);
    void post(Change change);
    bool loadPending(std::string& error);

    std::vector<std::unique_ptr<Hook>> hooks;
    Records* records = nullptr;
    sqlite::Database store;        // the feeder's connection to webhooks.db
    sqlite::Database recordsView;  // read-only, to relay.db
    std::string storeFile;
    std::int64_t historyCursor = 0, inboundCursor = 0;
    std::int64_t seenDataVersion = -1;

    std::mutex lock;
    std::condition_variable wake;
    std::vector<Change> changes;
    bool stopping = false;
    std::thread feeder;
};

}  // namespace kq::relay
