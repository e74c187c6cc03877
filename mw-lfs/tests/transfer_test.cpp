// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "mw_lfs/transfer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "lfs_fixtures.hpp"
#include "mw_core/log.hpp"

namespace {

using mw_lfs::blob::BlobMeta;
using mw_lfs::store::BlobStore;
using mw_lfs::transfer::PieceStrategy;
using mw_lfs::transfer::TransferManager;
using mw_lfs::transfer::TransferState;
using Kind = TransferState::Kind;
using namespace lfs_test;
namespace fs = std::filesystem;

// Has to match the piece size that `BlobMeta::from_data` cuts by, because the piece counts the
// tests expect are worked out from it.
constexpr size_t kPiece = 262144;

mw_core::PeerId peer(uint8_t b) {
    mw_core::PeerId::Bytes x{};
    x.fill(b);
    return mw_core::PeerId(x);
}

// A store in a scratch folder and a manager over it, with a blob of `pieces` pieces to fetch.
struct Fixture {
    // Members are built in this order and destroyed in reverse: the store needs the folder's path,
    // the manager needs the store, and both the manager and this reference to the store go before
    // the folder does.
    TempDir dir;
    std::shared_ptr<BlobStore> store = std::make_shared<BlobStore>(dir.path());
    TransferManager manager{store};
    std::vector<uint8_t> data;
    BlobMeta meta;

    // All pieces but the last are full: `Fixture(4)` holds 3 * 262144 + 10 = 786442 bytes, and
    // `Fixture(1, 5)` just 5. Zero pieces is a case of its own, since `pieces - 1` would wrap
    // around in `size_t`.
    explicit Fixture(size_t pieces, size_t tail = 10) : data(content(pieces == 0 ? 0 : (pieces - 1) * kPiece + tail)) {
        meta = BlobMeta::from_data(data);
    }
    const mw_core::BlobId& id() const { return meta.blob_id; }
    bool give(size_t index) { return manager.receive_piece(id(), index, piece_of(data, index)); }
};

// The served piece, or a failed expectation when serving it is an error.
std::optional<std::vector<uint8_t>> served(const TransferManager& m, const mw_core::BlobId& id, uint64_t index) {
    auto r = m.serve_piece(id, index);
    // Both an error and an absent piece come back as nothing, so this expectation is what tells
    // them apart. The message is evaluated only on failure, which matters because `error()` may
    // not be called on a result that holds a value.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
}

// Runs `f` and returns what it logged.
template <class F>
std::string logged(F&& f) {
    // The filter is set after the environment is read, so info lines appear whatever the
    // environment asks for. GoogleTest allows one stdout capture at a time, so calls to `logged`
    // must not nest.
    mw_core::log::init_from_env();
    mw_core::log::set_filter("info");
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(TransferManager, StartTwiceKeepsTheFirstEntry) {
    Fixture f(4);
    auto first = logged([&] { f.manager.start_download(f.meta, {peer(1)}); });
    EXPECT_NE(first.find("Starting download of blob " + f.id().to_string() + " (4 pieces, 786442 bytes)"),
              std::string::npos)
        << first;
    // One piece goes in before the second start, so that a replaced entry would show: it would
    // have 0 pieces done and peers 2 and 3 instead of 1 piece and peer 1.
    ASSERT_TRUE(f.give(0));
    auto again = logged([&] { f.manager.start_download(f.meta, {peer(2), peer(3)}); });
    EXPECT_NE(again.find("Blob " + f.id().to_string() + " already downloading"), std::string::npos) << again;
    auto s = f.manager.status(f.id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->active_peers, std::vector{peer(1)});
    EXPECT_EQ(s->pieces_done, 1u);
    EXPECT_EQ(s->state, (TransferState{Kind::Downloading, {}}));
}

TEST(TransferManager, StoredBlobIsNotDownloaded) {
    Fixture f(2);
    ASSERT_TRUE(f.store->store_bytes(f.data));
    auto out = logged([&] { f.manager.start_download(f.meta, {peer(1)}); });
    EXPECT_NE(out.find("Blob " + f.id().to_string() + " already in store, skipping download"), std::string::npos);
    EXPECT_FALSE(f.manager.status(f.id()));
    EXPECT_TRUE(f.manager.active_transfers().empty());
}

TEST(TransferManager, PiecesProgressAndAnnouncements) {
    Fixture f(6);
    std::string quiet = logged([&] { EXPECT_FALSE(f.give(0)); });  // no entry yet: silently dropped
    EXPECT_EQ(quiet, "");
    EXPECT_TRUE(f.manager.needed_pieces(f.id()).empty());
    EXPECT_FALSE(f.manager.take_unannounced_progress(f.id()));

    f.manager.start_download(f.meta, {peer(1), peer(2)});
    EXPECT_FALSE(f.manager.take_unannounced_progress(f.id()));  // nothing received yet
    ASSERT_TRUE(f.give(0));
    ASSERT_TRUE(f.give(2));
    EXPECT_EQ(f.manager.needed_pieces(f.id()), (std::vector<uint32_t>{1, 3, 4, 5}));

    auto bad = piece_of(f.data, 3);
    // One changed byte is enough for the piece to be refused. Slot 3 stays open, so the good copy
    // is still accepted further down.
    bad[7] ^= 0xff;
    auto warned = logged([&] { EXPECT_FALSE(f.manager.receive_piece(f.id(), 3, bad)); });
    EXPECT_NE(warned.find("Invalid piece 3 for blob " + f.id().to_string()), std::string::npos) << warned;
    // The bytes are those of a genuine piece, and still it is refused under index 6 of a six-piece
    // blob, whose slots run from 0 to 5.
    EXPECT_FALSE(f.manager.receive_piece(f.id(), 6, piece_of(f.data, 5)));  // past the last slot

    ASSERT_TRUE(f.give(4));
    // The value is the total received so far, not the number since the last call: 3 after pieces
    // 0, 2 and 4, then 5 after 1 and 3. Taking it clears it, so a second call gives nothing until
    // another piece arrives.
    EXPECT_EQ(f.manager.take_unannounced_progress(f.id()), 3u);
    EXPECT_FALSE(f.manager.take_unannounced_progress(f.id()));
    ASSERT_TRUE(f.give(1));
    ASSERT_TRUE(f.give(1));  // a repeat does not count twice
    ASSERT_TRUE(f.give(3));
    EXPECT_EQ(f.manager.take_unannounced_progress(f.id()), 5u);

    auto s = f.manager.status(f.id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blob_id, f.id());
    EXPECT_EQ(s->total_size, f.data.size());
    EXPECT_EQ(s->piece_count, 6u);
    EXPECT_EQ(s->pieces_done, 5u);
    EXPECT_DOUBLE_EQ(s->progress, 5.0 / 6.0);
    EXPECT_EQ(s->active_peers, (std::vector{peer(1), peer(2)}));
    // The result holds either a bool or an error: false means pieces are still missing, which is
    // not an error.
    EXPECT_EQ(f.manager.check_complete(f.id()), false);

    ASSERT_TRUE(f.give(5));
    EXPECT_EQ(f.manager.check_complete(f.id()), true);
    EXPECT_EQ(f.manager.status(f.id())->state, (TransferState{Kind::Complete, {}}));
    EXPECT_TRUE(f.store->has(f.id()));
    EXPECT_EQ(read_bytes(f.store->blob_path(f.id())), f.data);
    // The finished entry stays until the caller removes it; starting again finds the blob stored.
    f.manager.start_download(f.meta, {});
    EXPECT_EQ(f.manager.active_transfers().size(), 1u);
    f.manager.remove_download(f.id());
    EXPECT_FALSE(f.manager.status(f.id()));
    // Removing an entry that is already gone has to be harmless.
    f.manager.remove_download(f.id());
}

// A blob fetched, then removed from the store, is fetched again from the start.
TEST(TransferManager, BlobRemovedAfterItsDownloadIsFetchedAgain) {
    Fixture f(2);
    f.manager.start_download(f.meta, {peer(1)});
    ASSERT_TRUE(f.give(0));
    ASSERT_TRUE(f.give(1));
    ASSERT_EQ(f.manager.check_complete(f.id()), true);
    ASSERT_TRUE(f.store->remove(f.id()));
    ASSERT_FALSE(f.store->has(f.id()));

    // The entry of the first download is still there, as nobody called `remove_download`. Unlike a
    // running download, a complete one whose blob has left the store is replaced: pieces done go
    // from 2 back to 0 and peer 2 takes the place of peer 1.
    f.manager.start_download(f.meta, {peer(2)});
    auto s = f.manager.status(f.id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, (TransferState{Kind::Downloading, {}}));
    EXPECT_EQ(s->pieces_done, 0u);
    EXPECT_EQ(s->active_peers, std::vector{peer(2)});
    EXPECT_EQ(f.manager.needed_pieces(f.id()), (std::vector<uint32_t>{0, 1}));
    ASSERT_TRUE(f.give(0));
    ASSERT_TRUE(f.give(1));
    EXPECT_EQ(f.manager.check_complete(f.id()), true);
    EXPECT_EQ(read_bytes(f.store->blob_path(f.id())), f.data);
}

TEST(TransferManager, EmptyBlobShowsFullProgress) {
    // With no pieces the progress would be 0 / 0, so it is expected as 1.0. The blob completes
    // without any piece being received and is stored as a file of zero length.
    Fixture f(0);
    f.manager.start_download(f.meta, {});
    auto s = f.manager.status(f.id());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pieces_done, 0u);
    EXPECT_EQ(s->piece_count, 0u);
    EXPECT_DOUBLE_EQ(s->progress, 1.0);
    EXPECT_EQ(f.manager.check_complete(f.id()), true);
    EXPECT_EQ(fs::file_size(f.store->blob_path(f.id())), 0u);
}

TEST(TransferManager, ServePiece) {
    Fixture f(3);
    f.manager.start_download(f.meta, {peer(1)});
    ASSERT_TRUE(f.give(1));
    // From the download in progress: a received piece, nothing for a missing or unknown one.
    EXPECT_EQ(served(f.manager, f.id(), 1), std::optional(piece_of(f.data, 1)));
    EXPECT_EQ(served(f.manager, f.id(), 0), std::optional<std::vector<uint8_t>>{});
    EXPECT_EQ(served(f.manager, f.id(), 9), std::optional<std::vector<uint8_t>>{});
    EXPECT_EQ(served(f.manager, BlobMeta::from_data(content(1)).blob_id, 0), std::optional<std::vector<uint8_t>>{});

    // Once stored, the store answers, and its errors come through.
    ASSERT_TRUE(f.store->store_bytes(f.data));
    // The download only ever received piece 1, so pieces 0 and 2 can come from nowhere but the
    // store.
    EXPECT_EQ(served(f.manager, f.id(), 0), std::optional(piece_of(f.data, 0)));
    EXPECT_EQ(served(f.manager, f.id(), 2), std::optional(piece_of(f.data, 2)));
    // The same kind of request is answered differently by the two sources: an index out of range
    // gave nothing from the download above, but is an error from the store.
    auto out = f.manager.serve_piece(f.id(), 3);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "piece index 3 out of range (3)");

    // A stored blob without metadata answers nothing, even though the download holds the piece.
    fs::remove(f.store->meta_path(f.id()));
    EXPECT_EQ(served(f.manager, f.id(), 1), std::optional<std::vector<uint8_t>>{});
    // Corrupt metadata is an error.
    write_file(f.store->meta_path(f.id()), {'{'});
    // Missing metadata gives nothing, while unreadable metadata gives an error. `served` cannot be
    // used here because it fails the test on an error.
    EXPECT_FALSE(f.manager.serve_piece(f.id(), 1));
}

TEST(TransferManager, MismatchedAssemblyStaysVerifying) {
    Fixture f(1, 5);
    auto lie = f.meta;
    // Only the id is changed; the piece data in the metadata still fits the content. So piece 0 is
    // accepted, and the mismatch comes out only when the assembled blob is checked against its id.
    lie.blob_id = id_of(vectors()[2].blob_id);
    f.manager.start_download(lie, {peer(1)});
    ASSERT_TRUE(f.manager.receive_piece(lie.blob_id, 0, f.data));
    auto r = f.manager.check_complete(lie.blob_id);
    // Tests that the result is an error; a result holding false would count as true here and fail
    // the assertion.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "assembled content does not match blob id");
    EXPECT_EQ(f.manager.status(lie.blob_id)->state, (TransferState{Kind::Verifying, {}}));
    EXPECT_FALSE(f.store->has(lie.blob_id));
}

TEST(TransferManager, StreamedPiecesAndTheCheckOutsideTheLock) {
    Fixture f(3);
    f.manager.start_download(f.meta, {peer(1)});
    auto partial = f.store->partial_path(f.id());
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(f.manager.begin_complete(f.id()));  // not complete yet
    for (uint64_t i = 0; i < 3; ++i) {
        // The streamed path for one piece: get a writer, write, finish, then `mark_received`. From
        // then on the manager hands out no further writer for that index.
        auto w = f.manager.piece_writer(f.id(), i);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->write(piece_of(f.data, i)));
        ASSERT_TRUE(w->finish());
        f.manager.mark_received(f.id(), i);
        EXPECT_FALSE(f.manager.piece_writer(f.id(), i));  // received: no second writer
    }
    EXPECT_EQ(served(f.manager, f.id(), 1), std::optional(piece_of(f.data, 1)));
    // Completion in three steps: `begin_complete` moves the entry to Verifying and hands out what
    // the check needs, the static `verify_and_store` works on the store without the manager, and
    // `finish_complete` brings the outcome back into the entry.
    auto d = f.manager.begin_complete(f.id());
    ASSERT_TRUE(d);
    EXPECT_EQ(f.manager.status(f.id())->state, (TransferState{Kind::Verifying, {}}));
    auto stored = TransferManager::verify_and_store(*f.store, *d);
    EXPECT_EQ(f.manager.finish_complete(f.id(), stored), true);
    EXPECT_EQ(f.manager.status(f.id())->state, (TransferState{Kind::Complete, {}}));
    EXPECT_EQ(read_bytes(f.store->blob_path(f.id())), f.data);
    EXPECT_FALSE(fs::exists(partial));
    f.manager.remove_download(f.id());
    EXPECT_TRUE(f.store->has(f.id()));
}

TEST(TransferManager, RemovingAnUnfinishedDownloadDeletesItsPieces) {
    Fixture f(3);
    f.manager.start_download(f.meta, {peer(1)});
    ASSERT_TRUE(f.give(0));
    auto partial = f.store->partial_path(f.id());
    EXPECT_TRUE(fs::exists(partial));
    // Removal before completion takes the partial file along with the entry; in the test above,
    // removal after completion leaves the stored blob in place.
    f.manager.remove_download(f.id());
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(f.manager.status(f.id()));
    EXPECT_FALSE(f.store->has(f.id()));
}

TEST(TransferState, DisplayForm) {
    // Only a failure carries a reason, shown in quotes and escaped. Quotes, backslashes, newline
    // and tab get short escapes, other control characters their code point in hex without leading
    // zeros. The bytes c2 85 are one UTF-8 character, U+0085, and so give a single escape, while
    // the printable é stays as it is.
    struct Case {
        TransferState state;
        std::string text;
    } cases[] = {
        {{Kind::Discovering, {}}, "Discovering"},
        {{Kind::Downloading, {}}, "Downloading"},
        {{Kind::Verifying, {}}, "Verifying"},
        {{Kind::Complete, {}}, "Complete"},
        {TransferState::failed("no seeders"), "Failed(\"no seeders\")"},
        {TransferState::failed("say \"hi\"\\\n\t\x01\x7f\xc2\x85 é"), "Failed(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\\u{7f}\\u{85} é\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state.to_string(), c.text);
}

TEST(PieceStrategy, AssignRoundRobin) {
    std::vector<uint32_t> idx{0, 1, 2, 3, 4};
    // The position in the list decides, not the piece index: position i goes to peer i % 2, so
    // positions 0, 2 and 4 go to the first peer and 1 and 3 to the second.
    EXPECT_EQ(PieceStrategy::assign_to_peers(idx, 2), (std::vector<std::vector<uint32_t>>{{0, 2, 4}, {1, 3}}));
    EXPECT_TRUE(PieceStrategy::assign_to_peers(idx, 0).empty());
    // There is one list per peer even when pieces run out, so the third stays empty. With no peers
    // at all, the outer list is empty.
    EXPECT_EQ(PieceStrategy::assign_to_peers({7, 3}, 3), (std::vector<std::vector<uint32_t>>{{7}, {3}, {}}));
    EXPECT_EQ(PieceStrategy::assign_to_peers({}, 2), (std::vector<std::vector<uint32_t>>{{}, {}}));
}

TEST(PieceStrategy, PrioritizeRotates) {
    EXPECT_TRUE(PieceStrategy::prioritize({}).empty());
    EXPECT_EQ(PieceStrategy::prioritize({42}), std::vector<uint32_t>{42});
    // The values are distinct, so finding the first output value gives exactly one starting point.
    // If 13 comes first, `start` is 3 and the rest must be 21, 34, 55, 3, 5, 8.
    std::vector<uint32_t> idx{3, 5, 8, 13, 21, 34, 55};
    for (int round = 0; round < 20; ++round) {
        auto out = PieceStrategy::prioritize(idx);
        // Has to stop the test on a mismatch, since `front()` and the indexing below rely on the
        // output being as long as the input.
        ASSERT_EQ(out.size(), idx.size());
        // Some rotation of the input: the cyclic order is kept.
        auto start = std::ranges::find(idx, out.front()) - idx.begin();
        for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(out[i], idx[(start + i) % idx.size()]);
    }
}

}  // namespace
#pragma GCC diagnostic pop
