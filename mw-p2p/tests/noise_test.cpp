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
    asio::awaitable<Result<void>> fill() override { co_return fail(P2pError::Kind::Closed, "end"); }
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
        if (at_ >= data_.size()) co_return fail(P2pError::Kind::Closed, "end");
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

namespace {

// Flushes until nothing is staged (a step may only hand a batch to the cipher thread).
asio::awaitable<void> flush_all(noise::NoiseDuplex& ch) {
    while (ch.staged() > 0) EXPECT_TRUE(co_await ch.flush());
}

// Reads everything `written` holds back through a receiving channel fed in pieces of `piece`.
std::vector<uint8_t> read_back(const std::vector<uint8_t>& written, size_t piece) {
    noise::NoiseDuplex rx(std::make_unique<Feeder>(written, piece), noise::CipherState(test_key()),
                          noise::CipherState(test_key()));
    std::vector<uint8_t> got;
    run([&]() -> asio::awaitable<void> {
        while (co_await rx.fill()) {
            got.insert(got.end(), rx.in.view().begin(), rx.in.view().end());
            rx.in.clear();
        }
    });
    got.insert(got.end(), rx.in.view().begin(), rx.in.view().end());
    return got;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

// Staged pieces wait in plaintext and leave as frames as full as they can be, in order, whether
// sealed in place or in batches on the cipher thread (the second and third cases are larger than
// one batch). Digests: the pieces joined, cut into frames of 65519 bytes, sealed with nonces 0, 1, ...
TEST(Noise, StagedPiecesShareFramesAndKeepTheirOrder) {
    struct Case {
        std::vector<size_t> sizes;
        size_t written;
        const char* sha256;
    };
    const Case cases[] = {
        {{12, 12, 12, 70000, 20}, 70092, "4b7c74073a054975671fbc2dcc60ae9eff2e0f77e46ba221578727d951b43644"},
        {{12, 300000, 5, 70000, 1, 200}, 370326, "6a898ec6fad710197afe353273eb4694fea88361533f2f6c48a50b270d335765"},
        {{600000}, 600180, "f61ecce58d7b8f446f3eb3c843d0569326d1382a06355d1ca1e92abb6ff3e1b9"},
        {{30, 5}, 53, "4c25d60a4dbbf116a5f32e013dfc5364fedbd4a59edab373bb417f9daa21b004"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_unique<Collector>();
        auto written = sink->written;
        noise::NoiseDuplex ch(std::move(sink), noise::CipherState(test_key()), noise::CipherState(test_key()));
        std::vector<std::vector<uint8_t>> parts;
        size_t total = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            parts.push_back(pattern(c.sizes[i], static_cast<uint32_t>(3 + i)));
            ch.stage(parts.back());
            total += c.sizes[i];
        }
        EXPECT_EQ(ch.staged(), total);
        run(flush_all(ch));
        EXPECT_EQ(ch.staged(), 0u);
        EXPECT_EQ(written->size(), c.written) << c.sizes.size() << " pieces";
        EXPECT_EQ(sha256_hex(*written), c.sha256) << c.sizes.size() << " pieces";

        // The receiving side reads the same text back, whatever pieces the socket hands it.
        auto expected = joined(parts);
        for (size_t piece : {size_t{1}, size_t{7000}, size_t{1} << 20})
            EXPECT_TRUE(read_back(*written, piece) == expected) << "pieces of " << piece;
    }
}

// Headers and payloads staged together, as Yamux stages its frames, leave as the same frames
// whether they are sealed as they are staged (one core) or at the flush: the text between two
// flushes joined, cut into frames of 65519 bytes, sealed with nonces 0, 1, ... Each step stages
// a head of pattern(h, 100 + 2i) and a body of pattern(b, 101 + 2i), then flushes when asked.
TEST(Noise, StagedHeadsAndBodiesMakeTheSameFrames) {
    struct Step {
        size_t head, body;
        bool flush;
    };
    struct Case {
        std::vector<Step> steps;
        size_t written;
        const char* sha256;
    };
    const Case cases[] = {
        {{{12, 65507, false}, {12, 65507, false}, {12, 65507, false}}, 196611,
         "649f31dc0fa01cba7834bf73943cc78c276996fabdb4847bb4258863cdf692d3"},
        {{{12, 0, false}, {12, 65507, false}, {12, 65507, false}, {12, 100, false}}, 131216,
         "f8615225778fd6780d89530400c531c2c7c95a2bf3955d939da5b3cf8a7966e8"},
        {{{12, 200000, false}}, 200084, "7685f37069811e10b5997d624eeccc5dfdc8a0b34f089413b5ead0f44e75a56c"},
        {{{70000, 10, false}, {12, 65507, false}}, 135583,
         "b7c9175580b7a9366e895a07eb661f34f6a2223109b959f44644c80ce5534536"},
        {{{5, 3, false}, {12, 65500, false}, {40000, 40000, false}}, 145574,
         "8332c21158560c73528a94f9ac86bac63d0ef479f48d7d45c91c4f330b05e24b"},
        {{{12, 65507, true}, {12, 30, true}, {12, 65507, false}, {0, 131038, false}}, 262208,
         "bd1821fed951c1058b99fb8e220fce6b1219b4aaa2856f4066f0fffe0f990362"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_unique<Collector>();
        auto written = sink->written;
        noise::NoiseDuplex ch(std::move(sink), noise::CipherState(test_key()), noise::CipherState(test_key()));
        std::vector<std::vector<uint8_t>> parts;
        run([&]() -> asio::awaitable<void> {
            uint32_t seed = 100;
            for (const auto& step : c.steps) {
                auto head = pattern(step.head, seed++), body = pattern(step.body, seed++);
                ch.stage(head, body);
                parts.push_back(std::move(head));
                parts.push_back(std::move(body));
                if (step.flush) co_await flush_all(ch);
            }
            co_await flush_all(ch);
        });
        EXPECT_EQ(written->size(), c.written) << c.steps.size() << " steps";
        EXPECT_EQ(sha256_hex(*written), c.sha256) << c.steps.size() << " steps";
        EXPECT_TRUE(read_back(*written, 9000) == joined(parts));
    }
}

// Pieces staged while earlier ones are still being sealed, in batches or in place, keep their
// order, and so does the plaintext of frames opened in batches and in place.
TEST(Noise, StagingDuringBatchesKeepsTheOrder) {
    auto sink = std::make_unique<Collector>();
    auto written = sink->written;
    noise::NoiseDuplex ch(std::move(sink), noise::CipherState(test_key()), noise::CipherState(test_key()));
    std::vector<std::vector<uint8_t>> parts;
    const size_t sizes[] = {100000, 7, 300000, 12, 12, 65519, 1, 500000, 3, 20000, 90000};
    run([&]() -> asio::awaitable<void> {
        uint32_t seed = 11;
        for (size_t n : sizes) {
            parts.push_back(pattern(n, seed++));
            ch.stage(parts.back());
            EXPECT_TRUE(co_await ch.flush());  // one step: some of it goes while the rest waits
        }
        co_await flush_all(ch);
    });
    auto expected = joined(parts);
    for (size_t piece : {size_t{1000}, size_t{65537}, size_t{1} << 20})
        EXPECT_TRUE(read_back(*written, piece) == expected) << "pieces of " << piece;
}

// A frame that fails authentication inside a batch ends the read with the error.
TEST(Noise, ABadFrameInABatchIsAnError) {
    auto sink = std::make_unique<Collector>();
    auto written = sink->written;
    noise::NoiseDuplex ch(std::move(sink), noise::CipherState(test_key()), noise::CipherState(test_key()));
    auto text = pattern(400000, 5);
    ch.stage(text);
    run(flush_all(ch));
    (*written)[3 * 65537 + 100] ^= 1;  // inside the fourth frame
    noise::NoiseDuplex rx(std::make_unique<Feeder>(*written, size_t{1} << 20), noise::CipherState(test_key()),
                          noise::CipherState(test_key()));
    std::optional<P2pError> err;
    size_t got = 0;
    run([&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.fill();
            got += rx.in.size();
            rx.in.clear();
            if (!r) {
                err = r.error();
                co_return;
            }
        }
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "noise frame failed authentication");
    EXPECT_LE(got, 3u * 65519u);
}

// A channel dropped, with its io_context, while batches are still on the cipher thread neither
// crashes nor touches what is gone.
TEST(Noise, DroppedWithBatchesOut) {
    for (int round = 0; round < 20; ++round) {
        auto io = std::make_unique<asio::io_context>();
        auto strand = std::make_optional(asio::make_strand(io->get_executor()));
        auto ch = std::make_unique<noise::NoiseDuplex>(std::make_unique<Collector>(), noise::CipherState(test_key()),
                                                       noise::CipherState(test_key()));
        auto text = pattern(4 * noise::NoiseDuplex::batch_max, 9);
        ch->stage(text);
        bool stepped = false;
        asio::co_spawn(*strand, [&]() -> asio::awaitable<void> {
            (void)co_await ch->flush();  // hands batches over, then waits for the first
            stepped = true;
        }, asio::detached);
        io->run_for(std::chrono::microseconds(50 * round));
        ch.reset();
        strand.reset();
        io.reset();
        (void)stepped;
    }
}
