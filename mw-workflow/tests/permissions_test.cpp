// Permission sets combined by overlay, intersection, job rules and call grants.
#include "mw_workflow/permissions.hpp"

#include <gtest/gtest.h>

#include "mw_workflow/workflow.hpp"

namespace {

using namespace mw_compute::permissions;
using mw_compute::workflow::parse_yaml;
using L = PermissionLevel;
using S = PermissionScope;

// A declaration as a workflow file writes it, e.g. "write-all" or "{contents: read}".
PermissionsDecl decl(std::string_view yaml) {
    // Empty text stands for a permissions key that was left out and gives a default declaration.
    // The text "{}" is a key with an empty map and goes through the parser.
    if (yaml.empty()) return {};
    auto doc = parse_yaml(yaml);
    // The helper returns a value, so the fatal ASSERT macros cannot be used in it. A failed check
    // is recorded and the code goes on to dereference, so table texts must be ones that parse.
    EXPECT_TRUE(doc) << yaml;
    auto d = mw_compute::workflow::parse_permissions_decl(&*doc, "job t");
    EXPECT_TRUE(d) << yaml << ": " << d.error().message;
    return *d;
}

// "c=w,m=r" -> {contents: write, models: read}.
Permissions set(std::string_view text) {
    Permissions out;
    // For "c=w,m=r" the first pass finds the comma at 3, stores contents and leaves "m=r". The
    // second finds no comma, takes the rest and empties the text, which ends the loop.
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        // Looks at the first and third characters alone, so each item needs at least three. A
        // letter other than c or w means models, and a level other than w or r is stored as an
        // explicit none, as in "m=n".
        S s = item[0] == 'c' ? S::Contents : item[0] == 'w' ? S::Workflows : S::Models;
        out[s] = item[2] == 'w' ? L::Write : item[2] == 'r' ? L::Read : L::None;
        text = comma == text.npos ? "" : text.substr(comma + 1);
    }
    return out;
}

// Levels are ordered none, read, write, and holding one covers those below it. Asking for none
// therefore succeeds even on an empty set.
TEST(Permissions, AllowsCountsMissingScopesAsNone) {
    EXPECT_TRUE(allows({}, S::Contents, L::None));
    EXPECT_FALSE(allows({}, S::Contents, L::Read));
    EXPECT_TRUE(allows(set("c=w"), S::Contents, L::Read));
    EXPECT_TRUE(allows(set("c=w"), S::Contents, L::Write));
    EXPECT_FALSE(allows(set("c=r"), S::Contents, L::Write));
    EXPECT_FALSE(allows(set("c=w"), S::Models, L::Read));
}

// Scopes named in the declaration replace those of the base and the others stay: "c=r" with
// {models: write} gives "c=r,m=w". A shorthand sets all three scopes, and an empty map changes
// nothing.
TEST(Permissions, OverlayTable) {
    struct Case {
        const char* base;
        const char* decl;
        const char* want;
    } cases[] = {
        {"", "", ""},
        {"c=w,w=r", "", "c=w,w=r"},
        {"c=w,w=w,m=w", "{contents: none}", "w=w,m=w"},  // an explicit none removes a scope
        {"c=r", "{models: write}", "c=r,m=w"},
        {"c=w", "{contents: read}", "c=r"},
        {"c=r", "read-all", "c=r,w=r,m=r"},
        {"", "' WRITE-ALL '", "c=w,w=w,m=w"},
        {"c=w", "{}", "c=w"},
    };
    for (const auto& c : cases) {
        auto got = overlay(set(c.base), decl(c.decl));
        ASSERT_TRUE(got) << c.decl;
        EXPECT_EQ(*got, set(c.want)) << c.base << " + " << c.decl;
        // A scope lowered to none is erased, not stored, so sets that grant the same can be
        // compared with ==.
        for (const auto& [_, level] : *got) EXPECT_NE(level, L::None);
    }
    // Built directly and not through decl(), so the refusal tested is that of overlay itself.
    auto bad = overlay({}, PermissionsDecl{mw_compute::workflow::PermissionsShorthand{"readall"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown permissions shorthand 'readall': expected read-all or write-all");
}

TEST(Permissions, IntersectTakesTheLowerLevel) {
    // Only scopes present on both sides remain. Models is missing on the left, so write on the
    // right does not bring it in.
    EXPECT_EQ(intersect(set("c=w,w=r"), set("c=r,w=w,m=w")), set("c=r,w=r"));
    EXPECT_EQ(intersect(set("c=w"), {}), Permissions{});
    // The lower of none and write is none, which drops models from the result.
    EXPECT_EQ(intersect(set("c=w,m=n"), set("c=w,m=w")), set("c=w"));
}

// The job's declaration is laid over the top-level one and the result is then cut down by the cap.
// In the last row read-all with contents raised to write gives c=w,w=r,m=r, and the cap c=r leaves
// c=r.
TEST(Permissions, EffectiveJobPermissions) {
    struct Case {
        const char* top;
        const char* job;
        // No value means no upper limit. An empty set here would be a limit that leaves nothing.
        std::optional<const char*> cap;
        const char* want;
    } cases[] = {
        {"", "", std::nullopt, ""},  // no top-level key grants nothing
        {"write-all", "", std::nullopt, "c=w,w=w,m=w"},
        {"write-all", "{contents: none}", std::nullopt, "w=w,m=w"},
        {"{}", "{models: read}", std::nullopt, "m=r"},
        {"write-all", "{}", "c=r,m=w", "c=r,m=w"},
        {"read-all", "{contents: write}", "c=r", "c=r"},
    };
    for (const auto& c : cases) {
        mw_compute::workflow::WorkflowJob job;
        job.permissions = decl(c.job);
        std::optional<Permissions> cap;
        if (c.cap) cap = set(*c.cap);
        auto got = effective_job_permissions(decl(c.top), job, cap);
        ASSERT_TRUE(got) << c.top << " / " << c.job;
        EXPECT_EQ(*got, set(c.want)) << c.top << " / " << c.job;
    }
    mw_compute::workflow::WorkflowJob inherit;
    inherit.permissions = decl("inherit");
    auto got = effective_job_permissions(decl("read-all"), inherit, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "only reusable calls may use permissions: inherit");
}

// Unlike overlay, a map here replaces the parent's set: {contents: read} on "c=w,m=r" gives "c=r",
// and models is lost. An absent key, inherit, an empty map or a blank shorthand passes the parent
// on unchanged.
TEST(Permissions, CallGrantPassesTheParentOnOrLowersIt) {
    struct Case {
        const char* parent;
        const char* decl;
        const char* want;
    } cases[] = {
        {"c=w,m=r", "", "c=w,m=r"},
        {"c=w,m=r", "inherit", "c=w,m=r"},
        {"c=w,m=r", "' Inherit '", "c=w,m=r"},
        {"c=w,m=r", "{}", "c=w,m=r"},
        {"c=w,m=r", "''", "c=w,m=r"},
        {"c=w,m=r", "{contents: read}", "c=r"},
        {"c=r", "write-all", "c=r"},  // never above the parent
    };
    for (const auto& c : cases) {
        // The text of two quotes is a marker in this table: it selects a shorthand made of blanks,
        // built without the parser. The other texts go through decl().
        PermissionsDecl d = std::string_view(c.decl) == "''"
                                ? PermissionsDecl{mw_compute::workflow::PermissionsShorthand{"  "}}
                                : decl(c.decl);
        auto got = call_grant(set(c.parent), d);
        ASSERT_TRUE(got) << c.decl;
        EXPECT_EQ(*got, set(c.want)) << c.decl;
    }
}

TEST(Permissions, JsonNamesScopesAndLevels) {
    EXPECT_EQ(to_json({}), "{}");
    // Contents comes first although models is written first, so the output follows the scope order
    // and not the order of insertion.
    EXPECT_EQ(to_json(set("m=r,c=w")), R"({"contents":"write","models":"read"})");
}

}  // namespace
