#include "jsonio.h"

#include <gtest/gtest.h>

namespace {

using jsonio::json;

TEST(JsonIo, ParseErrorsNameTheirPlace) {
    auto r = jsonio::parse("{\n  \"a\": trux}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("line 2, column"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    EXPECT_FALSE(jsonio::parse("1 2"));
    EXPECT_FALSE(jsonio::parse(""));
    EXPECT_FALSE(jsonio::parse("\"\xFF\""));  // invalid UTF-8 in a string
    EXPECT_TRUE(jsonio::parse(" {\"a\": [1, 2]}\n"));
}

TEST(JsonIo, DuplicateKeysRefusedOnlyWhenAsked) {
    const std::string text = "{\"a\": {\"b\": 1, \"c\": {\"b\": 2}},\n \"a\": 3}";
    auto loose = jsonio::parse(text);
    ASSERT_TRUE(loose);
    auto strict = jsonio::parse(text, {.refuse_duplicate_keys = true});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `a` at line 2, column 4");
    // The same key in sibling or nested objects is not a duplicate.
    EXPECT_TRUE(
        jsonio::parse("[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]", {.refuse_duplicate_keys = true}));
    auto ordered = jsonio::parse_ordered("{\"z\":1,\"z\":2}", {.refuse_duplicate_keys = true});
    EXPECT_FALSE(ordered);
}

TEST(JsonIo, DumpKeepsOrderReplacesBadUtf8AndNeverThrows) {
    jsonio::ordered_json o;
    o["z"] = 1;
    o["a"] = {{"k", nullptr}};
    EXPECT_EQ(jsonio::dump(o), "{\"z\":1,\"a\":{\"k\":null}}");
    EXPECT_EQ(jsonio::dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": null\n  }\n}");
    json j = {{"z", 1}, {"a", "caf\xC3\xA9"}};
    EXPECT_EQ(jsonio::dump(j), "{\"a\":\"caf\xC3\xA9\",\"z\":1}");
    json bad = std::string("x\xFFy");
    EXPECT_EQ(jsonio::dump(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonIo, StrictGetters) {
    auto doc = jsonio::parse(R"({"s":"x","n":null,"u":18446744073709551615,"neg":-1,"f":1.0,
        "big":4294967296,"b":true,"i":-9223372036854775808})");
    ASSERT_TRUE(doc);
    const json& j = *doc;
    EXPECT_EQ(*jsonio::get_string(j, "s"), "x");
    EXPECT_EQ(jsonio::get_string(j, "missing").error(), "missing field `missing`");
    EXPECT_EQ(jsonio::get_string(j, "u").error(),
              "invalid type: integer `18446744073709551615`, expected a string");
    EXPECT_EQ(*jsonio::get_opt_string(j, "n"), std::nullopt);
    EXPECT_EQ(*jsonio::get_opt_string(j, "missing"), std::nullopt);
    EXPECT_FALSE(jsonio::get_opt_string(j, "b"));

    EXPECT_EQ(*jsonio::get_u64(j, "u"), 18446744073709551615ull);
    EXPECT_EQ(jsonio::get_u64(j, "f").error(), "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(jsonio::get_u64(j, "neg").error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*jsonio::get_opt_u64(j, "n"), std::nullopt);
    EXPECT_FALSE(jsonio::get_opt_u64(j, "f"));
    EXPECT_EQ(jsonio::get_u32(j, "big").error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*jsonio::get_i64(j, "i"), INT64_MIN);
    EXPECT_FALSE(jsonio::get_i64(j, "u"));
    EXPECT_FALSE(jsonio::get_i64(j, "f"));
    EXPECT_TRUE(*jsonio::get_bool(j, "b"));
    EXPECT_FALSE(jsonio::get_bool(j, "s"));
    EXPECT_FALSE(jsonio::get_string(json::array(), "s"));
}

}  // namespace
