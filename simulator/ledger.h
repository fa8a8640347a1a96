// The gateway's record of one session: the frames the client sent and the
// gateway wrote, the acknowledgements awaited, the counts, and waits on them.
// It reads the wire through wire.h, never through the client's code. Pure:
// bytes in, records out; the tests feed it bytes.
#pragma once

#include "clock.h"
#include "summary.h"
#include "wire.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::sim {

// One PDU as it crossed the wire: for received ones the bytes from STX to
// ETX exactly as they arrived, for sent ones the bytes of one write request.
struct Pdu {
    std::string raw;
    FieldMap fields;  // empty when the bytes do not parse
    Clock::time_point time;
};

// A gateway PDU that the client is expected to acknowledge.
struct AwaitedAck {
    std::string transactionId;
    std::string action;     // sendmessage, deliveryreport or messagereceived
    std::string messageId;  // empty for messagereceived
    Clock::time_point sentAt;
    bool acknowledged = false;
    Clock::time_point acknowledgedAt{};
};

// A delivery report the client never acknowledged, handed on to a later
// session of the same account.
struct OpenReport {
    std::string messageId;
    std::string statusCode;
    std::string statusMessage;
};

// What the ledger made of one frame the client sent.
struct ReceivedFrame {
    enum class Kind { Request, Acknowledgement, Unparsable };
    Kind kind = Kind::Unparsable;
    std::string raw;
    FieldList fields;
    std::string action;
    std::string transactionId;
    // Acknowledgements: "ack of deliveryreport ID", "repeated ack of ...",
    // "ack of unknown ...".
    std::string ackNote;

    std::string body() const { return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string(); }
};

// What the ledger made of one write: each frame's body, and bytes without ETX.
struct SentBytes {
    std::vector<std::string> bodies;
    std::string unframed;
};

class Ledger {
public:
    // Without `keepPdus` only counts and open acknowledgements are kept, so
    // memory stays flat however many PDUs pass.
    explicit Ledger(bool keepPdus = true);

    // ---- Fed by the session -----------------------------------------------
    // Waiters wake at once, or, without `wake`, at the next wake(): a session
    // logs and answers what came before its waiters look.
    std::vector<ReceivedFrame> received(std::string_view bytes, Clock::time_point now, bool wake = true);
    void wake() const { changed.notify_all(); }
    SentBytes sent(std::string_view bytes, Clock::time_point now);
    // Bytes after the last ETX, still waiting for theirs.
    std::string unframed() const;
    std::size_t unframedSize() const;
    // The reports sent but not acknowledged, which stop being awaited here.
    std::vector<OpenReport> handOnOpenReports();

    // ---- Read by tests and the summary -------------------------------------
    std::vector<Pdu> receivedPdus() const;
    std::vector<Pdu> sentPdus() const;
    // Requests only (PDUs with this action that are not acknowledgements).
    std::size_t countAction(const std::string& action) const;
    std::size_t receivedCount() const;
    std::vector<AwaitedAck> awaitedAcks() const;
    std::size_t acknowledgedReports() const;
    std::size_t unacknowledgedReports() const;
    std::size_t acknowledgements() const;
    // The most `sendmessage` requests read and not yet answered at one time.
    std::size_t mostUnanswered() const;

    bool waitFor(const std::function<bool(const std::vector<Pdu>&)>& done, Millis deadline) const;
    bool waitForPdus(std::size_t count, Millis deadline) const;
    bool waitForAction(const std::string& action, std::size_t count, Millis deadline) const;
    bool waitForAcknowledgements(std::size_t count, Millis deadline) const;

    void addTo(Summary& summary, int sessionId) const;

private:
    ReceivedFrame classify(std::string frame, Clock::time_point now);
    void matchAcknowledgement(ReceivedFrame& frame, Clock::time_point now);
    void await(const FieldList& fields, Clock::time_point now);

    const bool keepPdus;
    mutable std::mutex lock;
    mutable std::condition_variable changed;

    FrameCutter cutter;
    std::vector<Pdu> inbound;
    std::vector<Pdu> outbound;
    std::size_t inboundCount = 0;

    // Awaited acknowledgements by the order they were sent; without keepPdus
    // an acknowledged one is dropped.
    struct Awaited {
        AwaitedAck ack;
        std::string statusCode;     // reports: as sent
        std::string statusMessage;  // reports: decoded
        bool handedOn = false;
    };
    std::map<std::uint64_t, Awaited> awaited;
    std::uint64_t nextAwaited = 0;
    // transactionid and action -> the awaited ones still open, oldest first.
    // (Rarely more than one, so a vector: a deque would cost half a KiB each.)
    std::unordered_map<std::string, std::vector<std::uint64_t>> open;
    // ... and the last one acknowledged, to tell a repeat from a stray
    // (kept with keepPdus only: it grows with every id).
    std::unordered_map<std::string, std::uint64_t> lastAcknowledged;

    std::map<std::string, std::size_t> requests;
    std::map<std::string, std::size_t> acks;
    std::size_t unparsable = 0;
    std::map<std::string, std::size_t> sentActions;
    std::size_t reportsSent = 0, reportsAcknowledged = 0, reportsHandedOn = 0;
    std::size_t inboundSent = 0, inboundAcknowledged = 0, acknowledgedTotal = 0;
    std::size_t accepted = 0, rejected = 0, throttled = 0, failed = 0;
    std::size_t unanswered = 0, mostAtOnce = 0;
};

}  // namespace kq::sim
