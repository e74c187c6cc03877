// Noise transport frames: sealing a header and a payload read in place, and the batching of
// staged output. Expected digests come from Python's `cryptography` ChaCha20Poly1305 over the
// same bytes (nonce: 4 zero bytes and the little-endian frame counter; frame: 2-byte big-endian
// length, then ciphertext and tag).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mw_core/crypto.hpp"
#include "noise.hpp"
#include "pattern.hpp"

using namespace mw_p2p;
namespace asio = boost::asio;

namespace {

std::array<uint8_t, 32> test_key() {
    std::array<uint8_t, 32> k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

std::string hex(std::span<const uint8_t> d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string sha256_hex(std::span<const uint8_t> d) { return hex(mw_core::crypto::sha256(d)); }

// Collects what the channel writes.
class Collector final : public detail::Duplex {
public:
    asio::awaitable<Result<void>> fill() override { co_return fail(Error::Kind::Closed, "end"); }
    asio::awaitable<Result<void>> write(std::span<const uint8_t> d) override {
        written->insert(written->end(), d.begin(), d.end());
        co_return Result<void>{};
    }
    void close() override {}
    std::shared_ptr<std::vector<uint8_t>> written = std::make_shared<std::vector<uint8_t>>();
};

// Feeds fixed bytes, in pieces, to the receiving side.
class Feeder final : public detail::Duplex {
public:
    Feeder(std::vector<uint8_t> d, size_t piece) : data_(std::move(d)), piece_(piece) {}
    asio::awaitable<Result<void>> fill() override {
        if (at_ >= data_.size()) co_return fail(Error::Kind::Closed, "end");
        size_t n = std::min(piece_, data_.size() - at_);
        in.append(std::span<const uint8_t>(data_).subspan(at_, n));
        at_ += n;
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> write(std::span<const uint8_t>) override { co_return Result<void>{}; }
    void close() override {}

private:
    std::vector<uint8_t> data_;
    size_t piece_, at_ = 0;
};

template <class Awaitable>
void run(Awaitable task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), asio::detached);
    io.run();
}

}  // namespace

TEST(Noise, SealsHeadAndBodyAsOneText) {
    struct Case {
        size_t head, body, frames_len;
        const char* sha256;
    };
    // Heads that end inside a key-stream block, bodies shorter than the rest of that block,
    // exactly one full frame, and texts that span several frames.
    const Case cases[] = {
        {0, 100, 118, "312bc0571d5d8f2f3eb5834a59a8921f9d1184da6a09045abddace4b5fa379db"},
        {12, 65507, 65537, "527ff8af893a5154bd41c34993aacf36c429ca3c350ff70feb99db5547bc7d87"},
        {12, 66507, 66555, "b6cafcc041b0a4f15fe3c0a0fb94bb26fe49e2d1ca487f1cccbd1295ad8b1fab"},
        {30, 5, 53, "42c776fa7f8a282c2dc4c4f607e48c32a5854c76b2d46ed02817be89ebe76b59"},
        {100, 0, 118, "61464caac1be54f74ddccbac0ad4c67ab1f55e223093e9c45af9399132cc449b"},
        {70, 200000, 200142, "da8e714b975feaa9facf8bebc036c1a017a801405529fb80af8a0e4b6aade916"},
        {64, 64, 146, "759ddb7d8ac15cdfad40fbad1ff84b223013fb9a1bef888ddb9465e1ea071886"},
    };
    for (const auto& c : cases) {
        noise::NoiseDuplex ch(std::make_unique<Collector>(), noise::CipherState(test_key()), noise::CipherState(test_key()));
        auto head = pattern(c.head, 1), body = pattern(c.body, 2);
        detail::Buffer out;
        ch.seal(head, body, out);
        EXPECT_EQ(out.size(), c.frames_len) << c.head << "+" << c.body;
        EXPECT_EQ(sha256_hex(out.view()), c.sha256) << c.head << "+" << c.body;
    }
}

TEST(Noise, StagedPiecesShareFramesAndKeepTheirOrder) {
    auto sink = std::make_unique<Collector>();
    auto written = sink->written;
    noise::NoiseDuplex ch(std::move(sink), noise::CipherState(test_key()), noise::CipherState(test_key()));
    std::vector<std::vector<uint8_t>> parts;
    for (uint32_t seed : {3u, 4u, 5u, 6u, 7u}) parts.push_back(pattern(seed == 6 ? 70000 : seed == 7 ? 20 : 12, seed));
    // Two small frames wait in plaintext, the third goes out with a large body, the last small
    // one is sealed by the flush.
    ch.stage(parts[0]);
    ch.stage(parts[1]);
    ch.stage(parts[2], parts[3]);
    ch.stage(parts[4]);
    EXPECT_EQ(ch.staged(), 36u + 70000u + 2 * 18u + 20u);
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await ch.flush()); });
    EXPECT_EQ(ch.staged(), 0u);
    EXPECT_EQ(written->size(), 70110u);
    EXPECT_EQ(sha256_hex(*written), "612390b285e6654e678c557ee3926e8b80d641588f88cc1c81cb9a78f98a01ac");

    // The receiving side reads the same text back, whatever pieces the socket hands it.
    std::vector<uint8_t> expected;
    for (auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
    for (size_t piece : {size_t{1}, size_t{7000}, size_t{1} << 20}) {
        noise::NoiseDuplex rx(std::make_unique<Feeder>(*written, piece), noise::CipherState(test_key()),
                              noise::CipherState(test_key()));
        run([&]() -> asio::awaitable<void> {
            while (co_await rx.fill()) {
            }
        });
        EXPECT_TRUE(std::equal(rx.in.view().begin(), rx.in.view().end(), expected.begin(), expected.end()))
            << "pieces of " << piece;
    }
}
