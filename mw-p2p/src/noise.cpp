// GCC 12 at -O2 reports false out-of-bounds copies and reads inside libstdc++'s vector::insert
// (GCC bug 107852).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "noise.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "detail/cipher_thread.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/identity.hpp"
#include "noise.pb.h"

namespace mw_p2p::noise {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Key = std::array<uint8_t, 32>;
constexpr std::string_view protocol_name = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view sig_prefix = "noise-libp2p-static-key:";

Key hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, a.data(), a.size());
    if (!b.empty()) crypto_auth_hmacsha256_update(&st, b.data(), b.size());
    Key out;
    crypto_auth_hmacsha256_final(&st, out.data());
    return out;
}

std::pair<Key, Key> hkdf2(const Key& ck, std::span<const uint8_t> ikm) {
    Key temp = hmac(ck, ikm);
    const uint8_t one = 1, two = 2;
    Key o1 = hmac(temp, {&one, 1});
    Key o2 = hmac(temp, o1, {&two, 1});
    sodium_memzero(temp.data(), temp.size());
    return {o1, o2};
}

struct KeyPair {
    Key secret, pub;
    static KeyPair generate() {
        KeyPair k;
        randombytes_buf(k.secret.data(), k.secret.size());
        crypto_scalarmult_curve25519_base(k.pub.data(), k.secret.data());
        return k;
    }
    ~KeyPair() { sodium_memzero(secret.data(), secret.size()); }
};

class SymmetricState {
public:
    SymmetricState() {
        std::memcpy(h_.data(), protocol_name.data(), 32);
        ck_ = h_;
        mix_hash({});  // empty prologue
    }
    void mix_hash(std::span<const uint8_t> data) {
        mw_core::crypto::Sha256 s;
        s.update(h_);
        s.update(data);
        h_ = s.finish();
    }
    void mix_key(std::span<const uint8_t> ikm) {
        auto [ck, k] = hkdf2(ck_, ikm);
        ck_ = ck;
        cipher_ = CipherState(k);
    }
    bool dh_mix(const Key& secret, const Key& pub) {
        Key shared;
        if (crypto_scalarmult_curve25519(shared.data(), secret.data(), pub.data()) != 0) return false;
        mix_key(shared);
        sodium_memzero(shared.data(), shared.size());
        return true;
    }
    void encrypt_and_hash(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
        size_t at = out.size();
        if (!cipher_.has_key()) {
            out.insert(out.end(), plain.begin(), plain.end());
        } else {
            out.resize(at + plain.size() + tag_len);
            cipher_.encrypt(h_, plain, out.data() + at);
        }
        mix_hash(std::span<const uint8_t>(out).subspan(at));
    }
    // `cipher` is what remains of the message for this token.
    bool decrypt_and_hash(std::span<const uint8_t> cipher, std::vector<uint8_t>& plain) {
        if (!cipher_.has_key()) {
            plain.assign(cipher.begin(), cipher.end());
        } else {
            if (cipher.size() < tag_len) return false;
            plain.resize(cipher.size() - tag_len);
            if (!cipher_.decrypt(h_, cipher, plain.data())) return false;
        }
        mix_hash(cipher);
        return true;
    }
    std::pair<CipherState, CipherState> split() {
        auto [k1, k2] = hkdf2(ck_, {});
        return {CipherState(k1), CipherState(k2)};
    }

private:
    Key h_{}, ck_{};
    CipherState cipher_;
};

std::vector<uint8_t> make_payload(const mw_core::identity::Identity& local, const Key& static_pub) {
    std::vector<uint8_t> signed_bytes(sig_prefix.begin(), sig_prefix.end());
    signed_bytes.insert(signed_bytes.end(), static_pub.begin(), static_pub.end());
    auto sig = local.sign(signed_bytes);
    auto key = encode_ed25519_public_key(std::span<const uint8_t, 32>(local.peer_id().bytes()));
    pb::NoiseHandshakePayload p;
    p.set_identity_key(key.data(), key.size());
    p.set_identity_sig(sig.data(), sig.size());
    std::string s = p.SerializeAsString();
    return {s.begin(), s.end()};
}

asio::awaitable<Result<void>> send_message(detail::Duplex& io, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> framed{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    framed.insert(framed.end(), msg.begin(), msg.end());
    co_return co_await io.write(framed);
}

asio::awaitable<Result<std::vector<uint8_t>>> recv_message(detail::Duplex& io) {
    auto r = co_await io.fill_to(2);
    if (!r) co_return std::unexpected(r.error());
    size_t len = (size_t(io.in.data()[0]) << 8) | io.in.data()[1];
    r = co_await io.fill_to(2 + len);
    if (!r) co_return std::unexpected(r.error());
    std::vector<uint8_t> msg(io.in.data() + 2, io.in.data() + 2 + len);
    io.in.consume(2 + len);
    co_return msg;
}

P2pError handshake_error(std::string m) { return P2pError(P2pError::Kind::Handshake, "noise handshake: " + std::move(m)); }

}  // namespace

bool CipherState::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plain, uint8_t* out) {
    if (nonce_ == UINT64_MAX) return false;
    uint8_t n[12] = {};
    uint64_t v = nonce_++;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(v >> (8 * i));
    unsigned long long clen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr, n,
                                              key_.data());
    return true;
}

bool CipherState::encrypt_parts(std::span<const uint8_t> head, std::span<const uint8_t> body, uint8_t* out) {
    // ChaCha20-Poly1305 as the combined call does it: the Poly1305 key from key-stream block 0,
    // the text XORed from block 1 on, the tag over the ciphertext and the two lengths. Only the
    // block that `head` ends in goes through a scratch copy, so `body` is read once, in place.
    if (nonce_ == UINT64_MAX) return false;
    uint8_t n[12] = {};
    uint64_t v = nonce_++;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(v >> (8 * i));
    constexpr size_t block = 64;
    uint8_t scratch[block];
    crypto_stream_chacha20_ietf(scratch, block, n, key_.data());
    crypto_onetimeauth_poly1305_state mac;
    crypto_onetimeauth_poly1305_init(&mac, scratch);

    size_t head_whole = head.size() - head.size() % block;
    if (head_whole) crypto_stream_chacha20_ietf_xor_ic(out, head.data(), head_whole, n, 1, key_.data());
    size_t done = head_whole;
    if (size_t rest = head.size() - head_whole) {
        size_t from_body = std::min(block - rest, body.size());
        std::memcpy(scratch, head.data() + head_whole, rest);
        if (from_body) std::memcpy(scratch + rest, body.data(), from_body);
        crypto_stream_chacha20_ietf_xor_ic(out + done, scratch, rest + from_body, n,
                                           static_cast<uint32_t>(1 + done / block), key_.data());
        done += rest + from_body;
        body = body.subspan(from_body);
    }
    if (!body.empty())
        crypto_stream_chacha20_ietf_xor_ic(out + done, body.data(), body.size(), n,
                                           static_cast<uint32_t>(1 + done / block), key_.data());
    size_t total = done + body.size();

    const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(&mac, out, total);
    crypto_onetimeauth_poly1305_update(&mac, zeros, (16 - total % 16) % 16);
    uint8_t lengths[16] = {};  // associated data length 0, then the text length, little-endian
    for (int i = 0; i < 8; ++i) lengths[8 + i] = static_cast<uint8_t>(uint64_t(total) >> (8 * i));
    crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
    crypto_onetimeauth_poly1305_final(&mac, out + total);
    sodium_memzero(scratch, sizeof scratch);
    sodium_memzero(&mac, sizeof mac);
    return true;
}

bool CipherState::decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> cipher, uint8_t* out) {
    if (nonce_ == UINT64_MAX || cipher.size() < tag_len) return false;
    uint8_t n[12] = {};
    uint64_t v = nonce_;
    for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(v >> (8 * i));
    unsigned long long plen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &plen, nullptr, cipher.data(), cipher.size(), ad.data(),
                                                  ad.size(), n, key_.data()) != 0)
        return false;
    ++nonce_;
    return true;
}

Result<RemoteIdentity> verify_payload(std::span<const uint8_t> payload, std::span<const uint8_t, 32> remote_static) {
    pb::NoiseHandshakePayload p;
    if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
        return std::unexpected(handshake_error("malformed payload"));
    auto key = decode_ed25519_public_key(
        {reinterpret_cast<const uint8_t*>(p.identity_key().data()), p.identity_key().size()});
    if (!key) return std::unexpected(handshake_error("identity key is not an Ed25519 key"));
    std::vector<uint8_t> signed_bytes(sig_prefix.begin(), sig_prefix.end());
    signed_bytes.insert(signed_bytes.end(), remote_static.begin(), remote_static.end());
    auto ok = mw_core::identity::verify_signature(
        mw_core::PeerId(*key), signed_bytes,
        {reinterpret_cast<const uint8_t*>(p.identity_sig().data()), p.identity_sig().size()});
    if (!ok) return std::unexpected(handshake_error("bad identity signature"));
    return RemoteIdentity{PeerId::from_ed25519(*key), *key};
}

namespace {

// Frames of at most `max_plaintext` bytes from `head` then `body`, appended to `out`.
void seal_frames(CipherState& cs, std::span<const uint8_t> head, std::span<const uint8_t> body, detail::Buffer& out) {
    while (!head.empty() || !body.empty()) {
        size_t h = std::min(head.size(), max_plaintext);
        size_t b = std::min(body.size(), max_plaintext - h);
        uint8_t* p = out.prepare(2 + h + b + tag_len);
        p[0] = static_cast<uint8_t>((h + b + tag_len) >> 8);
        p[1] = static_cast<uint8_t>(h + b + tag_len);
        cs.encrypt_parts(head.first(h), body.first(b), p + 2);
        out.commit(2 + h + b + tag_len);
        head = head.subspan(h);
        body = body.subspan(b);
    }
}

size_t frame_count(size_t plaintext) { return (plaintext + max_plaintext - 1) / max_plaintext; }

// Opens whole frames (each checked for its length when the batch was made) where they lie.
bool open_frames(CipherState& cs, std::span<uint8_t> frames) {
    while (!frames.empty()) {
        size_t len = (size_t(frames[0]) << 8) | frames[1];
        if (!cs.decrypt({}, frames.subspan(2, len), frames.data() + 2)) return false;
        frames = frames.subspan(2 + len);
    }
    return true;
}

}  // namespace

// What the cipher thread needs to tell whether the channel still wants a batch's end.
struct NoiseDuplex::Link {
    std::mutex m;
    std::condition_variable cv;
    bool alive = true;
    size_t running = 0;
};

// Whichever thread claims a batch first runs it.
struct NoiseDuplex::Batch {
    enum State { queued, running, finished };
    detail::Buffer input;   // plaintext to seal, or whole frames, opened where they lie
    detail::Buffer output;  // the sealed frames
    CipherState cipher;     // at the batch's first nonce
    bool sealing = false;
    bool ok = true;
    std::atomic<int> state{queued};
    std::atomic<bool> want_wake{false};  // the channel waits on its executor for the end

    bool claim() {
        int expected = queued;
        return state.compare_exchange_strong(expected, running, std::memory_order_acq_rel);
    }
    bool done() const { return state.load(std::memory_order_acquire) == finished; }
    // Asks the cipher thread for a wake-up when it finishes; false when it already has.
    bool arm() {
        want_wake.store(true);
        return state.load() != finished;
    }
    void run() {
        if (sealing) seal_frames(cipher, input.view(), {}, output);
        else ok = open_frames(cipher, {input.data(), input.size()});
        state.store(finished);
    }
};

NoiseDuplex::NoiseDuplex(std::unique_ptr<detail::Duplex> inner, CipherState send, CipherState recv)
    : inner_(std::move(inner)), send_(send), recv_(recv), link_(std::make_shared<Link>()) {}

NoiseDuplex::~NoiseDuplex() {
    std::unique_lock l(link_->m);
    link_->alive = false;
    link_->cv.wait(l, [&] { return link_->running == 0; });
}

void NoiseDuplex::close() {
    closed_ = true;
    if (batch_done_) batch_done_->notify();
    inner_->close();
}

detail::Buffer NoiseDuplex::spare() {
    if (spares_.empty()) return {};
    auto b = std::move(spares_.back());
    spares_.pop_back();
    return b;
}

void NoiseDuplex::recycle(detail::Buffer b) {
    b.clear();
    if (spares_.size() < 4 * max_batches) spares_.push_back(std::move(b));
}

bool NoiseDuplex::submit(detail::Buffer& input, size_t frames, bool sealing, const asio::any_io_executor& ex) {
    auto& cipher = sealing ? send_ : recv_;
    auto b = std::make_shared<Batch>();
    b->cipher = cipher;
    if (!cipher.skip(frames)) return false;
    b->sealing = sealing;
    b->input = std::move(input);
    if (sealing) b->output = spare();
    if (!batch_done_) batch_done_ = std::make_shared<detail::Signal>(ex);
    {
        std::lock_guard l(link_->m);
        ++link_->running;
    }
    (sealing ? sealing_ : opening_).push_back(b);
    std::weak_ptr<detail::Signal> done = batch_done_;
    // The executor is let go before the channel may go on to be destroyed (see ~NoiseDuplex):
    // a strand's handle must not outlive its io_context.
    detail::run_on_cipher_thread([b, ex = std::optional(ex), done, link = link_]() mutable {
        bool wake = false;
        if (b->claim()) {
            b->run();
            wake = b->want_wake.exchange(false);
        }
        std::lock_guard l(link->m);
        // A channel gone (or going) takes no wake-up: its executor may be shutting down.
        if (wake && link->alive) {
            asio::post(*ex, [done] {
                if (auto s = done.lock()) s->notify();
            });
        }
        ex.reset();
        --link->running;
        link->cv.notify_all();
    });
    return true;
}

bool NoiseDuplex::help(std::deque<BatchPtr>& batches) {
    for (auto& b : batches) {
        if (b->claim()) {
            b->run();
            return true;
        }
    }
    return false;
}

asio::awaitable<void> NoiseDuplex::wait_front(std::deque<BatchPtr>& batches) {
    if (!batches.front()->arm()) co_return;
    co_await batch_done_->wait();
}

size_t NoiseDuplex::sealing_bytes() const {
    size_t n = 0;
    for (const auto& b : sealing_) n += b->input.size();
    return n;
}

void NoiseDuplex::take_sealed() {
    while (!sealing_.empty() && sealing_.front()->done()) {
        auto b = std::move(sealing_.front());
        sealing_.pop_front();
        sealed_bytes_ += b->output.size();
        sealed_.push_back(std::move(b->output));
        recycle(std::move(b->input));
    }
}

bool NoiseDuplex::take_opened() {
    while (!opening_.empty() && opening_.front()->done()) {
        auto b = std::move(opening_.front());
        opening_.pop_front();
        if (!b->ok) return false;
        std::span<const uint8_t> frames = b->input.view();
        while (!frames.empty()) {
            size_t len = (size_t(frames[0]) << 8) | frames[1];
            in.append(frames.subspan(2, len - tag_len));
            frames = frames.subspan(2 + len);
        }
        recycle(std::move(b->input));
    }
    return true;
}

void NoiseDuplex::submit_opening(const asio::any_io_executor& ex) {
    if (!detail::cipher_thread_available()) return;
    auto& src = inner_->in;
    while (opening_.size() < max_batches) {
        // Whole frames from the front, up to the batch size; a frame too short for its tag ends
        // the batch before it and is reported when it is reached in place.
        const uint8_t* p = src.data();
        size_t at = 0, frames = 0;
        while (src.size() - at >= 2) {
            size_t len = (size_t(p[at]) << 8) | p[at + 1];
            if (len < tag_len || src.size() - at - 2 < len || frames == batch_frames) break;
            at += 2 + len;
            ++frames;
        }
        if (at < batch_min) return;
        // Copied out, so that every buffer stays about a batch long and goes round again (fresh
        // memory costs a fault a page) and the socket's buffer fills on meanwhile.
        auto input = spare();
        input.append(src.view().first(at));
        if (!submit(input, frames, false, ex)) return;
        src.consume(at);
    }
}

Result<bool> NoiseDuplex::decrypt_available() {
    auto& src = inner_->in;
    while (src.size() >= 2) {
        size_t len = (size_t(src.data()[0]) << 8) | src.data()[1];
        if (src.size() < 2 + len) break;
        if (len < tag_len) return fail(P2pError::Kind::Invalid, "noise frame too short");
        uint8_t* out = in.prepare(len - tag_len);
        if (!recv_.decrypt({}, {src.data() + 2, len}, out))
            return fail(P2pError::Kind::Invalid, "noise frame failed authentication");
        in.commit(len - tag_len);
        src.consume(2 + len);
        // One frame at a time, so that the layer above can act on it while more arrives.
        if (len > tag_len) return true;
    }
    return false;
}

asio::awaitable<Result<void>> NoiseDuplex::fill() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (closed_) co_return fail(P2pError::Kind::Closed, "connection closed");
        // Opened batches hand over their plaintext in the order the frames came.
        const size_t before = in.size();
        if (!take_opened()) co_return fail(P2pError::Kind::Invalid, "noise frame failed authentication");
        const bool added = in.size() > before;
        submit_opening(ex);
        if (added) co_return Result<void>{};
        if (opening_.empty()) {
            // Nothing ahead of the inner buffer: frames are opened here, in order.
            auto d = decrypt_available();
            if (!d) co_return std::unexpected(d.error());
            if (*d) co_return Result<void>{};
            if (inner_error_) co_return std::unexpected(*inner_error_);
            auto r = co_await inner_->fill();
            if (!r) co_return r;
            continue;
        }
        // Batches are being opened: read on meanwhile, open one here rather than wait, but hand
        // their plaintext over as soon as it is there (the remote may be waiting for an answer).
        bool room = !inner_error_ && inner_->in.size() < read_ahead;
        if (room) {
            auto got = inner_->try_fill();
            if (!got) inner_error_ = got.error();
            else if (*got) continue;
        }
        if (help(opening_)) continue;
        if (!opening_.front()->arm()) continue;
        if (room && !inner_error_) {
            auto r = co_await (batch_done_->wait() || inner_->fill());
            if (r.index() == 1 && !std::get<1>(r)) inner_error_ = std::get<1>(r).error();
        } else {
            co_await batch_done_->wait();
        }
    }
}

void NoiseDuplex::seal(std::span<const uint8_t> head, std::span<const uint8_t> body, detail::Buffer& out) {
    seal_frames(send_, head, body, out);
}

detail::Buffer& NoiseDuplex::sealed_tail() {
    if (sealed_.empty() || sealed_.back().size() + 2 + max_frame > direct_max) {
        sealed_.push_back(spare());
        (void)sealed_.back().prepare(direct_max);  // room for all its frames at once, never moved
    }
    return sealed_.back();
}

void NoiseDuplex::seal_direct(std::span<const uint8_t> head, std::span<const uint8_t> body) {
    detail::Buffer& out = sealed_tail();
    const size_t len = head.size() + body.size() + tag_len;
    uint8_t* p = out.prepare(2 + len);
    p[0] = static_cast<uint8_t>(len >> 8);
    p[1] = static_cast<uint8_t>(len);
    send_.encrypt_parts(head, body, p + 2);
    out.commit(2 + len);
    // Counted as the text it holds, as if it still waited in plaintext.
    sealed_bytes_ += head.size() + body.size();
}

void NoiseDuplex::stage(std::span<const uint8_t> head, std::span<const uint8_t> body) {
    // Without a cipher thread, every frame this completes is sealed now, read where it lies and
    // written straight into the buffer that goes to the socket; only the short rest waits in
    // plaintext for the next frame. The frames are the ones a seal at the flush would make: the
    // staged text cut into full frames from its start.
    if (!detail::cipher_thread_available() && sealing_.empty() && pending_.size() <= 1 &&
        pending_bytes_ < max_plaintext) {
        while (pending_bytes_ + head.size() + body.size() >= max_plaintext) {
            if (pending_bytes_ > 0) {
                // The rest already waiting starts the frame; what follows of `head` joins it.
                auto& rest = pending_.front();
                const size_t h = std::min(head.size(), max_plaintext - rest.size());
                rest.append(head.first(h));
                head = head.subspan(h);
                const size_t b = max_plaintext - rest.size();
                seal_direct(rest.view(), body.first(b));
                body = body.subspan(b);
                recycle(std::move(rest));
                pending_.clear();
                pending_bytes_ = 0;
                continue;
            }
            const size_t h = std::min(head.size(), max_plaintext);
            const size_t b = max_plaintext - h;
            seal_direct(head.first(h), body.first(b));
            head = head.subspan(h);
            body = body.subspan(b);
        }
    }
    for (auto part : {head, body}) {
        pending_bytes_ += part.size();
        while (!part.empty()) {
            if (pending_.empty() || pending_.back().size() == batch_max) pending_.push_back(spare());
            auto& last = pending_.back();
            size_t n = std::min(part.size(), batch_max - last.size());
            last.append(part.first(n));
            part = part.subspan(n);
        }
    }
}

asio::awaitable<Result<void>> NoiseDuplex::flush() {
    if (closed_) co_return fail(P2pError::Kind::Closed, "connection closed");
    // Sealed batches go out in the order they were made, after what was sealed before them.
    take_sealed();
    auto ex = co_await asio::this_coro::executor;
    // Full pieces become batches as they are; the last one, short of a batch, waits for more so
    // that the frames of a bulk stream stay full.
    while (detail::cipher_thread_available() && sealing_.size() < max_batches && !pending_.empty() &&
           pending_.front().size() == batch_max) {
        const size_t len = pending_.front().size();
        if (!submit(pending_.front(), frame_count(len), true, ex)) break;
        pending_.erase(pending_.begin());
        pending_bytes_ -= len;
    }
    // Sealed here only with no batch ahead of it, so that frames keep the order of their nonces.
    if (sealing_.empty() && pending_bytes_ > 0) {
        auto out = spare();
        for (auto& piece : pending_) {
            seal(piece.view(), {}, out);
            recycle(std::move(piece));
        }
        pending_.clear();
        pending_bytes_ = 0;
        sealed_bytes_ += out.size();
        sealed_.push_back(std::move(out));
    }
    if (!sealed_.empty()) {
        std::swap(sealed_, writing_);
        sealed_bytes_ = 0;
        std::vector<std::span<const uint8_t>> parts;
        parts.reserve(writing_.size());
        for (auto& b : writing_) parts.push_back(b.view());
        auto r = co_await inner_->write_parts(parts);
        for (auto& b : writing_) recycle(std::move(b));
        writing_.clear();
        co_return r;
    }
    if (!sealing_.empty() && !help(sealing_)) co_await wait_front(sealing_);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> NoiseDuplex::write(std::span<const uint8_t> data) {
    stage({}, data);
    while (staged() > 0) {
        auto r = co_await flush();
        if (!r) co_return r;
    }
    co_return Result<void>{};
}

namespace {

// One side's handshake: the symmetric state, its own keys, the remote's keys as they arrive, and
// the remote's identity once its payload is checked.
struct NoiseHandshake {
    std::optional<PeerId> expected;
    SymmetricState ss;
    KeyPair e = KeyPair::generate();
    KeyPair s = KeyPair::generate();
    Key re{}, rs{};
    std::vector<uint8_t> msg, plain;
    std::optional<RemoteIdentity> remote;

    bool read_key(std::span<const uint8_t>& rest, size_t n, Key& into) {
        if (rest.size() < n) return false;
        if (n == 32) {
            std::memcpy(into.data(), rest.data(), 32);
            ss.mix_hash(rest.first(32));
        } else {
            if (!ss.decrypt_and_hash(rest.first(n), plain) || plain.size() != 32) return false;
            std::memcpy(into.data(), plain.data(), 32);
        }
        rest = rest.subspan(n);
        return true;
    }

    Result<void> check_remote(std::span<const uint8_t> rest) {
        if (!ss.decrypt_and_hash(rest, plain)) return std::unexpected(handshake_error("payload failed authentication"));
        auto id = verify_payload(plain, rs);
        if (!id) return std::unexpected(id.error());
        if (expected && id->peer != *expected)
            return fail(P2pError::Kind::PeerMismatch, "peer id mismatch: expected " + expected->to_base58() + ", got " +
                                                      id->peer.to_base58());
        remote = *id;
        return {};
    }

    // -> e; <- e, ee, s, es; -> s, se
    asio::awaitable<Result<Secured>> initiate(std::unique_ptr<detail::Duplex> io, const mw_core::identity::Identity& local) {
        // -> e
        msg.assign(e.pub.begin(), e.pub.end());
        ss.mix_hash(e.pub);
        ss.encrypt_and_hash({}, msg);
        auto w = co_await send_message(*io, msg);
        if (!w) co_return std::unexpected(w.error());
        // <- e, ee, s, es
        auto m2 = co_await recv_message(*io);
        if (!m2) co_return std::unexpected(m2.error());
        std::span<const uint8_t> rest(*m2);
        if (!read_key(rest, 32, re)) co_return std::unexpected(handshake_error("short message"));
        if (!ss.dh_mix(e.secret, re)) co_return std::unexpected(handshake_error("bad ephemeral key"));
        if (!read_key(rest, 32 + tag_len, rs)) co_return std::unexpected(handshake_error("bad static key"));
        if (!ss.dh_mix(e.secret, rs)) co_return std::unexpected(handshake_error("bad static key"));
        auto c = check_remote(rest);
        if (!c) co_return std::unexpected(c.error());
        // -> s, se
        msg.clear();
        ss.encrypt_and_hash(s.pub, msg);
        if (!ss.dh_mix(s.secret, re)) co_return std::unexpected(handshake_error("bad ephemeral key"));
        ss.encrypt_and_hash(make_payload(local, s.pub), msg);
        w = co_await send_message(*io, msg);
        if (!w) co_return std::unexpected(w.error());
        auto [c1, c2] = ss.split();
        co_return Secured{std::make_unique<NoiseDuplex>(std::move(io), c1, c2), *remote};
    }

    // <- e; -> e, ee, s, es; <- s, se
    asio::awaitable<Result<Secured>> respond(std::unique_ptr<detail::Duplex> io, const mw_core::identity::Identity& local) {
        // <- e
        auto m1 = co_await recv_message(*io);
        if (!m1) co_return std::unexpected(m1.error());
        {
            std::span<const uint8_t> rest(*m1);
            if (!read_key(rest, 32, re)) co_return std::unexpected(handshake_error("short message"));
            if (!ss.decrypt_and_hash(rest, plain)) co_return std::unexpected(handshake_error("bad first message"));
        }
        // -> e, ee, s, es
        msg.assign(e.pub.begin(), e.pub.end());
        ss.mix_hash(e.pub);
        if (!ss.dh_mix(e.secret, re)) co_return std::unexpected(handshake_error("bad ephemeral key"));
        ss.encrypt_and_hash(s.pub, msg);
        if (!ss.dh_mix(s.secret, re)) co_return std::unexpected(handshake_error("bad ephemeral key"));
        ss.encrypt_and_hash(make_payload(local, s.pub), msg);
        auto w = co_await send_message(*io, msg);
        if (!w) co_return std::unexpected(w.error());
        // <- s, se
        auto m3 = co_await recv_message(*io);
        if (!m3) co_return std::unexpected(m3.error());
        std::span<const uint8_t> rest(*m3);
        if (!read_key(rest, 32 + tag_len, rs)) co_return std::unexpected(handshake_error("bad static key"));
        if (!ss.dh_mix(e.secret, rs)) co_return std::unexpected(handshake_error("bad static key"));
        auto c = check_remote(rest);
        if (!c) co_return std::unexpected(c.error());
        auto [c1, c2] = ss.split();
        co_return Secured{std::make_unique<NoiseDuplex>(std::move(io), c2, c1), *remote};
    }
};

}  // namespace

asio::awaitable<Result<Secured>> handshake(std::unique_ptr<detail::Duplex> io, bool initiator,
                                           const mw_core::identity::Identity& local, std::optional<PeerId> expected) {
    NoiseHandshake hs;
    hs.expected = std::move(expected);
    if (initiator) {
        auto side = hs.initiate(std::move(io), local);
        co_return co_await std::move(side);
    }
    auto side = hs.respond(std::move(io), local);
    co_return co_await std::move(side);
}

}  // namespace mw_p2p::noise
#pragma GCC diagnostic pop
