// The API's router on request paths, with every route of the daemon's table (route_patterns.inc,
// taken from src/routes/table.cpp at configure time) and the web interface's fallback. Input: a
// method byte, then the path. A route it picks must fit the path segment by segment, with the
// parameters percent-decoded from the path; a method it lacks lists what the path takes; a
// literal pattern spelt out wins over any with parameters.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mw_daemon/http/router.hpp"

namespace {

using namespace marrowfen::api;

struct Pattern {
    std::string_view text;
    Method method;
};
const Pattern kPatterns[] = {
#include "route_patterns.inc"
};

// Which entry a handler was registered for; -1 is the fallback.
struct Tag {
    int index;
    Task<Response> operator()(Request&, const SharedState&) const { co_return Response{}; }
};

const Router& router() {
    static const Router r = [] {
        Router out;
        for (int i = 0; i < static_cast<int>(std::size(kPatterns)); ++i)
            out.route(kPatterns[i].text, kPatterns[i].method, Tag{i});
        out.fallback(Tag{-1});
        return out;
    }();
    return r;
}

std::vector<std::string_view> segments(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The path checked against the pattern by hand: the parameters it gives, or abort.
void fits(std::string_view pattern, std::string_view path, const Router::Match& m) {
    auto want = segments(pattern);
    auto have = segments(path);
    size_t param = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        auto w = want[i];
        bool is_param = w.size() >= 3 && w.front() == '{' && w.back() == '}';
        if (is_param && w[1] == '*') {
            if (i >= have.size()) std::abort();
            std::string_view rest = path.substr(static_cast<size_t>(have[i].data() - path.data()));
            auto decoded = percent_decode_segment(rest);
            if (rest.empty() || !decoded || param >= m.params.size() || m.params[param].second != *decoded) std::abort();
            if (m.params[param].first != w.substr(2, w.size() - 3)) std::abort();
            return;
        }
        if (i >= have.size()) std::abort();
        if (!is_param) {
            if (have[i] != w) std::abort();
            continue;
        }
        auto decoded = percent_decode_segment(have[i]);
        if (have[i].empty() || !decoded || param >= m.params.size() || m.params[param].second != *decoded) std::abort();
        if (m.params[param].first != w.substr(1, w.size() - 2)) std::abort();
        ++param;
    }
    if (have.size() != want.size() || param != m.params.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const Method kMethods[] = {Method::Get,   Method::Head,    Method::Post, Method::Put,
                                      Method::Delete, Method::Patch, Method::Options, Method::Other};
    const Method method = kMethods[data[0] % 8];
    std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto m = router().match(path, method);
    switch (m.kind) {
        case Router::Match::Kind::Route: {
            if (!m.handler) std::abort();
            const Tag* tag = m.handler->target<Tag>();
            if (!tag) std::abort();
            if (tag->index < 0) {
                if ((method != Method::Get && method != Method::Head) || !m.params.empty()) std::abort();
                break;
            }
            const auto& p = kPatterns[tag->index];
            if (p.method != method && !(method == Method::Head && p.method == Method::Get)) std::abort();
            fits(p.text, path, m);
            // A pattern without parameters that is the path itself is the one picked.
            for (const auto& q : kPatterns)
                if (q.text == path && q.method == method && q.text != p.text) std::abort();
            break;
        }
        case Router::Match::Kind::MethodNotAllowed:
            if (m.allow.empty() || m.handler) std::abort();
            break;
        case Router::Match::Kind::BadPath:
            if (m.bad_path.empty()) std::abort();
            break;
        case Router::Match::Kind::NotFound: std::abort();  // the fallback takes GET and HEAD, the rest is refused
    }
    for (const auto& [name, value] : m.params)
        if (name.empty()) std::abort();
    return 0;
}
