// GCC 12 at -O2 reports a false overlap inside libstdc++'s string concatenation (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#include "services/model_service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "mw_core/hex.hpp"
#include "mw_core/dht_keys.hpp"
#include "mw_lfs/blob_store.hpp"

using namespace marrowfen::models;
using mw_lfs::model::ModelFormat;

namespace {

// Signatures from tests/vectors/model_record_vectors.js (Node's own Ed25519 and SHA-256).
constexpr const char* kOwnerSig =
    "b7dd03946e232aec6b671e84d1790c3a24bcdb8b4715c2c9475abc333e08e230abf63295e8fea25adc8567c09b20d4160e002f2159bd7c"
    "2389e402f640ea2701";
constexpr const char* kSeederSig =
    "f35d7a6f5f7a7443e9c43def138124a07aaba3aa29ae6535f1e9a8b06713b7b21a52febff1fe760f7bc304e0ba477cb822d26455b238f0"
    "49992c8349bd29c405";
constexpr const char* kNameKey = "5b9a276daa1d252e642c31785216d86ede9ccecb03c4f2e5249901711e034e48";
constexpr const char* kArchKey = "b129f0fd83272df9901cb4b13c68e7b8d0793a5794573654c3607e335540f14a";
constexpr const char* kTinyNameKey = "3b812598d655894b04ce099e5acf7ec137f727ed18b8f27dfbb91e5b5f3c4462";
constexpr const char* kTinyArchKey = "f8fdb9519df0936022845d6d0179596926f0eee4711f8081e2dfcbf7bffd214a";
constexpr const char* kId = "3f2c1b7e-8a4d-4c5e-9f60-1a2b3c4d5e6f";

Identity key(uint8_t start) {
    Identity::Seed s;
    for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(start + i);
    return Identity::from_seed(s);
}
const Identity kA = key(0);
const Identity kB = key(32);
const Identity kC = key(64);

std::vector<uint8_t> unhex(std::string_view s) { return *mw_core::hex::decode(s); }

ModelAnnouncement announced(std::optional<PeerId> seeder, const char* sig) {
    return {kA.peer_id(), kId, "TinyLlama", "llama", 1100000000, "Q8_0", "gguf", seeder, unhex(sig)};
}

CollectionManifest model_manifest(const PeerId& owner, std::string id = kId, std::string name = "TinyLlama") {
    CollectionManifest m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.owner = owner;
    m.metadata = {{"architecture", "llama"}, {"parameter_count", "1.1B"}, {"quantization", "Q8_0"}, {"format", "GGUF"}};
    return m;
}

ModelRecord record(std::string id, std::string name, std::string arch, uint64_t params, std::optional<std::string> quant,
                   std::string format, bool local = false) {
    return {std::move(id), std::move(name), std::move(arch), params, std::move(quant), std::move(format),
            kA.peer_id(),  {kA.peer_id()},  local};
}

std::vector<std::string> ids(const std::vector<ModelRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.manifest_id);
    return out;
}

}  // namespace

TEST(ModelRecord, FromAnnouncementNeedsTheRightSigner) {
    auto owned = ModelRecord::from_announcement(announced(std::nullopt, kOwnerSig));
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, (ModelRecord{kId, "TinyLlama", "llama", 1100000000, "Q8_0", "gguf", kA.peer_id(), {kA.peer_id()}, false}));

    auto seeded = ModelRecord::from_announcement(announced(kB.peer_id(), kSeederSig));
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->owner, kA.peer_id());
    EXPECT_EQ(seeded->seeders, std::vector<PeerId>{kB.peer_id()});
    EXPECT_FALSE(seeded->local);

    struct Case {
        const char* what;
        ModelAnnouncement a;
    } refused[] = {
        {"names a seeder but the owner signed", announced(kB.peer_id(), kOwnerSig)},
        {"the seeder signed but names none", announced(std::nullopt, kSeederSig)},
        {"another seeder named", announced(kC.peer_id(), kSeederSig)},
        {"count changed", [] { auto a = announced(std::nullopt, kOwnerSig); a.parameter_count += 1; return a; }()},
        {"name changed", [] { auto a = announced(std::nullopt, kOwnerSig); a.name = "TinyLlamb"; return a; }()},
        {"format re-cased", [] { auto a = announced(std::nullopt, kOwnerSig); a.format = "GGUF"; return a; }()},
        {"signature cut short", [] { auto a = announced(std::nullopt, kOwnerSig); a.signature.pop_back(); return a; }()},
        {"no signature", [] { auto a = announced(std::nullopt, kOwnerSig); a.signature.clear(); return a; }()},
    };
    for (const auto& c : refused) EXPECT_FALSE(ModelRecord::from_announcement(c.a)) << c.what;
}

TEST(ModelRecord, BuiltAnnouncementsMatchIndependentSignatures) {
    auto mine = build_announcement(kA, model_manifest(kA.peer_id()));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->owner, kA.peer_id());
    EXPECT_EQ(mine->seeder, std::nullopt);
    EXPECT_EQ(mine->format, "gguf");
    EXPECT_EQ(mine->parameter_count, 1100000000u);
    EXPECT_EQ(mw_core::hex::encode(mine->signature), kOwnerSig);

    // B seeds A's model: owner stays A, B signs.
    auto seeding = build_seeder_announcement(kB, model_manifest(kA.peer_id()));
    ASSERT_TRUE(seeding);
    EXPECT_EQ(seeding->owner, kA.peer_id());
    EXPECT_EQ(seeding->seeder, kB.peer_id());
    EXPECT_EQ(mw_core::hex::encode(seeding->signature), kSeederSig);
    auto rec = ModelRecord::from_announcement(*seeding);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->seeders, std::vector<PeerId>{kB.peer_id()});

    auto not_model = model_manifest(kA.peer_id());
    not_model.metadata.erase("architecture");
    EXPECT_FALSE(build_announcement(kA, not_model));
    EXPECT_FALSE(build_seeder_announcement(kB, not_model));
}

TEST(ModelRecord, FromManifestAndSeeders) {
    auto rec = ModelRecord::from_manifest(model_manifest(kA.peer_id()), true);
    ASSERT_TRUE(rec);
    EXPECT_EQ(*rec, (ModelRecord{kId, "TinyLlama", "llama", 1100000000, "Q8_0", "gguf", kA.peer_id(), {kA.peer_id()}, true}));
    EXPECT_FALSE(ModelRecord::from_manifest(model_manifest(kA.peer_id()), false)->local);

    auto m = model_manifest(kA.peer_id());
    m.metadata.erase("format");
    EXPECT_EQ(ModelRecord::from_manifest(m, false)->format, "unknown");
    m.metadata["parameter_count"] = "0.4";
    EXPECT_FALSE(ModelRecord::from_manifest(m, true));

    rec->merge_seeder(kB.peer_id());
    rec->merge_seeder(kA.peer_id());
    rec->merge_seeder(kB.peer_id());
    EXPECT_EQ(rec->seeders, (std::vector<PeerId>{kA.peer_id(), kB.peer_id()}));
}

TEST(ModelRecord, JsonFormHasKeysInByteOrder) {
    auto rec = *ModelRecord::from_manifest(model_manifest(kA.peer_id()), true);
    rec.merge_seeder(kB.peer_id());
    auto bare = record("m-2", "gpt", "gpt2", 124000000, std::nullopt, "pytorch");
    std::string owner = kA.peer_id().to_string();
    EXPECT_EQ(records_json({rec, bare}).dump(),
              R"([{"architecture":"llama","format":"gguf","local":true,"manifest_id":")" + std::string(kId) +
                  R"(","name":"TinyLlama","owner":")" + owner +
                  R"(","parameter_count":1100000000,"quantization":"Q8_0","seeders":2},)"
                  R"({"architecture":"gpt2","format":"pytorch","local":false,"manifest_id":"m-2","name":"gpt","owner":")" +
                  owner + R"(","parameter_count":124000000,"quantization":null,"seeders":1}])");
}

TEST(ModelQuery, MatchingTable) {
    const std::vector<ModelRecord> recs = {
        record("tiny", "tiny", "llama", 1100000000, "Q8_0", "gguf"),
        record("mistral", "Mistral Instruct", "Mistral", 7000000000, std::nullopt, "ggml-v3"),
        record("umlaut", "\xc3\x84rger", "\xc3\x84" "bc", 124000000, "", "PT"),  // "Ärger", "Äbc"
    };
    auto q = [](auto fill) {
        ModelQuery query;
        fill(query);
        return query;
    };
    struct Case {
        const char* what;
        ModelQuery query;
        std::vector<std::string> expect;
    } cases[] = {
        {"no filter", {}, {"tiny", "mistral", "umlaut"}},
        {"empty text", q([](auto& x) { x.text = ""; }), {"tiny", "mistral", "umlaut"}},
        {"text across the space", q([](auto& x) { x.text = "y l"; }), {"tiny"}},
        {"text that needs the space", q([](auto& x) { x.text = "tinyllama"; }), {}},
        {"text in any case", q([](auto& x) { x.text = "INSTRUCT MIS"; }), {"mistral"}},
        {"text outside ASCII", q([](auto& x) { x.text = "\xc3\x84RG"; }), {"umlaut"}},
        {"architecture folds ASCII", q([](auto& x) { x.architecture = "LLAMA"; }), {"tiny"}},
        {"architecture is whole", q([](auto& x) { x.architecture = "llam"; }), {}},
        {"architecture keeps other bytes", q([](auto& x) { x.architecture = "\xc3\x84" "BC"; }), {"umlaut"}},
        {"architecture with other-case umlaut", q([](auto& x) { x.architecture = "\xc3\xa4" "bc"; }), {}},
        {"empty quantization", q([](auto& x) { x.quantization = ""; }), {"mistral", "umlaut"}},
        {"quantization in lower case", q([](auto& x) { x.quantization = "q8_0"; }), {"tiny"}},
        {"format alias", q([](auto& x) { x.format = ModelFormat::of(ModelFormat::Kind::Pytorch); }), {"umlaut"}},
        {"format gguf", q([](auto& x) { x.format = ModelFormat::parse("Gguf"); }), {"tiny"}},
        {"format other, same text", q([](auto& x) { x.format = ModelFormat::parse("GGML-V3"); }), {"mistral"}},
        {"format other, other text", q([](auto& x) { x.format = ModelFormat::parse("ggml"); }), {}},
        {"min bound passes", q([](auto& x) { x.min_params = 1100000000; }), {"tiny", "mistral"}},
        {"max bound passes", q([](auto& x) { x.max_params = 1100000000; }), {"tiny", "umlaut"}},
        {"min above max", q([](auto& x) { x.min_params = 7000000000; x.max_params = 1100000000; }), {}},
        {"min equals max", q([](auto& x) { x.min_params = 7000000000; x.max_params = 7000000000; }), {"mistral"}},
        {"filters together", q([](auto& x) { x.text = "i"; x.max_params = 2000000000; x.quantization = "Q8_0"; }), {"tiny"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& r : recs)
            if (r.matches(c.query)) got.push_back(r.manifest_id);
        EXPECT_EQ(got, c.expect) << c.what;
    }
}

TEST(ModelSearch, MergesLocalAndAnnouncedRecords) {
    std::vector<ModelRecord> local = {
        record("b", "beta", "llama", 7000000000, std::nullopt, "gguf", true),
        record("a", "alpha", "llama", 7000000000, std::nullopt, "gguf", true),
    };
    ModelMap remote;
    // Announced under a local id: only its seeders are used.
    remote["b"] = record("b", "beta announced", "other", 1, "Q4", "onnx");
    remote["b"].seeders = {kB.peer_id(), kA.peer_id(), kC.peer_id()};
    remote["c"] = record("c", "alpha", "llama", 3000000000, std::nullopt, "gguf");
    remote["c"].seeders = {kC.peer_id()};
    remote["g"] = record("g", "delta", "llama", 1000, std::nullopt, "gguf");
    remote["f"] = record("f", "delta", "llama", 2000, std::nullopt, "gguf");
    remote["e"] = record("e", "gamma", "llama", 1000, std::nullopt, "gguf");
    remote["z"] = record("z", "zz", "qwen", 1000, std::nullopt, "gguf");  // does not match
    ModelMap before = remote;

    ModelQuery query;
    query.architecture = "LLAMA";
    auto merged = merge_records(local, remote, query);
    ASSERT_EQ(merged.size(), 6u);
    EXPECT_EQ(merged[0].manifest_id, "a");
    EXPECT_EQ(merged[1].manifest_id, "c");  // equal names: local first
    EXPECT_EQ(merged[2].manifest_id, "b");
    EXPECT_EQ(merged[2].name, "beta");
    EXPECT_TRUE(merged[2].local);
    EXPECT_EQ(merged[2].seeders, (std::vector<PeerId>{kA.peer_id(), kB.peer_id(), kC.peer_id()}));
    EXPECT_EQ(merged[1].seeders, std::vector<PeerId>{kC.peer_id()});
    std::set<std::string> deltas = {merged[3].manifest_id, merged[4].manifest_id};
    EXPECT_EQ(deltas, (std::set<std::string>{"f", "g"}));
    EXPECT_EQ(merged[5].manifest_id, "e");
    EXPECT_EQ(remote, before);

    // Nothing local: every matching announced model, by name.
    EXPECT_EQ(ids(merge_records({}, remote, {})).size(), 6u);
    EXPECT_EQ(ids(merge_records({}, remote, query)).back(), "e");
    // Nothing announced: the local ones, sorted.
    EXPECT_EQ(ids(merge_records(local, {}, query)), (std::vector<std::string>{"a", "b"}));
}

TEST(ModelSearch, SearchesTheCollectionStore) {
    mw_lfs::collection::CollectionStore store;
    store.add(model_manifest(kA.peer_id()));
    auto plain = model_manifest(kA.peer_id(), "plain-files", "photos");
    plain.metadata.clear();
    store.add(plain);
    auto big = model_manifest(kA.peer_id(), "big", "Big");
    big.metadata["parameter_count"] = "70B";
    store.add(big);

    ModelMap remote;
    remote[kId] = *ModelRecord::from_announcement(announced(kB.peer_id(), kSeederSig));
    remote["far"] = record("far", "Far", "llama", 3000000000, std::nullopt, "gguf");

    auto all = search(store, remote, {});
    EXPECT_EQ(ids(all), (std::vector<std::string>{"big", "far", kId}));
    EXPECT_TRUE(all[2].local);
    EXPECT_EQ(all[2].seeders, (std::vector<PeerId>{kA.peer_id(), kB.peer_id()}));
    EXPECT_FALSE(all[1].local);

    ModelQuery small;
    small.max_params = *mw_lfs::model::parse_param_count("7b");
    EXPECT_EQ(ids(search(store, remote, small)), (std::vector<std::string>{"far", kId}));
}

TEST(ModelKeys, NamesAreLowerCasedInFull) {
    using mw_core::keys::model_arch_dht_address;
    using mw_core::keys::model_name_dht_address;
    EXPECT_EQ(model_name_dht_address("Llama"), model_name_dht_address("llama"));
    EXPECT_EQ(model_name_dht_address("LLAMA"), model_name_dht_address("llama"));
    EXPECT_NE(model_name_dht_address("llama"), model_arch_dht_address("llama"));
    // "Über-ΟΔΟΣ" and "İ-Llama", keyed as JavaScript lower-cases them.
    EXPECT_EQ(mw_core::hex::encode(model_name_dht_address("\xc3\x9c" "ber-\xce\x9f\xce\x94\xce\x9f\xce\xa3")), kNameKey);
    EXPECT_EQ(mw_core::hex::encode(model_arch_dht_address("\xc4\xb0-Llama")), kArchKey);
}

TEST(ModelSeeding, AnnouncementGoesUnderNameThenArchitecture) {
    auto a = *build_seeder_announcement(kB, model_manifest(kA.peer_id()));
    auto puts = announcement_puts(a);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(mw_core::hex::encode(puts[0].key), kTinyNameKey);
    EXPECT_EQ(mw_core::hex::encode(puts[1].key), kTinyArchKey);
    for (const auto& p : puts) {
        auto back = ModelAnnouncement::from_json(p.value);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, a);
        EXPECT_TRUE(ModelRecord::from_announcement(*back));
    }
}

TEST(ModelSeeding, HoldingAModelMarksItsRecordLocal) {
    const PeerId self = kC.peer_id();
    std::map<std::string, std::vector<PeerId>> providers;
    providers[kId] = {kA.peer_id()};

    // Known only from B's announcement: becomes local, this node listed once.
    ModelMap models;
    models[kId] = *ModelRecord::from_announcement(announced(kB.peer_id(), kSeederSig));
    record_local_seeder(models, providers, self, model_manifest(kA.peer_id()));
    record_local_seeder(models, providers, self, model_manifest(kA.peer_id()));
    EXPECT_TRUE(models[kId].local);
    EXPECT_EQ(models[kId].seeders, (std::vector<PeerId>{kB.peer_id(), self}));
    EXPECT_EQ(providers[kId], (std::vector<PeerId>{kA.peer_id(), self}));

    // Not known before: made from the manifest, owner first.
    ModelMap fresh;
    std::map<std::string, std::vector<PeerId>> none;
    record_local_seeder(fresh, none, self, model_manifest(kA.peer_id()));
    EXPECT_TRUE(fresh[kId].local);
    EXPECT_EQ(fresh[kId].seeders, (std::vector<PeerId>{kA.peer_id(), self}));
    EXPECT_EQ(none[kId], std::vector<PeerId>{self});
    // This node's own model lists it once.
    ModelMap own;
    record_local_seeder(own, none, kA.peer_id(), model_manifest(kA.peer_id()));
    EXPECT_EQ(own[kId].seeders, std::vector<PeerId>{kA.peer_id()});

    // Not a model: nothing changes.
    auto plain = model_manifest(kA.peer_id(), "plain");
    plain.metadata.clear();
    ModelMap untouched;
    std::map<std::string, std::vector<PeerId>> no_providers;
    record_local_seeder(untouched, no_providers, self, plain);
    EXPECT_TRUE(untouched.empty());
    EXPECT_TRUE(no_providers.empty());
}

TEST(ModelSeeding, CompletedBlobSelectsWhollyStoredManifests) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mwmodels-XXXXXX").string();
    std::filesystem::path dir = ::mkdtemp(tmpl.data());
    mw_lfs::store::BlobStore store(dir);
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    auto x = store.store_bytes(bytes("weights"));
    auto y = store.store_bytes(bytes("tokenizer"));
    ASSERT_TRUE(x && y);
    // The SHA-256 of "missing", by sha256sum: never stored.
    auto z = *mw_core::BlobId::from_str("ffa63583dfa6706b87d284b86b0d693a161e4840aad2c5cf6b5d27c3b9621f7d");

    auto with_files = [](std::string id, std::vector<mw_core::BlobId> blobs) {
        auto m = model_manifest(kA.peer_id(), std::move(id));
        for (size_t i = 0; i < blobs.size(); ++i) m.files.push_back({blobs[i], "f" + std::to_string(i), 1, {}});
        return m;
    };
    mw_lfs::collection::CollectionStore collections;
    collections.add(with_files("whole", {y->blob_id, x->blob_id}));
    collections.add(with_files("gap", {x->blob_id, z}));
    collections.add(with_files("unrelated", {y->blob_id}));

    auto done = completed_by(collections, store, x->blob_id);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, "whole");
    EXPECT_TRUE(completed_by(collections, store, z).empty());
    std::filesystem::remove_all(dir);
}
#pragma GCC diagnostic pop
