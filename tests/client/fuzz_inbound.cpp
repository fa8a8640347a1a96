// Fuzz target for kqClient's inbound decoder: whatever a gateway sends, the
// PDUs cut from the stream decode into fields whose keys are non-empty and
// hold no "=" or "&", percent-decoding never grows a value and undoes the
// client's own encoding, the kind follows the acknowledgement decision, and
// the field views an event hands out point at exactly the decoded bytes, and
// a key found is the value of its last field.
#include "decode.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kq::client;
namespace protocol = kq::protocol;

void require(bool holds) {
    if (!holds) __builtin_trap();
}

// A small bound, so the oversized path is reached with small inputs.
constexpr std::size_t FuzzMaxPduBytes = 512;

void checkBody(std::string_view body) {
    GatewayPdu pdu;
    decodePdu(body, pdu);
    // Decoded again over whatever the previous input left: the same result.
    static GatewayPdu reused;
    decodePdu(body, reused);
    require(reused.kind == pdu.kind && reused.acknowledge.has_value() == pdu.acknowledge.has_value());
    require(reused.fields.size() == pdu.fields.size());
    for (std::size_t i = 0; i < pdu.fields.size(); ++i)
        require(reused.fields[i].key == pdu.fields[i].key && reused.fields[i].value == pdu.fields[i].value);
    const auto ack = protocol::acknowledgementForBody(body);
    require(pdu.acknowledge.has_value() == ack.has_value());
    require((pdu.kind == PduKind::Other) == !ack.has_value());
    if (ack) require(pdu.acknowledge->transactionId == ack->transactionId && pdu.acknowledge->action == ack->action);

    std::size_t decodedBytes = 0;
    for (const Field& field : pdu.fields) {
        require(!field.key.empty());
        require(field.key.find_first_of("=&") == std::string::npos);
        decodedBytes += field.key.size() + 1 + field.value.size();
    }
    require(decodedBytes <= body.size() + 1);

    std::vector<kqc_field> views{{"stale", "stale", 5}};
    fieldViews(pdu, views);
    require(views.size() == pdu.fields.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        require(std::strcmp(views[i].key, pdu.fields[i].key.c_str()) == 0);
        require(views[i].value_size == pdu.fields[i].value.size());
        require(std::memcmp(views[i].value, pdu.fields[i].value.data(), views[i].value_size) == 0);
        require(views[i].value[views[i].value_size] == '\0');
    }
    // The last occurrence wins, as in the field map: walked from the end,
    // the first field of each key is the one find returns.
    std::set<std::string_view> later;
    for (auto it = pdu.fields.rbegin(); it != pdu.fields.rend(); ++it)
        if (later.insert(it->key).second) require(pdu.find(it->key) == &it->value);
    // The keys the client acts on, present or not.
    for (const std::string_view key : {"action", "transactionid", "messageid", "statuscode", "statusmessage"}) {
        const std::string* last = nullptr;
        for (const Field& field : pdu.fields)
            if (field.key == key) last = &field.value;
        require(pdu.find(key) == last);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string decoded = protocol::percentDecode(bytes);
    require(decoded.size() <= bytes.size());
    require(protocol::percentDecode(protocol::urlEncode(bytes)) == bytes);

    protocol::Reassembler reassembler(FuzzMaxPduBytes);
    std::vector<std::string> bodies;
    // Fed in two pieces, the cut taken from the first byte.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    reassembler.feed(bytes.substr(0, cut), bodies);
    reassembler.feed(bytes.substr(cut), bodies);
    require(reassembler.buffered() <= FuzzMaxPduBytes);
    for (const std::string& body : bodies) {
        require(body.size() <= FuzzMaxPduBytes);
        checkBody(body);
    }
    checkBody(bytes);
    return 0;
}
