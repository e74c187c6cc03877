// Slots of model runs: in all, for the callers other than the local user together, and per caller.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/inference_slots.hpp"

using marrowfen::api::InferenceSlots;

TEST(InferenceSlots, BoundsInAllForOthersAndPerCaller) {
    auto slots = std::make_shared<InferenceSlots>();
    std::vector<std::shared_ptr<InferenceSlots::Slot>> held;
    // One caller: two runs, the third refused.
    held.push_back(slots->take("p1", false));
    held.push_back(slots->take("p1", false));
    EXPECT_EQ(slots->take("p1", false), nullptr);
    // Others together: four, whoever they are.
    held.push_back(slots->take("p2", false));
    held.push_back(slots->take("p3", false));
    EXPECT_EQ(slots->take("p4", false), nullptr);
    for (const auto& s : held) ASSERT_NE(s, nullptr);
    // The local user has the rest, up to eight in all.
    for (int i = 0; i < 4; ++i) held.push_back(slots->take("", true));
    EXPECT_EQ(slots->take("", true), nullptr);
    EXPECT_EQ(slots->running(), 8u);
    // A run's end frees its slot for its caller and the others alike.
    held.erase(held.begin());  // one of p1's
    auto other = slots->take("p4", false);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(slots->take("", true), nullptr);  // eight in all again
    other.reset();
    EXPECT_NE(slots->take("p1", false), nullptr);
    held.clear();
    EXPECT_EQ(slots->running(), 0u);
}
