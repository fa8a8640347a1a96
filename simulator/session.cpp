/*
 * Drives one client connection of the simulated gateway on an event loop. Readiness reports arrive
 * in onReady, which steps the TLS handshake, then flushes blocked output, then reads; received
 * bytes go through the record, which splits them into frames, and requests are handed to
 * host.answer. Output is only queued by write and leaves in flush, in stream order, with marks for
 * segment cuts and completion callbacks. Connection state belongs to the loop thread: other
 * threads go through onLoop or read the copies kept under stateLock. However a session finishes,
 * it passes through end, which runs once.
 */
#include "session.h"

#include "text.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace kq::sim {
namespace {

// The chunk lives on the loop thread's stack. With four reads a pass, one client gets at most 256
// KiB read before the others have their turn.
constexpr std::size_t ReceiveChunkSize = 64 * 1024;
// Reads per readiness report, so one busy client cannot starve the others.
constexpr int ReadsPerPass = 4;
// Sent bytes stay at the front of the output buffer until they exceed this and also make up more
// than half of it, so erasing moves fewer bytes than it frees.
constexpr std::size_t CompactAfterBytes = 64 * 1024;
// How long a leaving session waits for the client to close before it ends by itself.
constexpr int LingerMs = 2000;
// A client that does not read its answers is not read from either, so
// what waits for it stays bounded.
constexpr std::size_t MaxUnwrittenBytes = 256 * 1024;

}  // namespace

// Takes ownership of the socket, which end or the destructor closes. The record reads the member
// host because the parameter has been moved from, so host must be declared ahead of record.
Session::Session(int id, int socket, std::string peer, Loop& loop, Host host)
    : sessionId(id), peer(std::move(peer)), loop(loop), host(std::move(host)), socketFd(socket),
      record(this->host.options.keepPdus) {
    if (this->host.tls) tls = this->host.tls->accept(socketFd);
}

// Closes the socket only of a session that never went through end, which leaves -1 behind.
Session::~Session() {
    if (socketFd >= 0) ::close(socketFd);
}

void Session::log(const std::string& text) const {
    if (host.logLine) host.logLine(wallClockTime() + " #" + std::to_string(sessionId) + " " + text);
}

void Session::logPdu(const std::string& text) const {
    if (host.options.logPdus) log(text);
}

// ---- Serving ------------------------------------------------------------------

void Session::begin() {
    log("-- connected from " + peer);
    if (host.tls) {
        continueHandshake();
        return;
    }
    updateInterest();
}

// Takes the handshake one step further; begin calls it first, then onReady at each report until it
// is done or has failed. A null tls counts as a failure, so a connection without TLS state ends
// the same way.
void Session::continueHandshake() {
    const auto result = tls ? tls->handshake() : TlsStream::Result{TlsStream::Status::Failed};
    switch (result.status) {
    case TlsStream::Status::Done:
        {
            std::lock_guard lock(stateLock);
            handshakeState = Handshake::Done;
        }
        log("-- " + tls->version() + " established");
        // What a script queued meanwhile leaves now.
        flush();
        return;
    case TlsStream::Status::WantRead:
    case TlsStream::Status::WantWrite:
        // The handshake waits for one direction at a time; updateInterest watches just that one
        // until the stream is established.
        handshakeWaitsFor = result.status == TlsStream::Status::WantRead ? EPOLLIN : EPOLLOUT;
        updateInterest();
        return;
    case TlsStream::Status::Closed:
    case TlsStream::Status::Failed:
        {
            std::lock_guard lock(stateLock);
            handshakeState = Handshake::Failed;
        }
        end("TLS handshake failed: " + (!tls ? std::string("no TLS state for the connection")
                                        : result.status == TlsStream::Status::Closed ? std::string("closed by client")
                                                                                     : tls->error()));
        return;
    }
}

// Derives the watched events afresh from the session's state. Call it after changing anything it
// looks at: the mute, a pause, a blocked write or the amount still unwritten.
void Session::updateInterest() {
    if (ended) return;
    std::uint32_t events = 0;
    const bool reading = !talk.muted && !readingPaused() && unwritten() < MaxUnwrittenBytes;
    // The order matters: an unfinished handshake overrides the rest, and a muted session watches
    // only for the client's hang-up, since watching for input it will not read would report
    // without end.
    if (tls && !tls->established()) events = handshakeWaitsFor;
    else if (talk.muted) events |= EPOLLRDHUP;
    else if (reading) events |= readWaitsForWrite ? EPOLLOUT : EPOLLIN;
    if (writeBlocked) events |= writeWaitsFor;
    // With nothing to wait for the socket leaves epoll altogether, so a
    // hang-up during a pause cannot make the loop spin.
    if (events == 0) {
        if (watching) loop.forget(socketFd);
        watching = false;
    } else if (!watching || events != watched) {
        loop.watch(socketFd, events, this);
        watching = true;
    }
    watched = events;
    // Bytes TLS has already taken off the socket no longer make it readable, so epoll would stay
    // silent about them; the read has to be queued by hand.
    if (reading && tls && tls->established() && tls->hasBuffered()) readBufferedLater();
}

// Queues at most one read for the end of the pass. The state is checked again there, because the
// session may have ended, been muted or been paused in between.
void Session::readBufferedLater() {
    if (bufferedReadQueued) return;
    bufferedReadQueued = true;
    loop.atPassEnd([self = shared_from_this()] {
        self->bufferedReadQueued = false;
        if (!self->ended && !self->talk.muted && !self->readingPaused()) self->readAvailable();
    });
}

// Returns the bytes read, 0 at the end of the stream, or -1. With -1 an empty problem means
// nothing to read for now, a filled one that the connection is broken.
std::ptrdiff_t Session::receive(char* into, std::size_t size, std::string& problem) {
    if (!tls) {
        for (;;) {
            const ssize_t n = ::recv(socketFd, into, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) problem = std::strerror(errno);
            return -1;
        }
    }
    const auto result = tls->read(into, size);
    readWaitsForWrite = result.status == TlsStream::Status::WantWrite;
    switch (result.status) {
    case TlsStream::Status::Done: return static_cast<std::ptrdiff_t>(result.bytes);
    case TlsStream::Status::Closed: return 0;
    case TlsStream::Status::Failed: problem = tls->error(); return -1;
    case TlsStream::Status::WantRead: return -1;
    // A TLS read can need to send first; the session must then wait for EPOLLOUT instead of
    // EPOLLIN, so the watched events are replaced at once.
    case TlsStream::Status::WantWrite: updateInterest(); return -1;
    }
    return -1;
}

// Returns the bytes taken, possibly fewer than offered, or -1 with the same meaning of problem as
// in receive. On a blocked write, writeWaitsFor tells which event allows the next try.
std::ptrdiff_t Session::transmit(const char* from, std::size_t size, std::string& problem) {
    writeWaitsFor = EPOLLOUT;
    if (!tls) {
        for (;;) {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE, which by default kills the whole process.
            const ssize_t n = ::send(socketFd, from, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) problem = std::strerror(errno);
            return -1;
        }
    }
    const auto result = tls->write(from, size);
    switch (result.status) {
    case TlsStream::Status::Done: return static_cast<std::ptrdiff_t>(result.bytes);
    case TlsStream::Status::WantRead: writeWaitsFor = EPOLLIN; return -1;
    case TlsStream::Status::WantWrite: return -1;
    case TlsStream::Status::Closed: problem = "closed by client"; return -1;
    case TlsStream::Status::Failed: problem = tls->error(); return -1;
    }
    return -1;
}

// Writing comes before reading, so room made in the output can let reading go on in the same call.
// Each step may end the session, hence the repeated checks of ended.
void Session::onReady(std::uint32_t events) {
    if (ended) return;
    if (tls && !tls->established()) {
        continueHandshake();
        return;
    }
    if (talk.muted) {
        // A muted session reads nothing; any report now means the client left.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) end(leaveReason + ", then closed by client");
        // Answers queued before the mute still have to leave, so a writable report goes on to the
        // flush below.
        if (ended || !(events & EPOLLOUT)) return;
    }
    // A hang-up while paused is met by the write it stops, which ends the session.
    if (writeBlocked && (events & (writeWaitsFor | EPOLLERR | EPOLLHUP))) {
        // Cleared first, because flush sends nothing while it is set.
        writeBlocked = false;
        flush();
    }
    const std::uint32_t readable = readWaitsForWrite ? EPOLLOUT : EPOLLIN;
    // A hang-up or error also leads to a read: it fetches what the client sent before leaving,
    // then yields the end of stream or the error that end logs.
    if (!ended && !talk.muted && (events & (readable | EPOLLHUP | EPOLLERR)) && !readingPaused())
        readAvailable();
}

void Session::readAvailable() {
    char chunk[ReceiveChunkSize];
    // Checked before each read, since handling the previous chunk may have ended, muted or paused
    // the session or queued too many answers.
    for (int i = 0; i < ReadsPerPass && !ended && !talk.muted && !readingPaused() &&
                    unwritten() < MaxUnwrittenBytes;
         ++i) {
        std::string problem;
        const std::ptrdiff_t n = receive(chunk, sizeof chunk, problem);
        if (n < 0) {
            if (problem.empty()) break;
            end("connection error: " + problem);
            return;
        }
        if (n == 0) {
            // The client's close completes the gateway's own leave, so the reason given then is
            // kept.
            if (leaving) {
                end(leaveReason);
                return;
            }
            const std::string tail = record.unframed();
            // A strict TLS peer logs a close without close_notify as a truncation.
            const bool truncated = tls && !tls->peerNotified();
            // The most telling reason wins: leftover bytes without an ETX are reported even if the
            // TLS close_notify is missing too.
            end(!tail.empty() ? "client left mid-PDU (" + std::to_string(tail.size()) +
                                    " bytes without ETX: " + readable(tail) + ")"
                : truncated ? std::string("closed by client without TLS close_notify")
                            : std::string("closed by client"));
            return;
        }
        handleBytes(std::string_view(chunk, static_cast<std::size_t>(n)));
        // A TLS read returns one record at most: a short one says nothing
        // about what else has come.
        if (!tls && static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    // After the last allowed read a plain socket is simply reported again by epoll, but bytes
    // buffered inside TLS are not.
    if (!ended && tls && tls->hasBuffered()) readBufferedLater();
}

void Session::handleBytes(std::string_view bytes) {
    for (const auto& frame : record.received(bytes, Clock::now(), false)) {
        logReceived(frame);
        // Frames that came in the same chunk after the one that ended the session are neither
        // logged nor answered.
        if (ended) break;
        // A drop or a mute ends the answering for good.
        if (frame.kind == ReceivedFrame::Kind::Request && talk.answering)
            host.answer(*this, frame);
    }
    // Comes after the whole batch has been handled, and also when one of its frames ended the
    // session.
    record.wake();
    if (ended) return;
    // Checked once complete frames have been split off. Exactly the limit is still allowed: by
    // default 1048576 unframed bytes stay, 1048577 disconnect.
    if (record.unframedSize() > host.options.maxUnframedBytes)
        end("more than " + std::to_string(host.options.maxUnframedBytes) + " bytes without ETX, disconnected");
}

void Session::logReceived(const ReceivedFrame& frame) const {
    switch (frame.kind) {
    // Logged even with logPdus off, as a fault of the client.
    case ReceivedFrame::Kind::Unparsable:
        log("<- unparsable PDU " + readable(frame.raw));
        break;
    case ReceivedFrame::Kind::Acknowledgement:
        // An acknowledgement of nothing the gateway sent is the client's fault.
        if (host.options.logPdus || frame.ackNote.rfind("ack of unknown", 0) == 0)
            log("<- " + frame.ackNote + " (" + describeBody(frame.body(), false) + ")");
        break;
    case ReceivedFrame::Kind::Request:
        if (host.options.logPdus) log("<- " + describeBody(frame.body()));
        break;
    }
}

// ---- Writing ------------------------------------------------------------------

void Session::reply(const std::string& pdu, Done done) {
    // A split reply is cut in the middle: 101 bytes leave as 50 and then 51.
    if (!host.options.splitReplies) write(pdu, {}, Millis(0), std::move(done));
    else write(pdu, {pdu.size() / 2}, Millis(host.options.splitGapMs), std::move(done));
}

// Queues bytes, to be cut at the given offsets with a gap after each cut. done is called with true
// once the last byte has been handed to the socket, or with false if the session ends first.
void Session::write(const std::string& bytes, std::vector<std::size_t> cuts, Millis gap, Done done) {
    if (ended) {
        if (done) done(false);
        return;
    }
    // Flush looks only at the front mark, so cuts must be in order; sorting also lets unique find
    // the duplicates. For 10 bytes, {5, 0, 5, 10} becomes {5}, as a cut at either end separates
    // nothing.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::erase_if(cuts, [&](std::size_t at) { return at == 0 || at >= bytes.size(); });

    // Recorded before writing, so an acknowledgement that comes back at once
    // always finds what it acknowledges.
    const SentBytes what = record.sent(bytes, Clock::now());
    if (host.options.logPdus) {
        std::vector<std::string> lines;
        for (const auto& body : what.bodies) lines.push_back("-> " + describeBody(body));
        if (!what.unframed.empty())
            lines.push_back("-> unframed " + std::to_string(what.unframed.size()) + " bytes " + readable(what.unframed));
        if (!cuts.empty() && !lines.empty()) lines.front() += " [in " + std::to_string(cuts.size() + 1) + " segments]";
        for (const auto& line : lines) log(line);
    }

    // Marks hold positions in the whole output stream, not in the buffer, so compacting the buffer
    // leaves them valid. With 100 bytes queued before, a cut at 4 of 10 new bytes is marked at 104
    // and their done at 110.
    for (const std::size_t at : cuts) marks.push_back({queued + at, true, gap, {}});
    out.append(bytes);
    queued += bytes.size();
    if (done) marks.push_back({queued, false, Millis(0), std::move(done)});
    // Written at the end of the pass, so what a pass answers for one client
    // (replies, due reports) leaves in one send.
    if (!flushQueued) {
        flushQueued = true;
        loop.atPassEnd([self = shared_from_this()] {
            self->flushQueued = false;
            self->flush();
        });
    }
}

// Alternates between handling the marks already reached and sending up to the next cut. With 100
// bytes written, a cut at 104 and the end at 110, it sends four bytes, waits for the gap, sends
// six and then calls done.
void Session::flush() {
    // Nothing of the protocol crosses before the handshake is complete.
    if (tls && !tls->established()) return;
    while (!ended && !gapWaiting && !writeBlocked) {
        while (!marks.empty() && marks.front().at <= written) {
            // Taken off the queue before its callback runs, because the callback may write again
            // and add marks.
            Mark mark = std::move(marks.front());
            marks.pop_front();
            if (mark.cut) {
                // Holds back other calls of flush too, such as one for a later reply, which would
                // otherwise send past the cut before the gap is over.
                gapWaiting = true;
                after(mark.gap, [](Session& self) {
                    self.gapWaiting = false;
                    self.flush();
                });
                return;
            }
            mark.done(true);
            if (ended) return;
        }
        std::uint64_t limit = queued;
        // Only a cut limits a send; completion marks do not, so several replies can leave
        // together.
        for (const auto& mark : marks)
            if (mark.cut) {
                limit = mark.at;
                break;
            }
        if (limit == written) break;
        std::string problem;
        const std::ptrdiff_t n =
            transmit(out.data() + outFront, static_cast<std::size_t>(limit - written), problem);
        if (n < 0) {
            if (problem.empty()) {
                // Blocks further sending until onReady sees the event in writeWaitsFor and calls
                // flush again.
                writeBlocked = true;
                updateInterest();
                return;
            }
            end("connection error: " + problem);
            return;
        }
        outFront += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
        if (outFront == out.size()) {
            out.clear();
            outFront = 0;
        } else if (outFront > CompactAfterBytes && outFront > out.size() / 2) {
            // With 70000 of 100000 bytes sent, the remaining 30000 move to the front; with 70000
            // of 200000 sent, the buffer waits.
            out.erase(0, outFront);
            outFront = 0;
        }
    }
    // A leaving session shuts down only its writing side, and only after the last queued byte, so
    // the client can read everything and then the end of the stream.
    if (!ended && leaving && !shutDownForWriting && written == queued) {
        // Under TLS the end of stream is announced first, so the client
        // reads a clean end rather than a truncation.
        if (tls && tls->closeNotify() == TlsStream::Status::WantWrite) {
            // Marked as a blocked write so that the next writable report brings flush back here to
            // try again.
            writeBlocked = true;
            writeWaitsFor = EPOLLOUT;
            updateInterest();
            return;
        }
        shutDownForWriting = true;
        ::shutdown(socketFd, SHUT_WR);
    }
    // Reading resumes here once what waited to be written has gone.
    updateInterest();
}

// ---- Gateway's controls ---------------------------------------------------------

void Session::after(Millis delay, std::function<void(Session&)> task) {
    // The timer holds only a weak pointer, so a long delay does not keep a finished session alive;
    // once the session has ended the task is dropped.
    loop.at(Clock::now() + delay, [weak = weak_from_this(), task = std::move(task)] {
        const auto self = weak.lock();
        if (self && !self->ended) task(*self);
    });
}

// The latest call decides, even if it shortens a pause. The timer is needed because the pause runs
// out by the clock alone, and nothing else would make the session watch for input again.
void Session::pauseUntil(Clock::time_point until) {
    readingResumes = until;
    updateInterest();
    loop.at(until, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->updateInterest();
            // Bytes that came during the pause are read now, not at their next report.
            if (!self->ended && !self->talk.muted && !self->readingPaused()) self->readAvailable();
        }
    });
}

// The hold and the timed pause are independent; reading goes on only when neither applies.
bool Session::readingPaused() const { return readingHeld || Clock::now() < readingResumes; }

void Session::holdReading(bool held) {
    if (held == readingHeld) return;
    readingHeld = held;
    // Level-triggered: bytes already there are reported again once it watches for them.
    updateInterest();
}

// Ends at once, discarding queued output, whereas leave lets it go out first.
void Session::closeNow(const std::string& why) { end(why); }

// Closes in an orderly way: answering stops, queued output is flushed, the writing side is shut
// down, and the session ends when the client closes or the linger time runs out. Repeated calls
// change nothing, so the first reason stays.
void Session::leave(const std::string& why) {
    if (ended || leaving) return;
    leaving = true;
    leaveReason = why;
    talk.answering = false;
    // It reads, and drops, whatever comes until the client closes.
    readingHeld = false;
    {
        std::lock_guard lock(stateLock);
        dropped = true;
    }
    log("-- " + why + ": closing");
    flush();
    // Counted from the leave, not from the shutdown: output still stuck after two seconds is given
    // up.
    after(Millis(LingerMs), [](Session& self) { self.end(self.leaveReason); });
}

void Session::mute(const std::string& why) {
    if (ended || talk.muted) return;
    talk.muted = true;
    leaveReason = why;
    talk.answering = false;
    {
        std::lock_guard lock(stateLock);
        // A second copy for other threads, read under the lock; talk.muted is the loop thread's
        // own.
        muted = true;
    }
    log("-- " + why + ": reading and answering nothing more");
    updateInterest();
}

void Session::markLoggedIn(const std::string& user) {
    talk.loggedIn = true;
    talk.user = user;
    {
        std::lock_guard lock(stateLock);
        isLoggedIn = true;
    }
    changed.notify_all();
}

// Returns the counter after the addition, so 42 follows 40; it must start even for the rule to
// hold.
std::string Session::nextTransactionId() {
    // Even numbers, so they never meet the client's odd ones.
    return std::to_string(gatewayTransactionId += 2);
}

std::string Session::nextMessageId() { return ids.generateMessageId(); }

// Must run on the loop thread. Later calls return at once, so the first reason stands.
void Session::end(const std::string& why) {
    if (ended) return;
    ended = true;
    // Must come before the close: the system may give the freed descriptor number to a new
    // connection, and forgetting it then would hit the wrong one.
    if (watching) loop.forget(socketFd);
    watching = false;
    // Best effort: a gateway that closes says so under TLS; one that cannot
    // write any more closes all the same.
    if (tls) tls->closeNotify();
    tls.reset();
    ::shutdown(socketFd, SHUT_RDWR);
    ::close(socketFd);
    socketFd = -1;
    // Whatever waited for its bytes to leave learns that they did not.
    std::deque<Mark> left;
    // Moved to a local queue, so the callbacks cannot disturb the one being walked.
    left.swap(marks);
    out.clear();
    for (auto& mark : left)
        if (mark.done) mark.done(false);
    // Logged first, so whoever waits for the end finds its lines.
    if (host.options.window > 0)
        log("-- most unanswered " + std::to_string(record.mostUnanswered()) + " (window " +
            std::to_string(host.options.window) + ")");
    log("-- " + why);
    {
        std::lock_guard lock(stateLock);
        isClosed = true;
        reason = why;
    }
    changed.notify_all();
    // Callers up the stack, such as flush and readAvailable, still look at members after this
    // returns, so the session must outlast the pass even if host.ended lets go of it.
    loop.keepThroughPass(shared_from_this());
    if (host.ended) host.ended(*this);
}

// Only posts the end and does not wait for it.
void Session::stop() {
    loop.post([self = shared_from_this()] { self->end("simulator stopped"); });
}

// ---- Called from any thread ----------------------------------------------------

bool Session::onLoop(std::function<void(Done)> job) {
    // On the loop thread the job runs directly and nothing is awaited, as waiting would block the
    // very thread that has to write. True then means only that the job was run.
    if (loop.inLoop()) {
        job([](bool) {});
        return true;
    }
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    const bool posted = loop.post([self = shared_from_this(), job = std::move(job), result] {
        // A promise throws if its value is set twice, so only the first call of done counts.
        auto once = std::make_shared<std::atomic<bool>>(false);
        job([result, once](bool ok) {
            if (!once->exchange(true)) result->set_value(ok);
        });
    });
    if (!posted) return false;
    // Blocks the calling thread until done is called, which for a write means until its last byte
    // has left or the session has ended.
    return future.get();
}

bool Session::sendRaw(const std::string& bytes) {
    return onLoop([this, bytes](Done done) { write(bytes, {}, Millis(0), std::move(done)); });
}

bool Session::sendSplit(const std::string& bytes, std::vector<std::size_t> offsets, Millis gap) {
    return onLoop([this, bytes, offsets, gap](Done done) { write(bytes, offsets, gap, std::move(done)); });
}

bool Session::sendBytewise(const std::string& bytes, Millis gap) {
    std::vector<std::size_t> offsets;
    // A cut before each byte but the first: three bytes give offsets 1 and 2, so three segments
    // with two gaps.
    for (std::size_t i = 1; i < bytes.size(); ++i) offsets.push_back(i);
    return sendSplit(bytes, std::move(offsets), gap);
}

// The id is drawn ahead of the job so that it can be returned; it comes back even if the session
// ended before the report left.
std::string Session::sendDeliveryReport(const std::string& messageId) {
    std::string transactionId = nextTransactionId();
    onLoop([this, transactionId, messageId](Done done) {
        reply(deliveryReportPdu(transactionId, messageId, "0", "delivered"), std::move(done));
    });
    return transactionId;
}

std::string Session::sendMessageReceived(const std::string& originator, const std::string& text) {
    std::string transactionId = nextTransactionId();
    onLoop([this, transactionId, originator, text](Done done) {
        // Read inside the job because talk belongs to the loop thread.
        const std::string recipient = talk.loggedIn ? talk.user : host.options.user;
        reply(messageReceivedPdu(transactionId, originator, recipient, text, nextMessageId()), std::move(done));
    });
    return transactionId;
}

void Session::pauseReading(Millis duration) {
    // Fixed before the job is posted, so time spent waiting for the loop counts as part of the
    // pause. The call returns once the pause has begun, not when it is over.
    const auto until = Clock::now() + duration;
    onLoop([this, until](Done done) {
        pauseUntil(until);
        done(true);
    });
}

// From another thread this returns once end has run; output still queued is dropped.
void Session::close() {
    onLoop([this](Done done) {
        end("closed by gateway");
        done(true);
    });
}

// ---- Reading the record --------------------------------------------------------

std::vector<Pdu> Session::received() const { return record.receivedPdus(); }
std::vector<Pdu> Session::sent() const { return record.sentPdus(); }
std::size_t Session::countAction(const std::string& action) const { return record.countAction(action); }
std::size_t Session::mostUnanswered() const { return record.mostUnanswered(); }

bool Session::waitForPdus(std::size_t count, Millis deadline) const { return record.waitForPdus(count, deadline); }

bool Session::waitForAction(const std::string& action, std::size_t count, Millis deadline) const {
    return record.waitForAction(action, count, deadline);
}

bool Session::waitFor(const std::function<bool(const std::vector<Pdu>&)>& done, Millis deadline) const {
    return record.waitFor(done, deadline);
}

std::vector<AwaitedAck> Session::awaitedAcks() const { return record.awaitedAcks(); }
std::size_t Session::acknowledgedReports() const { return record.acknowledgedReports(); }
std::size_t Session::unacknowledgedReports() const { return record.unacknowledgedReports(); }

bool Session::waitForAcknowledgements(std::size_t count, Millis deadline) const {
    return record.waitForAcknowledgements(count, deadline);
}

bool Session::loggedIn() const {
    std::lock_guard lock(stateLock);
    return isLoggedIn;
}

bool Session::closed() const {
    std::lock_guard lock(stateLock);
    return isClosed;
}

// Returns true at once if the session has already ended, false when the deadline passes first. Not
// for the session's own loop thread, which would keep end from running while it waits.
bool Session::waitClosed(Millis deadline) const {
    std::unique_lock lock(stateLock);
    return changed.wait_for(lock, deadline, [&] { return isClosed; });
}

// Set under the same lock as isClosed, so whoever has seen closed() return true finds the reason
// here.
std::string Session::endReason() const {
    std::lock_guard lock(stateLock);
    return reason;
}

// True from the moment the session starts to leave, which can be up to the linger time before
// closed().
bool Session::wasDropped() const {
    std::lock_guard lock(stateLock);
    return dropped;
}

bool Session::wasMuted() const {
    std::lock_guard lock(stateLock);
    return muted;
}

// Adds to the totals, so a session must be added once only. A session without TLS, or still in its
// handshake, counts in neither handshake total.
void Session::addTo(Summary& summary) const {
    record.addTo(summary, sessionId);
    std::lock_guard lock(stateLock);
    if (dropped) ++summary.sessionsDropped;
    if (muted) ++summary.sessionsMuted;
    if (handshakeState == Handshake::Done) ++summary.tlsHandshakes;
    if (handshakeState == Handshake::Failed) ++summary.tlsHandshakesFailed;
}

}  // namespace kq::sim
