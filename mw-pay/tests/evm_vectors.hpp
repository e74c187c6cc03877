#pragma once
// Expected values computed by tests/js/evm/vectors.mjs (noble's Keccak-256 and secp256k1, Node's
// PBKDF2 and ChaCha20-Poly1305), pasted here.
#include <string>
#include <string_view>
#include <utility>

namespace evm_vectors {

inline const std::pair<std::string, std::string_view> kKeccak[] = {
    {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
    {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
    {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
    {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
    {std::string(137, 'a'), "d869f639c7046b4929fc92a4d988a8b22c55fbadb802c0c66ebcd484f1915f39"},
    {std::string(300, 'b'), "fc7c8aa717dd9bb0958a45e6949f281d17b04ff68481626642fcf9daf36db4e8"},
};

// The key of the replay-protection worked example (0x46 repeated) and the key of the other vectors.
inline constexpr std::string_view kExampleSecret = "4646464646464646464646464646464646464646464646464646464646464646";
inline constexpr std::string_view kSecret = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr std::string_view kAddress = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";

inline constexpr std::pair<std::string_view, std::string_view> kAddresses[] = {
    {kExampleSecret, "0x9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f"},
    {kSecret, kAddress},
};

// PBKDF2-HMAC-SHA256("correct horse", bytes 00..1f, 210000 iterations).
inline constexpr std::string_view kPassphraseKey = "d132f4b3ef8165c70e74416ab2e9c4db85a57e329bffe460a3417e6efb5b1c33";

// kSecret sealed under "hunter2 " (with its trailing space), 1000 iterations, upper-case hex.
inline constexpr std::string_view kForeignPassword = "hunter2 ";
inline constexpr std::string_view kForeignKeystore =
    R"({"address":"0x2c7536e3605d9c16a7a3d7b1898e529396a65c23","crypto":{"cipher":"chacha20poly1305","kdf":"pbkdf2-sha256",)"
    R"("iterations":1000,"salt":"11111111111111111111111111111111","nonce":"222222222222222222222222",)"
    R"("ciphertext":"EFDF6980D1617CC9D81E3A71F461905535056FFAFDBD348697ECC4532D23C69ED9272D4B8BA8E18BC83EBC0B18A87D25"}})";

}  // namespace evm_vectors
