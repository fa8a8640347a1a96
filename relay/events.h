// The relay's inside event stream: what the accounts' kqClients report,
// published once and read by whoever subscribed (the records, the metrics,
// the accounts' view; later the webhooks and the status page).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kq::relay {

struct RelayEvent {
    enum class Kind { Outcome, Inbound, Connection };
    Kind kind = Kind::Outcome;
    std::string account;
    std::int64_t atMs = 0;
    // Outcome: a message's new status by its kqClient id.
    std::string clientId;
    std::string status;  // an API status word: accepted, delivered, ...
    bool final = false;
    std::string statusCode, statusMessage;
    int attempts = 0;
    // Inbound
    std::string from, to, text;
    // Connection: one login's new state (kqc_state) and why.
    int connection = 0;
    int state = 0;
    std::string reason;
};

// Subscribers are added before the accounts open and never removed, so
// publishing takes no lock. A subscriber runs on the publisher's thread (a
// kqClient loop thread) and must not block.
class EventStream {
public:
    using Subscriber = std::function<void(const RelayEvent&)>;
    void subscribe(Subscriber subscriber) { subscribers.push_back(std::move(subscriber)); }
    void publish(const RelayEvent& event) const {
        for (const auto& subscriber : subscribers) subscriber(event);
    }

private:
    std::vector<Subscriber> subscribers;
};

}  // namespace kq::relay
