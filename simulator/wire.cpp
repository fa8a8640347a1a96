/*
 * Cuts received bytes into frames and bodies into key and value pairs, decoding nothing on the
 * way. Repeated keys stay in the list; valueOf and toMap both let the last one win. percentDecode
 * comes after the split, on single values, since a decoded %26 or %3D would pass for a separator.
 */
#include "wire.h"

#include <algorithm>

namespace kq::sim {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

FieldList fieldsOf(std::string_view body) {
    FieldList fields;
    forEachPiece(body, [&](std::string_view piece) {
        // "a=b=c" gives key "a" with value "b=c", and "=x" a field with an empty key.
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos)
            fields.emplace_back(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
    });
    return fields;
}

std::string valueOf(const FieldList& fields, std::string_view key) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->first == key) return it->second;
    return {};
}

bool has(const FieldList& fields, std::string_view key) {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& field) { return field.first == key; });
}

FieldMap toMap(const FieldList& fields) {
    FieldMap map;
    for (const auto& [key, value] : fields) map[key] = value;
    return map;
}

std::string percentDecode(std::string_view value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < value.size() && hexValue(value[i + 1]) >= 0 &&
                   hexValue(value[i + 2]) >= 0) {
            // Both digits are known to be 0 to 15 here, so "%C3" gives 12 * 16 + 3 = 195.
            decoded += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

void FrameCutter::feed(std::string_view bytes, std::vector<std::string>& frames) {
    std::size_t end;
    while ((end = bytes.find(ETX)) != std::string_view::npos) {
        if (unframed.empty()) {
            frames.emplace_back(bytes.substr(0, end + 1));
        } else {
            unframed.append(bytes.substr(0, end + 1));
            frames.push_back(std::move(unframed));
            // A moved-from string has unspecified content, so it is emptied before the next frame
            // starts.
            unframed.clear();
        }
        bytes.remove_prefix(end + 1);
    }
    // What follows the last ETX waits here for the next call to complete it.
    unframed.append(bytes);
}

}  // namespace kq::sim
