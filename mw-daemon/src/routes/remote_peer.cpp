// Reaching the node that owns a repository, and the files and locks of bundles in flight.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "marrowfen/services/known_peers.hpp"
#include "marrowfen/routes/remote.hpp"
#include "marrowfen/services/state.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "routes/remote_internal.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace marrowfen::api {

bool is_metadata_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    constexpr uint32_t kMetadata = (169u << 24) | (254u << 16) | (169u << 8) | 254u;
    // A decimal integer, as some resolvers read it.
    if (!host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        uint64_t v = 0;
        for (char c : host) {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > 0xffffffffu) return false;
        }
        return v == kMetadata;
    }
    // Dotted quads, with or without leading zeros.
    uint32_t addr = 0;
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        auto part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
        if (part.empty() || part.size() > 8 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            break;
        unsigned v = 0;
        for (char c : part) v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 255) break;
        addr = (addr << 8) | v;
        ++parts;
        if (dot == std::string_view::npos) {
            if (parts == 4 && addr == kMetadata) return true;
            break;
        }
        i = dot + 1;
    }
    // IPv4-mapped IPv6.
    unsigned char b[16];
    std::string text(host);
    if (::inet_pton(AF_INET6, text.c_str(), b) == 1) {
        static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(prefix, prefix + 12, b) && b[12] == 169 && b[13] == 254 && b[14] == 169 && b[15] == 254) return true;
    }
    return false;
}

std::optional<std::pair<std::string, uint16_t>> resolve_peer_api_address(const AppState& state,
                                                                         std::string_view peer_id, bool proven_only) {
    for (const auto& entry : state.known_peers) {
        if (proven_only && state.exchange_peers.contains(entry)) continue;
        auto split = split_peer_entry(entry);
        if (!split || !split->node_id || *split->node_id != peer_id) continue;
        if (is_metadata_host(split->host)) continue;
        return std::pair{split->host, split->api_port.value_or(7878)};
    }
    return std::nullopt;
}

std::string file_name_part(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out.push_back(std::isalnum(c) || c == '-' || c == '.' || c == '_' ? static_cast<char>(c) : '_');
    return out;
}

namespace remote {

std::string encode_path_segment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

TempFile::~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

namespace {

// Folders of earlier daemons of this user that ended without cleaning up (a daemon leaves on a
// signal without unwinding): their bundles would otherwise stay in the temporary folder for ever.
void remove_orphans(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        auto name = entry.path().filename().string();
        if (!name.starts_with("marrowfen-exchange-")) continue;
        auto rest = std::string_view(name).substr(19);
        auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        pid_t pid = 0;
        auto [p, perr] = std::from_chars(rest.data(), rest.data() + dash, pid);
        if (perr != std::errc() || p != rest.data() + dash || pid <= 0) continue;
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its daemon may still be running
        std::error_code rec;
        std::filesystem::remove_all(entry.path(), rec);
    }
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_dir() {
    static std::mutex m;
    static std::optional<std::filesystem::path> made;
    std::lock_guard g(m);
    std::error_code ec;
    if (made && std::filesystem::is_directory(*made, ec)) return *made;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    remove_orphans(base);
    std::string tmpl = (base / fmt::format("marrowfen-exchange-{}-XXXXXX", ::getpid())).string();
    if (!::mkdtemp(tmpl.data())) return std::unexpected(std::string(std::strerror(errno)));
    made = tmpl;  // mkdtemp creates it 0700
    return *made;
}

std::expected<std::filesystem::path, std::string> private_file(std::string_view pattern) {
    auto dir = private_dir();
    if (!dir) return std::unexpected(dir.error());
    std::string name(pattern);
    auto at = name.rfind("{}");
    if (at != std::string::npos) name.replace(at, 2, mw_core::crypto::uuid_v4());
    return *dir / name;
}

Response bundle_response(std::shared_ptr<TempFile> file) {
    struct Reader {
        std::shared_ptr<TempFile> file;
        std::ifstream in;
        std::vector<char> buf = std::vector<char>(64 * 1024);
    };
    auto r = std::make_shared<Reader>();
    r->file = std::move(file);
    r->in.open(r->file->path, std::ios::binary);
    Response res;
    res.header("content-type", "application/x-git-bundle");
    res.stream = [r]() -> Task<std::optional<std::string>> {
        if (!r->in) co_return std::nullopt;
        r->in.read(r->buf.data(), static_cast<std::streamsize>(r->buf.size()));
        auto n = static_cast<size_t>(r->in.gcount());
        // A read failure must not pass for the end of the bundle: dropping the connection
        // without the last chunk tells the client it is cut short.
        if (r->in.bad()) throw std::runtime_error("reading bundle file failed");
        if (n == 0) co_return std::nullopt;
        co_return std::string(r->buf.data(), n);
    };
    return res;
}

std::shared_ptr<AsyncRwLock> push_lock(const std::filesystem::path& repo) {
    static std::mutex m;
    static std::map<std::string, std::weak_ptr<AsyncRwLock>> locks;
    std::lock_guard g(m);
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(repo, ec).string();
    if (ec) key = repo.string();
    if (auto existing = locks[key].lock()) return existing;
    auto fresh = std::make_shared<AsyncRwLock>();
    locks[key] = fresh;
    std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
    return fresh;
}

namespace {

http::verb to_verb(Method m) { return m == Method::Post ? http::verb::post : http::verb::get; }

Task<std::expected<PeerAnswer, std::string>> do_call(PeerRequest req) {
    auto ex = co_await asio::this_coro::executor;
    auto tok = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(req.host, std::to_string(req.port), tok);
    if (rec) co_return std::unexpected(rec.message());
    beast::tcp_stream stream(ex);
    auto [cec, ep] = co_await stream.async_connect(results, tok);
    if (cec) co_return std::unexpected(cec.message());

    auto fill = [&](auto& msg) {
        msg.set(http::field::host, req.host);
        msg.set(http::field::accept, "*/*");
        for (const auto& h : req.headers) msg.insert(h.name, h.value);
    };
    beast::error_code wec;
    if (req.body_file) {
        http::request<http::file_body> msg{to_verb(req.method), req.target, 11};
        fill(msg);
        msg.body().open(req.body_file->c_str(), beast::file_mode::scan, wec);
        if (wec) co_return std::unexpected(wec.message());
        msg.prepare_payload();
        auto [e, n] = co_await http::async_write(stream, msg, tok);
        wec = e;
    } else {
        http::request<http::empty_body> msg{to_verb(req.method), req.target, 11};
        fill(msg);
        if (req.method == Method::Post) msg.content_length(0);
        auto [e, n] = co_await http::async_write(stream, msg, tok);
        wec = e;
    }
    if (wec) co_return std::unexpected(wec.message());

    beast::flat_buffer buf;
    http::response_parser<http::empty_body> head;
    head.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, head, tok);
    if (hec) co_return std::unexpected(hec.message());
    PeerAnswer answer;
    answer.status = head.get().result_int();
    const bool to_file = req.answer_file && answer.status >= 200 && answer.status <= 299;
    // The limits set below bind only what is read after the head, so a declared length is
    // checked here.
    const std::optional<std::uint64_t> limit = to_file ? req.answer_file_limit : std::optional<std::uint64_t>(req.answer_limit);
    if (limit && head.content_length() && *head.content_length() > *limit)
        co_return std::unexpected(beast::error_code(http::error::body_limit).message());
    if (to_file) {
        http::response_parser<http::file_body> fp{std::move(head)};
        if (req.answer_file_limit)
            fp.body_limit(*req.answer_file_limit);
        else
            fp.body_limit(boost::none);
        buf.reserve(64 * 1024);  // reads come in pieces as large as the buffer's room
        beast::error_code oec;
        fp.get().body().open(req.answer_file->c_str(), beast::file_mode::write_new, oec);
        if (oec) co_return std::unexpected(oec.message());
        auto [ec, n] = co_await http::async_read(stream, buf, fp, tok);
        fp.get().body().close();
        if (ec) co_return std::unexpected(ec.message());
    } else {
        http::response_parser<http::string_body> sp{std::move(head)};
        sp.body_limit(req.answer_limit);
        auto [ec, n] = co_await http::async_read(stream, buf, sp, tok);
        if (ec) co_return std::unexpected(ec.message());
        answer.body = std::move(sp.get().body());
    }
    beast::error_code ignore;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    co_return answer;
}

}  // namespace

Task<std::expected<PeerAnswer, std::string>> peer_call(PeerRequest req, std::chrono::milliseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (do_call(std::move(req)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(std::string("operation timed out"));
    co_return std::get<0>(std::move(r));
}

Task<std::optional<PeerAnswer>> peer_call_logged(PeerRequest req, std::string_view failed, std::string_view bad_status) {
    const std::string failed_text(failed), bad_text(bad_status);
    auto answer = co_await peer_call(std::move(req));
    if (!answer) {
        mw_core::log::warn(kTarget, fmt::runtime(failed_text), mw_core::sanitize_log(answer.error()));
        co_return std::nullopt;
    }
    if (answer->status < 200 || answer->status > 299) {
        mw_core::log::warn(kTarget, fmt::runtime(bad_text), answer->status);
        co_return std::nullopt;
    }
    co_return std::move(*answer);
}

}  // namespace remote
}  // namespace marrowfen::api
