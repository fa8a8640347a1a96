// Fuzz target for the inbound side: whatever bytes arrive, splitting, field
// parsing and reassembly keep their invariants, the one-pass field parser
// agrees with splitting twice, and the reassembler, fed in arbitrary pieces,
// agrees with whole-stream splitting, or, framing at STX, with a plain scan
// of the whole stream for STX ... ETX.
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kq::protocol;
using Strings = std::vector<std::string>;

void require(bool holds) {
    if (!holds) __builtin_trap();
}

bool holdsEtx(std::string_view text) { return text.find(ETX) != std::string_view::npos; }

// Cut lengths 0..31 from a small generator seeded by the input's header, so
// every input replays the same feeding.
class Cuts {
public:
    explicit Cuts(std::uint32_t seed) : state(seed | 1u) {}
    std::size_t next() {
        state = state * 1664525u + 1013904223u;
        return (state >> 24) % 32;
    }

private:
    std::uint32_t state;
};

struct Reassembled {
    Strings bodies;
    std::size_t dropped = 0;
    std::size_t buffered = 0;
    std::size_t skipped = 0;
    bool operator==(const Reassembled&) const = default;
};

Reassembled reassemble(std::string_view stream, std::size_t bound, std::uint32_t seed,
                       Reassembler::Framing framing = Reassembler::Framing::AsSplitPdu) {
    Reassembler reassembler(bound, framing);
    Reassembled out;
    Cuts cuts(seed);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t length = std::min(cuts.next(), stream.size() - at);
        const auto fed = reassembler.feed(stream.substr(at, length), out.bodies);
        out.dropped += fed.oversizedDropped;
        out.skipped += fed.skippedBytes;
        require(reassembler.buffered() <= bound);
        at += length;
    }
    out.buffered = reassembler.buffered();
    return out;
}

// Framing at STX over the whole stream at once: each STX opens a PDU that
// the next ETX ends or the next STX cuts short.
Reassembled scanAtStx(std::string_view stream, std::size_t bound) {
    constexpr char framing[] = {STX, ETX};
    Reassembled out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = stream.find(STX, at);
        if (start == std::string_view::npos) {
            out.skipped += stream.size() - at;
            return out;
        }
        out.skipped += start - at;
        const std::size_t end = stream.find_first_of(std::string_view(framing, 2), start + 1);
        const std::size_t size = (end == std::string_view::npos ? stream.size() : end) - start;
        const bool fits = size <= bound;
        if (!fits) ++out.dropped;
        if (end == std::string_view::npos) {
            if (fits) out.buffered = size;
            return out;
        }
        if (stream[end] == ETX) {
            if (fits) out.bodies.emplace_back(stream.substr(start + 1, size - 1));
            at = end + 1;
        } else {
            if (fits) out.skipped += size;
            at = end;
        }
    }
}

// The field-map rule written out with SplitString, as the reference.
FieldMap fieldsBySplitting(const std::string& body) {
    FieldMap fields;
    Strings pieces;
    SplitString(body, "&", pieces);
    for (const std::string& piece : pieces) {
        Strings parts;
        SplitString(piece, "=", parts);
        if (parts.size() >= 2) fields[parts[0]] = parts[1];
    }
    return fields;
}

void checkFields(const std::string& body) {
    const FieldMap fields = parseFields(body);
    require(fields == fieldsBySplitting(body));
    for (const auto& [key, value] : fields) {
        require(!key.empty() && !value.empty());
        require(key.find_first_of("&=") == std::string::npos);
        require(value.find_first_of("&=") == std::string::npos);
    }
    if (const auto ack = acknowledgementFor(fields)) {
        require(ack->action == "sendmessage" || ack->action == "deliveryreport" ||
                ack->action == "messagereceived");
        require(fields.at("action") == ack->action);
        const auto id = fields.find("transactionid");
        require(ack->transactionId == (id == fields.end() ? std::string() : id->second));
    }
    const auto direct = acknowledgementForBody(body);
    const auto viaMap = acknowledgementFor(fields);
    require(direct.has_value() == viaMap.has_value());
    if (direct)
        require(direct->transactionId == viaMap->transactionId && direct->action == viaMap->action);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t bound = 1 + data[0] % 64;
    const std::uint32_t seed = data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    Strings pieces;
    SplitPdu(stream, pieces);
    require(!pieces.empty());
    require(!holdsEtx(pieces.back()));
    const std::string tail = pieces.back();
    pieces.pop_back();
    for (const std::string& body : pieces) {
        require(!holdsEtx(body));
        checkFields(body);
    }

    // Without a bound in reach, reassembly equals whole-stream splitting.
    const Reassembled whole = reassemble(stream, MaxInboundPduBytes, seed);
    require(whole.bodies == pieces);
    require(whole.buffered == tail.size());
    require(whole.dropped == 0);

    // With one, exactly the pieces (first byte included) beyond it go.
    const Reassembled bounded = reassemble(stream, bound, seed);
    Strings kept;
    std::size_t oversized = 0;
    for (const std::string& body : pieces) {
        if (body.size() + 1 <= bound) kept.push_back(body);
        else ++oversized;
    }
    if (tail.size() > bound) ++oversized;
    require(bounded.bodies == kept);
    require(bounded.dropped == oversized);
    require(bounded.buffered == (tail.size() <= bound ? tail.size() : 0));
    require(bounded.skipped == 0);

    // Framing at STX, with and without a bound in reach.
    for (const std::size_t limit : {MaxInboundPduBytes, bound}) {
        const Reassembled atStx = reassemble(stream, limit, seed, Reassembler::Framing::AtStx);
        require(atStx == scanAtStx(stream, limit));
        for (const std::string& body : atStx.bodies) require(!holdsEtx(body) && body.find(STX) == std::string::npos);
    }
    return 0;
}
