// Reading the wire as the gateway does: frames cut at ETX, the fields of a
// body, values percent-decoded. Written here and never taken from the client's
// protocol code, on purpose: the ledger is the tests' oracle, and a decoder it
// shared with the code it checks would share that code's faults too.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::sim {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';

using FieldMap = std::map<std::string, std::string>;
// Fields in wire order, values as they came.
using FieldList = std::vector<std::pair<std::string, std::string>>;

// Calls `take` with each non-empty piece of a body between its "&"s.
template <class Take>
void forEachPiece(std::string_view body, Take take) {
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        if (amp != 0) take(body.substr(0, amp));
        if (amp == std::string_view::npos) break;
        body.remove_prefix(amp + 1);
    }
}

// The pieces of a body, each cut at its first "="; a piece without "=" is
// no field.
FieldList fieldsOf(std::string_view body);
// The last value of `key`, as a later key wins; "" when absent.
std::string valueOf(const FieldList& fields, std::string_view key);
bool has(const FieldList& fields, std::string_view key);
FieldMap toMap(const FieldList& fields);

// A value as it was meant: %XX becomes its byte, "+" a blank. A malformed
// escape stays as it is.
std::string percentDecode(std::string_view value);

// Cuts a byte stream into frames, each up to and including its ETX.
class FrameCutter {
public:
    void feed(std::string_view bytes, std::vector<std::string>& frames);
    const std::string& tail() const { return unframed; }

private:
    std::string unframed;
};

}  // namespace kq::sim
