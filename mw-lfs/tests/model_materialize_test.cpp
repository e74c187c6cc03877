/*
 * Checks how a manifest's files are copied out of a blob store into a model folder, and how a
 * marker file holding the manifest id records that the folder is complete. The fixture stores two
 * blobs of known content; the tests then build manifests that refer to them and inspect the
 * returned paths, the copied bytes and the marker. Failures must leave no marker, so that a later
 * call does the work again, and member paths are checked even when the marker is already there.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "lfs_fixtures.hpp"
#include "mw_lfs/model.hpp"
#include "mw_lfs/blob_store.hpp"

namespace {

namespace fs = std::filesystem;
using mw_core::types::CollectionFile;
using mw_core::types::CollectionManifest;
using mw_lfs::model::materialize_manifest;
using mw_lfs::store::BlobStore;
using namespace lfs_test;

// content(5) and content(600000), with their hashlib ids.
const char* kSmallId = "c0a7188b4e87d64b5ff6dbedc69629b41ded38b08f0f79b85c5b63ed4a6b4646";
const char* kLargeId = "9789d2fe663d53312adaa8d34351ca5a3e81a87e56bfed417f85d95f6a561e01";

// The id is the same for any file list, so two manifests built here count as the same model unless
// a test changes the id.
CollectionManifest manifest(std::vector<CollectionFile> files) {
    CollectionManifest m;
    m.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    m.name = "tiny";
    m.files = std::move(files);
    return m;
}
// The size is given apart from the id, so that a test can make it disagree with the blob.
CollectionFile file(std::string path, const char* id, uint64_t size) { return {id_of(id), std::move(path), size, {}}; }

// Every entry below `root`, as paths relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // Folders are listed as well as files, so a stray empty folder is noticed too.
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

class Materialize : public ::testing::Test {
protected:
    // The fatal assertions stop a test before its body when the blobs could not be stored;
    // otherwise its failures would point at the wrong code.
    void SetUp() override {
        ASSERT_TRUE(store.store_bytes(content(5)));
        ASSERT_TRUE(store.store_bytes(content(600000)));
        ASSERT_TRUE(store.has(id_of(kSmallId)));
        ASSERT_TRUE(store.has(id_of(kLargeId)));
    }
    // Must stay first: the store and the folder path are initialised from it, and members are
    // destroyed in reverse order, so the scratch folder goes last.
    TempDir dir;
    BlobStore store{dir.path() / "data"};
    fs::path folder = dir.path() / "data" / "models" / "m1";
};

TEST_F(Materialize, LaysOutFilesThenTrustsTheMarker) {
    auto m = manifest({file("model.gguf", kLargeId, 600000), file("tok/tokenizer.json", kSmallId, 5)});
    auto paths = materialize_manifest(store, m, folder);
    ASSERT_TRUE(paths) << paths.error();
    // Paths come back in manifest order, with the folder in front.
    EXPECT_EQ(*paths, (std::vector<fs::path>{folder / "model.gguf", folder / "tok" / "tokenizer.json"}));
    EXPECT_EQ(read_bytes(folder / "model.gguf"), content(600000));
    EXPECT_EQ(read_bytes(folder / "tok" / "tokenizer.json"), content(5));
    EXPECT_EQ(read_text(folder / ".marrowfen-materialized"), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    // The copy has the stored file's permission bits.
    EXPECT_EQ(fs::status(folder / "model.gguf").permissions(), fs::status(store.blob_path(id_of(kLargeId))).permissions());

    // Marked: nothing is copied again.
    write_file(folder / "model.gguf", {'x'});
    // The one-byte file written above would be replaced by a new copy, so its survival below shows
    // that the marker alone decided.
    auto again = materialize_manifest(store, m, folder);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *paths);
    EXPECT_EQ(read_bytes(folder / "model.gguf"), std::vector<uint8_t>{'x'});
}

TEST_F(Materialize, AFolderMarkedForAnotherModelIsLaidOutAgain) {
    auto first = manifest({file("model.gguf", kLargeId, 600000)});
    ASSERT_TRUE(materialize_manifest(store, first, folder));
    auto second = manifest({file("weights.bin", kSmallId, 5)});
    // A different id is what makes the existing marker stale.
    second.id = "0b5d2c1e-4f5a-4d57-9b3e-1f2a3b4c5d6e";
    auto paths = materialize_manifest(store, second, folder);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, std::vector<fs::path>{folder / "weights.bin"});
    EXPECT_EQ(read_bytes(folder / "weights.bin"), content(5));
    // Nothing of the first model is left to be taken for the second one's.
    EXPECT_EQ(tree(folder), (std::set<std::string>{"weights.bin", ".marrowfen-materialized"}));
    EXPECT_EQ(read_text(folder / ".marrowfen-materialized"), second.id);
}

TEST_F(Materialize, MissingBlobLeavesNoMarkerAndALaterCallCompletes) {
    TempDir other;
    BlobStore partial{other.path() / "data"};
    // Only the small blob is present, so the first member can be copied and the second cannot.
    ASSERT_TRUE(partial.store_bytes(content(5)));
    auto m = manifest({file("a.json", kSmallId, 5), file("w/b.bin", kLargeId, 600000)});
    auto r = materialize_manifest(partial, m, folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("blob ") + kLargeId + " for w/b.bin is not in the local store");
    EXPECT_FALSE(fs::exists(folder / ".marrowfen-materialized"));

    ASSERT_TRUE(partial.store_bytes(content(600000)));
    // The folder may still hold what the failed call wrote; without a marker the call has to
    // finish the layout all the same.
    auto done = materialize_manifest(partial, m, folder);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_bytes(folder / "w" / "b.bin"), content(600000));
    EXPECT_TRUE(fs::exists(folder / ".marrowfen-materialized"));
}

TEST_F(Materialize, WrongSizeAndEmptyManifestFail) {
    // The blob has 600000 bytes and the manifest claims one less. The id is right, so only the
    // size comparison can refuse it.
    auto r = materialize_manifest(store, manifest({file("model.gguf", kLargeId, 599999)}), folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "size mismatch materializing model.gguf");
    EXPECT_FALSE(fs::exists(folder / "model.gguf"));
    EXPECT_FALSE(fs::exists(folder / ".marrowfen-materialized"));

    auto empty = materialize_manifest(store, manifest({}), folder);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "manifest has no files");
}

TEST_F(Materialize, HostileMemberPathsNeverWriteOutsideTheFolder) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // Taken after the outside folder is made, so that the comparison below sees only what the
    // calls add.
    const auto before = tree(dir.path());
    // Covers parent steps, an absolute path, a dot step, empty components, a NUL and a newline.
    // The NUL case passes its length because a plain literal would end at the NUL.
    const std::string hostile[] = {
        "../escape.bin",
        "../../outside/x.bin",
        "a/../../escape.bin",
        (outside / "abs.bin").string(),
        "./model.gguf",
        "a//b",
        "sub/",
        std::string("a\0b", 3),
        "line\nbreak",
    };
    for (const auto& path : hostile) {
        // Clears the folder so that one case cannot leave a file or marker for the next.
        fs::remove_all(folder);
        // A good member comes first, so the refusal is tested with something valid to copy as
        // well.
        auto r = materialize_manifest(store, manifest({file("ok.json", kSmallId, 5), file(path, kLargeId, 600000)}), folder);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "bad collection member path") << path;
        EXPECT_FALSE(fs::exists(folder / ".marrowfen-materialized")) << path;
        // Only the folder itself gained files.
        auto after = tree(dir.path());
        for (const auto& e : after)
            if (!before.contains(e)) { EXPECT_TRUE(e.starts_with("data/models")) << path << " wrote " << e; }
    }
    EXPECT_TRUE(tree(outside).empty());

    // A marked folder still refuses a bad path rather than naming a file outside it.
    ASSERT_TRUE(materialize_manifest(store, manifest({file("ok.json", kSmallId, 5)}), folder));
    // Both manifests carry the same id, so the marker from the call above matches and this call
    // could return paths without copying anything. The path check has to come before that
    // shortcut.
    auto marked = materialize_manifest(store, manifest({file("../escape.bin", kSmallId, 5)}), folder);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), "bad collection member path");
}

TEST_F(Materialize, ReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path victim = dir.path() / "victim.txt";
    write_file(victim, {'k', 'e', 'e', 'p'});
    fs::create_directories(folder);
    // The link has the member's name and points outside the folder; opening it for writing would
    // overwrite the target.
    fs::create_symlink(victim, folder / "model.gguf");
    auto r = materialize_manifest(store, manifest({file("model.gguf", kLargeId, 600000)}), folder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(victim), "keep");
    // The name must now be a regular file, with the link itself gone.
    EXPECT_FALSE(fs::is_symlink(folder / "model.gguf"));
    EXPECT_EQ(read_bytes(folder / "model.gguf"), content(600000));
}

}  // namespace
