// The exported C functions: argument checks, and no exception crossing the
// boundary (a failure of memory or threads is KQC_ERR_SYSTEM).
#include "core.h"
#include "events.h"
#include "kqClient.h"
#include "settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#ifndef KQC_VERSION
#define KQC_VERSION "0"
#endif

// What the C caller holds as an opaque pointer. kqc_open sets core before it hands the pointer
// out, so the functions below use it without checking it.
struct kqc_client {
    std::unique_ptr<kq::client::Core> core;
};

// Wraps a Loop that several clients can share through their options; a client opened without one
// gets no shared loop from kqc_open.
struct kqc_loop {
    kq::client::Loop loop;
    explicit kqc_loop(int threads) : loop(threads) {}
};

namespace {

// More threads than any machine a client runs on has cores.
constexpr int MaxLoopThreads = 1024;

// Runs the body of an exported function and returns its status. Whatever the body throws ends
// here, including an exception thrown by a visitor that the body calls.
template <class Body>
int guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return KQC_ERR_SYSTEM;
    }
}

// The one LOG event a failed open gives, on the calling thread.
void logOnCaller(const kqc_options& options, const std::string& line) {
    if (!options.callback) return;
    kqc_event event = kq::client::blankEvent(KQC_EVENT_LOG, -1);
    // The event borrows the text of line, so the pointer holds only until the callback returns.
    event.reason = line.c_str();
    event.log_level = KQC_LOG_ERROR;
    options.callback(&event, options.context);
}

}  // namespace

extern "C" {

KQC_API int kqc_loop_open(int threads, kqc_loop** loop) {
    if (!loop) return KQC_ERR_INVALID;
    *loop = nullptr;
    if (threads < 1 || threads > MaxLoopThreads) return KQC_ERR_INVALID;
    return guarded([&]() -> int {
        auto opened = std::make_unique<kqc_loop>(threads);
        // When the threads do not start, opened destroys the loop on return and the caller's
        // pointer stays null; ownership passes on only after a successful start.
        if (!opened->loop.start()) return KQC_ERR_SYSTEM;
        *loop = opened.release();
        return KQC_OK;
    });
}

// A null loop counts as freed already. A refused loop is left whole and still belongs to the
// caller, who can try again once its clients are gone and from a thread outside it.
KQC_API int kqc_loop_free(kqc_loop* loop) {
    if (!loop) return KQC_OK;
    // A thread of the loop cannot wait for itself to end.
    if (loop->loop.inUse() || loop->loop.onLoopThread()) return KQC_ERR_INVALID;
    return guarded([&] {
        delete loop;
        return KQC_OK;
    });
}

KQC_API void kqc_options_init(kqc_options* options) {
    if (options) kq::client::defaultOptions(*options);
}

// Builds the client in steps: read the options, open the store, make the TLS context, construct
// the core, start it. *client is null from the outset and set only after the last step, so after a
// failure there is nothing to free: the smart pointers release whatever the earlier steps made.
KQC_API int kqc_open(const kqc_options* options, kqc_client** client) {
    if (!client) return KQC_ERR_INVALID;
    *client = nullptr;
    if (!options) return KQC_ERR_INVALID;
    return guarded([&]() -> int {
        kq::client::Settings settings;
        std::string why;
        // readOptions may refuse without giving a reason; then the status is all the caller gets
        // and no LOG event is raised.
        if (const int status = kq::client::readOptions(*options, settings, &why); status != KQC_OK) {
            if (!why.empty()) logOnCaller(*options, why);
            return status;
        }
        std::unique_ptr<kq::client::OutboxStore> store;
        if (settings.storePath) {
            std::string error;
            store = kq::client::openStore(*settings.storePath, settings.storeSynchronousFull, error);
            if (!store) {
                logOnCaller(*options, error);
                return KQC_ERR_STORE;
            }
        }
        std::unique_ptr<kq::client::TlsContext> tls;
        if (settings.tls) {
            std::string error;
            tls = kq::client::TlsContext::make(settings, error);
            if (!tls) {
                logOnCaller(*options, error);
                return KQC_ERR_INVALID;
            }
        }
        auto opened = std::make_unique<kqc_client>();
        // Read before settings is moved from in the next statement: the order in which arguments
        // are evaluated is not fixed, so reading it within that call could find settings already
        // emptied.
        kq::client::Loop* shared = settings.loop ? &settings.loop->loop : nullptr;
        opened->core =
            std::make_unique<kq::client::Core>(std::move(settings), std::move(store), std::move(tls), shared);
        if (const int status = opened->core->start(); status != KQC_OK) return status;
        *client = opened.release();
        return KQC_OK;
    });
}

KQC_API void kqc_submit_options_init(kqc_submit_options* options) {
    if (options) kq::client::defaultSubmitOptions(*options);
}

KQC_API int kqc_submit(kqc_client* client, const kqc_sms* sms, char message_id[9]) {
    return kqc_submit_ex(client, sms, nullptr, message_id);
}

KQC_API int kqc_submit_many(kqc_client* client, const kqc_sms* sms, size_t count, char (*message_ids)[9],
                            size_t* queued) {
    return kqc_submit_many_ex(client, sms, nullptr, count, message_ids, queued);
}

// The single submit is a batch of one. A null sms is refused here, whereas kqc_submit_many_ex
// hands sms and count to the core unchecked.
KQC_API int kqc_submit_ex(kqc_client* client, const kqc_sms* sms, const kqc_submit_options* options,
                          char message_id[9]) {
    if (!client || !sms) return KQC_ERR_INVALID;
    return guarded([&] {
        // The nine characters of message_id are passed as the first and only row of an array of
        // char[9], the shape the core fills for a batch. A null message_id stays null.
        char (*ids)[9] = message_id ? reinterpret_cast<char (*)[9]>(message_id) : nullptr;
        return client->core->submit(sms, options, 1, ids, nullptr);
    });
}

KQC_API int kqc_submit_many_ex(kqc_client* client, const kqc_sms* sms, const kqc_submit_options* options,
                               size_t count, char (*message_ids)[9], size_t* queued) {
    // Cleared before the checks, so a caller that reads the count after an early refusal finds 0
    // and not an old value.
    if (queued) *queued = 0;
    if (!client) return KQC_ERR_INVALID;
    return guarded([&] { return client->core->submit(sms, options, count, message_ids, queued); });
}

// Ends the client but keeps the handle allocated; kqc_free releases it. Called again after the
// end, it does not drain a second time and returns the store's result once more. On a thread of
// the loop it returns KQC_OK before the drain is over.
KQC_API int kqc_close(kqc_client* client) {
    if (!client) return KQC_ERR_INVALID;
    return guarded([&] { return client->core->close(); });
}

// Closes first, so a caller that skipped kqc_close still gets the drain. The status of that close
// is dropped: to learn that the store lost writes, call kqc_close beforehand.
KQC_API void kqc_free(kqc_client* client) {
    if (!client) return;
    guarded([&] {
        client->core->close();
        delete client;
        return KQC_OK;
    });
}

// Lets caller and library differ in their idea of kqc_stats. The whole structure is filled locally
// and the shorter of the two sizes is copied: if the library's were 96 bytes and size 80, the
// first 80 would be written; with size 120, all 96, and the last 24 bytes stay as they were. This
// works only while new fields are added at the end.
KQC_API int kqc_stats_get_sized(kqc_client* client, kqc_stats* stats, size_t size) {
    if (!client || !stats || size < kq::client::FirstStatsSize) return KQC_ERR_INVALID;
    kqc_stats all{};
    client->core->stats(all);
    std::memcpy(stats, &all, std::min(size, sizeof all));
    return KQC_OK;
}

// The caller gives no size here, so only the first FirstStatsSize bytes are written; any field
// past them keeps what the caller put there.
KQC_API int kqc_stats_get(kqc_client* client, kqc_stats* stats) {
    return kqc_stats_get_sized(client, stats, kq::client::FirstStatsSize);
}

// Calls visit once for each recovered message, on the calling thread and before returning. The
// strings are borrowed, so a visitor copies what it wants to keep. If visit throws, the walk stops
// with KQC_ERR_SYSTEM, though earlier messages have been visited.
KQC_API int kqc_recovered(kqc_client* client, kqc_recovered_visitor visit, void* context) {
    if (!client || !visit) return KQC_ERR_INVALID;
    return guarded([&] {
        for (const kq::client::OutboxStore::Recovered& item : client->core->recovered()) {
            const kq::client::Message& row = item.message;
            kqc_recovered_message message{};
            message.message_id = row.id.c_str();
            const kq::client::Content& content = *row.content;
            message.recipient = content.recipient.c_str();
            message.text = content.text.c_str();
            message.originator = content.originator.c_str();
            message.message_type = content.messageType.c_str();
            message.service_provider = content.serviceProvider.c_str();
            // Only whether an acceptance time is present is passed on, not the time itself.
            message.accepted = item.acceptedAt.has_value();
            message.attempts = row.attempts;
            message.priority = row.high ? KQC_PRIORITY_HIGH : KQC_PRIORITY_NORMAL;
            message.key = row.key.c_str();
            visit(&message, context);
        }
        return KQC_OK;
    });
}

// Looks up one message that has ended and calls visit at most once, only when it is found. An
// unknown id gives KQC_ERR_NOT_FOUND, a failed lookup KQC_ERR_STORE; the text in error goes no
// further.
KQC_API int kqc_ended(kqc_client* client, const char* message_id, kqc_ended_visitor visit, void* context) {
    if (!client || !message_id || !visit) return KQC_ERR_INVALID;
    return guarded([&] {
        kq::client::OutboxStore::Ended ended;
        std::string error;
        const std::string id(message_id);
        switch (client->core->endedOutcome(id, ended, error)) {
        case kq::client::OutboxStore::Lookup::Unknown: return KQC_ERR_NOT_FOUND;
        case kq::client::OutboxStore::Lookup::Failed: return KQC_ERR_STORE;
        case kq::client::OutboxStore::Lookup::Found: break;
        }
        kqc_ended_message message{};
        // These pointers lead into the locals id and ended, which are gone when the function
        // returns, so they are good only during visit.
        message.message_id = id.c_str();
        message.outcome = ended.outcome;
        message.status_code = ended.statusCode.c_str();
        message.status_message = ended.statusMessage.c_str();
        message.attempts = ended.attempts;
        message.ended_at_ms = ended.atMs;
        visit(&message, context);
        return KQC_OK;
    });
}

// Returns string literals, which the caller must not free and may keep. A status outside the list
// still gets a text, never null.
KQC_API const char* kqc_strerror(int status) {
    switch (status) {
    case KQC_OK: return "ok";
    case KQC_ERR_INVALID: return "invalid argument";
    case KQC_ERR_FULL: return "outbox full";
    case KQC_ERR_CLOSED: return "client closing";
    case KQC_ERR_STORE: return "store failed";
    case KQC_ERR_SYSTEM: return "system failure";
    case KQC_ERR_NOT_FOUND: return "not found";
    default: return "unknown status";
    }
}

KQC_API const char* kqc_version(void) { return KQC_VERSION; }

}  // extern "C"
