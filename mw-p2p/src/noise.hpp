#pragma once
// Noise XX (25519, ChaChaPoly, SHA256) as the stack secures connections: each handshake message
// and each transport message travels with a 2-byte big-endian length. The responder's second
// message and the initiator's third carry the identity payload: the Ed25519 identity key and its
// signature over "noise-libp2p-static-key:" followed by the Noise static key.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "detail/duplex.hpp"
#include "mw_p2p/peer_id.hpp"

namespace mw_core::identity { class Identity; }

namespace mw_p2p::noise {

namespace asio = boost::asio;

inline constexpr const char* protocol_id = "/noise";
inline constexpr size_t max_frame = 65535;
inline constexpr size_t tag_len = 16;
inline constexpr size_t max_plaintext = max_frame - tag_len;

class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const std::array<uint8_t, 32>& k) : key_(k), has_key_(true) {}
    bool has_key() const { return has_key_; }
    // Writes ciphertext and tag to `out` (plaintext size + 16 bytes).
    bool encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* out);
    // The same without associated data, for the plaintext `head` followed by `body`, read where
    // they lie (a transport frame is a Yamux header and a payload from the caller's buffer).
    bool encrypt_parts(std::span<const uint8_t> head, std::span<const uint8_t> body, uint8_t* out);
    // Writes the plaintext (ciphertext size - 16) to `out`; false when authentication fails.
    bool decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* out);
    // Moves on by `frames` nonces, for frames that a copy of this state processes elsewhere;
    // false when the nonces would run out.
    bool skip(uint64_t frames) {
        if (UINT64_MAX - nonce_ <= frames) return false;
        nonce_ += frames;
        return true;
    }

private:
    std::array<uint8_t, 32> key_{};
    uint64_t nonce_ = 0;
    bool has_key_ = false;
};

// What the remote proved in its handshake payload.
struct RemoteIdentity {
    PeerId peer;
    std::array<uint8_t, 32> ed25519_key;
};

// Checks a handshake payload (protobuf NoiseHandshakePayload) against the remote static key.
Result<RemoteIdentity> verify_payload(std::span<const uint8_t> payload, std::span<const uint8_t, 32> remote_static);

// The secure channel after the handshake, over the connection it was made on. Bulk data is
// sealed and opened in batches of whole frames, a few batches ahead: the cipher thread takes
// them in order, and this channel's own thread runs one itself whenever it would otherwise
// wait, so neither thread idles while the other has cipher work. Small exchanges are sealed and
// opened in place, as they come.
class NoiseDuplex final : public detail::Duplex {
public:
    NoiseDuplex(std::unique_ptr<detail::Duplex> inner, CipherState send, CipherState recv);
    // Waits for batches still on the cipher thread (they take a millisecond at most).
    ~NoiseDuplex() override;
    asio::awaitable<Result<void>> fill() override;
    // Stages and flushes `data`.
    asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override;
    void close() override;
    // Staged bytes wait in plaintext, so that small pieces share a frame and every frame is as
    // full as it can be.
    void stage(std::span<const uint8_t> head, std::span<const uint8_t> body = {}) override;
    // Plaintext waiting, batches being sealed and frames sealed but not yet written.
    size_t staged() const override { return pending_bytes_ + sealing_bytes() + sealed_bytes_; }
    // One step: hands what waits to the cipher thread (or seals it here), then writes what is
    // sealed, or else seals a waiting batch here, or else waits for one; callers repeat while
    // staged() is not zero.
    asio::awaitable<Result<void>> flush() override;

    // Decrypts complete frames from the inner buffer into `in` until one adds plaintext. Invalid
    // for a frame that fails authentication. Gives whether any plaintext was added.
    Result<bool> decrypt_available();
    // Encrypts `head` then `body` into frames appended to `out`, each frame as full as it can be.
    void seal(std::span<const uint8_t> head, std::span<const uint8_t> body, detail::Buffer& out);
    detail::Duplex& inner() { return *inner_; }

    // At least this much plaintext (or whole frames) makes a batch...
    static constexpr size_t batch_min = 64 * 1024;
    // ... at most this much (whole frames, so that a batch's last frame is as full as the
    // others), and at most this many batches a direction at once.
    static constexpr size_t batch_frames = 2;
    static constexpr size_t batch_max = batch_frames * max_plaintext;
    static constexpr size_t max_batches = 4;
    // While batches are being opened, reading goes on until this much waits unopened.
    static constexpr size_t read_ahead = 1024 * 1024;
    // Frames sealed as they are staged go into buffers of at most this size.
    static constexpr size_t direct_max = 4 * (2 + max_frame);

private:
    struct Batch;
    struct Link;
    using BatchPtr = std::shared_ptr<Batch>;
    // Moves `input` (plaintext, or `frames` whole frames) into a batch to seal or to open and
    // queues it for the cipher thread; false, with `input` left alone, when the nonces would run out.
    bool submit(detail::Buffer& input, size_t frames, bool sealing, const asio::any_io_executor& ex);
    void submit_opening(const asio::any_io_executor& ex);
    // Runs here the first batch of `batches` that neither thread has begun; false when none.
    static bool help(std::deque<BatchPtr>& batches);
    // Waits for the front batch, which the cipher thread is running.
    asio::awaitable<void> wait_front(std::deque<BatchPtr>& batches);
    // Moves the output of the finished batches at the front of `sealing_` to `sealed_`.
    void take_sealed();
    // Appends the plaintext of the finished batches at the front of `opening_` to `in`, in
    // order; false at a batch that failed authentication.
    bool take_opened();
    size_t sealing_bytes() const;
    // The buffer of sealed frames to append to, a new one when the last is full.
    detail::Buffer& sealed_tail();
    // Seals `head` then `body` as one frame onto the sealed frames.
    void seal_direct(std::span<const uint8_t> head, std::span<const uint8_t> body);
    detail::Buffer spare();
    void recycle(detail::Buffer b);

    std::unique_ptr<detail::Duplex> inner_;
    CipherState send_, recv_;
    // Plaintext staged but not sealed yet, in pieces of one batch each (the last may be short).
    std::vector<detail::Buffer> pending_;
    size_t pending_bytes_ = 0;
    std::deque<BatchPtr> sealing_, opening_;
    std::vector<detail::Buffer> sealed_;  // sealed frames to write, in order
    size_t sealed_bytes_ = 0;
    std::vector<detail::Buffer> writing_;
    std::optional<P2pError> inner_error_;  // the socket failed while batches were being opened
    bool closed_ = false;
    std::shared_ptr<Link> link_;
    std::shared_ptr<detail::Signal> batch_done_;
    std::vector<detail::Buffer> spares_;
};

struct Secured {
    std::unique_ptr<NoiseDuplex> channel;
    RemoteIdentity remote;
};

// Runs the handshake on `io` (after "/noise" was negotiated). With `expected`, a remote that
// authenticates another peer id fails with PeerMismatch.
asio::awaitable<Result<Secured>> handshake(std::unique_ptr<detail::Duplex> io, bool initiator,
                                           const mw_core::identity::Identity& local,
                                           std::optional<PeerId> expected);

}  // namespace mw_p2p::noise
