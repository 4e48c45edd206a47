/*
 * Pins down what the JSON reader accepts, the wording and position of its errors, and what its
 * dumps and typed getters return. Most tests feed literal text to a parse call, which yields
 * either a value or an error string, and check whichever is expected; a parse result is asserted
 * before it is dereferenced or its error is read. The options given to a parse either tighten it,
 * by refusing repeated keys or limiting the number of values, or narrow what it builds to chosen
 * pointers. The tests share no state, so their order does not matter.
 */
#include "jsonio.h"

#include <gtest/gtest.h>

namespace {

using jsonio::json;

TEST(JsonIo, ParseErrorsNameTheirPlace) {
    // The newline puts the bad literal on the second line, so a position that ignored line breaks
    // would fail here. The library starts its own messages with a "[json.exception" tag, which
    // must not reach the caller.
    auto r = jsonio::parse("{\n  \"a\": trux}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("line 2, column"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    // A document is exactly one value: a second value after it is an error, and so is no value at
    // all.
    EXPECT_FALSE(jsonio::parse("1 2"));
    EXPECT_FALSE(jsonio::parse(""));
    EXPECT_FALSE(jsonio::parse("\"\xFF\""));  // invalid UTF-8 in a string
    EXPECT_TRUE(jsonio::parse(" {\"a\": [1, 2]}\n"));
}

TEST(JsonIo, OnlyWhiteSpaceSurroundsADocument) {
    struct Case {
        std::string what, text, error;  // empty error: accepted
    };
    // The explicit lengths keep the NUL bytes, where a conversion from a plain literal would stop
    // at the first. The 12 bytes of the first such text are seven of document, the NUL and four of
    // junk, so the NUL stands at column 8.
    const std::vector<Case> cases = {
        {"white space of all four kinds", " \t\r\n{}\n\t ", ""},
        {"a NUL after the document", std::string("{\"a\":1}\0junk", 12),
         "parse error at line 1, column 8: syntax error while parsing value - unexpected NUL; "
         "expected end of input"},
        {"a NUL alone after it", std::string("[]\0", 3), "unexpected NUL"},
        {"a NUL before it", std::string("\0{}", 3), "line 1, column 1"},
        {"a NUL inside a string", std::string("\"a\0\"", 4), "line 1, column 3"},
        {"a byte-order mark", "\xEF\xBB\xBF{}",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected "
         "byte-order mark; expected value"},
        {"a form feed", "{}\f", "line 1, column 3"},
    };
    for (const auto& c : cases) {
        auto r = jsonio::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        // A substring match lets a row give the whole message or just the position it cares about.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
}

TEST(JsonIo, NestingIsLimitedInLinearTime) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(jsonio::parse(nested(jsonio::kMaxDepth)));
    // The object uses up one level, so the last opening bracket is one too many. `{"a":` fills
    // columns 1 to 5, which makes column 133 the 128th bracket.
    auto deep = jsonio::parse("{\"a\":" + nested(jsonio::kMaxDepth));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1, column 133");
    // Objects count as arrays do, and a huge depth stops at the limit.
    EXPECT_FALSE(jsonio::parse(std::string(1 << 20, '{')));
    // These brackets balance, so depth is the only reason to refuse the text, unlike the unclosed
    // braces above.
    EXPECT_FALSE(jsonio::parse_ordered(nested(1 << 20)));
}

TEST(JsonIo, NumbersAtTheirEdges) {
    // The column is that of the number's last character: 1e400 fills columns 15 to 19. The
    // overflow fails the whole document instead of yielding infinity.
    auto doc = jsonio::parse(R"({"z":-0,"big":1e400})");
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), "number overflow parsing '1e400' at line 1, column 19");
    // A negative zero still counts as an integer in range, so the unsigned getters accept it as 0
    // despite the sign.
    auto zero = jsonio::parse(R"({"z":-0})");
    ASSERT_TRUE(zero);
    EXPECT_EQ(*jsonio::get_u64(*zero, "z"), 0u);
    EXPECT_EQ(*jsonio::get_u32(*zero, "z"), 0u);
    EXPECT_EQ(*jsonio::get_i64(*zero, "z"), 0);
}

TEST(JsonIo, RepeatedKeysRefusedWhereTheReaderSays) {
    std::vector<std::string> asked;
    jsonio::ParseOptions opts;
    opts.refuse_repeated = [&asked](const jsonio::KeyPath& where, std::string_view key) {
        for (const char* p : {"", "/a", "/a/*", "/a/*/b~1c", "/a/*/b/c", "/*/*/b~1c"})
            if (where.is(p)) asked.push_back(std::string(p) + " " + std::string(key));
        return where.is("/a/*/b~1c") && key == "k";
    };
    // Asked about every key read, where it was read; only a repeat of a key
    // it names fails the document.
    EXPECT_TRUE(jsonio::parse(R"({"x":1,"x":2,"a":[{"b/c":{"j":1,"j":2}}]})", opts));
    EXPECT_EQ(asked, (std::vector<std::string>{" x", " x", " a", "/a/* b/c", "/a/*/b~1c j",
                                               "/a/*/b~1c j"}));
    // The position is the closing quote of the second "k", which fills columns 23 to 25.
    auto r = jsonio::parse(R"({"a":[0,{"b/c":{"k":1,"k":2}}]})", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate field `k` at line 1, column 25");
    // Keys with the escapes' own characters, and an array at the top.
    asked.clear();
    // The repeated "z" passes, since the callback returns false for it, and none of the pointers
    // it tries fits a path that starts with an array element.
    EXPECT_TRUE(jsonio::parse(R"([{"~1":{"z":1,"z":1}}])", opts));
    EXPECT_TRUE(asked.empty());
    std::vector<std::pair<std::string, bool>> seen;
    jsonio::ParseOptions tilde;
    tilde.refuse_repeated = [&seen](const jsonio::KeyPath& where, std::string_view) {
        seen.clear();  // where the last key was read
        for (const char* p : {"/*/~01", "/*/~1", "/*/~0", "/*", "/*/~01/x"})
            seen.emplace_back(p, where.is(p));
        return false;
    };
    EXPECT_TRUE(jsonio::parse(R"([{"~1":{"z":1,"z":1}}])", tilde));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"/*/~01", true},
                                                               {"/*/~1", false},
                                                               {"/*/~0", false},
                                                               {"/*", false},
                                                               {"/*/~01/x", false}}));
}

TEST(JsonIo, EndOfFindsTheValueAtAPointer) {
    const std::string text = "{\"a\": [1, {\"b/c\": \"x\"}, [2]],\n \"d\": {}}";
    struct Case {
        std::string pointer;
        std::string before;  // the text up to where the value ends (a number's
                             // end is seen one byte after it)
    };
    // The offset lies just past the value, so a prefix of the text shows it. For "/a/0" the prefix
    // includes the comma, because a number is known to be complete only when the next byte is
    // read. A pointer that names nothing gives the end of the text.
    const std::vector<Case> cases = {
        {"", text},
        {"/a", "{\"a\": [1, {\"b/c\": \"x\"}, [2]]"},
        {"/a/0", "{\"a\": [1,"},
        {"/a/1/b~1c", "{\"a\": [1, {\"b/c\": \"x\""},
        {"/a/2", "{\"a\": [1, {\"b/c\": \"x\"}, [2]"},
        {"/d", "{\"a\": [1, {\"b/c\": \"x\"}, [2]],\n \"d\": {}"},
        {"/missing", text},
        {"/a/9", text},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text.substr(0, jsonio::end_of(text, c.pointer)), c.before) << c.pointer;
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

// The reader builds the value itself; it must be the value the library's own
// reader builds, of both kinds, for every shape.
TEST(JsonIo, ReadsTheValueTheLibraryReads) {
    // 7919 and 2000 have no common factor, so the loop writes each of the 2000 keys once in
    // scattered order: k0, k1919, k1838 and so on. Only the "k5" added at the end is a repeat,
    // which must find its earlier entry in a wide object.
    std::string wide = "{";
    for (int i = 0; i < 2000; ++i)
        wide += "\"k" + std::to_string((i * 7919) % 2000) + "\":" + std::to_string(i) + ",";
    wide += "\"k5\":\"last\"}";
    const std::vector<std::string> docs = {
        "null",
        "true",
        "-0",
        "18446744073709551615",
        "-9223372036854775808",
        "1.5e300",
        "\"caf\\u00e9\"",
        "[]",
        "{}",
        "[1,[2,[3,{}]],{\"a\":[]}]",
        R"({"z":1,"a":{"y":[1,2,{"b":null}],"x":"s"},"m":[]})",
        // A key given again keeps its first place and takes the last value.
        R"({"b":1,"a":2,"b":{"c":3},"a":[4],"b":5})",
        R"([{"a":1,"a":2},{"a":{"a":1,"a":2}}])",
        wide,
    };
    for (const auto& d : docs) {
        auto plain = jsonio::parse(d);
        ASSERT_TRUE(plain) << d << ": " << plain.error();
        EXPECT_EQ(*plain, json::parse(d)) << d;
        auto ordered = jsonio::parse_ordered(d);
        ASSERT_TRUE(ordered) << d << ": " << ordered.error();
        // Comparing the dumps checks the order of the keys along with the values.
        EXPECT_EQ(ordered->dump(), jsonio::ordered_json::parse(d).dump()) << d;
    }
}

TEST(JsonIo, KeepsOnlyWhatAReaderReads) {
    struct Case {
        std::string what, text;
        std::vector<std::string> keep;
        std::string kept;  // dumped
    };
    const std::vector<Case> cases = {
        {"a member whole, and the objects on the way",
         R"({"a":{"b":[1,{"x":2}],"c":3},"d":4})",
         {"/a/b"},
         R"({"a":{"b":[1,{"x":2}]}})"},
        {"every element's member",
         R"({"v":[{"id":1,"n":2},{"n":3},5,[6]],"w":1})",
         {"/v/*/id"},
         R"({"v":[{"id":1},{},5,[]]})"},
        {"two pointers", R"({"a":1,"b":2,"c":3})", {"/c", "/a"}, R"({"a":1,"c":3})"},
        {"a container on the way keeps its kind", R"([[1],{"a":2}])", {"/a"}, "[]"},
        {"a value on the way that is no container", R"("text")", {"/a/b"}, R"("text")"},
        {"the top whole", R"({"a":[1]})", {""}, R"({"a":[1]})"},
        {"escaped steps", R"({"a/b":1,"a":2,"~":3})", {"/a~1b", "/~0"}, R"({"a/b":1,"~":3})"},
        {"a repeated key takes its last value",
         R"({"a":1,"a":{"x":1,"y":2}})",
         {"/a/x"},
         R"({"a":{"x":1}})"},
        {"an array index is a \"*\"", R"({"0":1,"v":[2]})", {"/v/0", "/0"}, R"({"0":1,"v":[]})"},
    };
    for (const auto& c : cases) {
        auto r = jsonio::parse(c.text, {.keep = c.keep});
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(jsonio::dump(*r), c.kept) << c.what;
        auto ordered = jsonio::parse_ordered(c.text, {.keep = c.keep});
        ASSERT_TRUE(ordered) << c.what << ": " << ordered.error();
        // The expected texts list their keys in an order that is both sorted and that of the
        // document, so one string serves both kinds of value.
        EXPECT_EQ(jsonio::dump(*ordered), jsonio::dump(jsonio::ordered_json::parse(c.kept)))
            << c.what;
    }
    // What is not kept is still read: checked, counted, and its repeated keys
    // refused when every repeat is.
    EXPECT_FALSE(jsonio::parse(R"({"a":1,"b":[tru]})", {.keep = {"/a"}}));
    // Six values are read: the object, the 1, the array and its three elements. That is over the
    // limit of five, although only two of them would be kept.
    EXPECT_FALSE(jsonio::parse(R"({"a":1,"b":[1,2,3]})", {.max_values = 5, .keep = {"/a"}}));
    EXPECT_FALSE(jsonio::parse(R"({"a":1,"b":{"z":1,"z":2}})",
                               {.refuse_duplicate_keys = true, .keep = {"/a"}}));
    // Unlike refuse_duplicate_keys, this callback does not fail the document for a repeat inside a
    // dropped value, even though it answers true to everything. It does count in "a" below, an
    // object on the way to a kept pointer, although "z" itself is not kept.
    auto refuse_any = [](const jsonio::KeyPath&, std::string_view) { return true; };
    EXPECT_TRUE(jsonio::parse(R"({"a":1,"b":{"z":1,"z":2}})",
                              {.refuse_repeated = refuse_any, .keep = {"/a"}}));
    EXPECT_FALSE(
        jsonio::parse(R"({"a":{"z":1,"z":2}})", {.refuse_repeated = refuse_any, .keep = {"/a/q"}}));
}

TEST(JsonIo, DumpKeepsOrderReplacesBadUtf8AndNeverThrows) {
    jsonio::ordered_json o;
    o["z"] = 1;
    o["a"] = {{"k", nullptr}};
    EXPECT_EQ(jsonio::dump(o), "{\"z\":1,\"a\":{\"k\":null}}");
    EXPECT_EQ(jsonio::dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": null\n  }\n}");
    // The plain kind sorts its keys, so "a" comes out first here, whereas the ordered kind above
    // keeps the order of insertion.
    json j = {{"z", 1}, {"a", "caf\xC3\xA9"}};
    EXPECT_EQ(jsonio::dump(j), "{\"a\":\"caf\xC3\xA9\",\"z\":1}");
    json bad = std::string("x\xFFy");
    // The lone 0xFF byte becomes U+FFFD, three bytes in UTF-8, and the text around it survives.
    EXPECT_EQ(jsonio::dump(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonIo, StrictGetters) {
    auto doc = jsonio::parse(R"({"s":"x","n":null,"u":18446744073709551615,"neg":-1,"f":1.0,
        "big":4294967296,"b":true,"i":-9223372036854775808})");
    ASSERT_TRUE(doc);
    const json& j = *doc;
    EXPECT_EQ(*jsonio::get_string(j, "s"), "x");
    // Each getter returns a value or an error text. The opt variants turn both a missing field and
    // a null into nullopt, but a value of the wrong type is still an error.
    EXPECT_EQ(jsonio::get_string(j, "missing").error(), "missing field `missing`");
    EXPECT_EQ(jsonio::get_string(j, "u").error(),
              "invalid type: integer `18446744073709551615`, expected a string");
    EXPECT_EQ(*jsonio::get_opt_string(j, "n"), std::nullopt);
    EXPECT_EQ(*jsonio::get_opt_string(j, "missing"), std::nullopt);
    EXPECT_FALSE(jsonio::get_opt_string(j, "b"));

    EXPECT_EQ(*jsonio::get_u64(j, "u"), 18446744073709551615ull);
    // No number is converted: 1.0 is refused as a type although it is whole, while -1 has the
    // right type and fails on its range. 4294967296 is 2^32, one more than a u32 can hold.
    EXPECT_EQ(jsonio::get_u64(j, "f").error(), "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(jsonio::get_u64(j, "neg").error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(*jsonio::get_opt_u64(j, "n"), std::nullopt);
    EXPECT_FALSE(jsonio::get_opt_u64(j, "f"));
    EXPECT_EQ(jsonio::get_u32(j, "big").error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*jsonio::get_i64(j, "i"), INT64_MIN);
    // 18446744073709551615 is 2^64 - 1, beyond the signed range.
    EXPECT_FALSE(jsonio::get_i64(j, "u"));
    EXPECT_FALSE(jsonio::get_i64(j, "f"));
    EXPECT_TRUE(*jsonio::get_bool(j, "b"));
    EXPECT_FALSE(jsonio::get_bool(j, "s"));
    // Looking up a field in something that is not an object is an error too, not a crash.
    EXPECT_FALSE(jsonio::get_string(json::array(), "s"));
}

}  // namespace
