/*
 * Turns a gateway PDU body into a kind and a list of decoded fields. decodePdu fills the
 * GatewayPdu, which find and fieldViews then read without copying. Their pointers therefore hold
 * only until that PDU is changed or decoded into again.
 */
#include "decode.h"

namespace kq::client {
namespace {

PduKind kindOfAction(std::string_view action) {
    if (action == "sendmessage") return PduKind::Acceptance;
    if (action == "deliveryreport") return PduKind::Report;
    if (action == "messagereceived") return PduKind::Inbound;
    return PduKind::Other;
}

}  // namespace

const std::string* GatewayPdu::find(std::string_view key) const {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

void decodePdu(std::string_view body, GatewayPdu& pdu) {
    // The kind follows the acknowledgement decision, so whatever the client
    // acts on is also acknowledged, byte for byte as the other library does.
    pdu.acknowledge = protocol::acknowledgementForBody(body);
    pdu.kind = pdu.acknowledge ? kindOfAction(pdu.acknowledge->action) : PduKind::Other;
    pdu.fields.clear();
    std::size_t start = 0;
    // The end is included so that start, set past each "&", ends the loop by passing size(): for
    // "a=1&b" it goes 0, 4, 6, and "b" is skipped.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". The key is not
        // decoded.
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equals > 0)
            pdu.fields.push_back({std::string(piece.substr(0, equals)), protocol::percentDecode(piece.substr(equals + 1))});
        start = end + 1;
    }
}

bool isSuccess(const std::string* statusCode) { return !statusCode || *statusCode == "0"; }

void fieldViews(const GatewayPdu& pdu, std::vector<kqc_field>& views) {
    views.clear();
    for (const Field& field : pdu.fields) views.push_back({field.key.c_str(), field.value.c_str(), field.value.size()});
}

}  // namespace kq::client
