/*
 * Remembers which lookup belongs to a query id, and reads a port, a loopback flag or an error text
 * out of what it is handed. An entry goes in through `insert`, may be looked at with `find` while
 * it stays, and leaves through `take` or when the table is emptied. The free functions at the end
 * keep no state between calls and do not touch the table.
 */
#include "pending.hpp"

#include <vector>


namespace mw_dht::node {

void PendingLookups::insert(uint64_t query, PendingKind kind, const std::array<uint8_t, 32>& key) {
    // The test does not ask whether `query` is already there: at 4096 entries even a repeated id
    // empties the table first.
    if (table_.size() >= max_entries) table_.clear();
    table_[query] = {kind, key};
}

// The pointer leads into the table, so it is good only until that entry is taken or an `insert`
// empties the table.
const PendingLookups::Entry* PendingLookups::find(uint64_t query) const {
    auto it = table_.find(query);
    return it == table_.end() ? nullptr : &it->second;
}

std::optional<PendingLookups::Entry> PendingLookups::take(uint64_t query) {
    auto it = table_.find(query);
    if (it == table_.end()) return std::nullopt;
    // Copied out first, because `erase` destroys the entry.
    auto e = it->second;
    table_.erase(it);
    return e;
}

namespace {

// Unicode white space (the White_Space property), as code points.
bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Splits valid UTF-8 at white space; bytes that are no valid UTF-8 never count as space.
std::vector<std::string_view> pieces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    auto flush = [&](size_t end) {
        if (end > start) out.push_back(s.substr(start, end - start));
    };
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = b;
        if (len > 1) {
            // Keeps the payload bits of the lead byte. For E3 80 80 (len 3) the mask is 0x0F,
            // giving 3, and the two six-bit shifts below make it 0x3000.
            cp = b & (0x3F >> (len - 1));
            for (size_t k = 1; k < len; ++k) {
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) {
                    // Going on by one byte keeps a space right after a broken sequence visible: in
                    // E3 20 the 20 still splits.
                    len = 1;
                    cp = 0xFFFD;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        if (is_space(cp)) {
            flush(i);
            start = i + len;
        }
        i += len;
    }
    flush(s.size());
    return out;
}

}  // namespace

std::optional<uint16_t> parse_agent_api_port(std::string_view agent) {
    for (auto p : pieces(agent)) {
        // 5 to 9 bytes means "api/" and one to five digits, so `n` stays at or below 99999 and
        // cannot overflow.
        if (p.size() < 5 || p.size() > 9 || !p.starts_with("api/")) continue;
        auto digits = p.substr(4);
        uint32_t n = 0;
        bool ok = true;
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        // A number out of range does not end the search; the next piece is tried.
        if (ok && n >= 1 && n <= 65535) return static_cast<uint16_t>(n);
    }
    return std::nullopt;
}

bool multiaddr_is_loopback(const mw_p2p::Multiaddr& addr) {
    static const std::vector<uint8_t> v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const auto& c : addr.components()) {
        if (c.proto == mw_p2p::Proto::Ip4 && c.value.size() == 4 && c.value[0] == 127) return true;
        if (c.proto == mw_p2p::Proto::Ip6 && c.value == v6_loopback) return true;
    }
    return false;
}

std::string panic_payload_str(const std::exception_ptr& payload) {
    try {
        // A null pointer must not be rethrown; it falls through to the fixed text at the end.
        if (payload) std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
    }
    return "non-string panic payload";
}

}  // namespace mw_dht::node
