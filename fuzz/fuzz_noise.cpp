// Noise: the responder's handshake on arbitrary messages, and transport frames decrypted with
// fixed keys (a frame that fails authentication must end the read, not the process).
#include "memory_duplex.hpp"
#include "mw_core/identity.hpp"
#include "noise.hpp"

namespace {
boost::asio::awaitable<void> responder(std::span<const uint8_t> input) {
    auto io = std::make_unique<mw_fuzz::MemoryDuplex>(input, 4096);
    mw_core::Identity::Seed seed{};
    seed.fill(9);
    static const auto local = mw_core::Identity::from_seed(seed);
    (void)co_await mw_p2p::noise::handshake(std::move(io), false, local, std::nullopt);
}

boost::asio::awaitable<void> frames(std::span<const uint8_t> input) {
    std::array<uint8_t, 32> k{};
    k.fill(1);
    auto inner = std::make_unique<mw_fuzz::MemoryDuplex>(input, 1000);
    mw_p2p::noise::NoiseDuplex ch(std::move(inner), mw_p2p::noise::CipherState(k), mw_p2p::noise::CipherState(k));
    for (;;) {
        auto r = co_await ch.fill();
        if (!r) break;
        ch.in.consume(ch.in.size());
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    mw_fuzz::run(responder(in));
    mw_fuzz::run(frames(in));
    return 0;
}
