// kqClient.dll under wine against the Linux kqSim: one SMS accepted and
// delivered, then, once the gateway has dropped the connection and the
// client is back, a second one; then close. One line per step; exit 0 when
// every step held.
//
//   kqClientCheck.exe --port N [--host ADDR]     (password from KQ_PASSWORD)
#include "kqClient.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto StepTimeout = 60s;

// Shared by the client's callbacks, which fill it, and main, which waits on it. Once the client is
// open, each access to the fields holds lock.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::vector<int>> outcomes;
    std::map<std::string, int> attempts;
    int ups = 0;
    int closed = 0;

    template <class Done>
    bool waitFor(Done done) {
        // The wait gives lock up while it sleeps and holds it whenever done runs, so done may read
        // the fields and call has() but must not lock again. On a time-out the result is what done
        // says at that moment.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, StepTimeout, [&] { return done(); });
    }

    // The caller holds lock. operator[] adds an empty list for an id without an outcome yet, and
    // main's final count of two per id covers such an entry as well.
    bool has(const std::string& id, int outcome) {
        for (const int seen : outcomes[id])
            if (seen == outcome) return true;
        return false;
    }
};

int fail(const char* what) {
    std::printf("FAIL: %s\n", what);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: kqClientCheck --port N [--host ADDR]\n");
        return 2;
    }

    // Declared before client and so destroyed after it, also on the early returns below, because
    // the callbacks keep references to it.
    Seen seen;
    kq::Client client;
    client.onState = [&](const kqc_event& e) {
        std::printf("state %d on %d %s\n", e.state, e.connection, e.reason);
        std::fflush(stdout);
        std::lock_guard guard(seen.lock);
        // The comparison adds 0 or 1. The first connection brings ups to 1, so the later wait for
        // 2 needs a reconnect.
        seen.ups += e.state == KQC_UP;
        seen.closed += e.state == KQC_CLOSED;
        seen.changed.notify_all();
    };
    client.onOutcome = [&](const kqc_event& e) {
        std::printf("outcome %d of %s after %d write(s)\n", e.outcome, e.message_id, e.attempts);
        std::fflush(stdout);
        std::lock_guard guard(seen.lock);
        // Filed under its id whether or not main knows that id yet, so an outcome that arrives
        // before submit() has returned is still found.
        seen.outcomes[e.message_id].push_back(e.outcome);
        seen.attempts[e.message_id] = e.attempts;
        seen.changed.notify_all();
    };

    kqc_options options = kq::Client::defaults();
    options.host = host;
    options.port = static_cast<std::uint16_t>(port);
    options.user = "admin";
    const char* password = std::getenv("KQ_PASSWORD");
    options.password = password ? password : "";
    options.reconnect_min_ms = 50;
    options.reconnect_max_ms = 500;
    if (client.open(options) != KQC_OK) return fail("kqc_open");

    const kq::Submitted first = client.submit({"0011111", "first from windows"});
    if (!first) return fail("first submit");
    if (!seen.waitFor([&] { return seen.has(first.id, KQC_ACCEPTED) && seen.has(first.id, KQC_DELIVERED); }))
        return fail("first message not accepted and delivered");
    std::printf("first delivered\n");
    std::fflush(stdout);

    // The gateway drops the session after the acceptance; the client must
    // come back by itself.
    if (!seen.waitFor([&] { return seen.ups >= 2; })) return fail("no reconnect after the drop");
    std::printf("reconnected\n");
    std::fflush(stdout);

    const kq::Submitted second = client.submit({"0011111", "second after the drop"});
    if (!second) return fail("second submit");
    if (!seen.waitFor([&] { return seen.has(second.id, KQC_ACCEPTED) && seen.has(second.id, KQC_DELIVERED); }))
        return fail("second message not accepted and delivered");

    if (client.close() != KQC_OK) return fail("close");
    {
        std::lock_guard guard(seen.lock);
        // There is no wait here: the CLOSED event must have been counted by the time close()
        // returned.
        if (seen.closed != 1) return fail("not CLOSED exactly once");
        // The waits above found ACCEPTED and DELIVERED for both ids, so a size of 2 leaves no room
        // for a repeat: a second DELIVERED would make it 3.
        for (const auto& [id, list] : seen.outcomes)
            if (list.size() != 2) return fail("a message got other than two outcomes");
    }
    std::printf("PASS: delivered both, reconnected, closed\n");
    return 0;
}
