// The times the API reads (since, until) and writes: RFC 3339 in UTC with
// milliseconds out, any offset in.
#include "clock.h"

#include <gtest/gtest.h>

namespace kq::relay {
namespace {

// 2027-01-04T10:18:38.123Z
constexpr std::int64_t Sample = 1799057918123;

// The three instants are a time with milliseconds, the epoch itself and a leap day: 2000 divides
// by 400, so it has a 29 February although it is a century year.
TEST(RelayClock, TimesAreWrittenInUtcWithMillisecondsAndReadBack) {
    EXPECT_EQ(rfc3339(Sample), "2027-01-04T10:18:38.123Z");
    EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(parseRfc3339(rfc3339(Sample)), Sample);
}

// A fraction is a decimal part and not a count of milliseconds: .1 is 100 ms, 23 short of Sample's
// 123, and .123456 keeps only the 123. The offset is subtracted to reach UTC, so 05:48 at -04:30
// is 10:18.
TEST(RelayClock, OffsetsAndFractionsAreRead) {
    const struct {
        const char* text;
        std::int64_t ms;
    } good[] = {
        {"2027-01-04T10:18:38Z", Sample - 123},
        {"2027-01-04T10:18:38.1Z", Sample - 23},
        {"2027-01-04T10:18:38.123456Z", Sample},
        {"2027-01-04T11:18:38.123+01:00", Sample},
        {"2027-01-04T05:48:38.123-04:30", Sample},
        {"2027-01-04t10:18:38.123z", Sample},
    };
    for (const auto& time : good) EXPECT_EQ(parseRfc3339(time.text), time.ms) << time.text;
}

TEST(RelayClock, AnythingElseIsRefused) {
    // Near misses, among them a time without an offset, a space for the T, an offset without its
    // colon and bare epoch seconds.
    for (const char* bad : {"", "yesterday", "2027-01-04", "2027-01-04T10:18:38", "2027-01-04 10:18:38Z",
                            "2027-13-04T10:18:38Z", "2027-01-04T25:18:38Z", "2027-01-04T10:18:38.Z",
                            "2027-01-04T10:18:38+0100", "2027-01-04T10:18:38Zjunk", "1798625918"})
        EXPECT_FALSE(parseRfc3339(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kq::relay
