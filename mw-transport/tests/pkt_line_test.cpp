#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "mw_transport/bundle_header.hpp"
#include "mw_transport/pkt_line.hpp"

using namespace std::string_literals;
namespace pktl = mw_transport::pkt_line;
namespace bh = mw_transport::bundle;

TEST(PktLine, LengthHeaders) {
    const std::pair<std::string, std::variant<size_t, std::string>> cases[] = {
        {"0034", size_t{0x30}},
        {"+01a", size_t{0x16}},
        {"0004", size_t{0}},
        {"1000", size_t{4092}},
        {"1001", "invalid pkt-line length: 4097"s},
        {"0003", "invalid pkt-line length: 3"s},
        {"0000", "invalid pkt-line length: 0"s},
        {"00zz", "invalid digit found in string"s},
        {"+", "invalid digit found in string"s},
        {"-004", "invalid digit found in string"s},
        {"\xff\xfe\x30\x30", "invalid utf-8 sequence in request header"s},
    };
    for (const auto& [header, want] : cases) {
        auto got = pktl::payload_length(header);
        if (std::holds_alternative<size_t>(want)) {
            ASSERT_TRUE(got) << header;
            EXPECT_EQ(*got, std::get<size_t>(want)) << header;
        } else {
            ASSERT_FALSE(got) << header;
            EXPECT_EQ(got.error(), std::get<std::string>(want)) << header;
        }
    }
}

TEST(PktLine, RequestsAsGitSendsThem) {
    // What `git ls-remote git://…/proj.git` sends after the length.
    auto r = pktl::parse_request("git-upload-pack /proj.git\0host=127.0.0.1:9418\0\0version=2\0"s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->service, "git-upload-pack");
    EXPECT_EQ(r->path, "/proj.git");
    r = pktl::parse_request("git-receive-pack /a b.git"s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/a b.git");
    // Invalid UTF-8 is replaced, never passed on.
    r = pktl::parse_request("git-upload-pack /p\xff.git\0"s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/p\xef\xbf\xbd.git");
    auto bad = pktl::parse_request("git-upload-pack\0host=x"s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid git request: git-upload-pack\0host=x"s);
}

TEST(BundleHeader, EndsAtTheBlankLineHoweverTheStreamIsCut) {
    const std::string header =
        "# v2 git bundle\n"
        "77957af3a616445680cbd062401be2698d63148c refs/heads/master\n"
        "77957af3a616445680cbd062401be2698d63148c HEAD\n\n";
    const std::string stream = header + "PACK\0\0\0\x02"s;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        bh::HeaderCollector c(1024);
        auto first = c.feed(std::string_view(stream).substr(0, cut));
        std::string rest;
        if (first == bh::HeaderCollector::State::Done) rest = c.take_rest();
        ASSERT_EQ(c.feed(std::string_view(stream).substr(cut)), bh::HeaderCollector::State::Done) << cut;
        rest += c.take_rest();
        EXPECT_EQ(c.header(), header) << cut;
        EXPECT_EQ(rest, stream.substr(header.size())) << cut;
    }
}

TEST(BundleHeader, RefusedPastTheLimit) {
    bh::HeaderCollector c(32);
    EXPECT_EQ(c.feed("# v2 git bundle\n"), bh::HeaderCollector::State::More);
    EXPECT_EQ(c.feed(std::string(40, 'a')), bh::HeaderCollector::State::TooLarge);
}

TEST(BundleHeader, StreamableForms) {
    const std::string ref = "77957af3a616445680cbd062401be2698d63148c refs/heads/master\n";
    EXPECT_TRUE(bh::streamable_header("# v2 git bundle\n" + ref + "\n"));
    EXPECT_TRUE(bh::streamable_header("# v3 git bundle\n@object-format=sha1\n" + ref + "\n"));
    EXPECT_FALSE(bh::streamable_header("# v3 git bundle\n@object-format=sha256\n" + ref + "\n"));
    EXPECT_FALSE(bh::streamable_header("# v3 git bundle\n@filter=blob:none\n" + ref + "\n"));
    EXPECT_FALSE(bh::streamable_header("# v2 git bundle\n-e6766955c6d14c7026f9e65312f62d958bb4dfb5 c2\n" + ref + "\n"));
    EXPECT_FALSE(bh::streamable_header("# v4 git bundle\n" + ref + "\n"));
    // A last line without its line break ends the header.
    EXPECT_TRUE(bh::streamable_header("# v2 git bundle\n77957af3a616445680cbd062401be2698d63148c HEAD"));
    EXPECT_FALSE(bh::streamable_header("# v2 git bundle\n-e6766955c6d14c7026f9e65312f62d958bb4dfb5"));
}
