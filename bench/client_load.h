// kqLoad's kqClient figures: each prints one key=value line and throws
// Failure when it cannot measure.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kq::bench {

struct ClientSizes {
    std::vector<int> connections{1, 10, 100, 1000};
    int messages = 200;           // per connection in each load run
    int submitCalls = 100000;     // per thread
    int latencySamples = 200;
    int drops = 20;
    int idleConnections = 100;    // per client
    int clients = 1;              // in each load and idle run, all alike
    int loopThreads = 0;          // 0: each client on a loop of its own; else one shared loop
    int simThreads = 6;           // kqSim's in the load runs
    int idleSeconds = 10;
    std::string simBinary;        // kqSim, beside kqLoad
    std::string password;
    // Holding ca.crt, server.crt and server.key: the load runs speak TLS
    // (kqSim with that certificate, the client verifying it). "": plain TCP.
    std::string tlsCerts;
    // client-submit: every submit carries an idempotency key of its own.
    bool key = false;
    // client-throttle: SMS per run, and the account's SMS/s at kqSim.
    int throttleMessages = 1000;
    int accountRate = 20;
};

// Accepted SMS/s against the pacing ceiling, with and without reports, each
// run in a child process of its own with kqSim as a grandchild.
void clientLoad(const ClientSizes& sizes);
void clientSubmitCost(const ClientSizes& sizes);
void clientLatency(const ClientSizes& sizes);
void clientReconnect(const ClientSizes& sizes);
void clientIdle(const ClientSizes& sizes);
void clientRate(const ClientSizes& sizes);
// Without max_rate (and with it, for comparison) against an account kqSim
// limits: the batch's time against its floor at the account's rate, and the
// rate of the rest beside a recipient the gateway always defers.
void clientThrottle(const ClientSizes& sizes);

// Runs `body` in a forked child, so its counts (threads, RSS, CPU) are its
// own; a failure there is thrown here.
void inChild(const std::function<void()>& body);

}  // namespace kq::bench
