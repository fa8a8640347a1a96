// What a run of the gateway comes to: the counts of every session, folded
// together, and the lines kqSim prints of them when it ends.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kq::sim {

struct Summary {
    std::size_t sessions = 0;
    std::map<std::string, std::size_t> receivedByAction;  // acks as "ack <action>"
    std::map<std::string, std::size_t> sentByAction;
    std::size_t reportsSent = 0;
    std::size_t reportsAcknowledged = 0;
    std::vector<std::string> unacknowledgedReports;  // "session N message ID"
    std::size_t accepted = 0;
    std::size_t rejected = 0;
    std::size_t throttled = 0;  // refused for the account's rate, not among the rejected
    // The most SMS one session had read and not yet answered at one time.
    std::size_t mostUnanswered = 0;
    std::size_t failed = 0;
    std::size_t inboundSent = 0;
    std::size_t inboundAcknowledged = 0;
    std::size_t reportsHandedOn = 0;  // to a later session of the account
    std::size_t sessionsDropped = 0;
    std::size_t sessionsMuted = 0;
    std::size_t peakSessions = 0;
    // With a rate limit or a window: the throttled and most unanswered are printed.
    bool flowLimits = false;
    // Only when the listener speaks TLS.
    bool tls = false;
    std::size_t tlsHandshakes = 0;
    std::size_t tlsHandshakesFailed = 0;
};

// The summary as printed lines, one string each.
std::vector<std::string> formatSummary(const Summary& summary);

}  // namespace kq::sim
