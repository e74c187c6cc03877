// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "http.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

namespace marrowfen::commands {

namespace {

// Printable text on one line, at most `limit` bytes: a peer's or daemon's words on our terminal.
std::string one_line(std::string_view text, size_t limit = 400) {
    std::string out;
    // The byte is read as unsigned so that UTF-8 bytes from 0x80 up pass through. As a signed char
    // they would be negative, compare below 0x20 and turn into spaces.
    for (unsigned char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Decodes percent escapes in one path segment. An escape needs two hex digits after the '%', so
// "a%2Fb" gives "a/b", while "50%" and "%zz" are kept as they stand.
std::string path_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were checked above, so stoi has a number to parse and does not throw.
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Finds the reason in a failed answer, or returns an empty string when there is none to show. In a
// JSON body the first non-empty string under the three keys wins, in the order listed. JSON
// without one yields nothing, so raw JSON is not printed.
std::string answer_error(const client::HttpResponse& answer) {
    if (answer.body.empty()) return {};
    auto j = nlohmann::json::parse(answer.body, nullptr, false);
    if (!j.is_discarded()) {
        for (const char* key : {"error", "message", "reason"})
            if (auto text = string_of(j, key); text && !text->empty()) return one_line(*text);
        return {};
    }
    // A short plain answer is the reason itself; a page is not.
    auto mime = answer.content_type.substr(0, answer.content_type.find(';'));
    auto text = mw_core::identity::trim(answer.body);
    if (mime.find("html") != std::string::npos || answer.body.size() > 1024 || text.starts_with('<')) return {};
    return one_line(text);
}

// Words a 404 that came without a reason, working from the request path alone. For example,
// "/api/compute/jobs/7/artifacts/out.bin?x=1" loses its query and prefix, splits into compute,
// jobs, 7, artifacts, out.bin, and gives "no artifact 'out.bin' of job '7'". A path that matches
// no rule gives an empty string.
std::string missing_subject(std::string_view path) {
    path = path.substr(0, path.find('?'));
    if (path.starts_with("/api/")) path.remove_prefix(5);
    std::vector<std::string> seg;
    // The bound is inclusive so that an empty path or a trailing slash still yields an empty last
    // segment, which means seg is never empty.
    for (size_t from = 0; from <= path.size();) {
        auto to = path.find('/', from);
        if (to == std::string_view::npos) to = path.size();
        // Decoding comes after the split, so an escaped slash inside a name stays part of that
        // name and does not shift the later segments.
        seg.push_back(path_decode(path.substr(from, to - from)));
        from = to + 1;
    }
    // Segments past the end read as empty, which lets the rules below test positions that a short
    // path does not have.
    auto at = [&](size_t i) -> std::string { return i < seg.size() ? seg[i] : std::string(); };
    const auto& top = at(0);
    // Must precede the plain repository rule, which would also match these longer paths and name
    // the repository as the missing thing.
    if (top == "repos" && seg.size() >= 4 && at(2) == "merge-requests")
        return fmt::format("no merge request '{}' in repository '{}'", at(3), at(1));
    if (top == "repos" && seg.size() >= 2 && at(1) != "clone") return fmt::format("no repository '{}' on this node", at(1));
    if (top == "network" && seg.size() >= 3) return fmt::format("no repository '{}' among the network's", at(2));
    if (top == "remote" && seg.size() >= 3)
        return fmt::format("repository '{}' of peer '{}' not found (or the peer is not known)", at(2), at(1));
    if (top == "workflows" && at(1) == "runs" && seg.size() >= 3) return fmt::format("no workflow run '{}'", at(2));
    if (top == "compute" && at(1) == "jobs" && seg.size() >= 3) {
        if (at(3) == "artifacts") return fmt::format("no artifact '{}' of job '{}'", at(4), at(2));
        return fmt::format("no job '{}'", at(2));
    }
    if (top == "models" && seg.size() >= 2) return fmt::format("no model '{}'", at(1));
    if (top == "blobs" && seg.size() >= 2) return fmt::format("no blob '{}'", at(1));
    if (top == "collections" && seg.size() >= 2) return fmt::format("no collection '{}'", at(1));
    if (top == "caches" && seg.size() >= 2) return fmt::format("no cache '{}'", at(1));
    if (top == "transfers" && seg.size() >= 2) return fmt::format("no transfer of blob '{}'", at(1));
    if (top == "resolve" && seg.size() >= 2) return fmt::format("no peer known as '{}'", at(1));
    if (top == "peers" && seg.size() >= 2) return fmt::format("no peer '{}'", at(1));
    return {};
}

// True only if the daemon at the configured address answers with this node's own peer id. Another
// node on the same port, no answer within two seconds, or a body that is not JSON all count as
// false.
bool own_daemon_running(const mw_core::Config& config, const mw_core::PeerId& own) {
    auto answer = client::DaemonClient(false).get(client::daemon_base_url(config) + "/api/id", std::chrono::seconds(2));
    if (!answer || !answer->ok()) return false;
    auto j = nlohmann::json::parse(answer->body, nullptr, false);
    return string_of(j, "peer_id") == own.to_string();
}

// An identity that cannot be loaded also gives false, without asking the daemon.
bool own_daemon_running(const Cli& cli, const mw_core::Config& config) {
    auto identity = mw_core::Identity::load(identity_path(cli));
    return identity && own_daemon_running(config, identity->peer_id());
}

// The effect completes the sentence "until then it ...", so pass a verb phrase without a final
// full stop.
void print_waits_for_next_start(std::string_view effect) {
    fmt::print("The running daemon takes this change at its next start; until then it {}.\n"
               "A restart drops what it keeps in memory only: merge requests, workflow runs, compute jobs, "
               "collections, published models and blob downloads under way.\n",
               effect);
}

// Sends one request and returns only an answer the caller can use; otherwise the error is already
// printed and the Outcome is ready to return. Statuses in own_statuses come back untouched, before
// the checks on success and content type, so the caller must handle them itself.
std::expected<client::HttpResponse, Outcome> call_daemon(const mw_core::Config& config, const Call& call,
                                                         std::initializer_list<long> own_statuses, bool daemon_hint) {
    auto url = call.base.value_or(client::daemon_base_url(config)) + call.path;
    client::DaemonClient http(!call.base);
    http.add_headers(call.headers);
    // Any method other than GET or DELETE is sent as a POST, and json_body is used only there.
    auto answer = call.method == "GET"      ? http.get(url)
                  : call.method == "DELETE" ? http.del(url)
                  : call.json_body          ? http.post_json(url, *call.json_body)
                                            : http.post(url);
    if (!answer) {
        // Buffered normal output goes out first, so the error appears after it when both streams
        // share a terminal.
        std::fflush(stdout);
        fmt::print(stderr, "Failed to connect to daemon: {}\n", answer.error());
        if (daemon_hint) fmt::print(stderr, "Make sure the daemon is running (marrowfen daemon)\n");
        return std::unexpected(refuse());
    }
    for (long s : own_statuses)
        if (answer->status == s) return std::move(*answer);
    if (!answer->ok()) {
        std::fflush(stdout);
        auto detail = answer_error(*answer);
        if (detail.empty() && answer->status == 404) detail = missing_subject(call.path);
        fmt::print(stderr, "Failed: HTTP {}{}\n", client::status_text(answer->status), detail.empty() ? "" : ": " + detail);
        return std::unexpected(refuse());
    }
    if (!served(*answer, call.bytes, call.method)) return std::unexpected(not_served(call));
    return std::move(*answer);
}

namespace {
// Reduces a content type to its bare lower-case form for comparison: "Application/JSON ;
// charset=utf-8" becomes "application/json".
std::string media_type(std::string_view content_type) {
    auto mime = std::string(content_type.substr(0, content_type.find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    for (auto& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mime;
}
}  // namespace

bool served(const client::HttpResponse& answer, bool bytes, std::string_view method) {
    auto mime = media_type(answer.content_type);
    // Only a GET can reach the page; other methods on a path without a route answer 405.
    if (bytes || method != "GET") return mime != "text/html";
    // An empty body with no type counts as served; loose_json turns such a body into null.
    if (answer.body.empty() && mime.empty()) return true;
    // The suffix test admits structured types such as "application/problem+json".
    return mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
}

Outcome not_served(const Call& call) {
    std::fflush(stdout);
    return fail(fmt::format("the daemon does not serve {} {}", call.method, call.path.substr(0, call.path.find('?'))));
}

// Unparsable text becomes null rather than a discarded value, and the readers below then give
// their fallbacks.
nlohmann::json loose_json(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
}

namespace {
// The pointer refers into j, so it must not outlive j or a change to it.
const nlohmann::json* field(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> string_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    if (!f || !f->is_string()) return std::nullopt;
    return f->get<std::string>();
}

std::string text_of(const nlohmann::json& j, std::string_view key) { return string_of(j, key).value_or("?"); }

// Reads a non-negative integer. A missing field, a string or a fraction such as 3.0 gives 0, and
// so does -1, which would otherwise wrap to a huge count.
uint64_t count_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    if (!f || !f->is_number_integer()) return 0;
    if (f->is_number_unsigned()) return f->get<uint64_t>();
    auto v = f->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

bool flag_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    return f && f->is_boolean() && f->get<bool>();
}

// Accepts integers as well as fractions, unlike count_of.
double number_of(const nlohmann::json& j, std::string_view key) {
    auto* f = field(j, key);
    return f && f->is_number() ? f->get<double>() : 0.0;
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
