// Preloaded into a load generator (wrk): every TCP connection it opens to a loopback address
// leaves from a loopback source address of its own, counted up from SRCADDR_FIRST (for example
// 127.1.0.1). The API counts its rate limits per client address, so that a long run at full
// speed needs many addresses, as many clients would bring.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

static atomic_uint next_address;

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real_connect)(int, const struct sockaddr*, socklen_t);
    if (!real_connect) real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char* first = getenv("SRCADDR_FIRST");
    if (first && addr && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        const struct sockaddr_in* to = (const struct sockaddr_in*)addr;
        struct in_addr base;
        if ((ntohl(to->sin_addr.s_addr) >> 24) == 127 && inet_pton(AF_INET, first, &base) == 1) {
            // 250 hosts per /24 step: never .0 nor .255.
            unsigned n = atomic_fetch_add(&next_address, 1);
            uint32_t b = ntohl(base.s_addr);
            uint32_t a = (b & 0xffff0000u) + (((b >> 8) & 0xffu) + n / 250) * 256u + 1u + n % 250;
            struct sockaddr_in from = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(a)}};
            (void)bind(fd, (const struct sockaddr*)&from, sizeof from);
        }
    }
    return real_connect(fd, addr, len);
}
