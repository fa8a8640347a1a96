// The five PDUs the library writes, each built whole into one string.
#include "protocol.h"

#include <charconv>

namespace kq::protocol {
namespace {

// Room for "-2147483648".
constexpr std::size_t MaxDecimalInt32 = 11;

// Assembles one PDU in a single string: the constructor writes STX, add appends, and finish writes
// ETX and hands the string over. The builders below chain these calls on a temporary, which lives
// to the end of the return statement. Pieces are copied as they come, so a value that needs
// encoding must be encoded before add.
class PduWriter {
public:
    // bodySize counts what stands between STX and ETX; the 2 is for those. A figure too low would
    // cost a reallocation, not a wrong PDU.
    explicit PduWriter(std::size_t bodySize) {
        pdu.reserve(bodySize + 2);
        pdu.push_back(STX);
    }

    PduWriter& add(std::string_view piece) {
        pdu.append(piece);
        return *this;
    }

    PduWriter& add(std::int32_t number) {
        char digits[MaxDecimalInt32];
        // to_chars writes no terminating null, so written.ptr marks the end. The buffer fits the
        // longest int32_t, sign included, so the conversion cannot fail.
        const auto written = std::to_chars(digits, digits + sizeof digits, number);
        pdu.append(digits, written.ptr);
        return *this;
    }

    std::string finish() {
        pdu.push_back(ETX);
        // A plain return would copy the member; after the move the writer is spent.
        return std::move(pdu);
    }

private:
    std::string pdu;
};

constexpr std::string_view TransactionKey = "transactionid=";
constexpr std::string_view ResponseFormat = "&responseformat=urlencoded";

}  // namespace

std::string versionRequest(std::int32_t transactionId) {
    constexpr std::string_view action = "&action=getversion";
    return PduWriter(TransactionKey.size() + MaxDecimalInt32 + action.size() + ResponseFormat.size())
        .add(TransactionKey).add(transactionId).add(action).add(ResponseFormat)
        .finish();
}

// userName and password go in unchanged, so neither may hold "&", STX or ETX; holdsReservedByte
// tells beforehand.
std::string loginRequest(std::int32_t transactionId, std::string_view userName,
                         std::string_view password) {
    constexpr std::string_view action = "&action=login&username=";
    constexpr std::string_view passwordKey = "&password=";
    return PduWriter(TransactionKey.size() + MaxDecimalInt32 + action.size() + userName.size() +
                     passwordKey.size() + password.size() + ResponseFormat.size())
        .add(TransactionKey).add(transactionId).add(action).add(userName)
        .add(passwordKey).add(password).add(ResponseFormat)
        .finish();
}

std::string keepAliveRequest(std::int32_t transactionId) {
    constexpr std::string_view rest = "&action=keepalive&responseformat=urlencoded";
    // The id is counted at its longest: for id 7 this reserves 14 + 11 + 43 + 2 = 70 bytes, of
    // which 60 are filled.
    return PduWriter(TransactionKey.size() + MaxDecimalInt32 + rest.size())
        .add(TransactionKey).add(transactionId).add(rest)
        .finish();
}

std::string sendMessageRequest(std::int32_t transactionId, const SmsSubmission& sms) {
    constexpr std::string_view action = "&action=sendmessage";
    constexpr std::string_view originatorKey = "&originator=";
    constexpr std::string_view recipientKey = "&recipient=";
    constexpr std::string_view typeKey = "&messagetype=";
    constexpr std::string_view dataKey = "&messagedata=";
    constexpr std::string_view idKey = "&messageid=";
    constexpr std::string_view providerKey = "&serviceprovider=";

    // Encoded ahead of the writer, whose reservation needs the final sizes. messageType skips this
    // step and must hold no reserved byte. An empty value still writes its key, as in
    // "&originator=".
    const std::string originator = urlEncode(sms.originator);
    const std::string recipient = urlEncode(sms.recipient);
    const std::string data = urlEncode(sms.messageData);
    const std::string id = urlEncode(sms.messageId);
    const std::string provider = urlEncode(sms.serviceProvider);

    return PduWriter(TransactionKey.size() + MaxDecimalInt32 + action.size() + ResponseFormat.size() +
                     originatorKey.size() + originator.size() + recipientKey.size() +
                     recipient.size() + typeKey.size() + sms.messageType.size() +
                     dataKey.size() + data.size() + idKey.size() + id.size() +
                     providerKey.size() + provider.size())
        .add(TransactionKey).add(transactionId).add(action).add(ResponseFormat)
        .add(originatorKey).add(originator)
        .add(recipientKey).add(recipient)
        .add(typeKey).add(sms.messageType)
        .add(dataKey).add(data)
        .add(idKey).add(id)
        .add(providerKey).add(provider)
        .finish();
}

// Values from acknowledgementForBody were cut at "&" and "=" and not decoded, so they go back
// without encoding. An empty transactionId still writes its key.
std::string acknowledgement(std::string_view transactionId, std::string_view action) {
    constexpr std::string_view actionKey = "&action=";
    constexpr std::string_view status =
        "&acceptreport.statuscode=0&acceptreport.statusmessage=acknowledged";
    return PduWriter(TransactionKey.size() + transactionId.size() + actionKey.size() +
                     action.size() + status.size())
        .add(TransactionKey).add(transactionId).add(actionKey).add(action).add(status)
        .finish();
}

}  // namespace kq::protocol
