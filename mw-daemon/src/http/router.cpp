// Path matching for the API: literal segments before parameters, the method decided only after
// the path has picked its route.
#include <map>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Patch: return "PATCH";
        case Method::Options: return "OPTIONS";
        case Method::Other: break;
    }
    return "OTHER";
}

struct Router::Node {
    struct Endpoint {
        Method method;
        Handler handler;
        RouteOptions options;
    };
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> wildcard;  // a leaf: takes the rest of the path
    std::string wildcard_name;
    std::vector<Endpoint> endpoints;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Most paths have few segments: those stay off the heap.
using Segments = boost::container::small_vector<std::string_view, 12>;

Segments split_path(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    Segments out;
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<std::string, std::string> percent_decode_segment(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_val(s[i + 1]), lo = hex_val(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    if (!valid_utf8(out)) return std::unexpected(std::string("invalid utf-8 sequence in path parameter"));
    return out;
}

Router& Router::route(std::string_view pattern, Method method, Handler handler, RouteOptions options) {
    Node* node = root_.get();
    auto segs = split_path(pattern);
    for (size_t i = 0; i < segs.size(); ++i) {
        auto seg = segs[i];
        if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
            auto name = seg.substr(1, seg.size() - 2);
            if (name.front() == '*') {
                if (i + 1 != segs.size()) throw std::logic_error("wildcard must end the route pattern");
                if (!node->wildcard) {
                    node->wildcard = std::make_unique<Node>();
                    node->wildcard_name = std::string(name.substr(1));
                }
                node = node->wildcard.get();
                break;
            }
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = std::string(name);
            } else if (node->param_name != name) {
                throw std::logic_error("conflicting parameter names in route patterns");
            }
            node = node->param.get();
        } else {
            auto it = node->literals.find(seg);
            if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
            node = it->second.get();
        }
    }
    for (const auto& e : node->endpoints)
        if (e.method == method) throw std::logic_error("route registered twice: " + std::string(pattern));
    node->endpoints.push_back({method, std::move(handler), options});
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router::Match Router::match(std::string_view path, Method method) const {
    auto segs = split_path(path);
    // Raw (still encoded) parameter values of the first full match; literal children first,
    // then the parameter, then the wildcard, backtracking when a branch ends without a route.
    std::vector<std::pair<std::string, std::string_view>> raw;
    auto walk = [&](auto&& self, const Router::Node* n, size_t i) -> const Router::Node* {
        if (i == segs.size()) return n->endpoints.empty() ? nullptr : n;
        if (auto it = n->literals.find(segs[i]); it != n->literals.end())
            if (auto r = self(self, it->second.get(), i + 1)) return r;
        if (n->param && !segs[i].empty()) {
            raw.emplace_back(n->param_name, segs[i]);
            if (auto r = self(self, n->param.get(), i + 1)) return r;
            raw.pop_back();
        }
        if (n->wildcard && !n->wildcard->endpoints.empty()) {
            // The rest of the path, slashes included, must not be empty.
            auto start = segs[i].data() - path.data();
            auto rest = path.substr(static_cast<size_t>(start));
            if (!rest.empty()) {
                raw.emplace_back(n->wildcard_name, rest);
                return n->wildcard.get();
            }
        }
        return nullptr;
    };
    const Router::Node* hit = walk(walk, root_.get(), 0);

    Match m;
    if (!hit) {
        if (!fallback_) return m;  // NotFound
        if (method == Method::Get || method == Method::Head) {
            m.kind = Match::Kind::Route;
            m.handler = &*fallback_;
            return m;
        }
        m.kind = Match::Kind::MethodNotAllowed;
        m.allow = "GET,HEAD";
        return m;
    }
    const Router::Node::Endpoint* ep = nullptr;
    for (const auto& e : hit->endpoints)
        if (e.method == method || (method == Method::Head && e.method == Method::Get)) {
            if (e.method == method || !ep) ep = &e;
        }
    if (!ep) {
        m.kind = Match::Kind::MethodNotAllowed;
        for (const auto& e : hit->endpoints) {
            if (!m.allow.empty()) m.allow += ',';
            m.allow += method_name(e.method);
            if (e.method == Method::Get) m.allow += ",HEAD";
        }
        return m;
    }
    for (auto& [name, value] : raw) {
        auto decoded = percent_decode_segment(value);
        if (!decoded) {
            m.kind = Match::Kind::BadPath;
            m.bad_path = decoded.error();
            return m;
        }
        m.params.emplace_back(name, std::move(*decoded));
    }
    m.kind = Match::Kind::Route;
    m.handler = &ep->handler;
    m.options = ep->options;
    return m;
}

}  // namespace marrowfen::api
