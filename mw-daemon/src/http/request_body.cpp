// A request's body, read when its route asks for it: into memory or into a file, under the
// route's limit, with the answers for a body that is too large, unreadable or cannot be stored.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/connection.hpp"
#include "http/private_file.hpp"

namespace marrowfen::api {

using namespace serving;

namespace {


// The disk refused the bytes (full, over quota, over the file-size limit): the server's fault, not
// the request's.
bool storage_full(const beast::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) return false;
    return ec.value() == ENOSPC || ec.value() == EFBIG || ec.value() == EDQUOT;
}

Response storage_failure(const beast::error_code& ec) {
    return Response::text(507, "Failed to store the request body: " + ec.message());
}

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable(const beast::error_code& ec) {
    return Response::text(400, "Failed to buffer the request body: " + ec.message());
}

// A file for the body that could not be opened or written.
Response file_failure(const beast::error_code& ec) { return storage_full(ec) ? storage_failure(ec) : Response::bare(500); }

// Tells a client that waits for leave to send its body to go on.
asio::awaitable<void> let_body_come(Connection& conn) {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    co_await http::async_write(conn.socket, cont, asio::as_tuple(asio::use_awaitable));
}

// The body into memory, under the route's limit.
asio::awaitable<std::expected<std::string, Response>> read_body_text(RequestBody& b) {
    if (b.taken) co_return *b.taken;
    if (b.done) {
        b.taken = std::string();
        co_return *b.taken;
    }
    if (b.limit && b.declared_over(*b.limit)) co_return b.refuse(body_too_large());
    if (b.expects_continue()) {
        auto go_on = let_body_come(b.conn);
        co_await std::move(go_on);
    }
    http::request_parser<http::string_body> bp{std::move(b.head)};
    if (b.limit) bp.body_limit(*b.limit);
    else bp.body_limit(boost::none);
    auto read = read_body_moving(b.conn, b.buffer, bp);
    auto ec = co_await std::move(read);
    if (ec) co_return b.refuse(ec == http::error::body_limit ? body_too_large() : body_unreadable(ec));
    b.done = true;
    b.taken = std::move(bp.get().body());
    co_return *b.taken;
}

// The body into a new file at `path` (push bundles may be large), at most `max` bytes.
asio::awaitable<std::expected<uint64_t, Response>> save_body_file(RequestBody& b, std::string path, uint64_t max) {
    if (b.taken) co_return std::unexpected(Response::bare(500));  // already taken
    if (b.done) {  // no body at all: an empty file
        beast::file f;
        beast::error_code oec = open_new_private(f, path.c_str());
        b.taken = std::string();
        if (oec) co_return std::unexpected(file_failure(oec));
        co_return uint64_t{0};
    }
    if (b.declared_over(max)) co_return b.refuse(body_too_large());
    if (b.expects_continue()) {
        auto go_on = let_body_come(b.conn);
        co_await std::move(go_on);
    }
    http::request_parser<http::file_body> fp{std::move(b.head)};
    beast::error_code oec = open_new_private(fp.get().body(), path.c_str());
    if (oec) {
        b.refuse(Response::bare(500));
        co_return std::unexpected(file_failure(oec));
    }
    fp.body_limit(max);
    b.buffer.reserve(64 * 1024);  // reads of the body come in pieces as large as the buffer's room
    auto read = read_body_moving(b.conn, b.buffer, fp);
    auto ec = co_await std::move(read);
    fp.get().body().close();
    b.taken = std::string();
    if (ec) {
        // Nothing half-written stays behind.
        std::error_code rec;
        std::filesystem::remove(path, rec);
        b.cut = true;
        if (ec == http::error::body_limit) co_return std::unexpected(body_too_large());
        co_return std::unexpected(storage_full(ec) ? storage_failure(ec) : body_unreadable(ec));
    }
    b.done = true;
    std::error_code sec;
    auto size = std::filesystem::file_size(path, sec);
    if (sec) co_return std::unexpected(Response::bare(500));
    co_return static_cast<uint64_t>(size);
}

}  // namespace

void serving::lend_body(Request& req, RequestBody& b) {
    RequestBody* body = &b;
    req.body_reader = [body] { return read_body_text(*body); };
    req.body_saver = [body](const std::string& path, uint64_t max) { return save_body_file(*body, path, max); };
}

}  // namespace marrowfen::api
