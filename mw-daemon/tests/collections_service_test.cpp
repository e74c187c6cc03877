#include "services/collections.hpp"

#include <gtest/gtest.h>

using marrowfen::api::CollectionService;
using marrowfen::api::valid_collection_id;
using mw_core::Identity;
using mw_core::PeerId;

namespace {
PeerId peer(uint8_t fill) {
    PeerId::Bytes b;
    b.fill(fill);
    return PeerId(b);
}
}  // namespace

TEST(CollectionService, RebuiltListsReplayTheirGrants) {
    Identity self = Identity::from_seed(Identity::Seed{3});
    CollectionService s;
    s.rebuild_acls(self, {{"m1", {peer(2), peer(4)}}, {"m2", {}}});
    ASSERT_EQ(s.model_acls.size(), 2u);
    EXPECT_EQ(s.model_acls.at("m1").version(), 3u);
    EXPECT_EQ(s.model_acls.at("m2").version(), 1u);
    EXPECT_EQ(s.model_acls.at("m1").owner(), self.peer_id());
    // A configured list, even an empty one, restricts its model; other models stay open.
    EXPECT_EQ(s.access("m1", peer(2)), std::optional<bool>(true));
    EXPECT_EQ(s.access("m2", peer(2)), std::optional<bool>(false));
    EXPECT_EQ(s.access("m2", self.peer_id()), std::optional<bool>(true));
    EXPECT_EQ(s.access("m3", peer(2)), std::nullopt);
}

TEST(CollectionService, IdsTheChangingRoutesTake) {
    struct Case {
        std::string id;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
                                           {"A_b-9", true},
                                           {std::string(128, 'x'), true},
                                           {std::string(129, 'x'), false},
                                           {"", false},
                                           {"a.b", false},
                                           {"a/b", false},
                                           {"caf\xc3\xa9", false}})
        EXPECT_EQ(valid_collection_id(c.id), c.ok) << c.id;
}
