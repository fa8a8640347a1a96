// What the client reads in a gateway PDU: its fields in wire order with their
// values percent-decoded, what kind of PDU it is, and the kqc_field views an
// event hands out. Bytes in, values out: no socket, no loop.
#pragma once

#include "kqClient.h"
#include "protocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::client {

struct Field {
    std::string key;
    std::string value;  // decoded
};

// The PDUs the client acts on; each of the first three is acknowledged.
enum class PduKind { Acceptance, Report, Inbound, Other };

struct GatewayPdu {
    PduKind kind = PduKind::Other;
    // What its acknowledgement echoes, for the first three kinds.
    std::optional<protocol::AckFields> acknowledge;
    std::vector<Field> fields;  // wire order; a piece without "=" or key is skipped

    // The decoded value of the last field with this key, as the field map
    // the acknowledgement is decided on lets a later key win.
    const std::string* find(std::string_view key) const;
};

// One PDU body (without STX and ETX), into `pdu`: whatever an earlier body
// left there is replaced, the buffers kept for the next.
void decodePdu(std::string_view body, GatewayPdu& pdu);

// A statuscode that means success: absent or exactly "0".
bool isSuccess(const std::string* statusCode);

// Views of `pdu`'s fields for an event, into `views` (replacing what was
// there), valid while `pdu` lives unchanged.
void fieldViews(const GatewayPdu& pdu, std::vector<kqc_field>& views);

}  // namespace kq::client
