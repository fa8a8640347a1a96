// kqRelay as a child process in front of kqSim, both on free ports, with a
// configuration written for the test and tokens made by `kqRelay token add`.
#pragma once

#include "http_client.h"
#include "support/process.h"
#include "support/sim_process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kq::test {

constexpr const char* RelayPassword = "relay-test-password-0815";

std::string relayBinary();

struct RelaySetup {
    std::vector<std::string> simArguments;  // for kqSim; its password is RelayPassword
    bool startSim = true;                   // false: the account's gateway is a closed port
    std::string httpExtra;                  // more lines of [http]
    std::string accountExtra;               // more lines of the [[account]]
    std::string topExtra;                   // more top-level lines
    int connections = 1;
    std::string fileLimit;                  // arguments of `ulimit` for the relay's shell, e.g. "-n 256"
    std::string dataDir;                    // "": a folder in the test's temporary one
    std::map<std::string, std::string> environment;  // more variables for the relay
};

class RelayRun {
public:
    explicit RelayRun(const RelaySetup& setup = {});
    ~RelayRun();

    // False when kqSim or kqRelay did not come up; log() says why.
    bool started() const { return relayPort != 0; }
    std::uint16_t port() const { return relayPort; }
    const std::string& configFile() const { return config; }
    const std::string& dataDir() const { return data; }
    SimProcess* sim() { return simulator.get(); }

    // Runs `kqRelay token add NAME --scope SCOPES`: the token it printed.
    std::string addToken(const std::string& name, const std::string& scopes);
    ProcessResult tokenCommand(const std::vector<std::string>& arguments);

    HttpReply post(const std::string& body, const std::string& token, const Headers& extra = {});
    HttpReply get(const std::string& path, const std::string& token);
    // Polls GET until `done` holds for the message; its last state.
    nlohmann::json waitForMessage(const std::string& id, const std::string& token,
                                  const std::function<bool(const nlohmann::json&)>& done,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Stops the relay (SIGTERM) and kqSim, starts a new kqSim and the relay
    // again on the same data directory with that kqSim as its gateway.
    void restart(const std::vector<std::string>& simArguments = {});

    // The relay started again on the same data directory and gateway (its
    // port is a new one), after kill() or with a stop first.
    void startAgain();

    // Stops kqSim, and starts it again on the same port: the gateway gone
    // and back while the relay runs on.
    void stopGateway();
    bool startGateway();

    // What the relay has logged so far (standard error and output).
    std::string log();
    // kill -9: the relay ends without a word; restart() starts it again.
    void kill();
    // SIGTERM and the end.
    ProcessResult stop(std::chrono::milliseconds timeout = std::chrono::seconds(40));
    // kqSim's count of SMS it was sent.
    int smsReceived();

private:
    void writeConfig(std::uint16_t gatewayPort);
    void startRelay();
    RelaySetup setup;
    std::uint16_t gatewayPort = 0;
    std::unique_ptr<SimProcess> simulator;
    std::unique_ptr<Child> relay;
    std::string dir, config, data;
    std::uint16_t relayPort = 0;
    bool ended = false;
};

// Writes `text` to `path`.
void writeFile(const std::string& path, const std::string& text);
// The port of a socket bound and closed at once: nothing listens there.
std::uint16_t closedPort();

}  // namespace kq::test
