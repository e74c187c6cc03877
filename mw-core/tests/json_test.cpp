/*
 * Pins how JSON text becomes typed values and goes back to text. The strict parser turns away
 * repeated keys, deep nesting and oversized numbers before a field is read. An ObjectReader then
 * takes typed members out of the parsed document and reports what is missing or of the wrong type,
 * while read and write handle whole values such as maps. Many error texts are compared word for
 * word, so rewording one breaks these tests.
 */
#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"

#include <gtest/gtest.h>

using namespace mw_core;
using namespace mw_core::json;

TEST(Json, StrictReaderRefusesDuplicateKeys) {
    auto r = parse_strict(R"({"a":1,"b":{"c":1,"c":2}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `c`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
    EXPECT_FALSE(parse_strict("{\"a\":"));
}

// Hostile documents: nesting far past the bound (which a recursive copy or dump of the tree
// would not survive), numbers out of range, and messages that would quote megabytes.
TEST(Json, StrictReaderBoundsNestingNumbersAndMessages) {
    using Kind = StrictParseError::Kind;
    auto nest = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    std::string objects;
    // Each piece opens one object inside the last, 200 in all, to show that objects count against
    // the same bound as arrays.
    for (size_t i = 0; i < 200; ++i) objects += "{\"a\":";
    objects += "1" + std::string(200, '}');
    struct Case {
        std::string text;
        bool ok;
        Kind kind;
        std::string message_start;
    } cases[] = {
        {nest(kMaxDepth, '[', ']'), true, Kind::Syntax, ""},
        {nest(kMaxDepth + 1, '[', ']'), false, Kind::Syntax, "recursion limit exceeded"},
        {nest(90000, '[', ']'), false, Kind::Syntax, "recursion limit exceeded"},
        {std::string(90000, '['), false, Kind::Syntax, "recursion limit exceeded"},
        {objects, false, Kind::Syntax, "recursion limit exceeded"},
        {"[1e999999]", false, Kind::Syntax, "number overflow"},
        {std::string(2 << 20, '9'), false, Kind::Syntax, "number overflow"},
        // A repeated key before a syntax error: the syntax error is what is told.
        {R"({"a":1,"a":2,)", false, Kind::Syntax, "parse error"},
        {R"({"a":1,"a":2})", false, Kind::Duplicate, "duplicate field `a`"},
    };
    // For a document that is accepted, kind and message_start are not looked at. Failure output
    // shows only the first 40 characters, because one input is 2097152 digits long.
    for (const auto& c : cases) {
        auto r = parse_strict_kind(c.text);
        ASSERT_EQ(bool(r), c.ok) << c.text.substr(0, 40);
        if (c.ok) continue;
        EXPECT_EQ(r.error().kind, c.kind) << c.text.substr(0, 40);
        EXPECT_TRUE(r.error().error.message.starts_with(c.message_start)) << r.error().error.message;
        // A message may run three bytes past kMaxMessageBytes. The long run of digits would break
        // this if the error quoted the number in full.
        EXPECT_LE(r.error().error.message.size(), kMaxMessageBytes + 3) << c.text.substr(0, 40);
    }
    // The record reader that keeps repeated keys is bounded the same way.
    auto deep = parse_keeping_duplicates(nest(90000, '[', ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_TRUE(parse_keeping_duplicates(nest(kMaxDepth, '[', ']')));
}

TEST(Json, FieldReading) {
    auto doc = *parse_strict(R"({"n":5,"s":"x","extra":true,"nul":null,"sig":[1,2,255]})");
    auto obj = *ObjectReader::of(doc, "T");
    EXPECT_EQ(*obj.req<uint32_t>("n"), 5u);
    EXPECT_EQ(*obj.req<std::string>("s"), "x");
    EXPECT_EQ(obj.req<std::string>("missing").error().message, "missing field `missing`");
    // opt reads null and an absent member alike, as an empty value, whereas a defaulted member of
    // JobResultMessage refuses null.
    EXPECT_FALSE(obj.opt<std::string>("nul")->has_value());
    EXPECT_FALSE(obj.opt<std::string>("absent")->has_value());
    EXPECT_EQ(obj.req<ByteArray>("sig")->bytes, (std::vector<uint8_t>{1, 2, 255}));
    EXPECT_EQ(obj.req<std::string>("n").error().message, "invalid type: integer `5`, expected a string");
    EXPECT_FALSE(obj.req<uint8_t>("n").has_value() == false);
    auto neg = *parse_strict(R"({"v":-1,"big":256})");
    auto o2 = *ObjectReader::of(neg, "T");
    // Values out of range are refused and not wrapped: -1 would otherwise become 4294967295 here,
    // and 256 would become 0 in the next check.
    EXPECT_FALSE(o2.req<uint32_t>("v"));
    EXPECT_FALSE(o2.req<uint8_t>("big"));
    EXPECT_EQ(ObjectReader::of(Json::array(), "Rec").error().message, "invalid type: sequence, expected struct Rec");
}

TEST(Json, ByteArraysRefuseHexStrings) {
    auto doc = *parse_strict(R"({"sig":"0a0b"})");
    auto obj = *ObjectReader::of(doc, "T");
    auto r = obj.req<ByteArray>("sig");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: string \"0a0b\", expected a sequence of bytes");
    auto doc2 = *parse_strict(R"({"sig":[1,2]})");
    // A fixed array needs exactly 64 elements, so two are too few, while ByteArray takes such a
    // short list. The extra parentheses keep the macro from splitting its argument at the comma in
    // the template.
    EXPECT_FALSE((ObjectReader::of(doc2, "T")->req<std::array<uint8_t, 64>>("sig")));
}

TEST(Json, PeerIdMapKeysRoundTrip) {
    // The second key is in upper-case hex, so the maps are compared after the round trip and not
    // the texts, whose case may differ.
    std::string a(64, 'a'), b(64, 'B');
    auto doc = *parse_strict("{\"" + a + "\":1,\"" + b + "\":2}");
    using M = std::map<PeerId, uint32_t>;
    auto m = read<M>(doc);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 2u);
    auto out = dump(write(*m));
    EXPECT_EQ(*read<M>(*parse_strict(out)), *m);
    // Three hex digits make no whole number of bytes, and that is reported instead of the wrong
    // length.
    auto bad = *parse_strict("{\"abc\":1}");
    EXPECT_EQ(read<M>(bad).error().message, "Odd number of digits");
}

TEST(Json, CompactOrderedWriting) {
    Json j = Json::object();
    // Added after "z" on purpose: members are written in the order they were added, and a sorting
    // container would put "a" first.
    j["z"] = 1;
    j["a"] = "x";
    EXPECT_EQ(dump(j), R"({"z":1,"a":"x"})");
}
