// The limit of a secure stream on given cores: ChaCha20-Poly1305 frames of the largest Noise size
// over a plain TCP loopback socket, with no framing beyond the 2-byte length, no copies and
// writes and reads of 1 MiB. The sender seals and sends, the receiver receives and opens.
//   seal_socket listen               prints "listening <port>", serves one sender after another
//   seal_socket send <port> <bytes>  prints "throughput <MiB/s>" (until the receiver has opened all)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kFrame = 65535;       // a Noise transport message at its largest
constexpr size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr size_t kPlain = kFrame - kTag;
constexpr size_t kChunk = 1 << 20;     // bytes a syscall moves at most
const unsigned char kKey[32] = {7};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

void nonce_of(uint64_t n, unsigned char out[12]) {
    std::memset(out, 0, 12);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) die("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads frames into a buffer of a few chunks, opens each where it lies, and answers one byte
// once `total` plaintext bytes came through.
void serve(int fd) {
    uint64_t total = 0;
    if (::read(fd, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) return;
    std::vector<uint8_t> buf(4 * kChunk);
    size_t have = 0;
    uint64_t opened = 0, nonce = 0;
    unsigned char n[12];
    while (opened < total) {
        ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
        if (r <= 0) die("read");
        have += static_cast<size_t>(r);
        size_t at = 0;
        while (have - at >= 2) {
            size_t len = (size_t{buf[at]} << 8) | buf[at + 1];
            if (have - at - 2 < len) break;
            unsigned long long plen = 0;
            nonce_of(nonce++, n);
            if (crypto_aead_chacha20poly1305_ietf_decrypt(buf.data() + at + 2, &plen, nullptr, buf.data() + at + 2, len,
                                                          nullptr, 0, n, kKey) != 0)
                die("authentication failed");
            opened += plen;
            at += 2 + len;
        }
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
    const uint8_t done = 1;
    write_all(fd, &done, 1);
}

int run_listen() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) die("listen");
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("listening %u\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) die("accept");
        serve(c);
        ::close(c);
    }
}

int run_send(unsigned port, uint64_t total) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    std::vector<uint8_t> plain(kPlain);
    randombytes_buf(plain.data(), plain.size());
    // Whole frames per chunk: each sealed straight into the send buffer behind its length.
    const size_t per_chunk = kChunk / (2 + kFrame);
    std::vector<uint8_t> out(per_chunk * (2 + kFrame));
    auto start = std::chrono::steady_clock::now();
    write_all(s, reinterpret_cast<const uint8_t*>(&total), sizeof total);
    uint64_t sent = 0, nonce = 0;
    unsigned char n[12];
    while (sent < total) {
        size_t at = 0;
        for (size_t f = 0; f < per_chunk && sent < total; ++f) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(kPlain, total - sent));
            unsigned long long clen = 0;
            nonce_of(nonce++, n);
            crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at + 2, &clen, plain.data(), len, nullptr, 0,
                                                      nullptr, n, kKey);
            out[at] = static_cast<uint8_t>(clen >> 8);
            out[at + 1] = static_cast<uint8_t>(clen);
            at += 2 + clen;
            sent += len;
        }
        write_all(s, out.data(), at);
    }
    uint8_t done = 0;
    if (::read(s, &done, 1) != 1) die("no answer");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("throughput %.1f\n", static_cast<double>(total) / secs / (1024 * 1024));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    if (argc == 2 && std::strcmp(argv[1], "listen") == 0) return run_listen();
    if (argc == 4 && std::strcmp(argv[1], "send") == 0)
        return run_send(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)), std::strtoull(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: seal_socket listen | send <port> <bytes>\n");
    return 2;
}
