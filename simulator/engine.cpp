// The simulator's server and sessions: accepting, framing what clients send,
// the gateway's automatic answers, scripted sends and the acknowledgement
// bookkeeping.
#include "engine.h"

#include "text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kq::sim {
namespace {

using protocol::ETX;
using protocol::FieldMap;
using protocol::STX;
using protocol::urlEncode;

constexpr std::size_t ReceiveChunkSize = 4096;
constexpr int MaxWaitMs = 60 * 60 * 1000;
constexpr char AcceptedLogin[] = "active+account";
constexpr char RefusedLogin[] = "invalid+login";

std::string valueOf(const FieldMap& fields, const std::string& key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

bool isAcknowledgement(const FieldMap& fields) {
    return fields.count("acceptreport.statuscode") != 0;
}

// The client's own byte-exact value of a field, taken up to the next "&":
// unlike the field map it keeps "=" inside the value and empty values.
std::string rawValue(std::string_view body, std::string_view key) {
    std::vector<std::string> pieces;
    protocol::SplitString(body, "&", pieces);
    std::string value;
    for (const auto& piece : pieces)
        if (piece.size() > key.size() && piece.compare(0, key.size(), key) == 0 &&
            piece[key.size()] == '=')
            value = piece.substr(key.size() + 1);
    return value;
}

// The body of one frame (STX..ETX): its first byte and its ETX dropped, as
// the client's own splitter cuts it.
std::string bodyOf(const std::string& frame) {
    return frame.size() >= 2 ? frame.substr(1, frame.size() - 2) : std::string();
}

// True when `bytes` is exactly one frame: STX first, ETX last and only there.
bool isSingleFrame(const std::string& bytes) {
    return bytes.size() >= 2 && bytes.front() == STX && bytes.find(ETX) == bytes.size() - 1;
}

void setNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int millisUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<Millis>(when - Clock::now()).count() + 1;
    return static_cast<int>(std::clamp<long long>(left, 0, MaxWaitMs));
}

bool makeWakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- Session ----------------------------------------------------------------

Session::Session(int id, int socket, const Options& options, std::string peer,
                 std::function<void(const std::string&)> logLine)
    : sessionId(id), options(options), peer(std::move(peer)), socketFd(socket), logLine(std::move(logLine)) {
    if (!makeWakePipe(wakeFds)) wakeFds[0] = wakeFds[1] = -1;
}

Session::~Session() {
    stop();
    join();
    closeFd(socketFd);
    closeFd(wakeFds[0]);
    closeFd(wakeFds[1]);
}

void Session::start() {
    thread = std::thread(&Session::run, this);
}

void Session::stop() {
    stopping = true;
    {
        std::lock_guard lock(stateLock);
        // Unblocks a send stuck on a client that does not read.
        if (socketFd >= 0) ::shutdown(socketFd, SHUT_RDWR);
    }
    wake();
}

void Session::join() {
    if (thread.joinable()) thread.join();
}

void Session::wake() {
    if (wakeFds[1] < 0) return;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeFds[1], &byte, 1);
}

void Session::log(const std::string& text) const {
    if (logLine) logLine(wallClockTime() + " #" + std::to_string(sessionId) + " " + text);
}

void Session::run() {
    log("-- connected from " + peer);
    end(serve());
}

std::string Session::serve() {
    std::string why;
    while (why.empty()) {
        if (stopping) return "simulator stopped";
        sendDueReports();

        Clock::time_point nextEvent = Clock::time_point::max();
        bool reading = true;
        {
            std::lock_guard lock(stateLock);
            if (closeRequested) return "closed by gateway";
            for (const auto& report : scheduled) nextEvent = std::min(nextEvent, report.due);
            if (Clock::now() < readingResumes) {
                reading = false;
                nextEvent = std::min(nextEvent, readingResumes);
            }
        }
        // While paused the socket is left out of the poll altogether, so a
        // hang-up cannot make it spin.
        pollfd fds[2] = {{reading ? socketFd : -1, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        const int timeout = nextEvent == Clock::time_point::max() ? -1 : millisUntil(nextEvent);
        if (::poll(fds, 2, timeout) < 0) {
            if (errno == EINTR) continue;
            return std::string("poll failed: ") + std::strerror(errno);
        }
        if (fds[1].revents) {
            char drain[64];
            while (::read(wakeFds[0], drain, sizeof drain) > 0) {
            }
        }
        // A pause that began while poll waited still holds off this read.
        bool paused;
        {
            std::lock_guard lock(stateLock);
            paused = Clock::now() < readingResumes;
        }
        if (fds[0].revents && !paused) why = readChunk();
    }
    return why;
}

std::string Session::readChunk() {
    char chunk[ReceiveChunkSize];
    const ssize_t n = ::recv(socketFd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {};
    {
        std::lock_guard lock(stateLock);
        if (stopping) return "simulator stopped";
        if (closeRequested) return "closed by gateway";
    }
    if (n < 0) return std::string("connection error: ") + std::strerror(errno);
    if (n == 0) {
        if (unframed.empty()) return "closed by client";
        return "client left mid-PDU (" + std::to_string(unframed.size()) + " bytes without ETX: " +
               readable(unframed) + ")";
    }

    unframed.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = unframed.find(ETX)) != std::string::npos) {
        std::string frame = unframed.substr(0, end + 1);
        unframed.erase(0, end + 1);
        handleFrame(std::move(frame));
        std::lock_guard lock(stateLock);
        if (closeRequested) return "closed by gateway";
    }
    if (unframed.size() > options.maxUnframedBytes)
        return "more than " + std::to_string(options.maxUnframedBytes) +
               " bytes without ETX, disconnected";
    return {};
}

void Session::handleFrame(std::string frame) {
    const std::string body = bodyOf(frame);
    FieldMap fields = protocol::parseFields(body);
    const bool parsed = fields.count("action") != 0;
    {
        std::lock_guard lock(stateLock);
        inbound.push_back({frame, fields, Clock::now()});
    }
    changed.notify_all();

    if (!parsed) {
        log("<- unparsable PDU " + readable(frame));
    } else if (isAcknowledgement(fields)) {
        handleAcknowledgement(fields, body);
    } else {
        log("<- " + describeBody(body));
        if (options.autoRespond) handleRequest(fields, body);
    }
}

void Session::handleRequest(const FieldMap& fields, const std::string& body) {
    const std::string action = valueOf(fields, "action");
    const std::string transactionId = valueOf(fields, "transactionid");
    using Handshake = Options::Handshake;

    if (action == "getversion") {
        if (options.handshake == Handshake::CloseBeforeVersion) {
            close();
        } else if (options.handshake != Handshake::None) {
            sendReply(gatewayPdu({{"transactionid", transactionId},
                                  {"action", "getversion"},
                                  {"statuscode", "0"},
                                  {"statusmessage", "ok"},
                                  {"version", urlEncode(std::string("kqSim ") + Version)}}));
        }
    } else if (action == "login") {
        if (options.handshake == Handshake::Full) answerLogin(transactionId, body);
    } else if (action == "sendmessage") {
        std::string messageId = valueOf(fields, "messageid");
        if (messageId.empty()) messageId = ids.generateMessageId();
        sendReply(gatewayPdu({{"transactionid", transactionId},
                              {"action", "sendmessage"},
                              {"statuscode", "0"},
                              {"statusmessage", "message+accepted"},
                              {"messageid", urlEncode(percentDecode(messageId))}}));
        if (options.reportDelayMs >= 0) {
            std::lock_guard lock(stateLock);
            scheduled.push_back({Clock::now() + Millis(options.reportDelayMs), percentDecode(messageId)});
        }
    } else if (action == "keepalive") {
        sendReply(gatewayPdu({{"transactionid", transactionId},
                              {"action", "keepalive"},
                              {"statuscode", "0"},
                              {"statusmessage", "ok"}}));
    }
}

void Session::answerLogin(const std::string& transactionId, const std::string& body) {
    const bool accepted = !options.refuseLogin && rawValue(body, "username") == options.user &&
                          rawValue(body, "password") == options.password;
    sendReply(gatewayPdu({{"transactionid", transactionId},
                          {"action", "login"},
                          {"statuscode", accepted ? "0" : "1"},
                          {"statusmessage", accepted ? AcceptedLogin : RefusedLogin}}));
    if (!accepted) return;
    {
        std::lock_guard lock(stateLock);
        isLoggedIn = true;
    }
    changed.notify_all();
    if (options.closeAfterLogin) close();
    else if (options.stallMs > 0) pauseReading(Millis(options.stallMs));
}

void Session::handleAcknowledgement(const FieldMap& fields, const std::string& body) {
    const std::string transactionId = valueOf(fields, "transactionid");
    const std::string action = valueOf(fields, "action");
    std::string what = "ack of unknown " + action + " transactionid=" + transactionId;
    {
        std::lock_guard lock(stateLock);
        AwaitedAck* match = nullptr;
        for (auto& awaitedAck : awaited)
            if (awaitedAck.transactionId == transactionId && awaitedAck.action == action &&
                (!match || match->acknowledged))
                match = &awaitedAck;
        if (match) {
            const std::string subject =
                match->messageId.empty() ? "transactionid=" + transactionId : match->messageId;
            what = (match->acknowledged ? "repeated ack of " : "ack of ") + action + " " + subject;
            if (!match->acknowledged) {
                match->acknowledged = true;
                match->acknowledgedAt = Clock::now();
            }
        }
    }
    changed.notify_all();
    log("<- " + what + " (" + describeBody(body, false) + ")");
}

void Session::sendDueReports() {
    std::vector<std::string> due;
    {
        std::lock_guard lock(stateLock);
        const auto now = Clock::now();
        for (auto it = scheduled.begin(); it != scheduled.end();) {
            if (it->due <= now) {
                due.push_back(it->messageId);
                it = scheduled.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& messageId : due) sendDeliveryReport(messageId);
}

std::string Session::nextTransactionId() {
    // Even numbers, so they never meet the client's odd ones.
    std::lock_guard lock(stateLock);
    gatewayTransactionId += 2;
    return std::to_string(gatewayTransactionId);
}

std::string Session::sendDeliveryReport(const std::string& messageId) {
    std::string transactionId = nextTransactionId();
    sendReply(gatewayPdu({{"transactionid", transactionId},
                          {"action", "deliveryreport"},
                          {"messageid", urlEncode(messageId)},
                          {"statuscode", "0"},
                          {"statusmessage", "delivered"}}));
    return transactionId;
}

std::string Session::sendMessageReceived(const std::string& originator, const std::string& text) {
    std::string transactionId = nextTransactionId();
    sendReply(gatewayPdu({{"transactionid", transactionId},
                          {"action", "messagereceived"},
                          {"originator", urlEncode(originator)},
                          {"messagetype", urlEncode("SMS:TEXT")},
                          {"messagedata", urlEncode(text)}}));
    return transactionId;
}

bool Session::sendReply(const std::string& pdu) {
    if (!options.splitReplies) return writeAndRecord(pdu, {}, Millis(0));
    return writeAndRecord(pdu, {pdu.size() / 2}, Millis(options.splitGapMs));
}

bool Session::sendRaw(const std::string& bytes) { return writeAndRecord(bytes, {}, Millis(0)); }

bool Session::sendSplit(const std::string& bytes, std::vector<std::size_t> offsets, Millis gap) {
    return writeAndRecord(bytes, offsets, gap);
}

bool Session::sendBytewise(const std::string& bytes, Millis gap) {
    std::vector<std::size_t> offsets;
    for (std::size_t i = 1; i < bytes.size(); ++i) offsets.push_back(i);
    return writeAndRecord(bytes, offsets, gap);
}

bool Session::writeAndRecord(const std::string& bytes, std::vector<std::size_t> offsets, Millis gap) {
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    std::erase_if(offsets, [&](std::size_t at) { return at == 0 || at >= bytes.size(); });

    std::lock_guard writing(writeLock);
    // Recorded before writing, so an acknowledgement that comes back at once
    // always finds what it acknowledges.
    if (!record(bytes, offsets.size() + 1)) return false;

    std::size_t from = 0;
    for (const std::size_t at : offsets) {
        if (!writeAll(bytes.data() + from, at - from)) return false;
        std::this_thread::sleep_for(gap);
        from = at;
    }
    if (!writeAll(bytes.data() + from, bytes.size() - from)) return false;
    return true;
}

bool Session::record(const std::string& bytes, std::size_t segments) {
    const auto now = Clock::now();
    std::vector<std::string> lines;
    {
        std::lock_guard lock(stateLock);
        if (socketFd < 0) return false;
        outbound.push_back({bytes, isSingleFrame(bytes) ? protocol::parseFields(bodyOf(bytes)) : FieldMap{}, now});

        std::string rest = bytes;
        std::size_t end;
        while ((end = rest.find(ETX)) != std::string::npos) {
            const std::string body = bodyOf(rest.substr(0, end + 1));
            rest.erase(0, end + 1);
            const FieldMap fields = protocol::parseFields(body);
            const std::string action = valueOf(fields, "action");
            ++sentActions[action.empty() ? "(unparsable)" : action];
            if (const auto expected = protocol::acknowledgementFor(fields))
                awaited.push_back({expected->transactionId, expected->action,
                                   expected->action == "messagereceived" ? "" : percentDecode(valueOf(fields, "messageid")),
                                   now});
            lines.push_back("-> " + describeBody(body));
        }
        if (!rest.empty()) lines.push_back("-> unframed " + std::to_string(rest.size()) + " bytes " + readable(rest));
    }
    if (segments > 1 && !lines.empty()) lines.front() += " [in " + std::to_string(segments) + " segments]";
    for (const auto& line : lines) log(line);
    return true;
}

bool Session::writeAll(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(socketFd, data, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void Session::pauseReading(Millis duration) {
    {
        std::lock_guard lock(stateLock);
        readingResumes = Clock::now() + duration;
    }
    wake();
}

void Session::close() {
    {
        std::lock_guard lock(stateLock);
        closeRequested = true;
        if (socketFd >= 0) ::shutdown(socketFd, SHUT_RDWR);
    }
    wake();
}

void Session::end(const std::string& why) {
    ::shutdown(socketFd, SHUT_RDWR);
    {
        // Under the write lock, so no scripted send still uses the descriptor.
        std::lock_guard writing(writeLock);
        std::lock_guard lock(stateLock);
        closeFd(socketFd);
        isClosed = true;
        reason = why;
    }
    changed.notify_all();
    log("-- " + why);
    if (options.onSessionEnd) options.onSessionEnd(sessionId);
}

std::vector<Pdu> Session::received() const {
    std::lock_guard lock(stateLock);
    return inbound;
}

std::vector<Pdu> Session::sent() const {
    std::lock_guard lock(stateLock);
    return outbound;
}

std::size_t Session::countRequests(const std::string& action) const {
    return static_cast<std::size_t>(std::count_if(inbound.begin(), inbound.end(), [&](const Pdu& pdu) {
        return !isAcknowledgement(pdu.fields) && valueOf(pdu.fields, "action") == action;
    }));
}

std::size_t Session::countAction(const std::string& action) const {
    std::lock_guard lock(stateLock);
    return countRequests(action);
}

bool Session::waitFor(const std::function<bool(const std::vector<Pdu>&)>& done, Millis deadline) const {
    std::unique_lock lock(stateLock);
    return changed.wait_for(lock, deadline, [&] { return done(inbound); });
}

bool Session::waitForPdus(std::size_t count, Millis deadline) const {
    return waitFor([count](const std::vector<Pdu>& pdus) { return pdus.size() >= count; }, deadline);
}

bool Session::waitForAction(const std::string& action, std::size_t count, Millis deadline) const {
    std::unique_lock lock(stateLock);
    return changed.wait_for(lock, deadline, [&] { return countRequests(action) >= count; });
}

std::vector<AwaitedAck> Session::awaitedAcks() const {
    std::lock_guard lock(stateLock);
    return awaited;
}

std::size_t Session::acknowledgedReports() const {
    std::lock_guard lock(stateLock);
    return static_cast<std::size_t>(std::count_if(awaited.begin(), awaited.end(), [](const AwaitedAck& a) {
        return a.action == "deliveryreport" && a.acknowledged;
    }));
}

std::size_t Session::unacknowledgedReports() const {
    std::lock_guard lock(stateLock);
    return static_cast<std::size_t>(std::count_if(awaited.begin(), awaited.end(), [](const AwaitedAck& a) {
        return a.action == "deliveryreport" && !a.acknowledged;
    }));
}

bool Session::waitForAcknowledgements(std::size_t count, Millis deadline) const {
    std::unique_lock lock(stateLock);
    return changed.wait_for(lock, deadline, [&] {
        return static_cast<std::size_t>(std::count_if(awaited.begin(), awaited.end(),
                                                      [](const AwaitedAck& a) { return a.acknowledged; })) >= count;
    });
}

bool Session::loggedIn() const {
    std::lock_guard lock(stateLock);
    return isLoggedIn;
}

bool Session::closed() const {
    std::lock_guard lock(stateLock);
    return isClosed;
}

bool Session::waitClosed(Millis deadline) const {
    std::unique_lock lock(stateLock);
    return changed.wait_for(lock, deadline, [&] { return isClosed; });
}

std::string Session::endReason() const {
    std::lock_guard lock(stateLock);
    return reason;
}

void Session::addTo(Summary& summary) const {
    std::lock_guard lock(stateLock);
    for (const auto& pdu : inbound) {
        const std::string action = valueOf(pdu.fields, "action");
        if (action.empty()) ++summary.receivedByAction["(unparsable)"];
        else if (isAcknowledgement(pdu.fields)) ++summary.receivedByAction["ack " + action];
        else ++summary.receivedByAction[action];
    }
    for (const auto& [action, count] : sentActions) summary.sentByAction[action] += count;
    for (const auto& awaitedAck : awaited) {
        if (awaitedAck.action != "deliveryreport") continue;
        ++summary.reportsSent;
        if (awaitedAck.acknowledged) ++summary.reportsAcknowledged;
        else summary.unacknowledgedReports.push_back("session " + std::to_string(sessionId) + " message " +
                                                     awaitedAck.messageId);
    }
}

// ---- Engine -----------------------------------------------------------------

Engine::Engine(Options options) : options(std::move(options)) {}

Engine::~Engine() { stop(); }

bool Engine::start() {
    if (started) return true;
    const auto fail = [this](const std::string& what) {
        error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        closeFd(listenFd);
        closeFd(wakeFds[0]);
        closeFd(wakeFds[1]);
        return false;
    };
    errno = 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1)
        return fail("not an IPv4 address: " + options.host);
    if (!makeWakePipe(wakeFds)) return fail("pipe failed");
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return fail("socket failed");
    int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen, so accepted sockets inherit it and the window
    // offered to the client is small from the first segment.
    if (options.receiveBufferBytes > 0)
        ::setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes, sizeof options.receiveBufferBytes);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("cannot bind " + options.host + ":" + std::to_string(options.port));
    if (::listen(listenFd, SOMAXCONN) != 0) return fail("listen failed");
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);

    started = true;
    acceptThread = std::thread(&Engine::acceptLoop, this);
    return true;
}

void Engine::stop() {
    if (!started) return;
    started = false;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakeFds[1], &byte, 1);
    if (acceptThread.joinable()) acceptThread.join();

    for (const auto& session : sessions()) session->stop();
    for (const auto& session : sessions()) session->join();
    closeFd(listenFd);
    closeFd(wakeFds[0]);
    closeFd(wakeFds[1]);
}

void Engine::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log("accept loop: poll failed: " + std::string(std::strerror(errno)));
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) acceptOne();
    }
}

void Engine::acceptOne() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors: wait a little instead of spinning on the
        // pending connection.
        if (errno == EMFILE || errno == ENFILE) {
            log("accept failed: " + std::string(std::strerror(errno)));
            std::this_thread::sleep_for(Millis(100));
        }
        return;
    }
    setNoDelay(fd);
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    const std::string peer = std::string(host) + ":" + std::to_string(ntohs(address.sin_port));

    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessionsLock);
        session = std::make_shared<Session>(static_cast<int>(all.size()) + 1, fd, options, peer,
                                            [this](const std::string& line) { log(line); });
        all.push_back(session);
    }
    sessionAdded.notify_all();
    session->start();
}

void Engine::log(const std::string& text) const {
    std::lock_guard lock(logLock);
    if (options.log) options.log(text);
}

std::shared_ptr<Session> Engine::waitForSession(std::size_t index, Millis deadline) const {
    std::unique_lock lock(sessionsLock);
    if (!sessionAdded.wait_for(lock, deadline, [&] { return all.size() > index; })) return nullptr;
    return all[index];
}

std::vector<std::shared_ptr<Session>> Engine::sessions() const {
    std::lock_guard lock(sessionsLock);
    return all;
}

Summary Engine::summary() const {
    Summary result;
    const auto list = sessions();
    result.sessions = list.size();
    for (const auto& session : list) session->addTo(result);
    return result;
}

}  // namespace kq::sim
