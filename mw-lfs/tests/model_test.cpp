/*
 * Checks the functions that turn text from a model manifest into typed values: the format name,
 * the metadata map, parameter counts, shard names, member paths and the choice of a weights file.
 * Most tests are tables of input and expected result, run through one loop. The functions build on
 * one another: the metadata reader uses the format and count parsers and adds checks of its own,
 * so some inputs that a parser accepts are still refused there. Error texts are compared in full
 * and are part of what is tested.
 */
#include "mw_lfs/model.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace mw_lfs::model;
using Kind = ModelFormat::Kind;

TEST(ModelFormat, ParseAndShortText) {
    struct Case {
        std::string in;
        ModelFormat parsed;
        std::string short_text;
    } cases[] = {
        {"safetensors", ModelFormat::of(Kind::Safetensors), "safetensors"},
        {"SafeTensors", ModelFormat::of(Kind::Safetensors), "safetensors"},
        {"GGUF", ModelFormat::of(Kind::Gguf), "gguf"},
        {"PyTorch", ModelFormat::of(Kind::Pytorch), "pytorch"},
        {"pt", ModelFormat::of(Kind::Pytorch), "pytorch"},
        {"PTH", ModelFormat::of(Kind::Pytorch), "pytorch"},
        {"bin", ModelFormat::of(Kind::Pytorch), "pytorch"},
        {"ONNX", ModelFormat::of(Kind::Onnx), "onnx"},
        {"ST", ModelFormat::other("st"), "st"},
        {" gguf", ModelFormat::other(" gguf"), " gguf"},
        {"", ModelFormat::other(""), ""},
        {"\xc3\x89XL2", ModelFormat::other("\xc3\xa9xl2"), "\xc3\xa9xl2"},  // ÉXL2, lowered in full
    };
    // Known names match whatever their case, and pt, pth and bin are further names for pytorch.
    // Other text is kept in lower case and is not trimmed, so a leading space is enough to make
    // gguf an unknown format.
    for (const auto& c : cases) {
        auto f = ModelFormat::parse(c.in);
        EXPECT_EQ(f, c.parsed) << c.in;
        EXPECT_EQ(f.as_str(), c.short_text) << c.in;
    }
}

TEST(ModelFormat, JsonForm) {
    // Known formats are written as a plain string with a capital first letter, unlike the
    // lower-case short text.
    EXPECT_EQ(ModelFormat::of(Kind::Safetensors).to_json_value().dump(), "\"Safetensors\"");
    EXPECT_EQ(ModelFormat::of(Kind::Gguf).to_json_value().dump(), "\"Gguf\"");
    EXPECT_EQ(ModelFormat::of(Kind::Pytorch).to_json_value().dump(), "\"Pytorch\"");
    EXPECT_EQ(ModelFormat::of(Kind::Onnx).to_json_value().dump(), "\"Onnx\"");
    // An unknown format becomes an object with one key, so it cannot be confused with a known
    // name.
    EXPECT_EQ(ModelFormat::other("ggml").to_json_value().dump(), "{\"Other\":\"ggml\"}");
}

TEST(ModelMetadata, ReadsAndChecksTheDescription) {
    using Map = std::map<std::string, std::string>;
    // The rows also fix the order of the checks. An absent and an empty architecture or count give
    // the same error, while a quantization that is present but empty is refused by the letter
    // rule. A context length that does not parse, such as 4k or -1, is dropped without an error,
    // but 0 parses and is refused.
    struct Case {
        Map meta;
        std::string error;  // empty: reads
    } cases[] = {
        {{}, "collection has no architecture"},
        {{{"parameter_count", "7B"}}, "collection has no architecture"},
        {{{"architecture", ""}, {"parameter_count", "7B"}}, "collection has no architecture"},
        {{{"architecture", "llama"}}, "collection has no parameter_count"},
        {{{"architecture", "llama"}, {"parameter_count", ""}}, "collection has no parameter_count"},
        {{{"architecture", "llama"}, {"parameter_count", " "}}, "parameter count is empty"},
        {{{"architecture", "llama"}, {"parameter_count", "abc"}}, "bad parameter count abc"},
        {{{"architecture", "llama"}, {"parameter_count", "-7b"}}, "parameter count must be positive"},
        {{{"architecture", "llama"}, {"parameter_count", "0.4"}}, "parameter count must be positive"},
        // The count is parsed before the architecture's letters are checked.
        {{{"architecture", "bad arch"}, {"parameter_count", "x"}}, "bad parameter count x"},
        {{{"architecture", "bad arch"}, {"parameter_count", "7B"}},
         "architecture must be 1-64 chars of letters, digits, - _ ."},
        {{{"architecture", "ll\xc3\xa4ma"}, {"parameter_count", "7B"}},
         "architecture must be 1-64 chars of letters, digits, - _ ."},
        {{{"architecture", std::string(65, 'a')}, {"parameter_count", "7B"}},
         "architecture must be 1-64 chars of letters, digits, - _ ."},
        {{{"architecture", std::string(64, 'a')}, {"parameter_count", "7B"}}, ""},
        {{{"architecture", "Llama-3.1_x"}, {"parameter_count", "7B"}}, ""},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"quantization", ""}},
         "quantization must be 1-64 chars of letters, digits, - _ ."},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"quantization", "Q4 K"}},
         "quantization must be 1-64 chars of letters, digits, - _ ."},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"context_length", "0"}}, "context length must be positive"},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"context_length", "4k"}}, ""},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"context_length", "-1"}}, ""},
        {{{"architecture", "llama"}, {"parameter_count", "7B"}, {"format", ""}, {"license", ""}}, ""},
    };
    for (const auto& c : cases) {
        // A count of 0.4 gets through the count parser as 0 and is refused only here, where the
        // result must be positive.
        auto m = ModelMetadata::from_map(c.meta);
        std::string where = nlohmann::json(c.meta).dump();
        if (c.error.empty()) {
            // The streamed message is evaluated only if the expectation fails, so the error is not
            // read from a successful result.
            EXPECT_TRUE(m.has_value()) << where << ": " << m.error();
        } else {
            // Fatal, because the next line reads the error, which exists only when the call
            // failed.
            ASSERT_FALSE(m.has_value()) << where;
            EXPECT_EQ(m.error(), c.error) << where;
        }
    }
}

TEST(ModelMetadata, FieldsAndJsonForm) {
    mw_core::types::CollectionManifest manifest;
    // The count 1.5b becomes 1.5 times 1000000000, and a plus sign before the context length is
    // accepted. The homepage key is not a known field and must not appear in the output.
    manifest.metadata = {{"architecture", "llama"},    {"parameter_count", "1.5b"}, {"quantization", "Q4_K_M"},
                         {"context_length", "+4096"}, {"format", "GGUF"},         {"license", "MIT"},
                         {"homepage", "ignored"}};
    auto m = ModelMetadata::from_manifest(manifest);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->architecture, "llama");
    EXPECT_EQ(m->parameter_count, 1500000000u);
    EXPECT_EQ(m->quantization, "Q4_K_M");
    EXPECT_EQ(m->context_length, 4096u);
    EXPECT_EQ(m->format, ModelFormat::of(Kind::Gguf));
    EXPECT_EQ(m->license, "MIT");
    // Compares the whole text, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(m->to_json_value().dump(),
              R"({"architecture":"llama","parameter_count":1500000000,"quantization":"Q4_K_M","context_length":4096,)"
              R"("format":"Gguf","license":"MIT"})");

    // Without the optional keys: nulls, and an unknown format.
    auto bare = ModelMetadata::from_map({{"architecture", "mistral"}, {"parameter_count", "350M"}});
    ASSERT_TRUE(bare) << bare.error();
    // A missing format is not an error; it reads the same as an unknown format named unknown.
    EXPECT_EQ(bare->format, ModelFormat::other("unknown"));
    EXPECT_EQ(bare->format.as_str(), "unknown");
    EXPECT_EQ(bare->to_json_value().dump(),
              R"({"architecture":"mistral","parameter_count":350000000,"quantization":null,"context_length":null,)"
              R"("format":{"Other":"unknown"},"license":null})");
    auto unparsed = ModelMetadata::from_map({{"architecture", "m"}, {"parameter_count", "1"}, {"context_length", "4k"}});
    ASSERT_TRUE(unparsed);
    // A context length that cannot be read looks the same to the caller as one that was not given.
    EXPECT_EQ(unparsed->context_length, std::nullopt);
}

TEST(ParamCount, ParsesWhatPeopleWrite) {
    // The largest result: 1e30 is finite but too big for 64 bits and is held at this value, while
    // 1e999 is refused.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Outer spaces and underscores are ignored, a k, M or B of either case multiplies, and the
    // fraction is dropped afterwards: .5k gives 500 and 1.9 gives 1. The sign is judged before the
    // fraction goes, so 0.4 passes and yields 0 while a plain 0 is refused. Error texts quote the
    // input as written, with its spaces.
    struct Case {
        std::string in;
        std::optional<uint64_t> count;
        std::string error;
    } cases[] = {
        {"7B", 7000000000, ""},
        {"7b", 7000000000, ""},
        {"1.5b", 1500000000, ""},
        {"350M", 350000000, ""},
        {"90k", 90000, ""},
        {"1_000_000", 1000000, ""},
        {"  13B \n", 13000000000, ""},
        {"125", 125, ""},
        {"+2e3", 2000, ""},
        {"1.9", 1, ""},
        {".5k", 500, ""},
        {"0.4", 0, ""},
        {"1e30", kMax, ""},
        {"", std::nullopt, "parameter count is empty"},
        {" ", std::nullopt, "parameter count is empty"},
        {"__", std::nullopt, "parameter count is empty"},
        {"abc", std::nullopt, "bad parameter count abc"},
        {"b", std::nullopt, "bad parameter count b"},
        {" 7 B", std::nullopt, "bad parameter count  7 B"},
        {"0x10", std::nullopt, "bad parameter count 0x10"},
        {"7bb", std::nullopt, "bad parameter count 7bb"},
        {"1e", std::nullopt, "bad parameter count 1e"},
        {".", std::nullopt, "bad parameter count ."},
        {"-7b", std::nullopt, "parameter count must be positive"},
        {"0", std::nullopt, "parameter count must be positive"},
        {"inf", std::nullopt, "parameter count must be positive"},
        {"NaN", std::nullopt, "parameter count must be positive"},
        {"1e999", std::nullopt, "parameter count must be positive"},
    };
    for (const auto& c : cases) {
        auto n = parse_param_count(c.in);
        // Whether a count is expected selects the branch, so a row fills in either the count or
        // the error.
        if (c.count) {
            ASSERT_TRUE(n.has_value()) << "'" << c.in << "': " << n.error();
            EXPECT_EQ(*n, *c.count) << c.in;
        } else {
            ASSERT_FALSE(n.has_value()) << "'" << c.in << "' gave " << *n;
            EXPECT_EQ(n.error(), c.error) << c.in;
        }
    }
}

TEST(Shards, BaseAndGroups) {
    // The extension goes first, then a shard ending of exactly five digits, -of- and five digits.
    // If the ending has another shape, or nothing would remain before it, the name keeps it. Only
    // a dot in the last component starts an extension, so a.b/c stays whole, and .hidden leaves an
    // empty base.
    struct Case {
        std::string path, base;
    } cases[] = {
        {"weights/model-00001-of-00003.safetensors", "weights/model"},
        {"weights/model-00003-of-00003.safetensors", "weights/model"},
        {"model.gguf", "model"},
        {"model-1-of-2.bin", "model-1-of-2"},
        {"-00001-of-00002.bin", "-00001-of-00002"},
        {"x-00001-of-00002.bin", "x"},
        {"a/b/x-00001-of-00002", "a/b/x"},
        {".hidden", ""},
        {"m-00001-of-000020.bin", "m-00001-of-000020"},
        {"m-0001a-of-00002.bin", "m-0001a-of-00002"},
        {"m-00001-of-00002-of-00003.bin", "m-00001-of"},  // the last "-of-" counts
        {"a.b/c", "a.b/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(shard_base(c.path), c.base) << c.path;

    // The shards are listed out of order and mixed with other files, so the grouping has to sort
    // them itself.
    std::vector<CollectionFile> files(5);
    files[0].path = "w/m-00002-of-00002.safetensors";
    files[1].path = "config.json";
    files[2].path = "w/m-00001-of-00002.safetensors";
    files[3].path = "w/m.json";
    files[4].path = "config.txt";
    // The groups hold pointers into the vector, so it must outlive them and must not grow while
    // they are in use.
    auto groups = group_shards(files);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups["w/m"].size(), 3u);
    // Within a group files are ordered by path. The hyphen sorts before the dot, which puts both
    // shards ahead of w/m.json.
    EXPECT_EQ(groups["w/m"][0], &files[2]);
    EXPECT_EQ(groups["w/m"][1], &files[0]);
    EXPECT_EQ(groups["w/m"][2], &files[3]);
    ASSERT_EQ(groups["config"].size(), 2u);
    EXPECT_EQ(groups["config"][0], &files[1]);
    EXPECT_EQ(groups["config"][1], &files[4]);
}

TEST(MemberPath, RefusesWhatCouldLeaveTheFolder) {
    // A component may have up to 255 bytes and the whole path up to 512. Empty, single-dot and
    // double-dot components are refused, as are control characters and bytes that are not valid
    // UTF-8; three dots are an ordinary name.
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"a/b/c.bin", true},
        {"model.gguf", true},
        {std::string(255, 'x'), true},
        {"a\\..\\b", true},  // a backslash is an ordinary byte here
        {"C:x", true},
        {"...", true},
        {"caf\xc3\xa9.bin", true},
        {"", false},
        {"/a", false},
        {"/etc/passwd", false},
        {"a//b", false},
        {"a/", false},
        {"a/../b", false},
        {"..", false},
        {"../x", false},
        {"./a", false},
        {"a/.", false},
        {std::string(256, 'x'), false},
        {std::string(513, 'a'), false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // U+0085
        {"a\xff", false},
    };
    for (const auto& c : cases) {
        auto p = safe_member_path(c.path);
        EXPECT_EQ(p.has_value(), c.ok) << c.path;
        if (p) {
            EXPECT_TRUE(p->is_relative()) << c.path;
            // The accepted path comes back unchanged, not normalised, so it can still be matched
            // with the manifest's text.
            EXPECT_EQ(p->generic_string(), c.path);
        } else {
            EXPECT_EQ(p.error(), "bad collection member path");
        }
    }
    // 512 bytes in all still pass; 513 do not.
    std::string at_limit = std::string(255, 'a') + "/" + std::string(254, 'b') + "/c";
    ASSERT_EQ(at_limit.size(), 512u);
    EXPECT_TRUE(safe_member_path(at_limit));
    EXPECT_FALSE(safe_member_path(at_limit + "c"));
}

TEST(WeightsFile, PicksByExtension) {
    using P = std::vector<std::filesystem::path>;
    // The kind of extension counts before the position: model.gguf wins over an earlier model.bin,
    // and a .PTH over an earlier .onnx. Between .safetensors and .st the first in the list wins.
    // With no known extension the first path is taken. A file named just .gguf has no extension by
    // the filesystem rules, so model.GGUF is picked.
    struct Case {
        P paths;
        std::optional<std::filesystem::path> pick;
    } cases[] = {
        {{"config.json", "model.bin", "model.gguf"}, "model.gguf"},
        {{"a.safetensors", "b.st"}, "a.safetensors"},
        {{"b.ST", "a.safetensors"}, "b.ST"},
        {{"config.json", "tokenizer.json"}, "config.json"},
        {{"x.onnx", "y.PTH"}, "y.PTH"},
        {{"m/x.onnx", "m/y.txt"}, "m/x.onnx"},
        {{".gguf", "model.GGUF"}, "model.GGUF"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_weights_file(c.paths), c.pick);
}
