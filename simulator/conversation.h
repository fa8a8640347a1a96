// What the gateway keeps about one session. The session holds it and the
// gateway writes it, so it stands below both and neither needs the other's
// header for it.
#pragma once

#include "clock.h"
#include "ledger.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace kq::sim {

// A report not yet sent, or sent and not acknowledged.
struct PendingReport {
    OpenReport report;
    Clock::time_point due;
};

// One session's state as the gateway sees it; the session reads from it
// whether to read and answer at all.
struct Conversation {
    bool loggedIn = false;
    std::string user;
    int accepted = 0;
    // Off once the session is leaving or muted: nothing more is answered.
    bool answering = true;
    bool muted = false;
    std::map<std::uint64_t, PendingReport> scheduled;
    std::uint64_t nextReport = 0;
    // With a window: the SMS taken in and not yet answered, and those read
    // beyond the window, waiting their turn in order.
    int inWindow = 0;
    std::deque<ReceivedFrame> waiting;
    bool lettingIn = false;
};

}  // namespace kq::sim
