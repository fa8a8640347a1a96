// Wall-clock times as the records keep them (milliseconds since 1970, UTC)
// and as the API shows them (RFC 3339 with milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kq::relay {

std::int64_t nowMs();
// "2027-01-04T10:18:38.123Z"
std::string rfc3339(std::int64_t ms);
// Takes "2027-01-04T10:18:38Z", with a fraction and with a "+01:00" offset;
// nullopt for anything else.
std::optional<std::int64_t> parseRfc3339(const std::string& text);

}  // namespace kq::relay
