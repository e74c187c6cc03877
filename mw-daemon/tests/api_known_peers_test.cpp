#include <gtest/gtest.h>

#include <set>

#include "mw_daemon/services/known_peers.hpp"

using namespace marrowfen::api;
using marrowfen::fetch::dial_blocked;

TEST(ApiKnownPeers, SplitsAndJoinsCanonically) {
    // Parts may come in any order and leave as host, tcp, p2p, mf, api. A missing host, an
    // unsupported kind such as dns6 or udp, or a port outside 16 bits (70000) rejects the whole
    // entry. An unusable optional part is only dropped: "api/x" is skipped and the later
    // "api/9000" is kept.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/ip4/10.0.0.5/tcp/9418/api/8080/mf/AB/p2p/X", "/ip4/10.0.0.5/tcp/9418/p2p/X/mf/AB/api/8080"},
        {"/dns6/host/tcp/1", std::nullopt},
        {"/ip4//tcp/1", std::nullopt},
        {"/ip4/1.2.3.4/tcp/70000", std::nullopt},
        {"/ip4/1.2.3.4/tcp/-1", std::nullopt},
        {"/ip4/1.2.3.4/udp/9418", std::nullopt},
        {"/ip4/1.2.3.4/tcp/1/api/x/api/9000", "/ip4/1.2.3.4/tcp/1/api/9000"},
        {"/ip4/1.2.3.4/tcp/1/mf//api/5", "/ip4/1.2.3.4/tcp/1/api/5"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(canonical_peer_entry(in), want) << in;
}

// A host is a value even when it reads like a marker; an entry whose only "tcp" is its host has
// no port. Canonical entries read back to themselves.
TEST(ApiKnownPeers, HostsNamedLikeMarkers) {
    // Words are read as marker and value in turn. In "/ip4/tcp/80" the word "tcp" is therefore the
    // host and 80 stands where a marker should, so no port is found.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/dns/tcp/tcp/4001", "/dns/tcp/tcp/4001"},
        {"/ip4/tcp/80", std::nullopt},
        {"/dns/mf/tcp/4001", "/dns/mf/tcp/4001"},
        {"/dns/p2p/tcp/4001/p2p/X", "/dns/p2p/tcp/4001/p2p/X"},
        {"/dns/api/tcp/4001/api/8080", "/dns/api/tcp/4001/api/8080"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(canonical_peer_entry(in), want) << in;
        if (want) {
            // Canonical text must be a fixed point, or one entry could be stored under two
            // spellings.
            EXPECT_EQ(canonical_peer_entry(*want), want) << in;
        }
    }
    using P = std::optional<std::pair<std::string, uint16_t>>;
    EXPECT_EQ(parse_peer_multiaddr("/dns/api/tcp/4001/api/8080"), (P{{"api", 8080}}));
    // The same listener however its host is spelt.
    std::vector<std::string> list{"/dns/tcp/tcp/4001"};
    // The "api/1" part takes no share in the comparison; only host and tcp port decide.
    EXPECT_EQ(same_listener_index(list, *split_peer_entry("/dns/TCP/tcp/4001/api/1")), std::optional<size_t>(0));
}

TEST(ApiKnownPeers, LenientHostAndApiPort) {
    using P = std::optional<std::pair<std::string, uint16_t>>;
    // Without an api part the port falls back to 7878. The tcp port is never returned, which is
    // also why "tcp/-1" does no harm in the next case.
    EXPECT_EQ(parse_peer_multiaddr("/ip4/1.2.3.4/tcp/9418"), (P{{"1.2.3.4", 7878}}));
    EXPECT_EQ(parse_peer_multiaddr("/ip4/1.2.3.4/tcp/-1/api/+80"), (P{{"1.2.3.4", 80}}));
    EXPECT_EQ(parse_peer_multiaddr("/ip4/1.2.3.4/api/+"), (P{{"1.2.3.4", 7878}}));
    // Only the first api part counts here, so "x" leads to the default, whereas
    // canonical_peer_entry skips it and takes 9000.
    EXPECT_EQ(parse_peer_multiaddr("/ip4/1.2.3.4/tcp/1/api/x/api/9000"), (P{{"1.2.3.4", 7878}}));
    EXPECT_EQ(parse_peer_multiaddr("/tcp/1"), P{});
}

TEST(ApiKnownPeers, DisplayParts) {
    // The first half is the label: the mf value if there is one, else the p2p value, else empty.
    // The second half is the address cut after the tcp port.
    EXPECT_EQ(peer_entry_parts("/ip4/1.2.3.4/tcp/9418/p2p/X/mf/N/api/7878"),
              (std::pair<std::string, std::string>{"N", "/ip4/1.2.3.4/tcp/9418"}));
    EXPECT_EQ(peer_entry_parts("/ip4/1.2.3.4/tcp/9418/p2p/X/api/7878"),
              (std::pair<std::string, std::string>{"X", "/ip4/1.2.3.4/tcp/9418"}));
    EXPECT_EQ(peer_entry_parts("/ip4/1.2.3.4/tcp/9418//api/1"), (std::pair<std::string, std::string>{"", "/ip4/1.2.3.4/tcp/9418"}));
    EXPECT_EQ(peer_entry_p2p_id("/ip4/1.2.3.4/tcp/9418/p2p/X/mf/N"), "X");
    EXPECT_EQ(peer_entry_p2p_id("/ip4/1.2.3.4/tcp/9418"), "");
}

// The result is true only when a new listener joins the list; a repeat or a merge into a held
// entry gives false.
TEST(ApiKnownPeers, PushMergesByHostAndPort) {
    std::vector<std::string> list;
    SeenMap seen;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(push_known_peer(list, seen, "/ip4/1.2.3.4/tcp/9418/mf/N", false, t0));
    EXPECT_FALSE(push_known_peer(list, seen, "/ip4/1.2.3.4/tcp/9418/mf/N", false, t0 + std::chrono::seconds(5)));
    // Pushing identical text again leaves the recorded time alone, at t0 rather than t0 + 5 s.
    EXPECT_EQ(seen.at(list[0]), t0);
    EXPECT_FALSE(push_known_peer(list, seen, "/ip4/1.2.3.4/tcp/9418/p2p/X", false, t0 + std::chrono::seconds(9)));
    ASSERT_EQ(list.size(), 1u);
    // The p2p part of the new text joined the mf part already held. The entry's text changed, so
    // its time moved to the new key, and the old key must go or the map would outgrow the list.
    EXPECT_EQ(list[0], "/ip4/1.2.3.4/tcp/9418/p2p/X/mf/N");
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.at(list[0]), t0 + std::chrono::seconds(9));
    // The wildcard addresses name no particular host to dial, so they are turned away.
    EXPECT_FALSE(push_known_peer(list, seen, "/ip4/0.0.0.0/tcp/1", true, t0));
    EXPECT_FALSE(push_known_peer(list, seen, "/ip6/::/tcp/1", true, t0));
    EXPECT_TRUE(push_known_peer(list, seen, "/dns/HOST.example/tcp/1", true, t0));
    EXPECT_FALSE(push_known_peer(list, seen, "/dns/host.example/tcp/1", true, t0));
    // Two entries are held already, so these 1024 distinct ports bring the offers to 1026, past
    // the cap. The map has to stop at the same size as the list.
    for (int i = 0; i < 1024; ++i) push_known_peer(list, seen, "/ip4/9.9.9.9/tcp/" + std::to_string(i + 1), true, t0);
    EXPECT_EQ(list.size(), kMaxKnownPeers);
    EXPECT_EQ(seen.size(), kMaxKnownPeers);
}

TEST(ApiKnownPeers, ExchangeVisibilityByRequester) {
    const std::vector<std::string> known = {
        "/ip4/127.0.0.1/tcp/1", "/ip4/192.168.1.9/tcp/1", "/ip4/8.8.8.8/tcp/1", "/dns/node.example/tcp/1",
        "/ip4/203.0.113.7/tcp/1", "/ip6/fd00::1/tcp/1", "/ip4/0.0.0.0/tcp/1", "/ip4/5.5.5.5/tcp/1",
    };
    // Entries in this set are withheld from every requester below, even the loopback one.
    const std::set<std::string> learnt = {"/ip4/5.5.5.5/tcp/1"};
    using V = std::vector<std::string>;
    EXPECT_EQ(exchange_visible_peers(known, learnt, "127.0.0.2"),
              (V{known[0], known[1], known[2], known[3], known[4], known[5]}));
    EXPECT_EQ(exchange_visible_peers(known, learnt, "192.168.1.5"), (V{known[1], known[2], known[3], known[4], known[5]}));
    EXPECT_EQ(exchange_visible_peers(known, learnt, "8.8.4.4"), (V{known[2], known[3]}));
}

TEST(ApiKnownPeers, TagsBootstrapAddresses) {
    const std::string id(64, 'a');
    // The old mf part is replaced, not kept beside the new one, and the new part goes last, after
    // api, unlike in canonical order.
    EXPECT_EQ(tag_bootstrap_addr("/ip4/1.2.3.4/tcp/9418/mf/OLD/api/7878", id), "/ip4/1.2.3.4/tcp/9418/api/7878/mf/" + id);
    EXPECT_EQ(tag_bootstrap_addr("/ip4/1.2.3.4/tcp/9418/", id), "/ip4/1.2.3.4/tcp/9418/mf/" + id);
    EXPECT_EQ(tag_bootstrap_addr("/ip4/1.2.3.4/tcp/9418", "nothex"), std::nullopt);
    EXPECT_EQ(tag_bootstrap_addr("/tcp/9418", id), std::nullopt);
}

TEST(ApiKnownPeers, UrlPieces) {
    EXPECT_EQ(url_host("::1"), "[::1]");
    EXPECT_EQ(url_host("[::1]"), "[::1]");
    EXPECT_EQ(url_host("host"), "host");
    // The slash is escaped so that the value stays a single path segment. Escaping works byte by
    // byte, so the two UTF-8 bytes of the last letter give %C3%A9.
    EXPECT_EQ(url_path_segment("a b/c~d\xc3\xa9"), "a%20b%2Fc~d%C3%A9");
}

// The metadata address in every text form a parser or the system resolver reads (octal 0251 and
// 0376 are 169 and 254; 43518 is 169 * 256 + 254; 2852039166 is 0xa9fea9fe).
TEST(ApiKnownPeers, MetadataHostInEverySpelling) {
    // In the two-part form the last number fills three bytes: 16689662 is 254 * 65536 + 169 * 256
    // + 254.
    for (const char* h : {"169.254.169.254", "2852039166", "+2852039166", "169.254.169.0254", "0251.0376.0251.0376",
                          "0xa9.0xfe.0xa9.0xfe", "169.254.43518", "169.16689662", "0xa9fea9fe", "0XA9FEA9FE",
                          "025177524776", "::ffff:169.254.169.254", "::ffff:a9fe:a9fe", "[::ffff:a9fe:a9fe]",
                          "0:0:0:0:0:ffff:a9fe:a9fe"})
        EXPECT_TRUE(dial_blocked(h)) << h;
    // Near misses: neighbouring addresses, a negative number, and ::a9fe:a9fe, which lacks the
    // ffff group that marks a mapped IPv4 address. Loopback is not blocked either.
    for (const char* h : {"169.254.169.253", "2852039167", "+", "", "0xa9fea9fd", "169.254.43519", "::a9fe:a9fe",
                          "::ffff:a9fe:a9fd", "-2852039166", "metadata", "127.0.0.1", "::1"})
        EXPECT_FALSE(dial_blocked(h)) << h;
}

// An "ip4" host is a plain dotted quad or the entry is none at all: other spellings read as other
// addresses to other parsers.
TEST(ApiKnownPeers, AnIp4HostIsAStrictDottedQuad) {
    const std::string id(64, 'c');
    for (const char* host : {"0251.0376.0251.0376", "0xa9.0xfe.0xa9.0xfe", "169.254.43518", "0xa9fea9fe", "2852039166",
                             "127.0.0.01", "127.1", "1.2.3.4.5", "localhost", "1.2.3.256", " 1.2.3.4"}) {
        // Everything but the host is well formed, as the accepted entries of the same shape below
        // show, so the host alone causes the refusal.
        const std::string entry = std::string("/ip4/") + host + "/tcp/80/mf/" + id + "/api/80";
        EXPECT_FALSE(split_peer_entry(entry)) << entry;
        EXPECT_EQ(canonical_peer_entry(entry), std::nullopt) << entry;
        EXPECT_EQ(parse_peer_multiaddr(entry), std::nullopt) << entry;
        mw_core::config::Config config;
        EXPECT_EQ(resolve_peer_api_address({entry}, config, id), std::nullopt) << entry;
    }
    for (const char* host : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "10.20.30.40"}) {
        const std::string entry = std::string("/ip4/") + host + "/tcp/80/mf/" + id + "/api/80";
        EXPECT_EQ(canonical_peer_entry(entry), entry);
        EXPECT_EQ(parse_peer_multiaddr(entry), (std::optional<std::pair<std::string, uint16_t>>{{host, 80}}));
    }
    // Other host words keep their own forms; the metadata address is still no API host.
    mw_core::config::Config config;
    for (const char* entry : {"/ip6/::ffff:169.254.169.254/tcp/80/mf/", "/ip6/::ffff:a9fe:a9fe/tcp/80/mf/",
                              "/dns4/0xa9fea9fe/tcp/80/mf/"})
        EXPECT_EQ(resolve_peer_api_address({entry + id + "/api/80"}, config, id), std::nullopt) << entry;
}

// The highest sum wins. In these entries the middle term is 50 for loopback, 100 for a private
// address and 150 for a public one, so 330 beats 260 and 360 beats both.
TEST(ApiKnownPeers, ResolvesAPeersApiByScore) {
    const std::string id(64, 'b');
    mw_core::config::Config config;
    const std::vector<std::string> known = {
        "/ip4/8.8.8.8/tcp/9418/mf/" + id,                       // no "api" part: no candidate
        "/ip4/127.0.0.1/tcp/1/mf/" + id + "/api/7879",          // 200 + 50 + 10
        "/ip4/10.0.0.2/tcp/9418/mf/" + id + "/api/1",           // 200 + 100 + 30
        "/ip4/169.254.169.254/tcp/9418/mf/" + id + "/api/2",    // never chosen
    };
    using P = std::optional<std::pair<std::string, uint16_t>>;
    EXPECT_EQ(resolve_peer_api_address({known[0], known[1]}, config, id), (P{{"127.0.0.1", 7879}}));
    EXPECT_EQ(resolve_peer_api_address(known, config, id), (P{{"10.0.0.2", 1}}));
    auto with_public = known;
    with_public.push_back("/ip4/9.9.9.9/tcp/4001/mf/" + id + "/api/3");  // 200 + 150 + 10
    EXPECT_EQ(resolve_peer_api_address(with_public, config, id), (P{{"9.9.9.9", 3}}));
    // Alone in the list it still yields nothing, so it is excluded rather than ranked low.
    EXPECT_EQ(resolve_peer_api_address({known[3]}, config, id), P{});
    config.bootstrap_peers = {"/ip4/5.6.7.8/tcp/9418/p2p/" + id + "/api/9000"};
    // The bootstrap entry is matched through its p2p part, having no mf part.
    EXPECT_EQ(resolve_peer_api_address({}, config, id), (P{{"5.6.7.8", 9000}}));
}

TEST(ApiKnownPeers, PassedOverEntriesAreNoCandidates) {
    const std::string id(64, 'b');
    mw_core::config::Config config;
    const std::vector<std::string> known = {
        "/ip4/127.0.0.1/tcp/1/mf/" + id + "/api/7879",  // 260
        "/ip4/9.9.9.9/tcp/4001/mf/" + id + "/api/3",    // 360, but only claimed by another daemon
    };
    const std::set<std::string> claimed = {known[1]};
    using P = std::optional<std::pair<std::string, uint16_t>>;
    EXPECT_EQ(resolve_peer_api_address(known, config, id), (P{{"9.9.9.9", 3}}));
    // With the 360 entry passed over, the one scoring 260 is left. Leaving out the last argument,
    // as above, passes over nothing.
    EXPECT_EQ(resolve_peer_api_address(known, config, id, &claimed), (P{{"127.0.0.1", 7879}}));
    const std::set<std::string> all(known.begin(), known.end());
    EXPECT_EQ(resolve_peer_api_address(known, config, id, &all), P{});
    // The configured bootstrap entry is this node's own choice, so it stays the fallback.
    config.bootstrap_peers = {"/ip4/5.6.7.8/tcp/9418/p2p/" + id + "/api/9000"};
    EXPECT_EQ(resolve_peer_api_address(known, config, id, &all), (P{{"5.6.7.8", 9000}}));
}

TEST(ApiKnownPeers, ResolvesPeerNames) {
    mw_core::config::Config config;
    auto own = mw_core::Identity::generate().peer_id();
    const std::string upper(64, 'C');
    EXPECT_EQ(resolve_peer_id(config, own, upper), upper);
    const std::string other(64, 'd');
    config.peer_names["bob"] = other;
    EXPECT_EQ(resolve_peer_id(config, own, "bob"), other);
    // "x" is no configured name; the characters after "#" are matched against the known id
    // instead.
    EXPECT_EQ(resolve_peer_id(config, own, "x#dddd"), other);
    EXPECT_EQ(resolve_peer_id(config, own, "nobody"), std::nullopt);
}
