/*
 * Gives the tests predictable bytes, the digests expected for them and small file helpers. A test
 * makes bytes with content(n), stores them or cuts them with piece_of, and compares ids and piece
 * hashes with the table, whose digests were computed outside the code under test.
 */
#pragma once
// Test content, digests computed with hashlib (vectors/blob_vectors.py), and a scratch folder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mw_core/types.hpp"
#include "../../mw-core/tests/test_env.hpp"

namespace lfs_test {

// Byte i is (i * 7 + 3) % 251, as in vectors/blob_vectors.py.
inline std::vector<uint8_t> content(size_t n) {
    std::vector<uint8_t> out(n);
    // The pattern repeats after 251 bytes, which does not divide the piece size. Piece 0 therefore
    // starts with 3 and piece 1 with 201, so swapped pieces show up.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
    return out;
}

struct Vector {
    size_t size;
    const char* blob_id;
    // Empty for empty content; with a single piece its hash equals the blob id.
    std::vector<std::string> pieces;
};

inline const std::vector<Vector>& vectors() {
    static const std::vector<Vector> v = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
        {5, "c0a7188b4e87d64b5ff6dbedc69629b41ded38b08f0f79b85c5b63ed4a6b4646",
         {"c0a7188b4e87d64b5ff6dbedc69629b41ded38b08f0f79b85c5b63ed4a6b4646"}},
        {262144, "7b7155584ecdc4c6ce0af8d810351c508791a6d7b6db6b8a96cc551cd5620402",
         {"7b7155584ecdc4c6ce0af8d810351c508791a6d7b6db6b8a96cc551cd5620402"}},
        {262145, "4cdbfbeed4067345fba90630e9b9b0cd5481a43b24fe1965822164f89b147fa3",
         {"7b7155584ecdc4c6ce0af8d810351c508791a6d7b6db6b8a96cc551cd5620402",
          "4fb733bedb74fec8d65bedf056b935189a289e928b3302bec38a281814de523a"}},
        {600000, "9789d2fe663d53312adaa8d34351ca5a3e81a87e56bfed417f85d95f6a561e01",
         {"7b7155584ecdc4c6ce0af8d810351c508791a6d7b6db6b8a96cc551cd5620402",
          "b410d9e45222e8b0a7df56281b0989ffbe7d64a459d7e4fe82d09018d5ab101f",
          "c52b7bf283bc5918f0b7d37d7b23433ae266fbadbaeecccf9a50926ed16cfd93"}},
    };
    return v;
}

// Dereferences without a check, so the text must be a well-formed id.
inline mw_core::BlobId id_of(const char* hex) { return *mw_core::BlobId::from_str(hex); }

inline std::vector<uint8_t> piece_of(const std::vector<uint8_t>& data, size_t index, size_t piece = 262144) {
    size_t off = index * piece;
    // Clamps the last piece: index 2 of 600000 bytes covers 524288 to 600000. The index must not
    // start beyond the end of the data.
    size_t end = std::min(data.size(), off + piece);
    return {data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(end)};
}

using TempDir = mw_test::TempDir;

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so callers can read the file
    // at once.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as empty.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lfs_test
