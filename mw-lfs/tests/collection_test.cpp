/*
 * Checks that a store of manifests starts empty, keeps one entry per id and finds an entry by its
 * exact id. The manifests are filled with just an id and a name, and that is enough to tell a
 * replaced entry from the one it replaced.
 */
#include "mw_lfs/collection.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using mw_core::types::CollectionManifest;
using mw_lfs::collection::CollectionStore;

namespace {

CollectionManifest manifest(std::string id, std::string name) {
    CollectionManifest m;
    m.id = std::move(id);
    m.name = std::move(name);
    return m;
}

}  // namespace

TEST(CollectionStore, StartsEmpty) {
    CollectionStore store;
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(store.get("anything"), nullptr);
}

TEST(CollectionStore, SameIdReplacesAndLookupIsExact) {
    CollectionStore store;
    store.add(manifest("7c9e6679-7425-40de-944b-e07fc1f90ae7", "first"));
    store.add(manifest("0f8fad5b-d9cb-469f-a165-70867728950e", "other"));
    store.add(manifest("7c9e6679-7425-40de-944b-e07fc1f90ae7", "second"));

    auto all = store.list();
    ASSERT_EQ(all.size(), 2u);
    const auto* m = store.get("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, "second");
    // Compares addresses, not contents: the list must hold the very object that the lookup
    // returned.
    EXPECT_NE(std::find(all.begin(), all.end(), m), all.end());
    // Ids are compared byte for byte.
    EXPECT_EQ(store.get("7C9E6679-7425-40DE-944B-E07FC1F90AE7"), nullptr);
    // A leading part of a stored id finds nothing.
    EXPECT_EQ(store.get("7c9e6679"), nullptr);
}
