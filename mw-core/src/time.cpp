#include "mw_core/time.hpp"

#include <chrono>

#include <fmt/core.h>

namespace mw_core::time {

namespace {
// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return true;
}
}  // namespace

UtcTime UtcTime::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t secs = floor_div(ns, 1'000'000'000);
    return UtcTime{secs, static_cast<uint32_t>(ns - secs * 1'000'000'000)};
}

std::string to_rfc3339(const UtcTime& t) {
    int64_t days = floor_div(t.secs, 86400);
    int64_t rem = t.secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string year = y >= 0 && y <= 9999 ? fmt::format("{:04}", y) : fmt::format("{:+05}", y);
    std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, m, d, rem / 3600, rem / 60 % 60, rem % 60);
    if (t.nanos != 0) {
        if (t.nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1000 == 0)
            out += fmt::format(".{:06}", t.nanos / 1000);
        else
            out += fmt::format(".{:09}", t.nanos);
    }
    return out + "Z";
}

std::string to_rfc3339_offset(const UtcTime& t) {
    std::string s = to_rfc3339(t);
    if (s.ends_with('Z')) s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

std::expected<UtcTime, std::string> parse_rfc3339(std::string_view s) {
    auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("invalid date-time {:?}: {}", s, why)); };
    size_t pos = 0;
    unsigned year, mon, day, hh, mm, ss;
    if (!digits(s, pos, 4, year) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mon) || pos >= s.size() ||
        s[pos++] != '-' || !digits(s, pos, 2, day))
        return fail("bad date");
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return fail("missing time");
    ++pos;
    if (!digits(s, pos, 2, hh) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, mm) || pos >= s.size() ||
        s[pos++] != ':' || !digits(s, pos, 2, ss))
        return fail("bad time");
    if (mon < 1 || mon > 12 || day < 1 || day > month_days(year, mon) || hh > 23 || mm > 59 || ss > 60)
        return fail("out of range");
    uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return fail("empty fraction");
    }
    int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos++] == '-' ? -1 : 1;
        unsigned oh, om;
        if (!digits(s, pos, 2, oh) || pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, om) || oh > 23 || om > 59)
            return fail("bad offset");
        offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    } else {
        return fail("missing offset");
    }
    if (pos != s.size()) return fail("trailing characters");
    // A leap second counts as the last second of its minute.
    if (ss == 60) ss = 59;
    int64_t secs = days_from_civil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - offset;
    return UtcTime{secs, nanos};
}

}  // namespace mw_core::time
