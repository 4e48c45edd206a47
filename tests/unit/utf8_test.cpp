#include "utf8.h"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // A truncated 4-byte sequence is one subpart; a lone continuation is another.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"\xC0\x80", R + R},                  // overlong lead bytes are never valid
        {"\xED\xA0\x80", R + R + R},          // surrogates
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", R},                      // cut at the end
        {R, R},                               // a real U+FFFD stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
        EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
    std::string s = "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80";
    auto cps = utf8::decode(s);
    ASSERT_EQ(cps, (std::vector<char32_t>{U'a', 0xE9, 0x2026, 0x1F600}));
    std::string back;
    for (auto cp : cps) utf8::append(back, cp);
    EXPECT_EQ(back, s);
    EXPECT_EQ(utf8::prefix_chars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8::prefix_chars(s, 10), s);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
    const std::string zwsp = "\xE2\x80\x8B";  // not White_Space
    EXPECT_EQ(utf8::trim(" \t\r\n\v\f" + nbsp + "x y" + ideo + nel), "x y");
    EXPECT_EQ(utf8::trim(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
    EXPECT_EQ(utf8::trim(nbsp + ideo), "");
    EXPECT_EQ(utf8::trim(""), "");
    EXPECT_EQ(utf8::trim("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
