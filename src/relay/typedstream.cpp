/*
 * Finds the plain text in an archived attributed string by searching for byte patterns instead of
 * parsing the objects, and builds one such archive from a given text. Decoding narrows step by
 * step from signature to class name, marker, length and text, and a step that fails yields
 * nothing. The length reader and writer are two halves of one encoding, so a change to either must
 * be matched in the other.
 */
#include "relay/typedstream.h"

#include <algorithm>

#include "utf8.h"

namespace relay::typedstream {

namespace {

// The length byte is part of each pattern (0x0B is 11, for streamtyped), so NSString is not
// matched inside NSAttributedString.
constexpr std::string_view kSignature{"\x0Bstreamtyped", 12};
constexpr std::string_view kNSString{"\x08NSString", 9};
constexpr std::string_view kNSMutableString{"\x0FNSMutableString", 16};
constexpr std::string_view kStringMarker{"\x84\x01\x2B", 3};
// The marker must lie within this many bytes after the class name.
constexpr std::size_t kWindow = 8;

// Where char is signed, an uncast 0x81 would be negative and pass for a one-byte length.
std::uint8_t byte_at(std::string_view b, std::size_t i) {
    return static_cast<std::uint8_t>(b[i]);
}

}  // namespace

std::optional<Len> read_len(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::uint8_t first = byte_at(bytes, 0);
    if (first < 0x80) return Len{first, 1};
    if (first == 0x81) {
        if (bytes.size() < 3) return std::nullopt;
        // Low byte first: 81 E8 03 gives 0x03E8, or 1000. From 0x8000 up the signed cast goes
        // negative.
        const auto v = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(byte_at(bytes, 1) | (byte_at(bytes, 2) << 8)));
        if (v < 0) return std::nullopt;
        return Len{static_cast<std::uint64_t>(v), 3};
    }
    if (first == 0x82) {
        if (bytes.size() < 5) return std::nullopt;
        std::uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u |= static_cast<std::uint32_t>(byte_at(bytes, 1 + i)) << (8 * i);
        const auto v = static_cast<std::int32_t>(u);
        if (v < 0) return std::nullopt;
        return Len{static_cast<std::uint64_t>(v), 5};
    }
    return std::nullopt;
}

std::optional<std::string> decode_attributed_body(std::string_view b) {
    const std::size_t n = b.size();
    if (n <= 12 || b.substr(1, 12) != kSignature) return std::nullopt;

    std::optional<std::size_t> a;
    if (auto p = b.find(kNSString); p != std::string_view::npos) a = p + kNSString.size();
    if (n >= 16) {
        if (auto p = b.find(kNSMutableString); p != std::string_view::npos) {
            const std::size_t end = p + kNSMutableString.size();
            // With both names present, the search goes on from whichever ends first.
            a = a ? std::min(*a, end) : end;
        }
    }
    if (!a) return std::nullopt;

    // The whole three-byte marker must fit in the window, so it can begin at most 5 bytes past the
    // name.
    const std::string_view window = b.substr(*a, std::min(n - *a, kWindow));
    const std::size_t m = window.find(kStringMarker);
    if (m == std::string_view::npos) return std::nullopt;

    const std::size_t p = *a + m + kStringMarker.size();
    const auto len = read_len(b.substr(p));
    if (!len) return std::nullopt;
    const std::size_t start = p + len->used;
    // The start is tested first because the unsigned subtraction would otherwise wrap. A zero
    // length gives an empty string, which differs from nothing.
    if (start > n || len->value > n - start) return std::nullopt;
    std::string_view text = b.substr(start, len->value);
    if (!utf8::valid(text)) return std::nullopt;
    return std::string(text);
}

void write_int(std::uint64_t v, std::string& out) {
    if (v < 0x80) {
        out.push_back(static_cast<char>(v));
    } else if (v < 0x8000) {
        out.push_back('\x81');
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    } else {
        out.push_back('\x82');
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

std::string encode_attributed_body(std::string_view text) {
    using namespace std::string_view_literals;
    std::string out;
    out.reserve(text.size() + 190);
    // Header, the attributed string object and its NSString: 73 bytes, ending
    // in the byte-string marker the reader looks for.
    out +=
        "\x04\x0B"
        "streamtyped"
        "\x81\xE8\x03"
        "\x84\x01\x40"
        "\x84\x84\x84\x12"
        "NSAttributedString"
        "\x00\x84\x84\x08"
        "NSObject"
        "\x00\x85\x92\x84\x84\x84\x08"
        "NSString"
        "\x01\x94\x84\x01\x2B"sv;
    write_int(text.size(), out);
    out += text;
    out += "\x86\x84\x02\x69\x49\x01"sv;
    // This length counts decoded units, not bytes, so it can differ from the first; the decoder
    // stops before reaching it.
    write_int(utf8::decode(text).size(), out);
    out +=
        "\x92\x84\x84\x84\x0C"
        "NSDictionary"
        "\x00\x94\x84\x01\x69\x01\x92\x84\x96\x96\x1D"
        "__kIMMessagePartAttributeName"
        "\x86\x92\x84\x84\x84\x08"
        "NSNumber"
        "\x00\x84\x84\x07"
        "NSValue"
        "\x00\x94\x84\x01\x2A\x84\x99\x99\x00\x86\x86\x86"sv;
    return out;
}

}  // namespace relay::typedstream
