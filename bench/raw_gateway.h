// A gateway of kqHostileBench's own, run in a forked child so that its memory
// is not the client's: the handshake, an acceptance for every SMS, delivery
// reports if asked, and a flood of inbound SMS after each login. It stamps
// each acceptance and report when its last byte leaves the socket and each
// acknowledgement of them when it arrives, and tells its counts when the
// parent closes its standard input.
#pragma once

#include "support/process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace kq::bench {

struct RawGatewaySettings {
    std::string password;
    int floodMs = 0;          // after each login, messagereceived as fast as the socket takes them
    bool reports = false;     // a delivery report for every accepted SMS ...
    int reportDelayMs = 0;    // ... this long after its acceptance was written
};

// The figures the gateway reports, by name (see rawGatewayMain for the names).
using GatewayFigures = std::map<std::string, double>;

class RawGateway {
public:
    explicit RawGateway(const RawGatewaySettings& settings);
    RawGateway(const RawGateway&) = delete;
    RawGateway& operator=(const RawGateway&) = delete;
    ~RawGateway();

    // 0 when it did not start.
    std::uint16_t port() const { return listening; }
    // Ends any flood at once; logins that follow get none either.
    void stopFlood();
    // Closes its standard input, waits for it and returns what it counted.
    GatewayFigures finish();

private:
    test::Child child;
    std::uint16_t listening = 0;
    bool finished = false;
};

}  // namespace kq::bench
