/*
 * Turns the finished counts of a run into printable lines, starting with sessions and PDU counts
 * and going on to reports, SMS and inbound traffic. The flow-limit and TLS lines appear only when
 * their flags are set, so a line's position in the result is not fixed. Nothing is printed here;
 * the caller gets the strings.
 */
#include "summary.h"

#include <algorithm>

namespace kq::sim {
namespace {

// A summary names this many unacknowledged reports at most, then counts the rest.
constexpr std::size_t MaxListedReports = 20;

}  // namespace

std::vector<std::string> formatSummary(const Summary& summary) {
    // Joins the counts in the map's key order, so b=1 and a=2 read "a 2, b 1".
    const auto list = [](const std::map<std::string, std::size_t>& counts) {
        std::string text;
        for (const auto& [action, count] : counts)
            text += (text.empty() ? "" : ", ") + action + " " + std::to_string(count);
        return text.empty() ? std::string("none") : text;
    };
    std::vector<std::string> lines;
    lines.push_back("summary: " + std::to_string(summary.sessions) + " session(s)");
    lines.push_back("  PDUs received: " + list(summary.receivedByAction));
    lines.push_back("  PDUs sent: " + list(summary.sentByAction));
    // Takes the larger of the named reports and the arithmetic remainder. The inner min keeps the
    // unsigned subtraction from wrapping: 5 sent, 4 acknowledged and 3 handed on give 0.
    const std::size_t unacknowledged =
        std::max(summary.unacknowledgedReports.size(),
                 summary.reportsSent - std::min(summary.reportsSent, summary.reportsAcknowledged + summary.reportsHandedOn));
    lines.push_back("  reports sent " + std::to_string(summary.reportsSent) + ", acknowledged " +
                    std::to_string(summary.reportsAcknowledged) + ", never acknowledged " +
                    std::to_string(unacknowledged));
    const std::size_t listed = std::min(summary.unacknowledgedReports.size(), MaxListedReports);
    for (std::size_t i = 0; i < listed; ++i) lines.push_back("  never acknowledged: " + summary.unacknowledgedReports[i]);
    // With 30 sent, 5 acknowledged, 2 handed on and 22 names, 23 are unacknowledged and 20 are
    // listed, so this says "and 3 more".
    if (unacknowledged > listed) lines.push_back("  never acknowledged: ... and " + std::to_string(unacknowledged - listed) + " more");
    const auto n = [](std::size_t count) { return std::to_string(count); };
    lines.push_back("  SMS accepted " + n(summary.accepted) + ", rejected " + n(summary.rejected) +
                    ", reports failed " + n(summary.failed) + ", reports handed on " + n(summary.reportsHandedOn));
    if (summary.flowLimits)
        lines.push_back("  SMS throttled " + n(summary.throttled) + ", most unanswered in one session " +
                        n(summary.mostUnanswered));
    lines.push_back("  inbound sent " + n(summary.inboundSent) + ", acknowledged " + n(summary.inboundAcknowledged));
    lines.push_back("  sessions at once at most " + n(summary.peakSessions) + ", dropped " +
                    n(summary.sessionsDropped) + ", muted " + n(summary.sessionsMuted));
    if (summary.tls)
        lines.push_back("  TLS handshakes completed " + n(summary.tlsHandshakes) + ", failed " +
                        n(summary.tlsHandshakesFailed));
    return lines;
}

}  // namespace kq::sim
