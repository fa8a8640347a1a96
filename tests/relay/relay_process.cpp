/*
 * Starts a simulated gateway and a relay process for a test and talks to the relay over HTTP. The
 * order is fixed: the gateway's port has to be known before the configuration is written, and the
 * configuration before the relay launches, whose own port is then read back from its log. That
 * port doubles as the sign of success, being zero until the relay has served. A flag marks a relay
 * the test has already ended, so that neither a restart nor the destructor stops it a second time.
 */
#include "relay_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace kq::test {

namespace {

// Past this wait startRelay() gives up and relayPort stays 0, which started() reports as false.
constexpr auto StartTimeout = std::chrono::seconds(20);

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Takes off the line end a command prints, so that a token can go straight into a header; other
// white space stays.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string relayBinary() { return binDir() + "/kqRelay"; }

// An existing file is replaced, which writeConfig() relies on at a restart. The stream closes on
// return, so the text is written out before a relay is started on it.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The zeroed address asks for port 0, so the kernel picks a free one, and getsockname() reads back
// which. Without listen() a connection to it is refused.
std::uint16_t closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// When the simulator fails to start, the constructor returns before a relay exists: relay stays
// null and started() is false.
RelayRun::RelayRun(const RelaySetup& setup) {
    dir = makeTempDir();
    config = dir + "/relay.toml";
    data = setup.dataDir.empty() ? dir + "/data" : setup.dataDir;
    std::uint16_t firstGateway = 0;
    if (setup.startSim) {
        SimOptions options;
        options.password = RelayPassword;
        simulator = std::make_unique<SimProcess>(setup.simArguments, options);
        if (!simulator->started()) return;
        firstGateway = simulator->port();
    } else {
        firstGateway = closedPort();
    }
    // The parameter hides the member of the same name. The copy has to come before writeConfig()
    // and startRelay(), which read the member.
    this->setup = setup;
    writeConfig(firstGateway);
    startRelay();
}

// gatewayPort keeps its value for startGateway(). The simulator's output goes with it, so
// smsReceived() is 0 afterwards.
void RelayRun::stopGateway() {
    if (simulator) simulator->stop();
    simulator.reset();
}

// Takes the port last written to the configuration, so the running relay finds the gateway where
// it expects it. After a setup with startSim false, this brings up a gateway on the port that was
// closed.
bool RelayRun::startGateway() {
    std::vector<std::string> arguments = {"--port", std::to_string(gatewayPort)};
    arguments.insert(arguments.end(), setup.simArguments.begin(), setup.simArguments.end());
    SimOptions options;
    options.password = RelayPassword;
    // The new simulator is started before the old object is released, so stopGateway() has to come
    // first or the port is still taken.
    simulator = std::make_unique<SimProcess>(arguments, options);
    return simulator->started();
}

// In TOML a key belongs to the table header above it, so topExtra has to stand before [http] and
// httpExtra before [[account]]. Listening on port 0 lets the system choose the relay's port at
// each start.
void RelayRun::writeConfig(std::uint16_t port) {
    gatewayPort = port;
    writeFile(config, "data_dir = \"" + data + "\"\n" + setup.topExtra +
                          "\n[http]\nlisten = [\"127.0.0.1:0\"]\n" + setup.httpExtra +
                          "\n[[account]]\nname = \"shop\"\ngateways = [\"127.0.0.1:" + std::to_string(port) +
                          "\"]\nuser = \"admin\"\npassword_env = \"KQ_PASSWORD_SHOP\"\nconnections = " +
                          std::to_string(setup.connections) + "\n" + setup.accountExtra + "\n");
}

// The shell applies the file limit and joins the streams, then exec puts the relay in its place
// under the same process id, so the signals of stop() and kill() reach the relay and not a shell.
// With fileLimit "-n 256" the command begins "ulimit -n 256 && exec".
void RelayRun::startRelay() {
    // Cleared first, so a relay that fails to come up again does not pass for started with its old
    // port.
    relayPort = 0;
    ended = false;
    ProcessOptions options;
    for (const auto& [name, value] : setup.environment) options.environment[name] = value;
    // Set after the test's own variables, so this value wins over one of the same name.
    options.environment["KQ_PASSWORD_SHOP"] = RelayPassword;
    options.output = Output::Files;
    // Its log is on standard error; one stream keeps the order of lines.
    relay = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 (setup.fileLimit.empty() ? "" : "ulimit " + setup.fileLimit + " && ") + "exec " +
                                     shellQuoted(relayBinary()) + " --config " + shellQuoted(config) + " 2>&1"},
        options);
    if (!relay->waitForOutput("serving", StartTimeout)) return;
    std::smatch match;
    const std::string output = relay->outputSoFar();
    if (std::regex_search(output, match, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
        relayPort = static_cast<std::uint16_t>(std::stoi(match[1]));
}

void RelayRun::startAgain() {
    if (!ended) stop();
    startRelay();
}

// The new simulator may have another port, so the configuration is written again between its start
// and the relay's.
void RelayRun::restart(const std::vector<std::string>& simArguments) {
    if (!ended) stop();
    if (simulator) simulator->stop();
    SimOptions options;
    options.password = RelayPassword;
    simulator = std::make_unique<SimProcess>(simArguments, options);
    if (!simulator->started()) return;
    writeConfig(simulator->port());
    startRelay();
}

RelayRun::~RelayRun() {
    // Every run ends as SIGTERM promises: a crash at the stop, or a
    // sanitizer's report in the relay, fails the test that ran it.
    if (relay && !ended && started()) {
        // Not reached for a relay that never served, or one the test has ended itself: there the
        // exit status is the test's to judge.
        const ProcessResult result = stop(std::chrono::seconds(30));
        EXPECT_EQ(result.status, 0) << result.out;
    }
    if (simulator) simulator->stop();
}

// Uses the relay's own configuration file, and so its data directory. No shell is involved, so
// arguments need no quoting.
ProcessResult RelayRun::tokenCommand(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {relayBinary(), "token"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("--config");
    argv.push_back(config);
    return runProcess(argv);
}

// A failed command gives "", for which post() and get() send no Authorization header at all.
std::string RelayRun::addToken(const std::string& name, const std::string& scopes) {
    const ProcessResult result = tokenCommand({"add", name, "--scope", scopes});
    return result.status == 0 ? trimmed(result.out) : "";
}

// Extra headers are appended and replace nothing: a second Content-Type would stand beside the
// first.
HttpReply RelayRun::post(const std::string& body, const std::string& token, const Headers& extra) {
    Headers headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    headers.insert(headers.end(), extra.begin(), extra.end());
    return httpRequest(relayPort, "POST", "/v1/messages", headers, body);
}

HttpReply RelayRun::get(const std::string& path, const std::string& token) {
    Headers headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return httpRequest(relayPort, "GET", path, headers);
}

// On a timeout this returns the last state seen, though `done` did not hold for it, or a null
// value if no reply was 200; callers have to check what they get.
nlohmann::json RelayRun::waitForMessage(const std::string& id, const std::string& token,
                                        const std::function<bool(const nlohmann::json&)>& done,
                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        const HttpReply reply = get("/v1/messages/" + id, token);
        if (reply.status == 200) {
            last = reply.json();
            if (done(last)) return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
}

std::string RelayRun::log() { return relay ? relay->outputSoFar() : ""; }

// The flag keeps the destructor from expecting a clean exit of a killed process.
void RelayRun::kill() {
    ended = true;
    relay->sendSignal(SIGKILL);
    relay->wait(std::chrono::seconds(20));
}

// Needs a relay that was launched. relayPort is left alone, so started() stays true after a stop.
ProcessResult RelayRun::stop(std::chrono::milliseconds timeout) {
    ended = true;
    relay->sendSignal(SIGTERM);
    return relay->wait(timeout);
}

// Counts the simulator's log lines, so the count begins again at 0 with each new simulator.
int RelayRun::smsReceived() {
    if (!simulator) return 0;
    const std::string output = simulator->output();
    int count = 0;
    for (std::size_t at = output.find("<- sendmessage "); at != std::string::npos;
         at = output.find("<- sendmessage ", at + 1))
        ++count;
    return count;
}

}  // namespace kq::test
