/*
 * Checks how content is cut into pieces and hashed, how metadata is validated and turned into JSON
 * and back, and how a download gathers pieces into a file. Most tests build metadata from
 * generated content and then feed the matching pieces, or damaged ones, to the code under test.
 * Digests, JSON texts and error messages are compared with fixed expectations, so a change to any
 * of these formats shows up here. Each test that touches the disk works in its own temporary
 * directory.
 */
#include "mw_lfs/blob.hpp"

#include <gtest/gtest.h>

#include "lfs_fixtures.hpp"
#include "mw_core/hex.hpp"

namespace {

namespace fs = std::filesystem;
using mw_lfs::blob::BlobDownloadState;
using mw_lfs::blob::BlobMeta;
using namespace lfs_test;

// Metadata made in memory must match the fixed vectors, and metadata made from a file must equal
// the one made in memory, so both routes have to cut and hash alike.
TEST(BlobMeta, DigestsAndPieceBoundariesFromMemoryAndFile) {
    TempDir dir;
    for (const auto& v : vectors()) {
        // Names the content size in any failure below, as the same checks run for each vector.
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

// Each limit is tested on both sides: one byte below 100 MiB still gives 262144, while 100 MiB
// itself gives 1 MiB, and likewise 1024 MiB is the first size with 4 MiB pieces. Stores check
// received metadata against this rule, so moving a limit changes which metadata is accepted.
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
    // The exact text is part of the expectation: the system's message followed by the errno value,
    // here ENOENT.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(BlobMeta, VerifyPiece) {
    // One byte more than a full piece, so piece 0 has 262144 bytes and piece 1 a single byte.
    auto data = content(262145);
    auto meta = BlobMeta::from_data(data);
    auto p0 = piece_of(data, 0), p1 = piece_of(data, 1);
    EXPECT_TRUE(meta.verify_piece(0, p0));
    EXPECT_TRUE(meta.verify_piece(1, p1));
    // Intact data under the wrong index must fail, since each index has its own hash.
    EXPECT_FALSE(meta.verify_piece(1, p0));
    EXPECT_FALSE(meta.verify_piece(2, p1));  // index equal to the piece count
    auto bad = p1;
    bad[0] ^= 1;
    EXPECT_FALSE(meta.verify_piece(1, bad));
    // The hash is compared as text: an uppercase copy of the right digest does not match.
    auto upper = meta;
    // Digits have no upper case, so the check below relies on the digest containing at least one
    // letter.
    for (char& c : upper.piece_hashes[1]) c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(upper.verify_piece(1, p1));
}

TEST(BlobDownloadState, CollectsOnlyVerifiedPiecesAndAssembles) {
    TempDir dir;
    // Gives three pieces: two of 262144 bytes and a last one of 600000 - 524288 = 75712 bytes.
    auto data = content(600000);
    BlobDownloadState state(BlobMeta::from_data(data), dir.path() / "partial");
    EXPECT_FALSE(state.is_complete());

    auto corrupt = piece_of(data, 1);
    corrupt.back() ^= 0x80;
    EXPECT_FALSE(state.receive_piece(1, corrupt));
    // A refused piece leaves its slot open, so the good copy can still be taken further down.
    EXPECT_FALSE(state.has_piece(1));
    EXPECT_FALSE(state.receive_piece(3, piece_of(data, 2)));  // no such slot

    // Whole pieces are accepted without a call to open(), which piece_writer does need.
    EXPECT_TRUE(state.receive_piece(2, piece_of(data, 2)));
    EXPECT_TRUE(state.receive_piece(0, piece_of(data, 0)));
    EXPECT_TRUE(state.receive_piece(0, piece_of(data, 0)));  // a second valid copy replaces the first
    // Three accepted calls but two distinct pieces: the repeated piece 0 is counted once.
    EXPECT_EQ(state.pieces_done(), 2u);

    auto out = dir.path() / "a" / "b" / "blob";
    auto early = state.assemble_to_file(out);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "download not complete");
    EXPECT_FALSE(fs::exists(out));
    // Completeness has to be checked before the target's parent folders are created, or the early
    // attempt would leave "a" behind.
    EXPECT_FALSE(fs::exists(dir.path() / "a"));

    EXPECT_TRUE(state.receive_piece(1, piece_of(data, 1)));
    EXPECT_TRUE(state.is_complete());
    ASSERT_TRUE(state.assemble_to_file(out));
    EXPECT_EQ(read_bytes(out), data);
}

// An empty blob has no pieces, so none can be missing and no receive_piece call is needed.
// Assembling it must still create the file, with zero bytes.
TEST(BlobDownloadState, EmptyBlobIsCompleteAtOnce) {
    TempDir dir;
    BlobDownloadState state(BlobMeta::from_data({}), dir.path() / "partial");
    EXPECT_TRUE(state.is_complete());
    auto out = dir.path() / "empty";
    ASSERT_TRUE(state.assemble_to_file(out));
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

// Starts from valid metadata for two pieces, one piece and none, and spoils one property at a
// time, so that each refusal can be traced to its own rule.
TEST(BlobMeta, CheckDescribesRefusesMetadataThatCannotStandForTheBlob) {
    auto two = BlobMeta::from_data(content(262145));
    auto one = BlobMeta::from_data(content(5));
    auto none = BlobMeta::from_data({});
    // Takes the metadata by value, so a change made for one case does not leak into the others.
    auto with = [](BlobMeta m, auto change) {
        change(m);
        return m;
    };
    // The 1 TiB case also sets 4194304, the piece size the rule demands for that size; otherwise
    // the piece size check would answer first. 2^40 / 2^22 gives the 262144 pieces in its message.
    // A single piece covers the whole blob, so its hash must equal the blob id, and an empty blob
    // can have only the one id of empty content.
    struct Case {
        const char* name;
        BlobMeta meta;
        mw_core::BlobId wanted;
        std::string error;  // empty: accepted
    } cases[] = {
        {"two pieces", two, two.blob_id, ""},
        {"one piece", one, one.blob_id, ""},
        {"empty", none, none.blob_id, ""},
        {"other id", two, one.blob_id, "other blob id"},
        {"piece size off the rule", with(two, [](auto& m) { m.piece_size = 100; }), two.blob_id,
         "piece size 100 for 262145 bytes"},
        {"a hash too few", with(two, [](auto& m) { m.piece_hashes.pop_back(); }), two.blob_id,
         "1 piece hashes for 2 pieces"},
        {"size claims far more pieces", with(two, [](auto& m) { m.total_size = 1ull << 40; m.piece_size = 4194304; }),
         two.blob_id, "2 piece hashes for 262144 pieces"},
        {"uppercase hash", with(two, [](auto& m) { m.piece_hashes[1][0] = 'A'; }), two.blob_id,
         "a piece hash is not 64 lowercase hex digits"},
        {"short hash", with(two, [](auto& m) { m.piece_hashes[0].pop_back(); }), two.blob_id,
         "a piece hash is not 64 lowercase hex digits"},
        {"single piece of other content", with(one, [&](auto& m) { m.piece_hashes[0] = two.piece_hashes[1]; }),
         one.blob_id, "single piece with another digest"},
        {"empty blob under another id", with(none, [&](auto& m) { m.blob_id = one.blob_id; }), one.blob_id,
         "empty blob with another id"},
    };
    for (const auto& c : cases) {
        auto r = c.meta.check_describes(c.wanted);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            // Must be an ASSERT, because error() may be read only when the result holds an error.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "metadata does not describe the blob: " + c.error) << c.name;
        }
    }
}

TEST(BlobDownloadState, PiecesGoToTheirPlacesOnDiskAndAreReadBack) {
    TempDir dir;
    auto data = content(600000);
    auto partial = dir.path() / "d" / "partial";
    BlobDownloadState state(BlobMeta::from_data(data), partial);
    EXPECT_FALSE(state.piece_writer(0));  // not open yet
    // Creates the missing parent folder "d" along with the partial file.
    ASSERT_TRUE(state.open());
    EXPECT_TRUE(fs::exists(partial));

    // Streamed in small chunks, out of order.
    for (size_t i : {2u, 0u}) {
        auto w = state.piece_writer(i);
        ASSERT_TRUE(w);
        auto p = piece_of(data, i);
        EXPECT_EQ(w->expected_len(), p.size());
        // Piece 0 takes 262 chunks of 1000 bytes and a last one of 144; std::min keeps that last
        // subspan inside the piece.
        for (size_t off = 0; off < p.size(); off += 1000)
            ASSERT_TRUE(w->write(std::span(p).subspan(off, std::min<size_t>(1000, p.size() - off))));
        // The digest can be judged only when all bytes are in, so finish() gives the verdict, and
        // the piece is marked received only after it succeeds.
        ASSERT_TRUE(w->finish()) << w->error();
        state.mark_received(i);
    }
    EXPECT_EQ(state.pieces_done(), 2u);
    EXPECT_EQ(state.read_piece(2).value(), std::optional(piece_of(data, 2)));
    // A missing piece is a successful read with an empty optional, not an error.
    EXPECT_EQ(state.read_piece(1).value(), std::optional<std::vector<uint8_t>>{});

    // A piece that is corrupt, short or too long is refused by its writer and stays missing.
    auto p1 = piece_of(data, 1);
    auto corrupt = p1;
    corrupt[100] ^= 1;
    auto w = state.piece_writer(1);
    // The length is right, so the write itself succeeds and the flipped bit is noticed only by
    // finish().
    ASSERT_TRUE(w->write(corrupt));
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(w->error(), "piece digest mismatch");
    // Each attempt takes a fresh writer, which is possible because the refused one did not mark
    // the piece as held.
    w = state.piece_writer(1);
    ASSERT_TRUE(w->write(std::span(p1).first(10)));
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(w->error(), "piece of 10 bytes, expected 262144");
    w = state.piece_writer(1);
    auto longer = p1;
    longer.push_back(0);
    // Excess length is refused by write() already, without waiting for finish(): 262145 bytes do
    // not fit a place of 262144.
    EXPECT_FALSE(w->write(longer));
    EXPECT_EQ(w->error(), "piece longer than 262144 bytes");
    EXPECT_FALSE(state.has_piece(1));
    // A piece of the right digest but not the length of its place is refused too.
    EXPECT_FALSE(state.receive_piece(1, piece_of(data, 2)));

    // The refused attempts must not spoil the place: a good copy is still accepted and completes
    // the blob.
    EXPECT_TRUE(state.receive_piece(1, p1));
    ASSERT_TRUE(state.is_complete());
    // The partial file is compared directly, with no assembling step: pieces that came in the
    // order 2, 0, 1 must already lie in blob order.
    std::vector<uint8_t> on_disk = read_bytes(partial);
    EXPECT_EQ(on_disk, data);
}

TEST(BlobMeta, JsonForms) {
    auto meta = BlobMeta::from_data(content(262145));
    // Has to be the vector for 262145 bytes, since its id and both piece hashes are expected in
    // the text made from the metadata above.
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
    // Compared character by character, so key order, two-space indentation and the lack of a final
    // newline all count. The store writes this form to its metadata files.
    EXPECT_EQ(meta.to_pretty_json(), pretty);
    std::string compact = std::string("{\"blob_id\":\"") + v.blob_id +
                          "\",\"total_size\":262145,\"piece_size\":262144,\"piece_hashes\":[\"" + v.pieces[0] + "\",\"" +
                          v.pieces[1] + "\"]}";
    EXPECT_EQ(meta.to_json(), compact);
    // Reading the written text back must lose nothing.
    EXPECT_EQ(BlobMeta::from_json(pretty), meta);

    // Keys in any order, unknown keys skipped, upper-case id accepted; the array form in field order.
    std::string upper_id = v.blob_id;
    // The id is parsed into bytes, so its letter case does not matter, unlike the piece hashes,
    // which are kept and compared as text.
    for (char& c : upper_id) c = static_cast<char>(std::toupper(c));
    auto shuffled = BlobMeta::from_json(std::string("{\"piece_hashes\":[\"") + v.pieces[0] + "\",\"" + v.pieces[1] +
                                        "\"],\"extra\":1,\"piece_size\":262144,\"total_size\":262145,\"blob_id\":\"" +
                                        upper_id + "\"}");
    ASSERT_TRUE(shuffled) << shuffled.error().with_path();
    EXPECT_EQ(*shuffled, meta);
    // Without keys the position decides: id, total size, piece size, then the list of hashes.
    auto array = BlobMeta::from_json(std::string("[\"") + v.blob_id + "\",262145,262144,[\"" + v.pieces[0] + "\",\"" +
                                     v.pieces[1] + "\"]]");
    ASSERT_TRUE(array) << array.error().with_path();
    EXPECT_EQ(*array, meta);
}

TEST(BlobMeta, JsonRefusals) {
    // A well-formed id, so that the cases using it fail for their own defect and not for the id.
    // Of the two bad ids, "abcd" is proper hex but only two bytes long, while "zz" is not hex at
    // all.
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
        // Only a part of the message is searched for, so the text around it, such as the path, may
        // vary.
        EXPECT_NE(r.error().with_path().find(c.message), std::string::npos) << c.text << " → " << r.error().with_path();
    }
}

// The expected addresses are written out, not computed, so a changed prefix or input form fails
// here. That matters because peers can find each other's entries only if they derive the same
// address. The differing prefixes also keep a collection and a cache key with the same text apart.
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
