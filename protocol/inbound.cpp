// The inbound rules: PDUs cut at ETX, fields cut at "&" and "=", the
// acknowledgement decision, and the stream reassembler.
#include "protocol.h"

#include <array>

namespace kq::protocol {
namespace {

// Calls `take` with every non-empty run of `text` between the positions that
// `nextDelimiter(text, from)` reports, until it returns false or text ends.
template <class Finder, class Take>
void forEachRun(std::string_view text, Finder nextDelimiter, Take take) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = nextDelimiter(text, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && !take(text.substr(start, end - start))) return;
        start = end + 1;
    }
}

auto delimiter(char c) {
    return [c](std::string_view text, std::size_t from) { return text.find(c, from); };
}

constexpr std::array<std::string_view, 3> AcknowledgedActions = {
    "sendmessage", "deliveryreport", "messagereceived"};

// Calls `take(key, value)` for every field of `body` that has both, in order,
// in one pass: the same as splitting at "&" and then each piece at "=", where
// empty parts vanish and parts after the second are ignored.
template <class Take>
void forEachField(std::string_view body, Take take) {
    const char* at = body.data();
    const char* const end = at + body.size();
    const auto skipWhile = [&](auto test) {
        while (at != end && test(*at)) ++at;
    };
    const auto isEquals = [](char c) { return c == '='; };
    const auto inPart = [](char c) { return c != '=' && c != '&'; };
    const auto inPiece = [](char c) { return c != '&'; };
    while (at != end) {
        skipWhile(isEquals);
        const char* const key = at;
        skipWhile(inPart);
        const std::string_view keyPart(key, static_cast<std::size_t>(at - key));
        skipWhile(isEquals);
        const char* const value = at;
        skipWhile(inPart);
        const std::string_view valuePart(value, static_cast<std::size_t>(at - value));
        skipWhile(inPiece);
        if (at != end) ++at;  // the "&"
        if (!keyPart.empty() && !valuePart.empty()) take(keyPart, valuePart);
    }
}

bool isAcknowledged(std::string_view action) {
    for (const std::string_view acknowledged : AcknowledgedActions)
        if (action == acknowledged) return true;
    return false;
}

}  // namespace

void SplitString(std::string_view text, std::string_view delimiters,
                 std::vector<std::string>& tokens) {
    const auto append = [&tokens](std::string_view token) {
        tokens.emplace_back(token);
        return true;
    };
    if (delimiters.size() == 1) {
        forEachRun(text, delimiter(delimiters.front()), append);
        return;
    }
    std::array<bool, 256> isDelimiter{};
    for (const char c : delimiters) isDelimiter[static_cast<unsigned char>(c)] = true;
    const auto anyOf = [&isDelimiter](std::string_view in, std::size_t from) {
        for (std::size_t i = from; i < in.size(); ++i)
            if (isDelimiter[static_cast<unsigned char>(in[i])]) return i;
        return std::string_view::npos;
    };
    forEachRun(text, anyOf, append);
}

void SplitPdu(std::string_view text, std::vector<std::string>& pdus) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(ETX, start)) != std::string_view::npos; start = end + 1) {
        // The piece's first byte (the STX of a well-formed stream) is dropped
        // whatever it holds.
        if (end > start) pdus.emplace_back(text.substr(start + 1, end - start - 1));
    }
    pdus.emplace_back(text.substr(start));
}

FieldMap parseFields(std::string_view body) {
    FieldMap fields;
    forEachField(body, [&fields](std::string_view key, std::string_view value) {
        fields.insert_or_assign(std::string(key), std::string(value));
    });
    return fields;
}

std::optional<AckFields> acknowledgementFor(const FieldMap& fields) {
    const auto action = fields.find("action");
    if (action == fields.end() || !isAcknowledged(action->second)) return std::nullopt;
    const auto id = fields.find("transactionid");
    return AckFields{id == fields.end() ? std::string() : id->second, action->second};
}

std::optional<AckFields> acknowledgementForBody(std::string_view body) {
    // The two fields that matter, the later occurrence winning, as in the map.
    std::string_view action, transactionId;
    forEachField(body, [&](std::string_view key, std::string_view value) {
        if (key == "action") action = value;
        else if (key == "transactionid") transactionId = value;
    });
    if (!isAcknowledged(action)) return std::nullopt;
    return AckFields{std::string(transactionId), std::string(action)};
}

Reassembler::Reassembler(std::size_t maxPduBytes, Framing framing) : maxPduBytes(maxPduBytes), framing(framing) {}

Reassembler::FeedResult Reassembler::feed(std::string_view bytes, std::vector<std::string>& bodies) {
    FeedResult result;
    Frame frame;
    while (!bytes.empty()) {
        bytes.remove_prefix(feedFrame(bytes, frame, result));
        if (frame.hasBody) bodies.push_back(std::move(frame.body));
    }
    return result;
}

std::size_t Reassembler::feedFrame(std::string_view bytes, Frame& frame, FeedResult& result) {
    frame.ended = false;
    frame.hasBody = false;
    frame.body.clear();
    if (framing == Framing::AtStx) return feedFrameAtStx(bytes, frame, result);
    const std::size_t end = bytes.find(ETX);
    if (dropping) {
        if (end == std::string_view::npos) return bytes.size();
        dropping = false;
        return end + 1;
    }
    if (end == std::string_view::npos) {
        keep(bytes, result);
        return bytes.size();
    }
    // The kept tail holds no ETX, so only the new bytes were searched.
    finish(bytes.substr(0, end), frame, result);
    return end + 1;
}

std::size_t Reassembler::feedFrameAtStx(std::string_view bytes, Frame& frame, FeedResult& result) {
    constexpr char framingBytes[] = {STX, ETX};
    const std::string_view delimiters(framingBytes, sizeof framingBytes);
    std::size_t at = 0;
    for (;;) {
        std::size_t begin = 0;  // where this feed's part of the PDU starts, its STX included
        if (!inPdu) {
            const std::size_t start = bytes.find(STX, at);
            result.skippedBytes += (start == std::string_view::npos ? bytes.size() : start) - at;
            if (start == std::string_view::npos) return bytes.size();
            inPdu = true;
            begin = start;
            at = start + 1;
        }
        const std::size_t end = bytes.find_first_of(delimiters, at);
        if (end == std::string_view::npos) {
            if (!dropping) keep(bytes.substr(begin), result);
            return bytes.size();
        }
        inPdu = false;
        if (bytes[end] == STX) {
            // The PDU never ended; the new STX starts the next one.
            if (!dropping) {
                const std::size_t cut = tail.size() + end - begin;
                if (cut > maxPduBytes) ++result.oversizedDropped;
                else result.skippedBytes += cut;
            }
            dropping = false;
            tail.clear();
            at = end;
            continue;
        }
        if (dropping) dropping = false;
        else finish(bytes.substr(begin, end - begin), frame, result);
        return end + 1;
    }
}

void Reassembler::keep(std::string_view piece, FeedResult& result) {
    if (tail.size() + piece.size() <= maxPduBytes) {
        tail.append(piece);
        return;
    }
    // Too long to be waited for: forget it and skip to its end.
    ++result.oversizedDropped;
    std::string().swap(tail);
    dropping = true;
}

void Reassembler::finish(std::string_view piece, Frame& frame, FeedResult& result) {
    const std::size_t pieceSize = tail.size() + piece.size();
    if (pieceSize > maxPduBytes) {
        ++result.oversizedDropped;
    } else {
        // The first byte is the STX, or what stands in its place.
        frame.ended = true;
        frame.hasBody = pieceSize > 0;
        if (!tail.empty()) {
            frame.body.reserve(pieceSize - 1);
            frame.body.append(tail, 1).append(piece);
        } else if (!piece.empty()) {
            frame.body.assign(piece.substr(1));
        }
    }
    tail.clear();
}

}  // namespace kq::protocol
