#include "connection.h"

#include "kqClient.h"

#include <algorithm>
#include <memory>
#include <tuple>

namespace kq::client {
namespace {

// Found in the login reply when the gateway took the account.
constexpr std::int32_t FirstTransactionId = 1;

// A PDU starts at its STX: a gateway that ends each PDU with a line end loses
// nothing.
protocol::Reassembler newReassembler() {
    return protocol::Reassembler(protocol::MaxInboundPduBytes, protocol::Reassembler::Framing::AtStx);
}

std::string millis(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

}  // namespace

Connection::Connection(ConnectionHost& host, Shard& shard, const Settings& settings, int index, TlsContext* tls)
    : host(host),
      home(shard),
      settings(settings),
      slot(index),
      resolver(shard.resolverContext()),
      socket(shard.context()),
      tlsContext(tls),
      paceTimer(shard.context()),
      keepAliveTimer(shard.context()),
      silenceTimer(shard.context()),
      phaseTimer(shard.context()),
      failbackTimer(shard.context()),
      goodbyeTimer(shard.context()),
      reassembler(newReassembler()),
      refusals(settings.gateways.size(), 0),
      jitter(std::random_device{}()),
      pending([this](const std::string& what) { this->host.log(slot, KQC_LOG_ERROR, "internal error: " + what); }) {}

void Connection::start() { connect(); }

void Connection::connect() {
    closeSocket();
    current = Phase::Connecting;
    host.stateChanged(slot, KQC_CONNECTING, "", 0);
    const std::uint64_t mine = generation;
    const Address& address = settings.gateways[at];
    armPhaseTimeout("connect");
    // An address literal needs no look-up, nor the thread one runs on.
    asio::error_code notLiteral;
    const asio::ip::address literal = asio::ip::make_address(address.host, notLiteral);
    if (!notLiteral) {
        endpoints.assign(1, asio::ip::tcp::endpoint(literal, address.port));
        endpointAt = 0;
        connectEndpoint(mine);
        return;
    }
    // A name is looked up on Asio's resolver thread, the answer handled on
    // this connection's; the time-out covers it too.
    resolver.async_resolve(
        address.host, std::to_string(address.port), asio::ip::tcp::resolver::numeric_service,
        asio::bind_executor(home.context(),
                            pending.wrap([this, mine](const asio::error_code& e,
                                                      const asio::ip::tcp::resolver::results_type& r) {
                                onResolved(mine, e, r);
                            })));
}

void Connection::onResolved(std::uint64_t mine, const asio::error_code& error,
                            const asio::ip::tcp::resolver::results_type& results) {
    if (mine != generation || current != Phase::Connecting) return;
    if (error || results.empty()) {
        drop("cannot resolve " + settings.gateways[at].host + ": " +
             (error ? error.message() : std::string("no address")));
        return;
    }
    endpoints.clear();
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    endpointAt = 0;
    connectEndpoint(mine);
}

void Connection::connectEndpoint(std::uint64_t mine) {
    asio::error_code error;
    if (socket.is_open()) socket.close(error);
    const asio::ip::tcp::endpoint& endpoint = endpoints[endpointAt];
    socket.open(endpoint.protocol(), error);
    if (error) {
        drop("socket failed: " + error.message());
        return;
    }
    socket.async_connect(endpoint, pending.wrap([this, mine](const asio::error_code& e) { onConnected(mine, e); }));
}

void Connection::onConnected(std::uint64_t mine, const asio::error_code& error) {
    if (mine != generation || current != Phase::Connecting) return;
    if (error) {
        // A name may stand for several addresses: each is tried in turn.
        if (++endpointAt < endpoints.size()) return connectEndpoint(mine);
        drop("connect failed: " + error.message());
        return;
    }
    asio::error_code ignored;
    // Each PDU leaves at once instead of waiting for the peer's delayed ACK.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (tlsContext) {
        // The handshake ends before the first protocol byte: the password
        // is never written in the clear.
        tls = std::make_shared<TlsStream>(socket, tlsContext->context());
        const std::string& name =
            settings.tlsServerName.empty() ? settings.gateways[at].host : settings.tlsServerName;
        std::string problem;
        if (!TlsContext::expect(*tls, name, problem)) {
            drop(problem);
            return;
        }
        // A handshake that does not end says nothing of the gateway's
        // verdict: it is retried with the back-off, as silence on TCP is.
        armPhaseTimeout("TLS handshake");
        tls->async_handshake(asio::ssl::stream_base::client, pending.wrap([this, mine, stream = tls](
                                                                 const asio::error_code& e) { onTlsHandshake(mine, e); }));
        return;
    }
    beginSession();
}

void Connection::onTlsHandshake(std::uint64_t mine, const asio::error_code& error) {
    if (mine != generation || current != Phase::Connecting) return;
    if (error) {
        const std::string reason = TlsContext::failure(*tls, error);
        if (TlsContext::refusal(*tls, error)) refused(reason);
        else drop(reason);
        return;
    }
    beginSession();
}

void Connection::beginSession() {
    // A PDU is handed to the socket at once and waits for the loop only when
    // the socket cannot take all of it; without the mode every write waits.
    // Over TLS every write goes through the stream: a direct write that met
    // a full socket would have taken and encrypted bytes it then loses.
    asio::error_code modeError;
    socket.non_blocking(true, modeError);
    writeAtOnce = !modeError && !tlsContext;
    awaitingVerdict = false;
    reassembler = newReassembler();
    smsTurn = false;
    transactionId = FirstTransactionId - 2;
    // Pacing is per TCP session: a new one need not wait for the old one's gap.
    lastSend = Clock::time_point{};
    current = Phase::Version;
    control.emplace_back(protocol::versionRequest(nextTransactionId()), Sent::Handshake);
    armPhaseTimeout("version reply");
    startReading();
    pump();
}

void Connection::startReading() {
    const std::uint64_t mine = generation;
    if (tls) {
        tls->async_read_some(asio::buffer(readBuffer),
                             pending.wrap([this, mine, stream = tls](const asio::error_code& e, std::size_t n) {
                                 onRead(mine, e, n);
                             }));
        return;
    }
    socket.async_read_some(asio::buffer(readBuffer),
                           pending.wrap([this, mine](const asio::error_code& e, std::size_t n) { onRead(mine, e, n); }));
}

void Connection::onRead(std::uint64_t mine, const asio::error_code& error, std::size_t size) {
    if (mine != generation || current == Phase::Closed || current == Phase::Waiting) return;
    if (error) {
        // Under TLS 1.3 a gateway refuses the client's certificate after the
        // client's side of the handshake has ended: its alert comes with the
        // first read, before the login.
        if (tls && current != Phase::Up && TlsContext::refusal(*tls, error)) {
            refused("TLS handshake failed: " + error.message());
            return;
        }
        drop(error == asio::error::eof ? "closed by gateway" : "connection lost: " + error.message());
        return;
    }
    // Any byte at all answers the keep-alive.
    if (silenceArmed) {
        silenceArmed = false;
        silenceTimer.cancel();
        home.retime();
    }
    bodies.clear();
    const auto fed = reassembler.feed(std::string_view(readBuffer.data(), size), bodies);
    if (fed.oversizedDropped)
        host.log(slot, KQC_LOG_WARNING, "dropped an inbound PDU longer than " + std::to_string(protocol::MaxInboundPduBytes) +
                              " bytes");
    if (fed.skippedBytes && !skipLogged) {
        skipLogged = true;
        host.log(slot, KQC_LOG_WARNING,
                 "skipped " + std::to_string(fed.skippedBytes) +
                     " bytes from the gateway outside any PDU; later ones are skipped unlogged");
    }
    // Handling may drop this connection; the rest of the chunk then
    // belongs to a socket that is gone.
    for (const std::string& body : bodies) {
        if (mine != generation) return;
        handleBody(body);
    }
    if (mine != generation || current == Phase::Closed) return;
    // Every body read is handled; only the socket is left alone, so the
    // gateway's sends back up instead of our queue growing.
    if (acknowledgements.size() > MaxOwedAcknowledgements) holdingReads = true;
    else startReading();
    pump();
}

void Connection::resumeReading() {
    if (!holdingReads || acknowledgements.size() > ResumeReadingOwed) return;
    holdingReads = false;
    startReading();
}

void Connection::handleBody(std::string_view body) {
    switch (current) {
    case Phase::Version:
    case Phase::Login: handleHandshakeReply(body); break;
    case Phase::Up:
        if (ConnectionHost::Reply reply = host.received(slot, body); !reply.acknowledgement.empty())
            queueAcknowledgement(std::move(reply.acknowledgement), reply.afterCommit, reply.answersSms);
        host.writesSettled();
        break;
    default: break;
    }
}

void Connection::handleHandshakeReply(std::string_view body) {
    if (current == Phase::Version) {
        // Its content does not matter: any reply lets the login follow.
        current = Phase::Login;
        control.emplace_back(
            protocol::loginRequest(nextTransactionId(), settings.user, settings.password),
            Sent::Handshake);
        armPhaseTimeout("login reply");
        pump();
        return;
    }
    phaseTimer.cancel();
    home.retime();
    if (body.find(protocol::LoginAcceptedMarker) == std::string_view::npos) {
        host.loginRefused(slot, body);
        refused("login refused");
        return;
    }
    // The back-off starts again from its floor only once the session has
    // proven itself (messageAccepted, StableUpTime): a gateway that ends
    // every session after its login is not asked again in a tight loop.
    std::fill(refusals.begin(), refusals.end(), 0);
    failedInRound = 0;
    upSince = Clock::now();
    current = Phase::Up;
    host.stateChanged(slot, KQC_UP, "up on " + settings.gateways[at].text(), 0);
    armKeepAlive();
    if (at != 0) armFailback(settings.failback);
    pump();
}

void Connection::refused(const std::string& reason) {
    ++refusals[at];
    // Another address may still take the account.
    if (std::all_of(refusals.begin(), refusals.end(), [this](int n) { return n >= settings.loginRefusalsToStop; }))
        stop(reason);
    else
        drop(reason);
}

void Connection::queueAcknowledgement(std::string pdu, std::uint64_t afterCommit, bool answersSms) {
    acknowledgements.push_back({std::move(pdu), afterCommit, answersSms});
    pump();
}

void Connection::messageAccepted() {
    if (current == Phase::Up) failures = 0;
}

void Connection::probe(Clock::time_point since) {
    // One question at a time: a keep-alive queued, or written and not yet
    // answered by any byte, already asks it; one written since `since` has
    // asked it, and its answer answers for every write before it.
    if (current != Phase::Up || probeQueued || silenceArmed || probeWritten > since) return;
    probeQueued = true;
    control.emplace_back(protocol::keepAliveRequest(nextTransactionId()), Sent::KeepAlive);
    pump();
}

void Connection::pump() {
    // A PDU written at once is followed here by what its completion does,
    // never from inside the write.
    while (pumpOnce()) {
    }
}

bool Connection::pumpOnce() {
    // An armed pacing wait looks at everything again when it ends.
    if (writing || paceArmed || awaitingVerdict || current == Phase::Waiting || current == Phase::Connecting ||
        current == Phase::Closed)
        return false;
    const bool mayAcknowledge = acknowledgementReady();
    const auto now = Clock::now();
    if (now < lastSend + MinSendGap) {
        // Something may become ready before the gap ends; look again then.
        if (mayAcknowledge || !control.empty() || smsMayWait()) armPacing(lastSend + MinSendGap);
        return false;
    }
    // The answers to our own SMS are acknowledged first: each SMS brings two
    // at most, so they cannot starve the queue, and a gateway may give up on
    // an answer that waits behind it. Whatever else a gateway sends takes
    // turns with the SMS.
    const bool answersSms = mayAcknowledge && acknowledgements.front().answersSms;
    // Such an acknowledgement asks the host nothing; the take asks again,
    // under the host's lock, whether the SMS may go.
    const bool mayWriteSms = !answersSms && smsMayWait();
    if (!mayAcknowledge && control.empty() && !mayWriteSms) return false;
    const auto takeAcknowledgement = [&] {
        std::string owed = std::move(acknowledgements.front().pdu);
        acknowledgements.pop_front();
        return owed;
    };
    Sent kind = Sent::Sms;
    std::string pdu;
    if (mayAcknowledge && (answersSms || !(smsTurn && mayWriteSms))) {
        pdu = takeAcknowledgement();
        kind = Sent::Acknowledgement;
        if (!answersSms) smsTurn = mayWriteSms;
    } else if (!control.empty()) {
        std::tie(pdu, kind) = std::move(control.front());
        control.pop_front();
    } else {
        // An SMS waits: none else would be left, or it is the SMS's turn.
        pdu = host.takeSubmission(slot, now, [this] { return nextTransactionId(); });
        smsTurn = false;
        if (pdu.empty()) {
            // The host holds its SMS back after all; the slot is not lost.
            if (!mayAcknowledge) return false;
            pdu = takeAcknowledgement();
            kind = Sent::Acknowledgement;
        } else {
            unfinishedSms = transactionId;  // the one the take drew
        }
    }
    if (!write(std::move(pdu), kind)) return false;
    written(kind);
    return true;
}

bool Connection::smsMayWait() {
    // The host's hint answers while it says an SMS waits; only when it says
    // none is the host's lock taken, so that the host learns this
    // connection asks.
    return current == Phase::Up && (host.mayHaveSubmission() || host.hasSubmission(slot));
}

void Connection::armPacing(Clock::time_point when) {
    if (paceArmed) return;
    paceArmed = true;
    paceTimer.expires_at(when);
    const std::uint64_t mine = generation;
    paceTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (error || mine != generation) return;
        paceArmed = false;
        pump();
    }));
}

bool Connection::write(std::string pdu, Sent kind) {
    writing = true;
    lastSend = Clock::now();
    const std::uint64_t mine = generation;
    std::size_t done = 0;
    if (writeAtOnce) {
        asio::error_code error;
        done = socket.write_some(asio::buffer(pdu), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            done = 0;
        } else if (error) {
            // Handled from the loop, as a failed asynchronous write is.
            asio::post(home.context(), pending.wrap([this, mine, kind, error] { onWritten(mine, kind, error); }));
            return false;
        } else if (done == pdu.size()) {
            return true;
        }
    }
    // The rest waits until the socket takes it. The bytes live as long as
    // the write, which may end after the socket they were written to has
    // been replaced.
    const auto bytes = std::make_shared<const std::string>(std::move(pdu));
    if (tls) {
        asio::async_write(*tls, asio::buffer(*bytes),
                          pending.wrap([this, mine, kind, bytes, stream = tls](const asio::error_code& e, std::size_t) {
                              onWritten(mine, kind, e);
                          }));
        return false;
    }
    asio::async_write(socket, asio::buffer(*bytes) + done,
                      pending.wrap([this, mine, kind, bytes](const asio::error_code& e, std::size_t) {
                          onWritten(mine, kind, e);
                      }));
    return false;
}

void Connection::onWritten(std::uint64_t mine, Sent kind, const asio::error_code& error) {
    if (mine != generation) return;
    if (error) {
        writing = false;
        // Under TLS 1.3 a gateway refuses the client's certificate after the
        // client's side of the handshake has ended, with an alert and a
        // close: the version request may meet the closed socket before the
        // read brings the alert. The read tells which it was (the handshake
        // time-out still runs).
        if (tls && current != Phase::Up && !holdingReads) {
            awaitingVerdict = true;
            return;
        }
        drop("send failed: " + error.message());
        return;
    }
    written(kind);
    pump();
}

void Connection::written(Sent kind) {
    writing = false;
    if (kind == Sent::Sms) unfinishedSms.reset();
    if (kind == Sent::KeepAlive) {
        probeQueued = false;
        probeWritten = lastSend;
        armSilence();
    }
    if (kind == Sent::Acknowledgement) {
        host.acknowledgementWritten(slot);
        resumeReading();
    }
    host.writesSettled();
}

void Connection::armKeepAlive() {
    const std::uint64_t mine = generation;
    keepAliveTimer.expires_after(settings.keepalive);
    keepAliveTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (!error && mine == generation) onKeepAlive();
    }));
}

void Connection::onKeepAlive() {
    if (current != Phase::Up) return;
    // A write that has not finished since the last keep-alive is stuck on a
    // gateway that no longer reads.
    if (writing && Clock::now() - lastSend > settings.replyTimeout) {
        drop("send stalled for more than " + millis(settings.replyTimeout));
        return;
    }
    armKeepAlive();
    probe();
}

void Connection::armSilence() {
    if (silenceArmed) return;
    silenceArmed = true;
    const std::uint64_t mine = generation;
    silenceTimer.expires_after(settings.replyTimeout);
    silenceTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (error || mine != generation || !silenceArmed) return;
        silenceArmed = false;
        // Unread bytes wait on the socket, the answer perhaps among them;
        // the question stays open until reading resumes.
        if (holdingReads) {
            armSilence();
            return;
        }
        drop("no reply to a keep-alive within " + millis(settings.replyTimeout));
    }));
}

void Connection::armPhaseTimeout(const char* what) {
    const std::uint64_t mine = generation;
    const Phase phase = current;
    phaseTimer.expires_after(settings.handshakeTimeout);
    phaseTimer.async_wait(pending.wrap([this, mine, phase, what](const asio::error_code& error) {
        if (error || mine != generation || current != phase) return;
        drop(std::string("no ") + what + " within " + millis(settings.handshakeTimeout));
    }));
}

void Connection::drop(const std::string& reason) {
    // What the gateway cannot have read does not count as written.
    if (unfinishedSms) host.writeLost(slot, *unfinishedSms);
    const bool wasUp = current == Phase::Up;
    if (wasUp && Clock::now() - upSince >= StableUpTime) failures = 0;
    closeSocket();
    current = Phase::Waiting;
    const std::string told = named(reason);
    // A session that was up stays on its address; an attempt that never got
    // there goes on to the next.
    const int retryInMs = !wasUp && settings.gateways.size() > 1 ? moveOn() : nextBackoffMs();
    host.stateChanged(slot, KQC_DOWN, told, retryInMs);
    host.writesSettled();
    const std::uint64_t mine = generation;
    phaseTimer.expires_after(std::chrono::milliseconds(retryInMs));
    phaseTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (!error && mine == generation && current == Phase::Waiting) connect();
    }));
}

int Connection::moveOn() {
    at = (at + 1) % settings.gateways.size();
    host.addressChanged(slot);
    // The next address is as likely to work as the first was: it is tried
    // after a short wait, and the back-off grows once per round.
    if (++failedInRound < settings.gateways.size()) {
        std::uniform_int_distribution<int> pick(0, settings.reconnectMinMs);
        return pick(jitter);
    }
    failedInRound = 0;
    return nextBackoffMs();
}

std::string Connection::named(const std::string& reason) const {
    return settings.listed ? reason + " on " + settings.gateways[at].text() : reason;
}

void Connection::armFailback(std::chrono::milliseconds after) {
    const std::uint64_t mine = generation;
    failbackTimer.expires_after(after);
    failbackTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (error || mine != generation || current != Phase::Up) return;
        // Nothing in flight is dropped, nothing owed left unsaid: otherwise
        // it waits for a quiet moment.
        if (host.inFlightOn(slot) != 0 || writing || owesAcknowledgements())
            return armFailback(std::min<std::chrono::milliseconds>(settings.failback, FailbackRecheck));
        failBack();
    }));
}

void Connection::failBack() {
    if (Clock::now() - upSince >= StableUpTime) failures = 0;
    closeSocket();
    current = Phase::Waiting;
    at = 0;
    host.addressChanged(slot);
    host.stateChanged(slot, KQC_DOWN, "failing back to " + settings.gateways[at].text(), 0);
    host.writesSettled();
    if (current == Phase::Waiting) connect();
}

void Connection::stop(const std::string& reason, bool notifyTls) {
    closeSocket(notifyTls);
    current = Phase::Closed;
    host.stateChanged(slot, KQC_CLOSED, reason, 0);
    host.writesSettled();
}

void Connection::shutdown() {
    if (current == Phase::Closed) {
        closeSocket();
        return;
    }
    // A TLS session past its handshake ends with close_notify, so a strict
    // gateway reads a clean end rather than a truncation.
    const bool established = current == Phase::Version || current == Phase::Login || current == Phase::Up;
    stop("closed", tls && established);
}

void Connection::closeSocket(bool notifyTls) {
    ++generation;
    goodbyeTimer.cancel();
    if (notifyTls && socket.is_open()) sayGoodbye();
    else closeTransport();
    paceTimer.cancel();
    keepAliveTimer.cancel();
    silenceTimer.cancel();
    phaseTimer.cancel();
    failbackTimer.cancel();
    resolver.cancel();
    paceArmed = false;
    silenceArmed = false;
    probeQueued = false;
    holdingReads = false;
    writing = false;
    unfinishedSms.reset();
    // Acknowledgements belong to the session that is gone: the gateway sends
    // again what it did not see acknowledged.
    acknowledgements.clear();
    control.clear();
}

void Connection::closeTransport() {
    asio::error_code ignored;
    if (socket.is_open()) {
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    // Operations still pending keep their stream until they end, aborted.
    tls.reset();
}

void Connection::sayGoodbye() {
    // The shutdown writes close_notify at once, then waits for the gateway's;
    // a gateway that never answers is waited for briefly.
    const std::uint64_t mine = generation;
    tls->async_shutdown(pending.wrap([this, mine, stream = tls](const asio::error_code&) {
        if (mine != generation) return;
        goodbyeTimer.cancel();
        closeTransport();
    }));
    goodbyeTimer.expires_after(TlsCloseNotifyWait);
    goodbyeTimer.async_wait(pending.wrap([this, mine](const asio::error_code& error) {
        if (!error && mine == generation) closeTransport();
    }));
}

std::int32_t Connection::nextTransactionId() {
    if (transactionId > INT32_MAX - 2) transactionId = FirstTransactionId - 2;
    transactionId += 2;
    return transactionId;
}

int Connection::nextBackoffMs() {
    // Full jitter: anywhere between 0 and the capped exponential step.
    const long long floor = settings.reconnectMinMs;
    const long long cap = settings.reconnectMaxMs;
    const int shift = std::min(failures, 30);
    const long long ceiling = std::min(cap, floor << shift);
    ++failures;
    std::uniform_int_distribution<long long> pick(0, ceiling);
    return static_cast<int>(pick(jitter));
}

}  // namespace kq::client
