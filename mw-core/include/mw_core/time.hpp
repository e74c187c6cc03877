#pragma once
// UTC date and time with nanosecond precision over the whole RFC 3339 year range, and its text form.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mw_core::time {

struct UtcTime {
    int64_t secs = 0;    // since the Unix epoch
    uint32_t nanos = 0;  // 0..999'999'999

    static UtcTime now();
    auto operator<=>(const UtcTime&) const = default;
};

// "2024-05-01T12:00:00Z", with a fraction of 3, 6 or 9 digits when it is not zero.
std::string to_rfc3339(const UtcTime& t);
// The same with the offset written "+00:00", as the browser interface and other nodes read it.
std::string to_rfc3339_offset(const UtcTime& t);
// RFC 3339 date-time ("T" or blank between date and time, "Z" or a numeric offset); the result is
// in UTC. Fractions beyond nanoseconds are cut off.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace mw_core::time
