/*
 * Pins down the signing identity, its text and file forms, and the lookups and digests built on
 * it. Keys and signatures are compared with fixed vectors computed elsewhere, so an error shared
 * by signing and verifying would still show. The file tests use temporary directories, and the
 * path and display name tests also override environment variables, whose guards must outlive the
 * calls that read them. Failure tests check the error kind, the message text or both, so rewording
 * a message can break them.
 */
#include "mw_core/identity.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"
#include "test_env.hpp"

using namespace mw_core;
using namespace mw_core::identity;

namespace {
// Vectors from Node's crypto module (independent of this code): seed = bytes 0..31.
constexpr const char* kPub = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// The first half of the literal is the point R and the second half the scalar S, 32 bytes each.
// The test for an unreduced S changes the second half only.
constexpr const char* kSigHello =
    "e645aa12ea3806bf0ed44ef320170e6953ccdef221c3ba47a5d733ad2ee29ac5"
    "d5a98966b35068b079186441a220c139d7404756cdeed83cc0d52f7c0d90270d";

Identity::Seed fixed_seed() {
    Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
    return s;
}

// The result is dereferenced unchecked, so the argument must be a valid hex literal.
std::vector<uint8_t> unhex(std::string_view s) { return *hex::decode(s); }

// Masking with 0777 drops the file type bits, so the result compares directly with modes such as
// 0600.
unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

// Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, which is why
// a signature can be compared with a constant.
TEST(Identity, PublicKeyAndSignatureMatchIndependentVectors) {
    auto id = Identity::from_seed(fixed_seed());
    EXPECT_EQ(id.peer_id().to_string(), kPub);
    auto sig = id.sign(std::string_view("hello marrowfen"));
    EXPECT_EQ(hex::encode(sig), kSigHello);
    auto msg = std::string_view("hello marrowfen");
    EXPECT_TRUE(verify_signature(id.peer_id(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), sig).has_value());
}

TEST(Identity, VerifyFailures) {
    auto id = Identity::from_seed(fixed_seed());
    auto sig = unhex(kSigHello);
    std::string msg = "hello marrowfen";
    std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());

    // Other bytes.
    std::string other = "hello marrowfeN";
    // Only the case of the last letter differs. The key and signature are well formed, so the
    // failure comes from the equation itself and is reported as VerificationFailed.
    auto r = verify_signature(id.peer_id(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size()), sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::VerificationFailed);
    EXPECT_EQ(r.error().message(), "signature verification failed");

    // 63-byte signature.
    std::vector<uint8_t> short_sig(sig.begin(), sig.end() - 1);
    // A wrong length is a malformed input and not a failed check, so the kind here is InvalidKey.
    // Callers can tell the two apart.
    r = verify_signature(id.peer_id(), m, short_sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::InvalidKey);
    EXPECT_TRUE(r.error().text().starts_with("invalid signature: ")) << r.error().text();

    // y = 2 is not on the curve.
    PeerId bad(*hex::decode32("0200000000000000000000000000000000000000000000000000000000000000"));
    // A PeerId can be built from 32 bytes that are no valid point. The error surfaces only here,
    // when the key is used.
    r = verify_signature(bad, m, sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("invalid public key: ")) << r.error().text();

    // S + L (not reduced) is refused even though it is congruent.
    auto unreduced = unhex(
        "e645aa12ea3806bf0ed44ef320170e6953ccdef221c3ba47a5d733ad2ee29ac5"
        "c27d7fc3cdb37a0850b55be4801aa04ed7404756cdeed83cc0d52f7c0d90271d");
    // L is the order of the base point, added in little-endian form: the first byte of S goes from
    // d5 to c2 (d5 + ed = 1c2, carry 1) and the last from 0d to 1d. Accepting it would give one
    // message a second valid signature under the same key.
    r = verify_signature(id.peer_id(), m, unreduced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::VerificationFailed);
}

TEST(Identity, SmallOrderKeyIsNotRefused) {
    // The neutral point as key, R = neutral, S = 0: valid for every message under the plain
    // RFC 8032 equation. A strict verifier would refuse it; ours must not.
    PeerId neutral(*hex::decode32("0100000000000000000000000000000000000000000000000000000000000000"));
    auto sig = unhex(
        "0100000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000");
    std::string msg = "anything";
    // With S = 0 the left side of the equation is the neutral point. The right side is R plus a
    // multiple of the key, both neutral, so it holds whatever the message hashes to.
    auto r = verify_signature(neutral, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), sig);
    EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST(Identity, SaveLoadRoundTripAtMode0600) {
    mw_test::TempDir dir;
    auto path = dir.path() / "a" / "b" / "identity.key";
    // A wider file already standing there is replaced at 0600.
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path) << "old"; }
    ::chmod(path.c_str(), 0644);
    auto id = Identity::generate();
    ASSERT_TRUE(id.save(path));
    // The file holds 32 raw bytes, neither hex text nor a header, which is the exact length that
    // load insists on.
    EXPECT_EQ(std::filesystem::file_size(path), 32u);
    EXPECT_EQ(file_mode(path), 0600u);
    auto back = Identity::load(path);
    ASSERT_TRUE(back);
    // Equal peer ids show that the reloaded key has the same public half.
    EXPECT_EQ(back->peer_id(), id.peer_id());
    // No temporary files left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(Identity, SaveFailureKeepsTheOldKey) {
    mw_test::TempDir dir;
    auto path = dir.path() / "identity.key";
    auto id = Identity::generate();
    ASSERT_TRUE(id.save(path));
    // Let writes past 10 bytes fail (works as root too): the new key cannot be written whole.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error that save can report.
    auto prev = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
    // back without privileges.
    struct rlimit lim = old;
    lim.rlim_cur = 10;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto other = Identity::generate();
    // The outcome is only stored here and checked after the limit and signal handler are restored,
    // since the limit covers the whole process, including a test log written to a file.
    auto r = other.save(path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, prev);
    EXPECT_FALSE(r);
    auto back = Identity::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peer_id(), id.peer_id());
    // One entry means that the old key is still there and the failed attempt left no partial file
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Identity, LoadWrongLengths) {
    mw_test::TempDir dir;
    // The lengths cover an empty file, one byte to either side of 32, and twice the size.
    for (size_t n : {0u, 31u, 33u, 64u}) {
        auto p = dir.path() / ("k" + std::to_string(n));
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
        auto r = Identity::load(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid key data: key file should be 32 bytes, got " + std::to_string(n));
    }
    // Whatever its size, a key file is never read whole: a sparse 3 GiB file and an endless
    // device are both refused at once.
    auto sparse = dir.path() / "sparse";
    { std::ofstream(sparse, std::ios::binary); }
    ASSERT_EQ(::truncate(sparse.c_str(), 3LL << 30), 0);
    auto big = Identity::load(sparse);
    ASSERT_FALSE(big);
    // The size in the message is the full 3 << 30 = 3221225472, so it comes from the file's length
    // and not from a count of bytes read.
    EXPECT_EQ(big.error().message(), "invalid key data: key file should be 32 bytes, got 3221225472");
    auto endless = Identity::load("/dev/zero");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), IdentityError::Kind::InvalidKey);
    auto r = Identity::load(dir.path() / "missing");
    ASSERT_FALSE(r);
    // A file that cannot be opened is a ReadError, while one with unsuitable content is
    // InvalidKey.
    EXPECT_EQ(r.error().kind(), IdentityError::Kind::ReadError);
    EXPECT_TRUE(r.error().message().starts_with("failed to read key file: No such file or directory"));
}

// The rows fix the order of the checks: odd length first, then the characters, then the decoded
// size. "zz" plus 61 digits makes 63 characters, so it is reported as odd and not as a bad
// character. Empty input is valid hex for zero bytes and fails only on size.
TEST(PeerIdText, HexReadingFailures) {
    const std::string ok64 = std::string(kPub);
    struct Case {
        std::string input;
        std::string message;
    } cases[] = {
        {ok64.substr(0, 63), "invalid key data: invalid hex: Odd number of digits"},
        {"zz" + ok64.substr(0, 61), "invalid key data: invalid hex: Odd number of digits"},
        {ok64.substr(0, 62), "invalid key data: expected 32 bytes"},
        {ok64 + "00", "invalid key data: expected 32 bytes"},
        {"0x" + ok64.substr(0, 62), "invalid key data: invalid hex: Invalid character 'x' at position 1"},
        {ok64.substr(0, 10) + " " + ok64.substr(11), "invalid key data: invalid hex: Invalid character ' ' at position 10"},
        {ok64.substr(0, 5) + "g" + ok64.substr(6), "invalid key data: invalid hex: Invalid character 'g' at position 5"},
        {ok64.substr(0, 20) + "\n" + ok64.substr(21), "invalid key data: invalid hex: Invalid character '\\n' at position 20"},
        {"", "invalid key data: expected 32 bytes"},
    };
    // Positions in the messages count from zero, so the x of "0x" is at 1. A newline is shown
    // escaped, which keeps the message on one line.
    for (const auto& c : cases) {
        auto r = PeerId::from_str(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
    }
}

TEST(PeerIdText, CaseInsensitiveReadLowercaseWrite) {
    std::string upper(kPub);
    // toupper needs a value in the unsigned char range, hence the cast before the call.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto a = PeerId::from_str(kPub), b = PeerId::from_str(upper);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(b->to_string(), kPub);
}

TEST(PeerName, ShortTag) {
    auto p = *PeerId::from_str("3fa9000000000000000000000000000000000000000000000000000000000000");
    PeerName n{"alice", p};
    // The tag uses the first four hex digits of the peer id, that is, its first two bytes.
    EXPECT_EQ(n.discriminator(), "3fa9");
    EXPECT_EQ(n.short_tag(), "alice#3fa9");
}

TEST(Paths, IdentityEnvAndNoHome) {
    mw_test::TempDir dir;
    // Cleared so that a setting on the machine running the tests cannot move the paths away from
    // HOME.
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    {
        mw_test::ScopedEnv home("HOME", dir.path().string());
        EXPECT_EQ(default_key_path(), dir.path() / ".config" / "marrowfen" / "identity.key");
        EXPECT_EQ(default_name_path(), dir.path() / ".config" / "marrowfen" / "display_name");
        {
            mw_test::ScopedEnv e("MARROWFEN_IDENTITY", "  /tmp/x/key.bin \t");
            EXPECT_EQ(identity_key_path(), std::filesystem::path("/tmp/x/key.bin"));
        }
        {
            // A blank override counts as not set, so the default path applies instead of an empty
            // one.
            mw_test::ScopedEnv e("MARROWFEN_IDENTITY", "   ");
            EXPECT_EQ(identity_key_path(), default_key_path());
        }
    }
    // The inner HOME guard has ended with its block. With no HOME at all, the home directory is
    // expected to come from the user's passwd entry.
    mw_test::ScopedEnv home("HOME", std::nullopt);
    auto pw = mw_test::passwd_file_home();
    ASSERT_TRUE(pw) << "this user has no line in /etc/passwd";
    EXPECT_EQ(default_key_path(), *pw / ".config" / "marrowfen" / "identity.key");
    EXPECT_EQ(default_name_path(), *pw / ".config" / "marrowfen" / "display_name");
}

TEST(DisplayName, TrimmedOnReadAndWrite) {
    mw_test::TempDir dir;
    mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    mw_test::ScopedEnv home("HOME", dir.path().string());
    EXPECT_FALSE(load_display_name());
    std::filesystem::create_directories(default_name_path().parent_path());
    { std::ofstream(default_name_path()) << "   laptop  \n"; }
    EXPECT_EQ(load_display_name(), "laptop");
    { std::ofstream(default_name_path()) << " \n\t "; }
    EXPECT_FALSE(load_display_name());
    ASSERT_TRUE(save_display_name("  desk top  "));
    EXPECT_EQ(*fs::read_file(default_name_path()), "desk top");
    // Saving a blank name succeeds and leaves an empty file in place of the old name. Loading then
    // reports no name, just as it does when the file is missing.
    ASSERT_TRUE(save_display_name("   "));
    EXPECT_EQ(*fs::read_file(default_name_path()), "");
    EXPECT_FALSE(load_display_name());
}

// Unicode whitespace goes from both ends; bytes that are not one well-formed UTF-8 sequence are
// never whitespace, however they decode when their bits are read loosely.
TEST(Trim, UnicodeSpaceAndMalformedBytes) {
    struct Case {
        std::string in, out;
    };
    // Loose decoding would go wrong on several rows: C0 A0 and E0 80 A0 both yield 0x20, a space,
    // and C2 followed by a plain space yields U+00A0. In the F0 row only the real space at the end
    // is removed, and the bytes before it stay.
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                  // U+00A0, U+3000
        {"\xE2\x80\x83x\xE2\x80\xA9", "x"},             // U+2003, U+2029
        {"x-2" + std::string(33, '\x88'), "x-2" + std::string(33, '\x88')},
        {std::string(40, '\x88'), std::string(40, '\x88')},
        {"\xC2 x", "\xC2 x"},                              // a lead byte, then a plain space
        {"a\xC0\xA0", "a\xC0\xA0"},                        // overlong form of a space
        {"a\xE0\x80\xA0", "a\xE0\x80\xA0"},
        {"\x80\xA0" "a", "\x80\xA0" "a"},                        // stray continuation bytes
        {"a\xF0\x80\x80\x80\xA0 ", "a\xF0\x80\x80\x80\xA0"},
        {"\xE2\x80 ", "\xE2\x80"},
        {" ", ""},
        {"", ""},
    };
    // The input is printed as hex on failure, since malformed bytes may not show in a terminal.
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << hex::encode(std::span(
        reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
}

// An empty name still hashes the prefix, owner and separator. The 100-byte name alone exceeds one
// 64-byte SHA-256 block, so that row also covers hashing across blocks. Changing the layout of the
// input would change the address of existing repositories.
TEST(RepoAddress, MatchesIndependentDigests) {
    auto owner = *PeerId::from_str(kPub);
    // SHA-256 of "marrowfen:repo:" || owner || ":" || "r" * n, from Node's crypto.
    EXPECT_EQ(hex::encode(repo_address(owner, "")), "e469a4241a4508c1d3541dc0108ce67683def232ef4d7220cda1ec2ecc01d4d3");
    EXPECT_EQ(hex::encode(repo_address(owner, std::string(16, 'r'))),
              "01574647bd9c9f39aee589ebc21f31aaba593a9456fb90cc585d21ea3a9831bf");
    EXPECT_EQ(hex::encode(repo_address(owner, std::string(100, 'r'))),
              "49d5b2993a25cc20ce8ee21bab7d2bd4dfb53adcb7dba02043bd18ec69faf2f9");
}
