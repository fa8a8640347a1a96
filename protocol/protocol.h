// The gateway's text protocol as byte strings: PDU builders, percent-encoding,
// message ids, and the cutting of received bytes into PDUs and fields.
// Nothing here touches a socket, a thread or the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kq::protocol {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';

// What a login reply holds when the gateway accepted the account.
inline constexpr std::string_view LoginAcceptedMarker = "statusmessage=active+account";

// The least time between two PDUs one connection writes; the gateway may
// rely on this pacing.
inline constexpr int MinSendGapMs = 10;

// Largest unfinished PDU kept while waiting for its ETX.
inline constexpr std::size_t MaxInboundPduBytes = 1024 * 1024;

// ---- Outbound PDUs, each returned whole: STX, body, ETX -------------------

std::string versionRequest(std::int32_t transactionId);
std::string loginRequest(std::int32_t transactionId, std::string_view userName,
                         std::string_view password);
std::string keepAliveRequest(std::int32_t transactionId);

struct SmsSubmission {
    std::string_view originator;
    std::string_view recipient;
    std::string_view messageType;     // written unchanged
    std::string_view messageData;
    std::string_view messageId;
    std::string_view serviceProvider;
};
std::string sendMessageRequest(std::int32_t transactionId, const SmsSubmission& sms);

// Echoes the gateway PDU's transactionid and action exactly as received.
std::string acknowledgement(std::string_view transactionId, std::string_view action);

// ---- Values ---------------------------------------------------------------

// Letters and digits stay; every other byte becomes %XX, upper-case hex.
std::string urlEncode(std::string_view value);

// Reads a value the gateway wrote urlencoded: %XX (either case) becomes its
// byte and "+" a blank; a malformed escape stays as it is.
std::string percentDecode(std::string_view value);

// True when a value written unchanged holds "&", STX or ETX: bytes that would
// add fields or break the framing.
bool holdsReservedByte(std::string_view value);

// True when the bytes are UTF-8: no overlong form, surrogate, value past
// U+10FFFF or cut-off sequence.
bool isUtf8(std::string_view text);

// ---- Message ids ----------------------------------------------------------

// Draws letters for message ids. Each connection owns one, seeded once from
// std::random_device; the process-wide rand() is never touched.
class IdGenerator {
public:
    IdGenerator();
    explicit IdGenerator(std::uint64_t seed);

    // `length` letters a-z (lowerCase) or A-Z, drawn without modulo bias;
    // "" for a length of 0 or less.
    std::string randomString(std::int32_t length, bool lowerCase);
    // Eight upper-case letters.
    std::string generateMessageId();

private:
    std::mt19937_64 engine;
};

// ---- Inbound --------------------------------------------------------------

using FieldMap = std::map<std::string, std::string>;

// Appends the non-empty runs of `text` between any bytes of `delimiters`.
void SplitString(std::string_view text, std::string_view delimiters,
                 std::vector<std::string>& tokens);

// Appends the body of every complete PDU in `text` (the piece before each ETX
// without its first byte; empty pieces give nothing), then, always last, the
// unfinished tail after the last ETX (possibly empty).
void SplitPdu(std::string_view text, std::vector<std::string>& pdus);

// Fields of one PDU body: pieces at "&", each cut at "="; the second part is
// stored under the first, a later key wins, nothing is decoded.
FieldMap parseFields(std::string_view body);

// The values an acknowledgement echoes.
struct AckFields {
    std::string transactionId;
    std::string action;
};

// Set when the PDU's action is exactly "sendmessage", "deliveryreport" or
// "messagereceived".
std::optional<AckFields> acknowledgementFor(const FieldMap& fields);

// Same decision as acknowledgementFor(parseFields(body)), without building the
// map: the inbound path's fast way.
std::optional<AckFields> acknowledgementForBody(std::string_view body);

// Reassembles a byte stream into PDU bodies, scanning each byte once, with the
// same results as SplitPdu over the whole stream. An unfinished PDU that grows
// beyond the bound is dropped, and so are its bytes up to its ETX.
class Reassembler {
public:
    enum class Framing {
        // As SplitPdu: the byte after an ETX starts the next PDU, whatever it is.
        AsSplitPdu,
        // A PDU starts at an STX: bytes outside PDUs (a line end after each
        // ETX, say) are skipped, and an STX inside a PDU that has not ended
        // drops what came before it and starts the next. An oversized PDU is
        // dropped up to its ETX or the next STX.
        AtStx
    };

    explicit Reassembler(std::size_t maxPduBytes = MaxInboundPduBytes, Framing framing = Framing::AsSplitPdu);

    struct FeedResult {
        std::size_t oversizedDropped = 0;  // oversized PDUs that began dropping in this feed
        std::size_t skippedBytes = 0;      // AtStx: bytes of this feed that belong to no PDU
    };

    // Appends the complete bodies found to `bodies`, in stream order.
    FeedResult feed(std::string_view bytes, std::vector<std::string>& bodies);

    // What one step of the framing found.
    struct Frame {
        bool ended = false;    // an ETX ended a frame that was not being dropped
        bool hasBody = false;  // the frame held a byte before its ETX (a stray ETX holds none)
        std::string body;      // its bytes after the first, up to the ETX
    };

    // One frame at a time, for a reader that takes one reply and leaves what
    // follows it alone: consumes `bytes` up to and including the first ETX
    // (or all of them) and returns how many it took. feed() is this in a loop.
    std::size_t feedFrame(std::string_view bytes, Frame& frame, FeedResult& result);

    // Bytes kept of the unfinished PDU (0 while one is being dropped).
    std::size_t buffered() const { return tail.size(); }

private:
    std::size_t feedFrameAtStx(std::string_view bytes, Frame& frame, FeedResult& result);
    // Adds `piece` to the unfinished PDU, or starts dropping it when it grows
    // beyond the bound.
    void keep(std::string_view piece, FeedResult& result);
    // An ETX ends the unfinished PDU with `piece`, the bytes before it.
    void finish(std::string_view piece, Frame& frame, FeedResult& result);

    std::string tail;
    std::size_t maxPduBytes;
    Framing framing;
    bool dropping = false;
    bool inPdu = false;  // AtStx: an STX has started a PDU that has not ended
};

}  // namespace kq::protocol
