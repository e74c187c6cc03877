/*
 * Checks the on-disk blob store: content goes in from memory, from a file or from a finished
 * download, and comes back by id, by piece or in a listing. A blob lies in two levels of folders
 * named after the start of its id, with its metadata in a second file beside it. The tests look at
 * the folders directly as well as through the store, because a refused or failed write must leave
 * no content that counts as stored. Downloads pass through a state object that checks pieces as
 * they arrive, and the store then checks the digest of the whole before it accepts the file.
 */
#include "mw_lfs/blob_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lfs_fixtures.hpp"
#include "mw_core/fs.hpp"
#include "mw_lfs/pointer.hpp"

namespace {

namespace fs = std::filesystem;
using mw_lfs::blob::BlobDownloadState;
using mw_lfs::blob::BlobMeta;
using mw_lfs::store::BlobStore;
using namespace lfs_test;

// Sorted, because the order of directory iteration is unspecified and callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
}

// The stored metadata, or a failed expectation when reading it is an error.
std::optional<BlobMeta> stored_meta(const BlobStore& store, const mw_core::BlobId& id) {
    // The result has two layers: an error when the metadata cannot be read, and an empty value
    // when there is none. Both return as empty here, but the error also fails the test.
    auto r = store.get_meta(id);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
}

TEST(BlobStore, FreshStoreOnAMissingFolder) {
    TempDir dir;
    BlobStore store(dir.path() / "node");
    EXPECT_EQ(store.root(), dir.path() / "node" / "blobs");
    // Constructing the store creates no folders; the same check after the reads below shows that
    // they create none either.
    EXPECT_FALSE(fs::exists(dir.path() / "node"));
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(store.total_size(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "node"));
}

TEST(BlobStore, PutGetListDelete) {
    TempDir dir;
    BlobStore store(dir.path());
    const auto& v = vectors()[3];  // two pieces
    auto id = id_of(v.blob_id);
    std::string h = v.blob_id;
    // The first two hex digits name the outer folder and the next two the inner one: this id
    // starts with 4cdb, so the blob lies under blobs/4c/db.
    EXPECT_EQ(store.blob_path(id), dir.path() / "blobs" / h.substr(0, 2) / h.substr(2, 2) / h);
    EXPECT_EQ(store.meta_path(id), dir.path() / "blobs" / h.substr(0, 2) / h.substr(2, 2) / (h + ".meta.json"));
    EXPECT_FALSE(store.has(id));
    EXPECT_EQ(stored_meta(store, id), std::optional<BlobMeta>{});

    auto data = content(v.size);
    auto meta = store.store_bytes(data);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->blob_id, id);
    EXPECT_EQ(meta->piece_hashes, v.pieces);
    EXPECT_TRUE(store.has(id));
    EXPECT_EQ(read_bytes(store.blob_path(id)), data);
    // The metadata file holds exactly this text, so a change in its layout shows up here.
    EXPECT_EQ(read_text(store.meta_path(id)), meta->to_pretty_json());
    // Written whole and renamed into place: nothing else is left in the folder.
    EXPECT_EQ(names_in(store.blob_path(id).parent_path()), (std::vector<std::string>{h, h + ".meta.json"}));
    EXPECT_EQ(stored_meta(store, id), std::optional<BlobMeta>(*meta));

    auto small = store.store_bytes(content(5));
    ASSERT_TRUE(small);
    auto listed = store.list();
    ASSERT_TRUE(listed);
    // The listing promises no order, so both sides are sorted before they are compared.
    std::ranges::sort(*listed);
    std::vector<mw_core::BlobId> want{id, small->blob_id};
    std::ranges::sort(want);
    EXPECT_EQ(*listed, want);
    // Counts content only; the metadata files lie in the same folders and add nothing.
    EXPECT_EQ(store.total_size(), 262145u + 5u);

    ASSERT_TRUE(store.remove(id));
    EXPECT_FALSE(store.has(id));
    EXPECT_FALSE(fs::exists(store.meta_path(id)));
    EXPECT_TRUE(fs::exists(store.blob_path(id).parent_path()));  // emptied folders stay
    EXPECT_EQ(store.list(), std::vector{small->blob_id});
    EXPECT_TRUE(store.remove(id));  // not stored: no error
}

TEST(BlobStore, ContentIsNeverRewritten) {
    TempDir dir;
    BlobStore store(dir.path());
    auto data = content(600000);
    auto first = store.store_bytes(data);
    ASSERT_TRUE(first);
    auto again = store.store_bytes(data);
    ASSERT_TRUE(again);
    // Storing the same content twice succeeds and gives an equal result, so callers need not ask
    // first whether it is there.
    EXPECT_EQ(*again, *first);

    // With the metadata gone, storing again writes nothing, not even the metadata.
    fs::remove(store.meta_path(first->blob_id));
    ASSERT_TRUE(store.store_bytes(data));
    EXPECT_FALSE(fs::exists(store.meta_path(first->blob_id)));
    auto src = dir.path() / "src.bin";
    write_file(src, data);
    auto from_file = store.store_file(src);
    ASSERT_TRUE(from_file);
    // The metadata file is gone, so the result cannot have been read from it; it still describes
    // the content in full.
    EXPECT_EQ(*from_file, *first);
    EXPECT_FALSE(fs::exists(store.meta_path(first->blob_id)));
    // A stored blob without metadata is a legal state: the lookup reports nothing, not an error.
    EXPECT_EQ(stored_meta(store, first->blob_id), std::optional<BlobMeta>{});
}

TEST(BlobStore, StoreFileCopiesBytesAndPermissionBits) {
    TempDir dir;
    BlobStore store(dir.path() / "data");
    auto src = dir.path() / "model.bin";
    auto data = content(600000);
    write_file(src, data);
    // Sets mode 0640 explicitly, so that the blob's mode can be compared with a known value.
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto meta = store.store_file(src);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->blob_id.to_string(), vectors()[4].blob_id);
    EXPECT_EQ(read_bytes(store.blob_path(meta->blob_id)), data);
    // The mask drops everything but the permission bits before the comparison.
    EXPECT_EQ(fs::status(store.blob_path(meta->blob_id)).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(stored_meta(store, meta->blob_id), std::optional<BlobMeta>(*meta));

    auto missing = store.store_file(dir.path() / "absent");
    ASSERT_FALSE(missing);
    // A missing source reports the system's own error text and number, without the path.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(BlobStore, StoreFileHashesWhatItCopies) {
    // A pipe has no size up front and yields bytes when read: the store must refuse it rather
    // than keep content under an id computed from something else.
    TempDir dir;
    BlobStore store(dir.path() / "data");
    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing waits until a reader opens it, so doing this on the test's own
    // thread would block before the store was called.
    std::thread writer([&] {
        std::ofstream(fifo, std::ios::binary) << "hello";
    });
    auto r = store.store_file(fifo);
    // Joined before the assertions, since a fatal one returns from the test and destroying a
    // thread that is still joinable ends the program. The join finishes only once the store has
    // opened the pipe, so a store that refuses it unopened would hang the test here.
    writer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fifo.string() + " changed while it was read");
    auto listed = store.list();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // Nothing is left of the copy, whatever its name.
    EXPECT_TRUE(names_in(store.root()).empty());

    // A plain file: one temporary name while copying, then only the blob and its metadata.
    auto src = dir.path() / "src";
    write_file(src, content(262145));
    auto meta = store.store_file(src);
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->blob_id.to_string(), vectors()[3].blob_id);
    EXPECT_EQ(meta->piece_hashes, vectors()[3].pieces);
    auto h = meta->blob_id.to_string();
    // The one entry is the first folder level of the blob, so no temporary file remains at the
    // root.
    EXPECT_EQ(names_in(store.root()), std::vector<std::string>{h.substr(0, 2)});
}

TEST(BlobStore, ReadPieceBoundaries) {
    TempDir dir;
    BlobStore store(dir.path());
    // Empty content is a valid blob with a file of its own and no pieces, so even piece 0 is out
    // of range below.
    auto empty = store.store_bytes({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->blob_id.to_string(), vectors()[0].blob_id);
    EXPECT_TRUE(fs::exists(store.blob_path(empty->blob_id)));
    EXPECT_EQ(fs::file_size(store.blob_path(empty->blob_id)), 0u);

    auto data = content(262145);
    auto meta = store.store_bytes(data);
    ASSERT_TRUE(meta);
    struct Case {
        // Points at the results above, which must stay alive while the table is used.
        const BlobMeta* meta;
        uint64_t index;
        std::optional<std::vector<uint8_t>> bytes;
        std::string error;
    } cases[] = {
        {&*empty, 0, std::nullopt, "piece index 0 out of range (0)"},
        {&*meta, 0, piece_of(data, 0), ""},
        {&*meta, 1, std::vector<uint8_t>{data.back()}, ""},
        {&*meta, 2, std::nullopt, "piece index 2 out of range (2)"},
    };
    for (const auto& c : cases) {
        auto r = store.read_piece(*c.meta, c.index);
        if (c.bytes) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(BlobStore, ReadPieceOfAShortOrMisdescribedFileFails) {
    TempDir dir;
    BlobStore store(dir.path());
    auto data = content(262145);
    auto meta = store.store_bytes(data);
    ASSERT_TRUE(meta);
    // Cuts off exactly the one byte of piece 1. Piece 0 is still whole and must stay readable, so
    // the failure belongs to the piece and not to the blob.
    fs::resize_file(store.blob_path(meta->blob_id), 262144);
    EXPECT_FALSE(store.read_piece(*meta, 1));
    EXPECT_TRUE(store.read_piece(*meta, 0));
    // Metadata claiming an enormous blob is refused before any buffer is sized by it.
    auto huge = *meta;
    // Both sizes become 2 to the power of 62, so by this metadata piece 0 alone would need a
    // buffer of that many bytes.
    huge.total_size = huge.piece_size = uint64_t{1} << 62;
    EXPECT_FALSE(store.read_piece(huge, 0));
    EXPECT_FALSE(store.read_piece(huge, 1));
}

TEST(BlobStore, MetadataMissingIsNothingAndCorruptIsAnError) {
    TempDir dir;
    BlobStore store(dir.path());
    auto meta = store.store_bytes(content(5));
    ASSERT_TRUE(meta);
    auto path = store.meta_path(meta->blob_id);

    fs::remove(path);
    auto missing = store.get_meta(meta->blob_id);
    // The outer check is for success and the inner one for presence; callers have to tell these
    // apart.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // The texts are broken JSON, an object without usable fields, the wrong JSON type and an empty
    // file. An empty file must not pass for a missing one.
    for (std::string text : {"{not json", "{\"blob_id\":\"00\"}", "[]", ""}) {
        write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
        auto r = store.get_meta(meta->blob_id);
        EXPECT_FALSE(r) << text;
    }
    fs::remove(path);
    // The name exists but its content cannot be read, which has to be an error and not count as
    // missing.
    fs::create_directory(path);  // unreadable as a file
    EXPECT_FALSE(store.get_meta(meta->blob_id));
}

TEST(BlobStore, MetadataReadOnceStillFollowsItsFile) {
    TempDir dir;
    BlobStore store(dir.path());
    auto meta = store.store_bytes(content(5));
    ASSERT_TRUE(meta);
    auto path = store.meta_path(meta->blob_id);
    auto original = mw_core::fs::read_file(path);
    ASSERT_TRUE(original);
    // The first read may fill the copy kept in memory and the second may be served from it; the
    // steps below then change the file behind the store's back.
    ASSERT_EQ(stored_meta(store, meta->blob_id), *meta);
    ASSERT_EQ(stored_meta(store, meta->blob_id), *meta);  // the kept copy

    fs::remove(path);
    auto missing = store.get_meta(meta->blob_id);
    ASSERT_TRUE(missing);
    // A kept copy must not outlive its file.
    EXPECT_FALSE(missing->has_value());

    std::string bad = "{not json";
    write_file(path, std::vector<uint8_t>(bad.begin(), bad.end()));
    // The file is back with other text. Returning the earlier metadata here would hide the damage.
    EXPECT_FALSE(store.get_meta(meta->blob_id));
    write_file(path, std::vector<uint8_t>(original->begin(), original->end()));
    // The earlier error must not stick either: with the original text restored, the metadata reads
    // again.
    EXPECT_EQ(stored_meta(store, meta->blob_id), *meta);
    // A copy of the store sees what the first one reads.
    BlobStore copy = store;
    fs::remove(path);
    EXPECT_EQ(stored_meta(copy, meta->blob_id), std::optional<BlobMeta>{});
}

TEST(BlobStore, ListCountsOnlyContentNames) {
    TempDir dir;
    BlobStore store(dir.path());
    auto meta = store.store_bytes(content(5));
    ASSERT_TRUE(meta);
    auto h = meta->blob_id.to_string();
    auto leaf = store.blob_path(meta->blob_id).parent_path();
    std::string not_hex = h;
    // Replaces one digit with a letter outside hex and keeps the length of 64, so only a check of
    // the characters can reject the name.
    not_hex[10] = 'g';
    // The strays have a bad digit, one character too few or too many, or a temporary ending, or
    // they carry a valid name one or two levels too high. The last has the right depth and length
    // but starts with a letter that is not hex.
    for (const auto& stray : {leaf / not_hex, leaf / (h.substr(0, 63)), leaf / (h + "0"), leaf / (h + ".tmp-abcdefgh"),
                              leaf.parent_path() / h, store.root() / h, store.root() / "zz" / "yy" / ("x" + h.substr(1))})
        write_file(stray, {1, 2, 3});
    // Any folder names at the first two levels do.
    auto other = BlobMeta::from_data(content(6)).blob_id;
    // The listing goes by depth and file name and does not compare the folder names with the id.
    write_file(store.root() / "ab" / "cd" / other.to_string(), content(6));
    auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error();
    std::ranges::sort(*listed);
    std::vector<mw_core::BlobId> want{meta->blob_id, other};
    std::ranges::sort(want);
    EXPECT_EQ(*listed, want);
}

TEST(BlobStore, FailedStoreLeavesNothingPresent) {
    TempDir dir;
    BlobStore store(dir.path());
    auto data = content(5);
    // Computes the id without storing anything, so that the path can be blocked beforehand.
    auto id = BlobMeta::from_data(data).blob_id;
    // A file where the first folder level belongs: the store fails and nothing counts as present.
    write_file(store.root() / id.to_string().substr(0, 2), {0});
    EXPECT_FALSE(store.store_bytes(data));
    // The lookup meets a file where it expects a folder and must answer no.
    EXPECT_FALSE(store.has(id));
    auto src = dir.path() / "src";
    write_file(src, data);
    // Copying from a file takes another way in than storing bytes, and has to fail in the same
    // manner.
    EXPECT_FALSE(store.store_file(src));
    EXPECT_FALSE(store.has(id));
}

TEST(BlobStore, StoreFromDownload) {
    TempDir dir;
    BlobStore store(dir.path());
    auto data = content(600000);
    auto meta = BlobMeta::from_data(data);
    // The pieces are collected in the store's own partial file for this id, so the store can
    // complete the blob from there.
    BlobDownloadState state(meta, store.partial_path(meta.blob_id));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(state.receive_piece(i, piece_of(data, i)));
    ASSERT_TRUE(store.store_from_download(state));
    EXPECT_EQ(read_bytes(store.blob_path(meta.blob_id)), data);
    EXPECT_EQ(stored_meta(store, meta.blob_id), std::optional<BlobMeta>(meta));
    auto h = meta.blob_id.to_string();
    // The partial file does not remain beside the blob once the download is stored.
    EXPECT_EQ(names_in(store.blob_path(meta.blob_id).parent_path()), (std::vector<std::string>{h, h + ".meta.json"}));

    // Already present: success without looking at the (missing) pieces.
    BlobDownloadState empty_handed(meta, dir.path() / "unused");
    EXPECT_TRUE(store.store_from_download(empty_handed));

    // Pieces that match their own hashes but not the claimed id: refused, no content file left.
    auto lie = BlobMeta::from_data(content(5));
    // The piece hash still fits the five bytes, so the piece is accepted on arrival; only the
    // digest of the whole contradicts this id.
    lie.blob_id = id_of(vectors()[2].blob_id);
    BlobDownloadState forged(lie, store.partial_path(lie.blob_id));
    ASSERT_TRUE(forged.receive_piece(0, content(5)));
    auto r = store.store_from_download(forged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "assembled content does not match blob id");
    EXPECT_FALSE(store.has(lie.blob_id));
    // The folder itself must exist, since listing a missing one would throw; it has to be empty.
    EXPECT_TRUE(names_in(store.blob_path(lie.blob_id).parent_path()).empty());

    // Right id, but pieces cut another way and a wrong size: the pieces cannot take their places
    // in the blob's layout and are refused as they arrive.
    auto other = content(262145);
    auto odd = BlobMeta::from_data(other);
    odd.total_size = 1;
    // Cuts the content after 100 bytes instead of at the piece size. Both hashes are right for
    // their parts, so a hash comparison alone would accept them.
    odd.piece_hashes = {BlobMeta::from_data(piece_of(other, 0, 100)).piece_hashes[0],
                        BlobMeta::from_data(std::vector<uint8_t>(other.begin() + 100, other.end())).piece_hashes[0]};
    BlobDownloadState recut(odd, store.partial_path(odd.blob_id));
    EXPECT_FALSE(recut.receive_piece(0, piece_of(other, 0, 100)));
    EXPECT_FALSE(recut.receive_piece(1, std::vector<uint8_t>(other.begin() + 100, other.end())));
    EXPECT_FALSE(store.store_from_download(recut));
    EXPECT_FALSE(store.has(odd.blob_id));

    BlobDownloadState partial(BlobMeta::from_data(content(262146)), dir.path() / "p");
    auto p = store.store_from_download(partial);
    ASSERT_FALSE(p);
    // Nothing was received, so the refusal comes from the count of pieces and not from a wrong
    // digest.
    EXPECT_EQ(p.error(), "download not complete");
    EXPECT_FALSE(store.has(partial.meta().blob_id));
}

// The digest of the whole follows the pieces in order as they come, whatever their order of
// arrival and from whichever thread; the final check reads only what it has not seen.
TEST(BlobStore, StoreFromDownloadHashesLeadingPiecesAsTheyCome) {
    TempDir dir;
    BlobStore store(dir.path());
    const auto& v = vectors()[4];  // 600000 bytes, three pieces
    auto data = content(v.size);
    auto meta = BlobMeta::from_data(data);
    ASSERT_EQ(meta.blob_id, id_of(v.blob_id));
    BlobDownloadState state(meta, store.partial_path(meta.blob_id));
    // The streaming path opens the partial file before it asks for writers, whereas the tests that
    // call receive_piece do not open it themselves.
    ASSERT_TRUE(state.open());
    // A fatal assertion in here leaves only the lambda, not the test; the checks that follow would
    // then fail on the missing piece.
    auto stream_in = [&](size_t i) {
        auto w = state.piece_writer(i);
        ASSERT_TRUE(w);
        auto piece = piece_of(data, i);
        // In two chunks, as a peer's answer arrives.
        ASSERT_TRUE(w->write(std::span(piece).first(1000)));
        ASSERT_TRUE(w->write(std::span(piece).subspan(1000)));
        ASSERT_TRUE(w->finish()) << w->error();
        // Marked only after the writer has finished with success, because a marked piece counts as
        // leading and may be hashed at once.
        state.mark_received(i);
    };
    stream_in(2);
    // Leading pieces are the unbroken run from piece 0. Piece 2 has arrived but stands behind a
    // gap, so the count is still 0, and hashing zero pieces succeeds as a step with nothing to do.
    EXPECT_EQ(state.leading_pieces(), 0u);
    EXPECT_TRUE(state.hash_leading(state.leading_pieces()));
    stream_in(0);
    EXPECT_EQ(state.leading_pieces(), 1u);
    // The count is taken on this thread when the lambda is made, and the join comes before the
    // next piece, so the digest is handed from thread to thread without overlap.
    std::thread([&, n = state.leading_pieces()] { EXPECT_TRUE(state.hash_leading(n)); }).join();
    stream_in(1);
    // Piece 1 closes the gap, and the run jumps from 1 to 3.
    EXPECT_EQ(state.leading_pieces(), 3u);
    // Piece 0 is already in the digest, so this adds piece 1 and leaves piece 2 for the final
    // digest to read.
    EXPECT_TRUE(state.hash_leading(2));
    auto digest = state.content_digest();
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, id_of(v.blob_id));
    // Storing comes after the digest has been asked for once, so asking must not use it up.
    ASSERT_TRUE(store.store_from_download(state));
    EXPECT_EQ(read_bytes(store.blob_path(meta.blob_id)), data);
    EXPECT_EQ(stored_meta(store, meta.blob_id), std::optional<BlobMeta>(meta));

    // A file whose bytes changed after its pieces were checked and before the final digest took
    // them: refused, nothing left behind.
    auto other = content(v.size);
    other[0] ^= 1;  // another blob, so the store does not hold it yet
    auto other_meta = BlobMeta::from_data(other);
    BlobDownloadState changed(other_meta, store.partial_path(other_meta.blob_id));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(changed.receive_piece(i, piece_of(other, i)));
    // Takes in only piece 0, leaving pieces 1 and 2 to be read from the file at the end.
    EXPECT_TRUE(changed.hash_leading(1));
    {
        // Opened for both reading and writing, because opening for output alone would truncate the
        // file. The inner block closes it, so the change is written out before the store reads.
        std::fstream f(changed.partial_path(), std::ios::in | std::ios::out | std::ios::binary);
        // The last byte lies in piece 2, which was checked on arrival but is not yet in the
        // digest. Its value is 13, so writing 127 does change the content.
        f.seekp(599999);
        f.put('\x7f');
    }
    auto r = store.store_from_download(changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "assembled content does not match blob id");
    EXPECT_FALSE(store.has(other_meta.blob_id));
    // The refused partial file is removed, so a later download of this id does not start from the
    // changed bytes.
    EXPECT_FALSE(fs::exists(changed.partial_path()));
}

TEST(PointerFile, Text) {
    // The pointer is three lines of text, with the size in decimal bytes and a newline after the
    // last line. The comparison covers the exact bytes, the final newline included.
    mw_lfs::pointer::PointerFile p{id_of(vectors()[1].blob_id), 5};
    EXPECT_EQ(p.encode(), std::string("version marrowfen-lfs/1\noid sha256:") + vectors()[1].blob_id + "\nsize 5\n");
}

}  // namespace
