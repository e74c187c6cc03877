#pragma once
// Shared checks for the JSON records: round trips and the strict reading rules.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "mw_core/hex.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/json.hpp"

namespace mw_test {

// Key A: seed 0..31; key B: seed 32..63 (the vector scripts use the same two).
inline mw_core::Identity key_a() {
    mw_core::Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(i);
    return mw_core::Identity::from_seed(s);
}
inline mw_core::Identity key_b() {
    mw_core::Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(32 + i);
    return mw_core::Identity::from_seed(s);
}
// Blob ids of the vector scripts: SHA-256 of "blob content" and of "second blob".
inline constexpr const char* kBlobId = "7b24cf3d897fd680e0258c1c7c23db50a5428581ed1785c08de505c381b4c4b5";
inline constexpr const char* kBlobId2 = "dd4df3d5e3611692e83a452cf2ed7688fd5b926e0c8794f53a1d3ea1c0706550";

inline std::vector<uint8_t> unhex(std::string_view s) { return *mw_core::hex::decode(s); }
inline std::string hexed(std::span<const uint8_t> b) { return mw_core::hex::encode(b); }

// The record verifies, and each change of one signed field alone makes it fail.
template <class R>
void expect_each_change_breaks(const R& rec, std::initializer_list<std::function<void(R&)>> changes,
                               std::function<bool(const R&)> verify = [](const R& r) { return r.verify(); }) {
    ASSERT_TRUE(verify(rec));
    int i = 0;
    for (const auto& change : changes) {
        R r = rec;
        change(r);
        EXPECT_FALSE(verify(r)) << "change " << i;
        ++i;
    }
}

// Written JSON reads back equal and rewrites to the same text.
template <class R>
void expect_round_trip(const R& rec) {
    auto text = rec.to_json();
    auto back = R::from_json(text);
    ASSERT_TRUE(back) << back.error().with_path() << " in " << text;
    EXPECT_EQ(*back, rec) << text;
    EXPECT_EQ(back->to_json(), text);
}

template <class R>
std::string read_error(const std::string& text) {
    auto r = R::from_json(text);
    if (r) return "<read ok>";
    return r.error().with_path();
}

// The reading rules every record shares: each required key refused when missing or given twice,
// the signature refused as hex, keys in any order with unknown ones skipped, and the array form
// with exactly `fields` values (`min_fields` for a record whose last value may be left off).
template <class R>
void expect_strict_reading(const R& rec, const std::string& record_name, const std::vector<std::string>& required,
                           const std::vector<std::string>& byte_keys = {"signature"}, size_t min_fields = 0) {
    using mw_core::json::Json;
    const auto text = rec.to_json();
    const auto doc = Json::parse(text);
    for (const auto& key : required) {
        SCOPED_TRACE(key);
        Json d = doc;
        d.erase(key);
        EXPECT_EQ(read_error<R>(d.dump()), "missing field `" + key + "`");
        std::string twice = "{\"" + key + "\":" + doc[key].dump() + "," + text.substr(1);
        EXPECT_EQ(read_error<R>(twice), "duplicate field `" + key + "`");
    }
    for (const auto& key : byte_keys) {
        Json d = doc;
        std::vector<uint8_t> bytes;
        for (const auto& x : doc[key]) bytes.push_back(x.template get<uint8_t>());
        d[key] = mw_core::hex::encode(bytes);
        EXPECT_TRUE(read_error<R>(d.dump()).starts_with(key + ": invalid type: string")) << read_error<R>(d.dump());
    }
    // Reversed key order, plus keys of a newer peer.
    Json rev = Json::object();
    rev["zz_future"] = Json::parse(R"({"nested":[1,"x",null]})");
    std::vector<std::pair<std::string, Json>> entries;
    for (auto it = doc.begin(); it != doc.end(); ++it) entries.emplace_back(it.key(), it.value());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) rev[it->first] = it->second;
    rev["another"] = 1;
    auto back = R::from_json(rev.dump());
    ASSERT_TRUE(back) << back.error().with_path();
    EXPECT_EQ(*back, rec);

    // Array form.
    Json arr = Json::array();
    for (const auto& [k, v] : entries) arr.push_back(v);
    size_t fields = arr.size();
    if (min_fields == 0) min_fields = fields;
    auto from_arr = R::from_json(arr.dump());
    ASSERT_TRUE(from_arr) << from_arr.error().with_path();
    EXPECT_EQ(*from_arr, rec);
    while (arr.size() >= min_fields) arr.erase(arr.size() - 1);
    EXPECT_EQ(read_error<R>(arr.dump()), "invalid length " + std::to_string(arr.size()) + ", expected struct " +
                                             record_name + " with " + std::to_string(fields) + " elements");
    EXPECT_EQ(read_error<R>("\"x\""), "invalid type: string \"x\", expected struct " + record_name);
}

}  // namespace mw_test
