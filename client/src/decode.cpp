#include "decode.h"

namespace kq::client {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

PduKind kindOfAction(std::string_view action) {
    if (action == "sendmessage") return PduKind::Acceptance;
    if (action == "deliveryreport") return PduKind::Report;
    if (action == "messagereceived") return PduKind::Inbound;
    return PduKind::Other;
}

}  // namespace

std::string percentDecode(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && hexValue(value[i + 1]) >= 0 &&
                   hexValue(value[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2])));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

const std::string* GatewayPdu::find(std::string_view key) const {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::string GatewayPdu::valueOr(std::string_view key, std::string_view fallback) const {
    const std::string* value = find(key);
    return value ? *value : std::string(fallback);
}

GatewayPdu decodePdu(std::string_view body) {
    GatewayPdu pdu;
    // The kind follows the acknowledgement decision, so whatever the client
    // acts on is also acknowledged, byte for byte as the other library does.
    pdu.acknowledge = protocol::acknowledgementForBody(body);
    if (pdu.acknowledge) pdu.kind = kindOfAction(pdu.acknowledge->action);
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && equals > 0)
            pdu.fields.push_back({std::string(piece.substr(0, equals)), percentDecode(piece.substr(equals + 1))});
        start = end + 1;
    }
    return pdu;
}

bool isSuccess(const std::string* statusCode) { return !statusCode || *statusCode == "0"; }

std::vector<kqc_field> fieldViews(const GatewayPdu& pdu) {
    std::vector<kqc_field> views;
    views.reserve(pdu.fields.size());
    for (const Field& field : pdu.fields) views.push_back({field.key.c_str(), field.value.c_str(), field.value.size()});
    return views;
}

}  // namespace kq::client
