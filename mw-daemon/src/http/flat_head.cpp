#include "http/flat_head.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace marrowfen::api {
namespace {

namespace http = boost::beast::http;

// Text Beast would copy unchanged: no line breaks or NUL, no blanks at the ends, not long.
bool verbatim(std::string_view t) {
    if (t.size() > 4096) return false;
    if (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.back() == ' ' || t.back() == '\t')) return false;
    return t.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Writer {
    std::span<char> out;
    std::size_t at = 0;
    bool fits = true;
    void put(std::string_view s) {
        if (!fits || s.size() > out.size() - at) {
            fits = false;
            return;
        }
        std::memcpy(out.data() + at, s.data(), s.size());
        at += s.size();
    }
    void put(std::size_t n) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, n);
        put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }
};

}  // namespace

std::optional<std::size_t> flat_head(const Response& res, bool keep, std::span<char> out) {
    if (res.stream || res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return std::nullopt;
    Writer w{out};
    w.put("HTTP/1.1 ");
    w.put(static_cast<std::size_t>(res.status));
    w.put(" ");
    const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    w.put(std::string_view(reason.data(), reason.size()));
    w.put("\r\n");
    for (const auto& h : res.headers) {
        if (h.name.empty() || !verbatim(h.name) || !verbatim(h.value)) return std::nullopt;
        for (std::string_view framing : {"content-length", "transfer-encoding", "connection"})
            if (boost::beast::iequals(h.name, framing)) return std::nullopt;
        w.put(h.name);
        w.put(": ");
        w.put(h.value);
        w.put("\r\n");
    }
    if (!keep) w.put("Connection: close\r\n");
    w.put("Content-Length: ");
    w.put(res.body.size());
    w.put("\r\n\r\n");
    if (!w.fits) return std::nullopt;
    return w.at;
}

}  // namespace marrowfen::api
