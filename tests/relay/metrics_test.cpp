// /metrics' text in-process: what a Prometheus reads back from it.
#include "metrics.h"

#include <gtest/gtest.h>

#include <regex>

namespace kq::relay {
namespace {

// The value of the line that starts with `series` and a space.
std::string valueOf(const std::string& text, const std::string& series) {
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    const std::size_t start = at + series.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(RelayMetrics, DurationsAddUpToTheirExactSum) {
    Metrics metrics;
    Accounts none;
    // 1.000123 s and 123456.5 s: six significant digits would show 123458.
    metrics.countRequest("/", 200, std::chrono::microseconds(1000123));
    metrics.countRequest("/", 200, std::chrono::milliseconds(123456500));
    const std::string text = metrics.render(none);
    EXPECT_EQ(std::stod(valueOf(text, "kq_http_request_duration_seconds_sum")), 123457.500123) << text;
    EXPECT_EQ(valueOf(text, "kq_http_request_duration_seconds_count"), "2");
    // Bucket bounds stay as short as they were written, and cumulative.
    EXPECT_EQ(valueOf(text, "kq_http_request_duration_seconds_bucket{le=\"0.0005\"}"), "0");
    EXPECT_EQ(valueOf(text, "kq_http_request_duration_seconds_bucket{le=\"2.5\"}"), "1");
    EXPECT_EQ(valueOf(text, "kq_http_request_duration_seconds_bucket{le=\"+Inf\"}"), "2");
}

}  // namespace
}  // namespace kq::relay
