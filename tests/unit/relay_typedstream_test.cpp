/*
 * Pins the reader and writer for the archive that holds a message's text. The two length helpers
 * are tested alone first, then the encoder against a stored archive, then the decoder on the
 * encoder's output and on blobs put together by hand. Those blobs are built from the same few
 * pieces (header, class name, marker, length, text), so that each case bends one piece and the
 * rest stays valid. A blob that cannot be read gives no value, which is distinct from an empty
 * text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "relay/typedstream.h"

using relay::typedstream::decode_attributed_body;
using relay::typedstream::encode_attributed_body;
using relay::typedstream::read_len;
using relay::typedstream::write_int;

namespace {

// "04 0B 73" -> bytes; spaces are ignored.
std::string hex(std::string_view h) {
    // Digits are gathered in pairs, so 0B gives one byte of value 11. A lone digit at the end
    // would be dropped.
    std::string out;
    std::string pair;
    for (char c : h) {
        if (c == ' ') continue;
        pair.push_back(c);
        if (pair.size() == 2) {
            out.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
            pair.clear();
        }
    }
    return out;
}

// The archive Messages stores for the text "abcde", byte for byte.
const std::string kAbcde =
    hex("040B73747265616D747970656481E803840140848484124E5341747472696275"
        "746564537472696E67008484084E534F626A656374008592848484084E535374"
        "72696E67019484012B05616263646586840269490105928484840C4E53446963"
        "74696F6E617279009484016901928496961D5F5F6B494D4D6573736167655061"
        "72744174747269627574654E616D658692848484084E534E756D626572008484"
        "074E5356616C7565009484012A84999900868686");

// The second byte, 0B, is 11, the length of the word after it. The class names below carry theirs
// the same way: 08 for eight letters, 0F for fifteen.
const std::string kHeader = hex("04 0B") + "streamtyped";
const std::string kNSString = hex("08") + "NSString";
const std::string kNSMutableString = hex("0F") + "NSMutableString";
const std::string kMarker = hex("84 01 2B");

}  // namespace

// A first byte up to 7F is the value itself. 81 and 82 announce a signed little-endian number of
// two or four bytes, so 81 80 00 is 0x0080, 128, with 3 bytes used. Negative values, short input
// and the other first bytes tried give nothing.
TEST(TypedstreamReadLen, Forms) {
    struct Case {
        const char* bytes;
        std::optional<std::uint64_t> value;
        std::size_t used;
    };
    const Case cases[] = {
        {"", std::nullopt, 0},
        {"00", 0, 1},
        {"7F FF", 127, 1},
        {"81 80 00", 128, 3},
        {"81 FF 7F", 32767, 3},
        {"81 00 80", std::nullopt, 0},  // negative 16-bit
        {"81 00", std::nullopt, 0},
        {"82 00 80 00 00", 32768, 5},
        {"82 FF FF FF 7F", 2147483647, 5},
        {"82 00 00 00 80", std::nullopt, 0},  // negative 32-bit
        {"82 00 00 00", std::nullopt, 0},
        {"80 00", std::nullopt, 0},
        {"83 00 00 00 00 00 00 00 00", std::nullopt, 0},
        {"FF", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto got = read_len(hex(c.bytes));
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (got) {
            EXPECT_EQ(got->value, *c.value);
            EXPECT_EQ(got->used, c.used);
        }
    }
}

// The shortest form that does not read back as negative is used: 400 is 0x0190 and becomes 81 90
// 01, while 32768 no longer fits a signed 16-bit number and takes the 82 form. Beyond 32 bits the
// low four bytes are kept, so 2^32 + 5 is written as 5.
TEST(TypedstreamWriteInt, Forms) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    };
    const Case cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "81 80 00"},
        {255, "81 FF 00"},
        {400, "81 90 01"},
        {32767, "81 FF 7F"},
        {32768, "82 00 80 00 00"},
        {2147483647, "82 FF FF FF 7F"},
        {(1ull << 32) + 5, "82 05 00 00 00"},
    };
    for (const auto& c : cases) {
        // The leading x shows that write_int appends and leaves what the string already holds.
        std::string out = "x";
        write_int(c.value, out);
        EXPECT_EQ(out, "x" + hex(c.bytes)) << c.value;
        // read_len refuses four bytes with the sign bit set, so the way back holds only below
        // 2^31.
        if (c.value < (1ull << 31)) {
            auto back = read_len(out.substr(1));
            ASSERT_TRUE(back);
            EXPECT_EQ(back->value, c.value);
            EXPECT_EQ(back->used, out.size() - 1);
        }
    }
}

TEST(TypedstreamEncode, MatchesTheStoredArchiveByteForByte) {
    EXPECT_EQ(encode_attributed_body("abcde"), kAbcde);
    EXPECT_EQ(kAbcde.size(), 180u);
}

// The archive holds two lengths: bytes before the text, at offset 73, and characters after it. The
// rest is 173 bytes, so this text gives 173 + 6 + 1 + 1 = 181. At 400 both lengths need the
// three-byte form.
TEST(TypedstreamEncode, WritesByteAndCharacterCounts) {
    const std::string text = "h\xC3\xA9llo";  // 6 bytes, 5 characters
    const std::string a = encode_attributed_body(text);
    EXPECT_EQ(a.size(), 173u + 6 + 1 + 1);
    EXPECT_EQ(a.substr(73, 1), hex("06"));
    EXPECT_EQ(a.substr(74, 6), text);
    EXPECT_EQ(a.substr(80, 6), hex("86 84 02 69 49 01"));
    EXPECT_EQ(a.substr(86, 1), hex("05"));

    const std::string long_text(400, 'q');
    const std::string b = encode_attributed_body(long_text);
    EXPECT_EQ(b.substr(73, 3), hex("81 90 01"));
    EXPECT_EQ(b.size(), 173u + 400 + 3 + 3);
}

TEST(TypedstreamDecode, RoundTripsEveryLengthForm) {
    for (std::size_t n : {0, 1, 5, 127, 128, 255, 256, 400, 40000}) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
        EXPECT_EQ(decode_attributed_body(encode_attributed_body(text)), text) << n;
    }
    // The literal is split before the e because a hex escape swallows every hex digit that follows
    // it, and e is one.
    const std::string mixed =
        "  Gr\xC3\xBC\xC3\x9F"
        "e \xF0\x9F\x91\x8B\n";
    EXPECT_EQ(decode_attributed_body(encode_attributed_body(mixed)), mixed);
}

// The decoder commits to the first class name it meets and accepts the marker at most five bytes
// behind it. It does not go on to a later name or marker when that fails, so text from another
// part of the blob is not taken by mistake.
TEST(TypedstreamDecode, Shapes) {
    struct Case {
        const char* name;
        std::string blob;
        std::optional<std::string> text;
    };
    // In the stored archive the length byte is at offset 73, so a cut at 76 leaves two of the five
    // text bytes, and a cut at 70 ends right before the marker.
    const Case cases[] = {
        {"stored archive", kAbcde, "abcde"},
        {"minimal", kHeader + kNSString + kMarker + hex("02") + "hi", "hi"},
        {"any version byte", hex("FF 0B") + "streamtyped" + kNSString + kMarker + hex("02") + "hi",
         "hi"},
        {"exactly twelve bytes", hex("04 0B") + "streamtype", std::nullopt},
        {"header only plus one", kHeader, std::nullopt},
        {"other signature", hex("04 0B") + "streamtypeX" + kNSString + kMarker + hex("02") + "hi",
         std::nullopt},
        {"no class name", kHeader + hex("08") + "NSNumber" + kMarker + hex("02") + "hi",
         std::nullopt},
        {"marker five bytes on",
         kHeader + kNSString + hex("01 02 03 04 05") + kMarker + hex("02") + "hi", "hi"},
        {"marker six bytes on",
         kHeader + kNSString + hex("01 02 03 04 05 06") + kMarker + hex("02") + "hi", std::nullopt},
        {"mutable string", kHeader + kNSMutableString + kMarker + hex("03") + "yes", "yes"},
        {"earlier class name wins",
         kHeader + kNSMutableString + kMarker + hex("02") + "mu" + kNSString + kMarker + hex("02") +
             "st",
         "mu"},
        {"marker only after the later class name",
         kHeader + kNSString + hex("00 00 00 00 00 00 00 00 00") + kNSMutableString + kMarker +
             hex("02") + "hi",
         std::nullopt},
        {"second marker outside the window ignored",
         kHeader + kNSString + hex("00 00 00 00 00 00") + kMarker + hex("02") + "hi" + kMarker +
             hex("02") + "no",
         std::nullopt},
        {"length 80", kHeader + kNSString + kMarker + hex("80 02") + "hi", std::nullopt},
        {"length 83", kHeader + kNSString + kMarker + hex("83 02 00 00 00") + "hi", std::nullopt},
        {"negative 16-bit length", kHeader + kNSString + kMarker + hex("81 02 80") + "hi",
         std::nullopt},
        {"16-bit length", kHeader + kNSString + kMarker + hex("81 02 00") + "hi", "hi"},
        {"32-bit length", kHeader + kNSString + kMarker + hex("82 02 00 00 00") + "hi", "hi"},
        {"length past the end", kHeader + kNSString + kMarker + hex("03") + "hi", std::nullopt},
        {"huge length", kHeader + kNSString + kMarker + hex("82 FF FF FF 7F") + "hi", std::nullopt},
        {"no length byte", kHeader + kNSString + kMarker, std::nullopt},
        {"empty text", kHeader + kNSString + kMarker + hex("00"), ""},
        {"white space only", kHeader + kNSString + kMarker + hex("03") + " \n ", " \n "},
        {"invalid UTF-8", kHeader + kNSString + kMarker + hex("02 C3 28"), std::nullopt},
        {"truncated archive", kAbcde.substr(0, 76), std::nullopt},
        {"archive cut before the marker", kAbcde.substr(0, 70), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_attributed_body(c.blob), c.text) << c.name;
    }
}
