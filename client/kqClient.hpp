// kq::Client: a header-only C++ face of kqClient. It is compiled into the
// application, so no C++ type crosses the library boundary.
//
//   kq::Client client;
//   client.onOutcome = [](const kqc_event& e) { ... };
//   kqc_options options = kq::Client::defaults();
//   options.port = 9500; ...
//   if (client.open(options) != KQC_OK) ...
//   auto sent = client.submit({"0011111", "Hello"});
//   if (sent) use(sent.id); else report(kqc_strerror(sent.status));
#pragma once

#include "kqClient.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kq {

struct Sms {
    std::string_view recipient;
    std::string_view text;
    std::string_view originator = {};
    std::string_view messageType = {};  // empty: "SMS:TEXT"
    std::string_view serviceProvider = {};
};

struct Submitted {
    int status = KQC_ERR_INVALID;
    std::string id;  // eight letters when status is KQC_OK
    explicit operator bool() const { return status == KQC_OK; }
};

// The decoded value of a field of an OUTCOME or INBOUND event, or `fallback`.
inline std::string_view field(const kqc_event& event, std::string_view key, std::string_view fallback = {}) {
    for (std::size_t i = event.field_count; i-- > 0;)
        if (key == event.fields[i].key) return {event.fields[i].value, event.fields[i].value_size};
    return fallback;
}

class Client {
public:
    using Handler = std::function<void(const kqc_event&)>;
    // Each runs on the client's loop, one at a time; an exception it throws is dropped.
    Handler onState, onOutcome, onInbound, onLog;
    // KQC_EVENT_ROOM: the outbox has room again after a KQC_ERR_FULL.
    Handler onRoom;

    Client() : handlers(std::make_unique<Handlers>()) {}
    ~Client() { reset(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept { *this = std::move(other); }
    Client& operator=(Client&& other) noexcept {
        reset();
        onState = std::move(other.onState);
        onOutcome = std::move(other.onOutcome);
        onInbound = std::move(other.onInbound);
        onLog = std::move(other.onLog);
        handlers = std::move(other.handlers);
        handle = other.handle;
        other.handle = nullptr;
        return *this;
    }

    static kqc_options defaults() {
        kqc_options options;
        kqc_options_init(&options);
        return options;
    }

    // The handlers are taken as they are now; callback and context of
    // `options` are replaced by the client's own.
    int open(kqc_options options) {
        if (handle) return KQC_ERR_INVALID;
        if (!handlers) handlers = std::make_unique<Handlers>();
        handlers->state = onState;
        handlers->outcome = onOutcome;
        handlers->inbound = onInbound;
        handlers->log = onLog;
        handlers->room = onRoom;
        options.callback = &Client::dispatch;
        options.context = handlers.get();
        return kqc_open(&options, &handle);
    }

    // `options`: priority, validity and idempotency key (see
    // kqc_submit_options), or the defaults.
    Submitted submit(const Sms& sms, const kqc_submit_options* options = nullptr) {
        Submitted result;
        if (!handle) return result;
        // The C side wants NUL-terminated text.
        const std::string recipient(sms.recipient), text(sms.text), originator(sms.originator),
            type(sms.messageType), provider(sms.serviceProvider);
        const kqc_sms message{recipient.c_str(), text.c_str(), originator.c_str(),
                              type.empty() ? nullptr : type.c_str(), provider.c_str()};
        char id[9] = {};
        result.status = kqc_submit_ex(handle, &message, options, id);
        if (result) result.id = id;
        return result;
    }

    kqc_stats stats() const {
        kqc_stats stats{};
        if (handle) kqc_stats_get(handle, &stats);
        return stats;
    }

    // Drains and ends the loop; from inside a handler the end is deferred.
    int close() { return handle ? kqc_close(handle) : KQC_OK; }

    kqc_client* native() const { return handle; }

private:
    struct Handlers {
        Handler state, outcome, inbound, log, room;
    };

    static void dispatch(const kqc_event* event, void* context) {
        auto& h = *static_cast<Handlers*>(context);
        const Handler* chosen = nullptr;
        switch (event->type) {
        case KQC_EVENT_STATE: chosen = &h.state; break;
        case KQC_EVENT_OUTCOME: chosen = &h.outcome; break;
        case KQC_EVENT_INBOUND: chosen = &h.inbound; break;
        case KQC_EVENT_LOG: chosen = &h.log; break;
        case KQC_EVENT_ROOM: chosen = &h.room; break;
        default: return;
        }
        if (!*chosen) return;
        try {
            (*chosen)(*event);
        } catch (...) {
            // A handler's exception must not reach the C library.
        }
    }

    void reset() {
        if (!handle) return;
        kqc_close(handle);
        kqc_free(handle);
        handle = nullptr;
    }

    // On the heap, so the context pointer the library holds survives a move.
    std::unique_ptr<Handlers> handlers;
    kqc_client* handle = nullptr;
};

}  // namespace kq
