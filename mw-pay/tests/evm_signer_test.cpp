/*
 * Signs EVM transfers with a key from an encrypted key store and through an outside shell command,
 * and compares the results with fixed bytes. The fixture writes a key store file before each of
 * its tests; some tests then alter it or pass it to build_signer, which picks the signer and finds
 * the password. Failures are compared by their exact text, so a change of wording in the signers
 * shows up here too.
 */
#include "mw_pay/evm_signer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../mw-core/tests/test_env.hpp"
#include "evm_vectors.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/hex.hpp"

using namespace mw_compute::evm;
namespace fs = std::filesystem;
namespace v = evm_vectors;

namespace {

// Opening the stream truncates an existing file, which the tests that write the same path again
// rely on. The temporary stream is closed before the function returns.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string hex(const std::vector<uint8_t>& b) { return mw_core::hex::encode(b); }

// In the raw transactions below these bytes follow 94, the RLP header of a 20-byte string (0x80 +
// 20).
constexpr std::string_view kTo = "0xabababababababababababababababababababab";

// The fixed gas values can be found in the expected bytes: the price 100,000,000 is 05f5e100
// behind the header 84, and the limit 21,000 is 5208 behind 82.
EvmTransfer transfer(uint64_t nonce, uint64_t value, uint64_t chain_id, std::string_view to = kTo) {
    return {.to = std::string(to), .value_wei = value, .nonce = nonce, .gas_price_wei = 100'000'000,
            .gas_limit = 21000, .chain_id = chain_id};
}

// A signer over the key store made by the independent script (1000 iterations: quick to open).
class EmbeddedSignerTest : public ::testing::Test {
protected:
    void SetUp() override { spit(keystore, v::kForeignKeystore); }
    EmbeddedSigner signer() {
        // A failure is reported with EXPECT because the ASSERT macros need a function that returns
        // void.
        auto s = EmbeddedSigner::from_keystore(keystore, v::kForeignPassword);
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }
    // Must be declared before keystore, whose initializer reads this folder's path.
    mw_test::TempDir tmp;
    fs::path keystore = tmp.path() / "key.json";
};


TEST(RlpIntBytes, DropsLeadingZeroBytes) {
    // The array is a big-endian number, so index 31 is its lowest byte. Zero has no significant
    // bytes and becomes an empty string, as RLP demands.
    std::array<uint8_t, 32> x{};
    EXPECT_TRUE(rlp_int_bytes(x).empty());
    x[31] = 1;
    EXPECT_EQ(rlp_int_bytes(x), std::vector<uint8_t>{1});
    // Only the byte at index 0 is still zero, so 31 bytes remain. The high bit of 0x80 adds no
    // padding byte, as it would in a signed encoding such as DER.
    x[1] = 0x80;
    EXPECT_EQ(rlp_int_bytes(x).size(), 31u);
    x[0] = 0x7f;
    EXPECT_EQ(rlp_int_bytes(x).size(), 32u);
}

TEST_F(EmbeddedSignerTest, SignsLikeTheIndependentComputation) {
    auto s = signer();
    EXPECT_EQ(s.address(), v::kAddress);
    struct Case {
        const char* what;
        EvmTransfer t;
        std::string_view raw;
    };
    // The value v is twice the chain id plus 35 plus the recovery id. For chain 42161 that gives
    // 84357 or 84358, written as 83014985 or 83014986; for chain 10 it gives 55 or 56, and 56 is
    // the single byte 38. Without the chain id in v and in the signed hash, the transfer could be
    // replayed on another chain.
    const Case cases[] = {
        {"one coin on chain 1",
         {.to = "0x3535353535353535353535353535353535353535",
          .value_wei = 1'000'000'000'000'000'000ull, .nonce = 9, .gas_price_wei = 20'000'000'000ull, .gas_limit = 21000,
          .chain_id = 1},
         "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a0499aa1110848b179aa0f"
         "228e20faa3ba68b350e1feeab49638c6b8ce40ea56aea0053ec9b43dcea26f8d10b43a44bdfafae5b1b26462367921079005d4d274e06d"},
        // nonce and value 0 are the empty string 0x80
        {"zero nonce and value on base", transfer(0, 0, 8453),
         "f865808405f5e10082520894abababababababababababababababababababab808082422ea09c25d445f25cdd85deff4ecd9eb86b22ac"
         "c5753322e5c1f4ffa2d1eb6d757e3ba046a8be474a4b827f0e9c50f7e59eb9549c16179df0df74184066666a32ea7a92"},
        // v = 56 on optimism; upper-case hex in the destination
        {"upper-case destination on optimism",
         transfer(7, 123456789, 10, "0xABABABABABABABABABABABABABABABABABABABAB"),
         "f867078405f5e10082520894abababababababababababababababababababab84075bcd158038a095d17e0ec136cb591ae28e70ddffec"
         "e5572c14cc891122a70abb45803e337931a078d842bf455c52c689ed1ed6b001946c7006abc21b5dbcdb460e8da0db16ba13"},
        // v = 84358 and 84357 on arbitrum
        {"arbitrum, recovery id 1", transfer(1, 1'000'000'000'000'000, 42161),
         "f86d018405f5e10082520894abababababababababababababababababababab87038d7ea4c680008083014986a09d5317e9d4ef940991"
         "f67ef26c7601cbf1a1b29c00f59af36381dcb785521dbda02a2b222320bf17b22cd4d252babff2acfe2fb3ba09fd2fa624acdbd7f7e99dd9"},
        {"arbitrum, recovery id 0", transfer(6, 1'000'000'000'000'000, 42161),
         "f86d068405f5e10082520894abababababababababababababababababababab87038d7ea4c680008083014985a0e16692f73dbd085bbb"
         "320b957141b5c8dc1d636910c12d7185e4468863560853a07388a5f72deea4178bdc5a823c42b64e7ba49167b2d79f32b539ef1a51f30f31"},
        // s and r whose first byte is zero are written in 31 bytes
        {"short s", transfer(44, 1'000'000'000'000'000, 42161),
         "f86c2c8405f5e10082520894abababababababababababababababababababab87038d7ea4c680008083014986a0353239c4d3b0ccfc7f"
         "9e8d2e1d4f8b4597005213e829d3bd0a4a2a14c6208cd89f8528cf23912eadbda37261cb0b084a1fc5a2e95033f816d0a5a30c0dec4c70"},
        {"short r", transfer(201, 1'000'000'000'000'000, 42161),
         "f86d81c98405f5e10082520894abababababababababababababababababababab87038d7ea4c6800080830149859f899d7f8ada12438d"
         "40093a10edabf98789365b3378d0c20eb4b6084136ebaba068fb5ab9159c9300dd6e43d60861e279926c1d19cd51e1e5c90558b98c422c5d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing with a fixed text works only if signing is deterministic: the same key and
        // transfer must give the same signature, which a random signing nonce would break.
        auto raw = s.sign_transfer(c.t);
        ASSERT_TRUE(raw) << raw.error();
        EXPECT_EQ(hex(*raw), c.raw);
    }

    // Shared by several threads at once, each gets the same bytes.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes to its own element and no lock is
    // needed.
    std::vector<std::string> out(4);
    for (size_t i = 0; i < out.size(); ++i)
        threads.emplace_back([&, i] { out[i] = hex(*s.sign_transfer(cases[1].t)); });
    // The results may be read only after the joins, which also keep the signer and the captured
    // locals alive for the threads.
    for (auto& t : threads) t.join();
    for (const auto& o : out) EXPECT_EQ(o, cases[1].raw);
}

TEST(EmbeddedSigner, SignsThePublishedReplayProtectionExample) {
    mw_test::TempDir tmp;
    auto path = tmp.path() / "example.json";
    auto secret = *mw_core::hex::decode32(v::kExampleSecret);
    // The address has to belong to this secret, because from_keystore compares the two when it
    // opens the file.
    ASSERT_TRUE(mw_compute::keystore::create_keystore(path, secret, "pw", "0x3825630909236658b4f25c45c68bed3323f82bb0"));
    auto s = EmbeddedSigner::from_keystore(path, "pw");
    ASSERT_TRUE(s) << s.error();
    // The same transfer as the first case above with another key: the expected bytes agree up to
    // and including v and differ in r and s.
    auto raw = s->sign_transfer({.to = "0x3535353535353535353535353535353535353535",
                                 .value_wei = 1'000'000'000'000'000'000ull,
                                 .nonce = 9,
                                 .gas_price_wei = 20'000'000'000ull,
                                 .gas_limit = 21000,
                                 .chain_id = 1});
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(hex(*raw),
              "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195fe"
              "537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
}

TEST_F(EmbeddedSignerTest, RefusesBadDestinations) {
    auto s = signer();
    // The text is decoded first and its length checked afterwards, so 39 digits are reported as
    // odd and not as a wrong size. Positions count from after a removed 0x: the z is at 0. An
    // upper-case 0X is not removed, which puts its X at position 1. The rows with 38 and 42 digits
    // decode to 19 and 21 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"0x" + std::string(38, 'a'), "destination must be 20 bytes"},
        {"0x" + std::string(42, 'a'), "destination must be 20 bytes"},
        {std::string(40, 'a'), ""},  // no prefix is fine
        {"0X" + std::string(40, 'a'), "Invalid character 'X' at position 1"},
        {"0xzz" + std::string(38, 'a'), "Invalid character 'z' at position 0"},
        {"0x" + std::string(39, 'a'), "Odd number of digits"},
        {"0", "Odd number of digits"},
    };
    for (const auto& [to, error] : cases) {
        auto raw = s.sign_transfer(transfer(1, 1, 1, to));
        if (error.empty())
            EXPECT_TRUE(raw) << to;
        else
            EXPECT_EQ(raw.error(), error) << to;
    }
}

TEST_F(EmbeddedSignerTest, RefusesAKeyStoreWhoseAddressIsNotItsKey) {
    std::string text(v::kForeignKeystore);
    // Just the address text changes and the encrypted key stays intact, so the file still opens
    // and the mismatch is what gets reported.
    text.replace(text.find(v::kAddress), v::kAddress.size(), "0x3825630909236658b4f25c45c68bed3323f82bb0");
    spit(keystore, text);
    EXPECT_EQ(EmbeddedSigner::from_keystore(keystore, v::kForeignPassword).error(),
              "keystore address does not match its key");
    // The same altered file with a wrong password gives the password error, since the address can
    // be compared only after the key has been decrypted.
    EXPECT_EQ(EmbeddedSigner::from_keystore(keystore, "nope").error(), "bad password or corrupt keystore");
}

TEST_F(EmbeddedSignerTest, BuildChoosesTheSignerAndFindsThePassword) {
    // A value set in the caller's environment would otherwise satisfy the case below that expects
    // no password to be found.
    mw_test::ScopedEnv no_env("MARROWFEN_EVM_KEY_PASSWORD", std::nullopt);
    auto pw_file = tmp.path() / "pw";
    // The extra line ends must be cut off, or the key store would not open with this password.
    spit(pw_file, std::string(v::kForeignPassword) + "\r\n\n");
    // A command that leaves a trace when it runs.
    auto marker = tmp.path() / "ran";
    // The output 00 is valid hex, so the command would also succeed as a signer. That makes the
    // marker file the evidence of which signer was used.
    std::string command = "touch '" + marker.string() + "'; echo 00";
    // The key store's address in upper case; the comparison with from_address has to ignore case
    // for the next call to succeed.
    const std::string upper_from = "0x2C7536E3605D9C16A7A3D7B1898E529396A65C23";

    // With both a key store and a command configured, the key store wins.
    auto both = build_signer(upper_from, command, keystore, pw_file);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ((*both)->address(), v::kAddress);
    EXPECT_TRUE((*both)->sign_transfer(transfer(0, 0, 8453)));
    // Checked after a signature was made, because the command runs on signing and not when the
    // signer is built.
    EXPECT_FALSE(fs::exists(marker));

    // Both addresses appear in lower case in the message, the key store's own first.
    EXPECT_EQ(build_signer("0xabababababababababababababababababababab", "", keystore, pw_file).error(),
              "keystore address 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23 does not match from_address "
              "0xabababababababababababababababababababab");
    EXPECT_EQ(build_signer(v::kAddress, "", keystore, std::nullopt).error(),
              "keystore needs key_password_file or MARROWFEN_EVM_KEY_PASSWORD");
    // A configured password file that cannot be read gives the system's error, not the message
    // about a missing password.
    EXPECT_EQ(build_signer(v::kAddress, "", keystore, tmp.path() / "absent").error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(build_signer(v::kAddress, "", std::nullopt, std::nullopt).error(),
              "no signer configured: set keystore_path or signer_command");

    // The command signer keeps the address as written, unchecked.
    auto cmd = build_signer("not an address", command, std::nullopt, pw_file);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ((*cmd)->address(), "not an address");
    // The echoed 00 is decoded to one zero byte and returned as it is; the command signer does not
    // check that the output is a signed transaction.
    EXPECT_EQ(*(*cmd)->sign_transfer(transfer(0, 0, 1)), std::vector<uint8_t>{0});
    // Shows that the command does leave its trace, which gives the earlier check for no marker its
    // meaning.
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(EmbeddedSignerTest, PasswordsFromTheEnvironmentKeepTheirWhiteSpace) {
    {
        mw_test::ScopedEnv env("MARROWFEN_EVM_KEY_PASSWORD", std::string(v::kForeignPassword));
        auto s = build_signer(v::kAddress, "", keystore, std::nullopt);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(*read_key_password(std::nullopt), v::kForeignPassword);
    }
    {
        // Reaching the decryption error shows that the variable was read and used, as opposed to
        // the message for an absent password.
        mw_test::ScopedEnv env("MARROWFEN_EVM_KEY_PASSWORD", "hunter2");
        EXPECT_EQ(build_signer(v::kAddress, "", keystore, std::nullopt).error(), "bad password or corrupt keystore");
    }
    {
        // These two bytes are not valid UTF-8, and such a value is treated like a variable that is
        // not set.
        mw_test::ScopedEnv env("MARROWFEN_EVM_KEY_PASSWORD", "\xff\xfe");
        EXPECT_EQ(read_key_password(std::nullopt).error(),
                  "keystore needs key_password_file or MARROWFEN_EVM_KEY_PASSWORD");
    }
    // A password file of line ends alone is the empty password; inner line ends stay.
    auto pw = tmp.path() / "pw";
    // Cutting stops at the first character from the end that is neither CR nor LF, so the space
    // before \r stays part of the password, as does the leading one.
    for (auto [content, want] : {std::pair{"\r\n\r\n", ""}, std::pair{"a\nb\n", "a\nb"}, std::pair{" x \r", " x "}}) {
        spit(pw, content);
        EXPECT_EQ(read_key_password(pw), want);
    }
}

TEST(CommandSigner, RunsTheCommandWithTheTransferInItsEnvironment) {
    mw_test::TempDir tmp;
    auto seen = tmp.path() / "seen";
    // stdin is empty, stderr is ignored; the output has a prefix and a line end.
    std::string script = "env | grep '^TX_' | sort > '" + seen.string() + "'; cat; echo noise >&2; printf '0xF86C09ab\\n'";
    // The script's cat returns at once on empty input; with an inherited stdin it could wait for
    // input or add text in front of the hex.
    CommandSigner s(script, "0xFrom");
    EXPECT_EQ(s.address(), "0xFrom");
    // The destination is too short for an address, yet it goes to the command as written: checking
    // it is left to the command, unlike in EmbeddedSigner.
    auto raw = s.sign_transfer({.to = "0xAbC", .value_wei = 18446744073709551615ull, .nonce = 0, .gas_price_wei = 7,
                                .gas_limit = 21000, .chain_id = 42161});
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(*raw, (std::vector<uint8_t>{0xf8, 0x6c, 0x09, 0xab}));
    // The script sorts the variables, so their order is stable, and an added or missing TX_
    // variable changes this text. Numbers are passed in decimal, up to the largest 64-bit value.
    EXPECT_EQ(*mw_core::fs::read_file(seen),
              "TX_CHAIN_ID=42161\nTX_GAS_LIMIT=21000\nTX_GAS_PRICE_WEI=7\nTX_NONCE=0\nTX_TO=0xAbC\n"
              "TX_VALUE_WEI=18446744073709551615\n");
}

TEST(CommandSigner, OutputsAndFailures) {
    struct Case {
        const char* command;
        std::optional<std::string> raw;  // hex, or absent for a failure
        std::string error;
    };
    // White space around the output and one 0x are removed before decoding, so 0x0xab leaves 0xab
    // with an x at position 1. No output at all counts as success with zero bytes. The exit status
    // comes before the output: valid hex followed by exit 3 is a failure. The kill case ends the
    // shell itself, since $$ is its own process id.
    const Case cases[] = {
        {"echo '  abcd  '", "abcd", ""},
        {"true", "", ""},
        {"printf 0x", "", ""},
        {"echo 0xabcd; exit 3", std::nullopt, "signer command failed with exit status: 3"},
        {"kill -9 $$", std::nullopt, "signer command failed with signal: 9 (SIGKILL)"},
        {"echo nothex", std::nullopt, "Invalid character 'n' at position 0"},
        {"echo 0xabc", std::nullopt, "Odd number of digits"},
        {"echo 0x0xab", std::nullopt, "Invalid character 'x' at position 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto raw = CommandSigner(c.command, "0x").sign_transfer(transfer(1, 1, 1));
        if (c.raw) {
            ASSERT_TRUE(raw) << raw.error();
            EXPECT_EQ(hex(*raw), *c.raw);
        } else {
            ASSERT_FALSE(raw);
            EXPECT_EQ(raw.error(), c.error);
        }
    }
    // No shell to start.
    mw_test::ScopedEnv path("PATH", "/nonexistent");
    auto raw = CommandSigner("echo 00", "0x").sign_transfer(transfer(1, 1, 1));
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), "No such file or directory (os error 2)");
}

}  // namespace
