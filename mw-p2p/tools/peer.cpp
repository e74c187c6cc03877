// Test and benchmark peer: one swarm driven from the command line, talking line by line on
// standard output. Used by the JavaScript interoperability tests and by bench/p2p.sh.
//
//   mw_p2p_peer listen [--seed N] [--api-port P]
//       listens on 127.0.0.1, prints "listening <addr>/p2p/<id>", serves the echo protocol and
//       the sink protocol, prints "identified <peer> <agent>" and "ping <peer> ok"; ends when
//       standard input closes.
//   mw_p2p_peer dial <addr> [--echo-bytes N] [--streams K] [--wrong-id <addr>]
//       connects, waits for identify and a ping, checks an echo of N bytes and K echo streams at
//       once, checks that <addr> with a wrong "/p2p/" id is refused; prints "ok" or "FAIL ...".
//   mw_p2p_peer send <addr> --bytes N      bulk upload to the sink; prints "throughput <MiB/s>"
//   mw_p2p_peer connect <addr> --count K   K sequential connections (TCP, negotiation, Noise,
//                                           Yamux, identify); prints "setup_ms <average>"
//   mw_p2p_peer cipher --bytes N           raw ChaCha20-Poly1305 speed on one core
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_p2p/swarm.hpp"
#include "../tests/pattern.hpp"

using namespace mw_p2p;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* echo_protocol = "/marrowfen/test/echo/1.0.0";
constexpr const char* sink_protocol = "/marrowfen/test/sink/1.0.0";

std::map<std::string, std::string> opts;
std::vector<std::string> args;

std::string opt(const std::string& k, const std::string& dflt = "") {
    auto it = opts.find(k);
    return it == opts.end() ? dflt : it->second;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

mw_core::Identity identity() {
    mw_core::Identity::Seed seed{};
    seed.fill(static_cast<uint8_t>(std::stoi(opt("seed", "7"))));
    return mw_core::Identity::from_seed(seed);
}


asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> echo_handler(Stream st) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = co_await st.read_some(buf);
        if (!n || *n == 0) break;
        if (!co_await st.write({buf.data(), *n})) co_return;
    }
    st.close_write();
}

asio::awaitable<void> sink_handler(Stream st) {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
        auto n = co_await st.read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    auto s = std::to_string(total);
    (void)co_await st.write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    st.close_write();
}

asio::awaitable<void> write_all(std::shared_ptr<Stream> st, std::shared_ptr<std::vector<uint8_t>> data, bool* ok) {
    auto w = co_await st->write(*data);
    st->close_write();
    *ok = w.has_value();
}

// Sends `data` on a new echo stream and checks that the same bytes come back.
asio::awaitable<std::string> echo_check(Swarm& swarm, PeerId peer, size_t n, uint32_t seed) {
    auto data = std::make_shared<std::vector<uint8_t>>(pattern(n, seed));
    auto s = co_await swarm.open_stream(peer, echo_protocol);
    if (!s) co_return "open echo stream: " + s.error().message;
    auto st = std::make_shared<Stream>(std::move(*s));
    bool wrote = false;
    asio::co_spawn(co_await asio::this_coro::executor, write_all(st, data, &wrote), asio::detached);
    auto back = co_await st->read_to_end(n + 1);
    if (!back) co_return "echo read: " + back.error().message;
    if (*back != *data) co_return "echo bytes differ (" + std::to_string(back->size()) + " of " + std::to_string(n) + ")";
    co_return "";
}

asio::awaitable<void> echo_task(Swarm* swarm, PeerId peer, size_t n, uint32_t seed, int* done, std::string* err) {
    auto e = co_await echo_check(*swarm, peer, n, seed);
    if (!e.empty()) *err = e;
    ++*done;
}

asio::awaitable<int> run_listen(Swarm& swarm) {
    swarm.set_stream_handler(echo_protocol, echo_handler);
    swarm.set_stream_handler(sink_protocol, sink_handler);
    swarm.subscribe([](const SwarmEvent& ev) {
        if (auto* e = std::get_if<event::IdentifyReceived>(&ev))
            say("identified " + e->peer.to_base58() + " " + mw_core::sanitize_log(e->info.agent_version));
        if (auto* e = std::get_if<event::PingResult>(&ev))
            say("ping " + e->peer.to_base58() + (e->rtt ? " ok" : " failed " + e->rtt.error().message));
        if (auto* e = std::get_if<event::ConnectionEstablished>(&ev)) say("connected " + e->info.peer.to_base58());
    });
    auto addr = swarm.listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/" + opt("port", "0")).value());
    if (!addr) {
        say("FAIL listen: " + addr.error().message);
        co_return 1;
    }
    say("listening " + addr->with_peer_id(swarm.local_peer_id()).to_string());
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
    char buf[256];
    for (;;) {
        auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
    }
    co_return 0;
}

asio::awaitable<int> run_dial(Swarm& swarm) {
    auto addr = Multiaddr::parse(args.at(1));
    if (!addr) {
        say("FAIL address: " + addr.error().message);
        co_return 1;
    }
    std::optional<event::IdentifyReceived> ident;
    bool pinged = false;
    swarm.subscribe([&](const SwarmEvent& ev) {
        if (auto* e = std::get_if<event::IdentifyReceived>(&ev)) ident = *e;
        if (auto* e = std::get_if<event::PingResult>(&ev))
            if (e->rtt) pinged = true;
    });
    auto c = co_await swarm.dial(*addr);
    if (!c) {
        say("FAIL dial: " + c.error().message);
        co_return 1;
    }
    say("connected " + c->peer.to_base58());
    for (int i = 0; i < 500 && (!ident || !pinged); ++i) co_await sleep_ms(10);
    if (!ident) {
        say("FAIL no identify");
        co_return 1;
    }
    std::string protos;
    for (auto& p : ident->info.protocols) protos += p + ",";
    say("identify agent=" + mw_core::sanitize_log(ident->info.agent_version) + " protocols=" + mw_core::sanitize_log(protos));
    if (!pinged) {
        say("FAIL no ping answer");
        co_return 1;
    }
    say("ping ok");
    size_t bytes = std::stoull(opt("echo-bytes", "0"));
    if (bytes) {
        auto e = co_await echo_check(swarm, c->peer, bytes, 1);
        if (!e.empty()) {
            say("FAIL " + e);
            co_return 1;
        }
        say("echo ok " + std::to_string(bytes));
    }
    int streams = std::stoi(opt("streams", "0"));
    if (streams) {
        int done = 0;
        std::string err;
        for (int i = 0; i < streams; ++i)
            asio::co_spawn(co_await asio::this_coro::executor,
                           echo_task(&swarm, c->peer, 256 * 1024 + i, static_cast<uint32_t>(i + 10), &done, &err),
                           asio::detached);
        for (int i = 0; i < 3000 && done < streams; ++i) co_await sleep_ms(10);
        if (done < streams || !err.empty()) {
            say("FAIL concurrent streams: " + (err.empty() ? std::string("timed out") : err));
            co_return 1;
        }
        say("streams ok " + std::to_string(streams));
    }
    if (auto wrong = opt("wrong-id"); !wrong.empty()) {
        auto w = co_await swarm.dial(Multiaddr::parse(wrong).value());
        if (w || w.error().kind != P2pError::Kind::PeerMismatch) {
            say("FAIL wrong peer id was not refused");
            co_return 1;
        }
        say("wrong id refused");
    }
    say("ok");
    co_return 0;
}

asio::awaitable<int> run_send(Swarm& swarm) {
    auto addr = Multiaddr::parse(args.at(1)).value();
    size_t total = std::stoull(opt("bytes", "268435456"));
    auto c = co_await swarm.dial(addr);
    if (!c) {
        say("FAIL dial: " + c.error().message);
        co_return 1;
    }
    auto s = co_await swarm.open_stream(c->peer, sink_protocol);
    if (!s) {
        say("FAIL open: " + s.error().message);
        co_return 1;
    }
    std::vector<uint8_t> chunk = pattern(256 * 1024, 3);
    auto start = Clock::now();
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
        auto w = co_await s->write({chunk.data(), std::min(chunk.size(), total - sent)});
        if (!w) {
            say("FAIL write: " + w.error().message);
            co_return 1;
        }
    }
    s->close_write();
    auto ack = co_await s->read_to_end(64);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ack || std::string(ack->begin(), ack->end()) != std::to_string(total)) {
        say("FAIL sink did not confirm the byte count");
        co_return 1;
    }
    say("throughput " + std::to_string(total / secs / (1024 * 1024)));
    co_return 0;
}

asio::awaitable<int> run_connect(Swarm& swarm) {
    auto addr = Multiaddr::parse(args.at(1)).value();
    int count = std::stoi(opt("count", "20"));
    int identified = 0;
    swarm.subscribe([&](const SwarmEvent& ev) {
        if (std::holds_alternative<event::IdentifyReceived>(ev)) ++identified;
    });
    double total_ms = 0;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        auto c = co_await swarm.dial(addr);
        if (!c) {
            say("FAIL dial: " + c.error().message);
            co_return 1;
        }
        while (identified <= i) co_await sleep_ms(0);
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        swarm.close_connection(c->id);
        co_await sleep_ms(5);
    }
    say("setup_ms " + std::to_string(total_ms / count));
    co_return 0;
}

int run_cipher() {
    size_t total = std::stoull(opt("bytes", "268435456"));
    std::vector<uint8_t> buf(65519), out(65535);
    unsigned char key[32], nonce[12] = {};
    randombytes_buf(key, sizeof key);
    randombytes_buf(buf.data(), buf.size());
    auto start = Clock::now();
    unsigned long long clen;
    for (size_t done = 0; done < total; done += buf.size()) {
        ++nonce[4];
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, buf.data(), buf.size(), nullptr, 0, nullptr, nonce, key);
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    say("cipher " + std::to_string(total / secs / (1024 * 1024)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    mw_core::log::init_from_env();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            opts[a.substr(2)] = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: mw_p2p_peer listen|dial|send|connect|cipher ...\n");
        return 2;
    }
    const std::string mode = args[0];
    if (mode == "cipher") return run_cipher();
    if ((mode == "dial" || mode == "send" || mode == "connect") && args.size() < 2) return 2;
    asio::io_context io;
    int rc = 1;
    {
        Swarm swarm(io.get_executor(), identity(), SwarmConfig::for_node(static_cast<uint16_t>(std::stoi(opt("api-port", "7878")))));
        auto body = [&]() -> asio::awaitable<int> {
            if (mode == "listen") co_return co_await run_listen(swarm);
            if (mode == "dial") co_return co_await run_dial(swarm);
            if (mode == "send") co_return co_await run_send(swarm);
            if (mode == "connect") co_return co_await run_connect(swarm);
            co_return 2;
        };
        asio::co_spawn(swarm.executor(), body(), [&](std::exception_ptr e, int r) {
            rc = e ? 1 : r;
            io.stop();
        });
        io.run();
    }
    return rc;
}
