#pragma once
// A recording stand-in for the Docker engine on a Unix socket: it speaks HTTP/1.1 like the engine,
// records every request, and answers from a test's handler, which can also cut a connection,
// hold an answer back, or stream a body in pieces. Each connection is served on its own thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace standin {

struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string registry_auth;  // X-Registry-Auth
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::string> chunks;  // when not empty: a chunked body sent piece by piece
    std::chrono::milliseconds chunk_gap{0};
    std::chrono::milliseconds delay{0};  // before the status line
    bool close_after_headers = false;    // headers of a chunked answer, then the connection ends
    bool cut_after_chunks = false;       // the chunks, then the connection ends without the last chunk
    bool never_answer = false;           // hold the connection until the stand-in stops
    bool close_unanswered = false;       // the request read, the connection ends with no answer
    std::string content_type = "application/json";
};

inline Reply json_reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

class Engine {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit Engine(Handler h) : handler_(std::move(h)) {
        char tmpl[] = "/tmp/mfse-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/docker.sock";
        acceptor_.open(boost::asio::local::stream_protocol());
        acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_));
        acceptor_.listen();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~Engine() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Wake the blocking accept.
        try {
            boost::asio::local::stream_protocol::socket s(io_);
            s.connect(boost::asio::local::stream_protocol::endpoint(path_), ec);
        } catch (...) {
        }
        accept_thread_.join();
        for (auto& t : workers_) t.join();
        std::filesystem::remove_all(dir_);
    }

    const std::string& socket_path() const { return path_; }

    std::vector<Request> requests() const {
        std::lock_guard lk(mu_);
        return log_;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (auto& r : requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

private:
    void accept_loop() {
        for (;;) {
            boost::asio::local::stream_protocol::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
                if (ec) continue;
                workers_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
            }
        }
    }

    bool wait_or_stop(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        return !cv_.wait_for(lk, d, [this] { return stopping_; });
    }

    void serve(boost::asio::local::stream_protocol::socket sock) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        boost::system::error_code ec;
        http::read(sock, buf, req, ec);
        if (ec) return;
        Request r{std::string(req.method_string()), std::string(req.target()), req.body(),
                  std::string(req["X-Registry-Auth"])};
        {
            std::lock_guard lk(mu_);
            log_.push_back(r);
        }
        Reply rep = handler_(r);
        if (rep.never_answer) {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_; });
            return;
        }
        if (rep.close_unanswered) return;
        if (rep.delay.count() && !wait_or_stop(rep.delay)) return;
        std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Type: " + rep.content_type +
                           "\r\nApi-Version: 1.41\r\n";
        bool chunked = !rep.chunks.empty() || rep.close_after_headers;
        if (chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
        } else {
            head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
        }
        boost::asio::write(sock, boost::asio::buffer(head), ec);
        if (ec || !chunked || rep.close_after_headers) return;
        for (auto& c : rep.chunks) {
            char len[32];
            std::snprintf(len, sizeof len, "%zx\r\n", c.size());
            std::string piece = std::string(len) + c + "\r\n";
            boost::asio::write(sock, boost::asio::buffer(piece), ec);
            if (ec) return;
            if (rep.chunk_gap.count() && !wait_or_stop(rep.chunk_gap)) return;
        }
        if (rep.cut_after_chunks) return;
        boost::asio::write(sock, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
    }

    Handler handler_;
    std::string dir_;
    std::string path_;
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::acceptor acceptor_{io_};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<Request> log_;
};

// The version answer of an engine that speaks `api`.
inline Reply version_reply(const std::string& api) {
    return json_reply(200, R"({"Version":"20.10.24","ApiVersion":")" + api + R"(","MinAPIVersion":"1.12"})");
}

}  // namespace standin
