#include "mw_lfs/blob.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "mw_core/hex.hpp"

namespace {

namespace fs = std::filesystem;
using mw_lfs::blob::BlobDownloadState;
using mw_lfs::blob::BlobMeta;
using namespace lfs_test;

TEST(BlobMeta, DigestsAndPieceBoundariesFromMemoryAndFile) {
    TempDir dir;
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v.size);
        auto data = content(v.size);
        auto mem = BlobMeta::from_data(data);
        EXPECT_EQ(mem.blob_id.to_string(), v.blob_id);
        EXPECT_EQ(mem.total_size, v.size);
        EXPECT_EQ(mem.piece_size, 262144u);
        EXPECT_EQ(mem.piece_hashes, v.pieces);

        auto path = dir.path() / std::to_string(v.size);
        write_file(path, data);
        auto file = BlobMeta::from_file(path);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(*file, mem);
    }
}

TEST(BlobMeta, PieceSizeRule) {
    constexpr uint64_t MiB = 1024 * 1024;
    struct Case {
        uint64_t size, piece;
    } cases[] = {
        {0, 262144},          {100 * MiB - 1, 262144},  {100 * MiB, MiB},
        {1024 * MiB - 1, MiB}, {1024 * MiB, 4 * MiB},    {50ull * 1024 * MiB, 4 * MiB},
    };
    for (auto c : cases) EXPECT_EQ(mw_lfs::blob::piece_size_for(c.size), c.piece) << c.size;
}

TEST(BlobMeta, FromFileReportsTheSystemError) {
    TempDir dir;
    auto r = BlobMeta::from_file(dir.path() / "absent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(BlobMeta, VerifyPiece) {
    auto data = content(262145);
    auto meta = BlobMeta::from_data(data);
    auto p0 = piece_of(data, 0), p1 = piece_of(data, 1);
    EXPECT_TRUE(meta.verify_piece(0, p0));
    EXPECT_TRUE(meta.verify_piece(1, p1));
    EXPECT_FALSE(meta.verify_piece(1, p0));
    EXPECT_FALSE(meta.verify_piece(2, p1));  // index equal to the piece count
    auto bad = p1;
    bad[0] ^= 1;
    EXPECT_FALSE(meta.verify_piece(1, bad));
    // The hash is compared as text: an uppercase copy of the right digest does not match.
    auto upper = meta;
    for (char& c : upper.piece_hashes[1]) c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(upper.verify_piece(1, p1));
}

TEST(BlobDownloadState, CollectsOnlyVerifiedPiecesAndAssembles) {
    TempDir dir;
    auto data = content(600000);
    BlobDownloadState state(BlobMeta::from_data(data));
    EXPECT_FALSE(state.is_complete());

    auto corrupt = piece_of(data, 1);
    corrupt.back() ^= 0x80;
    EXPECT_FALSE(state.receive_piece(1, corrupt));
    EXPECT_FALSE(state.pieces()[1].has_value());
    EXPECT_FALSE(state.receive_piece(3, piece_of(data, 2)));  // no such slot

    EXPECT_TRUE(state.receive_piece(2, piece_of(data, 2)));
    EXPECT_TRUE(state.receive_piece(0, piece_of(data, 0)));
    EXPECT_TRUE(state.receive_piece(0, piece_of(data, 0)));  // a second valid copy replaces the first
    EXPECT_EQ(state.pieces_done(), 2u);

    auto out = dir.path() / "a" / "b" / "blob";
    auto early = state.assemble_to_file(out);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "download not complete");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir.path() / "a"));

    EXPECT_TRUE(state.receive_piece(1, piece_of(data, 1)));
    EXPECT_TRUE(state.is_complete());
    ASSERT_TRUE(state.assemble_to_file(out));
    EXPECT_EQ(read_bytes(out), data);
}

TEST(BlobDownloadState, EmptyBlobIsCompleteAtOnce) {
    TempDir dir;
    BlobDownloadState state(BlobMeta::from_data({}));
    EXPECT_TRUE(state.is_complete());
    auto out = dir.path() / "empty";
    ASSERT_TRUE(state.assemble_to_file(out));
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(BlobMeta, JsonForms) {
    auto meta = BlobMeta::from_data(content(262145));
    const auto& v = vectors()[3];
    std::string pretty = std::string("{\n") +                                //
                         "  \"blob_id\": \"" + v.blob_id + "\",\n" +           //
                         "  \"total_size\": 262145,\n" +                       //
                         "  \"piece_size\": 262144,\n" +                       //
                         "  \"piece_hashes\": [\n" +                           //
                         "    \"" + v.pieces[0] + "\",\n" +                    //
                         "    \"" + v.pieces[1] + "\"\n" +                     //
                         "  ]\n" +                                             //
                         "}";
    EXPECT_EQ(meta.to_pretty_json(), pretty);
    std::string compact = std::string("{\"blob_id\":\"") + v.blob_id +
                          "\",\"total_size\":262145,\"piece_size\":262144,\"piece_hashes\":[\"" + v.pieces[0] + "\",\"" +
                          v.pieces[1] + "\"]}";
    EXPECT_EQ(meta.to_json(), compact);
    EXPECT_EQ(BlobMeta::from_json(pretty), meta);

    // Keys in any order, unknown keys skipped, upper-case id accepted; the array form in field order.
    std::string upper_id = v.blob_id;
    for (char& c : upper_id) c = static_cast<char>(std::toupper(c));
    auto shuffled = BlobMeta::from_json(std::string("{\"piece_hashes\":[\"") + v.pieces[0] + "\",\"" + v.pieces[1] +
                                        "\"],\"extra\":1,\"piece_size\":262144,\"total_size\":262145,\"blob_id\":\"" +
                                        upper_id + "\"}");
    ASSERT_TRUE(shuffled) << shuffled.error().with_path();
    EXPECT_EQ(*shuffled, meta);
    auto array = BlobMeta::from_json(std::string("[\"") + v.blob_id + "\",262145,262144,[\"" + v.pieces[0] + "\",\"" +
                                     v.pieces[1] + "\"]]");
    ASSERT_TRUE(array) << array.error().with_path();
    EXPECT_EQ(*array, meta);
}

TEST(BlobMeta, JsonRefusals) {
    const std::string id = vectors()[1].blob_id;
    struct Case {
        std::string text;
        std::string message;  // a part of the error text
    } cases[] = {
        {"{\"blob_id\":\"" + id + "\",\"total_size\":5,\"piece_hashes\":[]}", "missing field `piece_size`"},
        {"{\"blob_id\":\"abcd\",\"total_size\":5,\"piece_size\":1,\"piece_hashes\":[]}", "expected 32 bytes"},
        {"{\"blob_id\":\"zz\",\"total_size\":5,\"piece_size\":1,\"piece_hashes\":[]}", "Invalid character"},
        {"{\"blob_id\":\"" + id + "\",\"total_size\":\"5\",\"piece_size\":1,\"piece_hashes\":[]}", "invalid type"},
        {"{\"blob_id\":\"" + id + "\",\"total_size\":5,\"piece_size\":1,\"piece_hashes\":[7]}", "invalid type"},
        {"{\"blob_id\":\"" + id + "\",\"total_size\":-1,\"piece_size\":1,\"piece_hashes\":[]}", "u64"},
        {"\"text\"", "expected struct BlobMeta"},
        {"[\"" + id + "\",5]", "struct BlobMeta"},
        {"{\"blob_id\":", ""},
    };
    for (const auto& c : cases) {
        auto r = BlobMeta::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().with_path().find(c.message), std::string::npos) << c.text << " → " << r.error().with_path();
    }
}

TEST(BlobKeys, PrefixedDigests) {
    // sha256("marrowfen:blob:" || the 32 id bytes), sha256("marrowfen:collection:abc"), sha256("marrowfen:cache:k/1").
    auto hello = id_of("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(mw_core::hex::encode(mw_lfs::blob::blob_dht_address(hello)),
              "2968023946611cd83bd7bd2ac4dac52991b662aa210ce1a28abae029e20b810c");
    EXPECT_EQ(mw_core::hex::encode(mw_lfs::blob::collection_dht_address("abc")),
              "736f053a6fe097834b36b1f165fc9b6606ddaa4667ab1a5e87ca08abaa550d31");
    EXPECT_EQ(mw_core::hex::encode(mw_lfs::blob::cache_dht_address("k/1")),
              "8315dd4c9ba32c70e4e0c3bc0213babe5b349ab6715f51a5e88a99e59a6a3ba6");
}

}  // namespace
