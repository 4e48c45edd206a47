/*
 * Parses URL text into a normalized Url and turns a Url back into text. Input is decoded to code
 * points and stripped of tabs and line breaks, then a character-driven state machine fills a
 * Record, whose path is a list of segments so that dot segments and relative references can drop
 * the last one. The Record is then flattened into the Url with its single path string. Setters go
 * the other way first: they expand the Url into a Record, rerun the machine from the state of
 * their component, and assign the result only on success. Hosts get their own treatment, as IPv6
 * literals, IPv4 numbers, international names or opaque text.
 */
#include "url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace url {
namespace {

constexpr char kEmptyHost[] = "empty host";
constexpr char kBadIdna[] = "invalid international domain name";
constexpr char kBadPort[] = "invalid port number";
constexpr char kBadIpv4[] = "invalid IPv4 address";
constexpr char kBadIpv6[] = "invalid IPv6 address";
constexpr char kBadDomainChar[] = "invalid domain character";
constexpr char kNoBase[] = "relative URL without a base";
constexpr char kOpaqueBase[] = "relative URL with a cannot-be-a-base base";
constexpr char kTooLong[] = "URLs more than 4 GB are not supported";

// Counted in bytes. parse() tests it twice: on the raw input, and on the summed components
// afterwards.
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
// End marker for the parsers. It lies above U+10FFFF, so decode_utf8 cannot produce it and no
// input character can be taken for the end. It must not reach percent_encode, which would write
// bytes for it; the states test for it first.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- code points ----------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
    // The lead byte carries the top bits and each following byte six more. For example U+20AC
    // becomes E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 0x02, the low six 0x2C.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-8 decoding as browsers do it: each maximal invalid subpart becomes one
// U+FFFD, so text from anywhere gets the same code points it would there.
std::u32string decode_utf8(std::string_view in) {
    std::u32string out;
    out.reserve(in.size());
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // Allowed range for the next continuation byte. Some lead bytes narrow it for the byte right
    // after them, and it goes back to 80..BF once that byte is accepted or refused.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned b = static_cast<unsigned char>(in[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out += static_cast<char32_t>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // E0 followed by less than A0 would be an overlong form, and ED followed by more
                // than 9F would be a surrogate.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F
                // would pass U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                out += U'\uFFFD';
            }
            continue;
        }
        // There is no ++i on this path, so the byte is read again as a possible lead. For E2 82 41
        // the first two bytes give one U+FFFD and 41 still comes out as 'A'.
        if (b < lower || b > upper) {
            // The byte starts something new: reprocess it.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += U'\uFFFD';
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
        if (++seen == needed) {
            out += cp;
            cp = 0;
            needed = seen = 0;
        }
    }
    // A sequence cut off by the end of the input also counts as one replacement character.
    if (needed != 0) out += U'\uFFFD';
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

bool is_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char32_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepted; anything else would give a meaningless number.
int hex_value(char32_t c) {
    if (is_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}
// ASCII only, so the result does not depend on the locale and other code points pass through
// unchanged.
char32_t to_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// ---- percent-encoding -----------------------------------------------------

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when `c` must be percent-encoded in that component. The sets build on one another: Userinfo
// includes Path, which includes Query. Controls and everything above 0x7E are in each of them. '%'
// is in none, so escapes already present in the input are kept and not encoded a second time.
bool in_set(char32_t c, Set s) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (s) {
        case Set::C0:
            return false;
        case Set::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery:
            return in_set(c, Set::Query) || c == '\'';
        case Set::Path:
            return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
                   c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Encodes the UTF-8 bytes, not the code point: U+00E9 becomes "%C3%A9". The plain cast to char is
// sound because a character outside the set lies between 0x20 and 0x7E.
void percent_encode(std::string& out, char32_t c, Set s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, s)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
}

// Works on bytes, so the result need not be valid UTF-8; host_parse decodes it again for that
// reason. A '%' without two hex digits after it is copied as it stands: "a%4" stays "a%4", while
// "%41" becomes "A".
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- schemes --------------------------------------------------------------

bool is_special(std::string_view scheme) {
    // Special schemes change the parsing: a backslash counts as a slash, the host may not be empty
    // (except for file), and the path is never empty.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// "file" is special but has no default port, so it falls to nullopt like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- hosts ----------------------------------------------------------------

bool forbidden_host(char32_t c) {
    // Used directly for opaque hosts, where '%' stays allowed because escapes there are not
    // decoded.
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain(char32_t c) {
    // Applied after percent-decoding and IDNA mapping, so a '%' still present at that point is a
    // literal one and is refused, as are the remaining control characters.
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, which is why callers may use back() unchecked: "" gives one empty
// part and "a." gives "a" and "". The parts are views into `s`, which has to outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values are capped just above 2^32, which is enough to refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is no number, but "0x" alone passes: its prefix is removed, the loop sees no
    // digits, and the value is 0. A lone "0" stays decimal because the octal branch needs two
    // characters.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned d;
        if (radix == 16 && is_hex(c)) {
            d = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_digit(c)) {
            d = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        // The cap is 2^40. It keeps the multiplication from wrapping (2^40 * 16 + 15 fits easily
        // in 64 bits) and still exceeds the largest limit ipv4_parse tests, 2^32, so an oversized
        // number is refused there.
        value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a domain must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped, so "foo.0x4" is sent to ipv4_parse and refused there instead of being kept as a
// name.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Tested apart from ipv4_number, which refuses digits that are bad octal. With "a.09" this
    // still answers yes, and the host is then rejected as an address.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return is_digit(static_cast<unsigned char>(c));
        }))
        return true;
    return ipv4_number(last).has_value();
}

Result<std::string> ipv4_parse(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // Also protects the shifts below, which rely on between one and four numbers.
    if (parts.size() > 4) return fail(kBadIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail(kBadIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(kBadIpv4);
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(kBadIpv4);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

// Takes the text between the brackets and returns the address with brackets, in its shortest
// lowercase form. `piece` is the index of the next 16-bit group, and `compress` is the index just
// after the "::", or -1 when there was none.
Result<std::string> ipv6_parse(std::u32string_view in) {
    std::array<std::uint16_t, 8> addr{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) { return i < n ? in[i] : kEof; };
    // A leading colon is valid only as the first half of "::". The "::" itself uses up one group,
    // which stays zero, so `piece` moves to 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(kBadIpv6);
        p += 2;
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8) return fail(kBadIpv6);
        if (at(p) == ':') {
            // A second "::" would make the number of left-out groups ambiguous. The first colon
            // after a group was consumed along with that group, so a colon seen here means "::".
            if (compress != -1) return fail(kBadIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail(kBadIpv6);
            // The digits just read as hex belong to a dotted IPv4 tail. Step back over them and
            // read them again as decimal.
            p -= length;
            // The tail fills two groups, so it can start at group 6 at the latest.
            if (piece > 6) return fail(kBadIpv6);
            int numbers_seen = 0;
            while (p < n) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail(kBadIpv6);
                }
                if (!is_digit(at(p))) return fail(kBadIpv6);
                while (is_digit(at(p))) {
                    const int number = static_cast<int>(at(p) - '0');
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail(kBadIpv6);
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return fail(kBadIpv6);
                    ++p;
                }
                addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail(kBadIpv6);
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by another group or by the second colon of "::", so
            // "1:" is refused.
            if (p >= n) return fail(kBadIpv6);
        } else if (p < n) {
            return fail(kBadIpv6);
        }
        addr[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the groups written after "::" to the end of the address, last one first; the zeros
        // they trade places with become the gap. For "::1", `compress` is 1 and `piece` is 2, so
        // one swap exchanges addr[7] and addr[1].
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(addr[piece], addr[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" exactly eight groups are required.
        return fail(kBadIpv6);
    }

    // Serialize, compressing the first longest run of two or more zeros.
    int best = -1;
    // Starting at 1 leaves a lone zero group uncompressed, and the strict comparison below keeps
    // the first of two equally long runs.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (addr[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && addr[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // After an earlier group one colon is already written, so one more completes "::"; at
            // the start both are needed. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length
            // 5, `i` moves on to 7, and the result is "[2001:db8::1]".
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        unsigned v = addr[i];
        do {
            h.insert(h.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += h;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Opened once, on first use, and kept for the life of the process. A failure is kept too: the null
// pointer is returned on every later call, and domain_to_ascii then refuses names that need ICU.
const UIDNA* idna() {
    static const UIDNA* instance = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UIDNA* p =
            uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                            &err);
        return U_FAILURE(err) ? nullptr : p;
    }();
    return instance;
}

// UTS #46 ToASCII without hyphen or DNS length checks, as browsers do it.
Result<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A label starting with "xn--" in any letter case is already in encoded form. It has to go
    // through ICU for validation even when the whole domain is ASCII.
    bool has_ace = false;
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && to_lower(static_cast<unsigned char>(label[0])) == 'x' &&
            to_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
            label[3] == '-')
            has_ace = true;
    }
    std::string out;
    if (ascii && !has_ace) {
        // Plain ASCII names only need lower-casing; ICU would do the same.
        out = domain;
        for (char& c : out) c = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
    } else {
        const UIDNA* uts46 = idna();
        if (uts46 == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX) / 4)
            return fail(kBadIdna);
        out.resize(domain.size() * 4 + 64);
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode err = U_ZERO_ERROR;
        int32_t len =
            uidna_nameToASCII_UTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &err);
        // The returned length is the size ICU needs, so the second call gets a buffer that is
        // large enough. `err` must be reset first, because ICU functions do nothing when called
        // with a failure code already set.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(len));
            info = UIDNA_INFO_INITIALIZER;
            err = U_ZERO_ERROR;
            len = uidna_nameToASCII_UTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                                         out.data(), static_cast<int32_t>(out.size()), &info, &err);
        }
        if (U_FAILURE(err)) return fail(kBadIdna);
        // ICU reports these length and hyphen findings regardless of the options, so they are
        // masked out here. A name such as "a..b" or one with a very long label passes; other
        // findings, such as disallowed characters, still refuse it.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~kIgnored) != 0) return fail(kBadIdna);
        // Trims the oversized buffer to what was written; otherwise the host would end in NUL
        // bytes.
        out.resize(static_cast<std::size_t>(len));
    }
    // The mapping can remove every character, for instance when the host is only a soft hyphen. An
    // empty result must not pass as a host.
    if (out.empty()) return fail(kBadIdna);
    return out;
}

// Hosts of non-special schemes are neither decoded nor lower-cased. Controls and non-ASCII
// characters are percent-encoded, and the rest is kept as typed.
Result<std::string> opaque_host_parse(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (forbidden_host(c)) return fail(kBadDomainChar);
        percent_encode(out, c, Set::C0);
    }
    return out;
}

// Brackets mean IPv6 for every scheme. `not_special` selects the opaque treatment; otherwise the
// text is taken as a domain and may turn out to be an IPv4 address.
Result<std::string> host_parse(std::u32string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(kBadIpv6);
        return ipv6_parse(input.substr(1, input.size() - 2));
    }
    if (not_special) return opaque_host_parse(input);
    // Percent-decoding comes before the IDNA step, so "ex%61mple" and "example" give the same
    // host. Decoding and encoding again replaces invalid UTF-8 with U+FFFD, so ICU is handed
    // well-formed text.
    const std::string domain = encode_utf8(decode_utf8(percent_decode(encode_utf8(input))));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    // Has to come after decoding and mapping: "a%2Fb" contains no slash as typed, but does here,
    // and is refused.
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
    if (ends_in_number(*ascii)) return ipv4_parse(*ascii);
    return ascii;
}

// ---- the state machine ----------------------------------------------------

// A URL while it is parsed: the path as a list of segments, or opaque.
struct Record {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    // Segments without their slashes. A final empty segment stands for a trailing slash, so "/a/"
    // is "a" and "". Not used when `opaque` is set.
    std::vector<std::string> path;
    bool opaque = false;
    std::string opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special(scheme); }
};

// Derives opaqueness from the fields, since a Url holds only the path string. A list path with
// neither special scheme nor host must therefore begin with '/', or it would be read back as
// opaque.
bool opaque_url(const Url& u) {
    return !u.special() && !u.host && (u.path.empty() || u.path.front() != '/');
}

Record to_record(const Url& u) {
    Record r;
    r.scheme = u.scheme;
    r.username = u.username;
    r.password = u.password;
    r.host = u.host;
    r.port = u.port;
    r.query = u.query;
    r.fragment = u.fragment;
    if (opaque_url(u)) {
        r.opaque = true;
        r.opaque_path = u.path;
    } else if (!u.path.empty()) {
        std::string_view rest(u.path);
        // Drops the leading slash, so that "/a//b/" gives "a", "", "b", "" and to_url rebuilds
        // exactly the same string.
        rest.remove_prefix(1);
        while (true) {
            const std::size_t slash = rest.find('/');
            r.path.emplace_back(rest.substr(0, slash));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    return r;
}

Url to_url(Record r) {
    Url u;
    u.scheme = std::move(r.scheme);
    u.username = std::move(r.username);
    u.password = std::move(r.password);
    u.host = std::move(r.host);
    u.port = r.port;
    if (r.opaque) {
        u.path = std::move(r.opaque_path);
    } else {
        for (const auto& seg : r.path) {
            u.path += '/';
            u.path += seg;
        }
    }
    u.query = std::move(r.query);
    u.fragment = std::move(r.fragment);
    return u;
}

enum class St {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Accepts "C:" as well as the old form "C|". The path state rewrites the second to the first.
bool is_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || s[1] == '|');
}
// Only the ':' form counts as a drive in a stored path, since the parser normalizes '|' when it
// adds the segment.
bool is_normalized_drive_letter(std::string_view s) {
    return is_drive_letter(s) && s[1] == ':';
}
// The letter pair has to be a whole segment: "C:/x" and "C:" qualify, "C:x" does not.
bool starts_with_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(static_cast<unsigned char>(a[i])) !=
            to_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
// Dots may be written as "%2e" in either case and still act as dot segments, so an escaped form
// cannot leave ".." steps in the normalized path.
bool single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Record& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_drive_letter(url.path.front()))
        return;
    if (!url.path.empty()) url.path.pop_back();
}

// The basic URL parser. With `override_state` set it runs as a setter on
// an existing record and stops where the setter's component ends.
Result<void> basic_parse(std::u32string_view input, const Record* base, Record& url,
                         std::optional<St> override_state) {
    // In this file the setters enter only at PathStart or Query. States that read `base` without a
    // check are reached only after `base` was found non-null. On failure `url` may be partly
    // filled, so callers must discard it.
    const bool has_override = override_state.has_value();
    St state = override_state.value_or(St::SchemeStart);
    std::u32string buffer;
    std::string path_buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    std::uint32_t port_value = 0;
    bool port_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[i] : kEof; };
    auto remaining_starts = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };

    // Each round handles one character, and the end marker once the input is used up. "--p"
    // cancels the loop's step, so the next state sees the same character again; `p` is signed
    // because this can take it to -1.
    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = at(p);
        switch (state) {
            case St::SchemeStart:
                if (is_alpha(c)) {
                    buffer += to_lower(c);
                    state = St::Scheme;
                } else {
                    state = St::NoScheme;
                    --p;
                }
                break;

            case St::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(c);
                } else if (c == ':') {
                    url.scheme = encode_utf8(buffer);
                    buffer.clear();
                    // "file" is tested before the other special schemes because its slashes, hosts
                    // and drive letters follow rules of their own.
                    if (url.scheme == "file") {
                        state = St::File;
                    } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
                        state = St::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = St::SpecialAuthoritySlashes;
                    } else if (remaining_starts(p, '/')) {
                        state = St::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque = true;
                        url.opaque_path.clear();
                        state = St::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = St::NoScheme;
                    // What was read is not a scheme, as in "a/b:c". Start over at the first
                    // character and read the whole input as a relative reference.
                    p = -1;
                }
                break;

            case St::NoScheme:
                if (base == nullptr) return fail(kNoBase);
                // An opaque path has no segments to resolve against, so only a bare fragment can
                // be applied to such a base.
                if (base->opaque && c != '#') return fail(kOpaqueBase);
                if (base->opaque) {
                    url.scheme = base->scheme;
                    url.opaque = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = St::Fragment;
                } else if (base->scheme != "file") {
                    state = St::Relative;
                    --p;
                } else {
                    state = St::File;
                    --p;
                }
                break;

            case St::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts(p, '/')) {
                    state = St::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = St::Relative;
                    --p;
                }
                break;

            case St::PathOrAuthority:
                if (c == '/') {
                    state = St::Authority;
                } else {
                    state = St::Path;
                    --p;
                }
                break;

            case St::Relative:
                // Set before anything else, because url.special() in the next condition depends on
                // it.
                url.scheme = base->scheme;
                if (c == '/' || (url.special() && c == '\\')) {
                    state = St::RelativeSlash;
                } else {
                    // Start from a copy of the base and replace from the first component given:
                    // '?' keeps the path, '#' keeps the query too, and empty input keeps both. The
                    // base's fragment is not carried over.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // Drops the base's last segment: "c" against "/a/b" becomes "/a/c".
                        shorten_path(url);
                        state = St::Path;
                        --p;
                    }
                }
                break;

            case St::RelativeSlash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = St::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = St::Authority;
                } else {
                    // A single slash keeps the base's authority but not its path, since `url.path`
                    // is still empty here.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = St::Path;
                    --p;
                }
                break;

            case St::SpecialAuthoritySlashes:
                state = St::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts(p, '/'))
                    ++p;
                else
                    --p;
                break;

            case St::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = St::Authority;
                    --p;
                }
                break;

            case St::Authority:
                if (c == '@') {
                    // An earlier '@' turned out to be part of the credentials, so it is put back
                    // in escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t cp : buffer) {
                        // Only the first colon separates name and password. Later ones are
                        // encoded, so "u:p:q@h" has the password "p%3Aq".
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username, cp,
                                       Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
                    // The buffered text was the host, not credentials. Go back to its first
                    // character: for "host/" the buffer holds 4 characters, `p` moves back 5, and
                    // the loop's step lands on 'h'.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = St::Host;
                } else {
                    buffer += c;
                }
                break;

            case St::Host:
                // Inside brackets a colon belongs to an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(kEmptyHost);
                    auto host = host_parse(buffer, !url.special());
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = St::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    --p;
                    if (url.special() && buffer.empty()) return fail(kEmptyHost);
                    auto host = host_parse(buffer, !url.special());
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = St::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case St::Port:
                if (is_digit(c)) {
                    // Capped just past the largest port, so long runs of digits cannot wrap.
                    port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 65536);
                    port_seen = true;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                           (url.special() && c == '\\')) {
                    if (port_seen) {
                        if (port_value > 65535) return fail(kBadPort);
                        const auto port = static_cast<std::uint16_t>(port_value);
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = port;
                        port_seen = false;
                        port_value = 0;
                    }
                    state = St::PathStart;
                    --p;
                } else {
                    return fail(kBadPort);
                }
                break;

            case St::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = St::FileSlash;
                } else if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A reference that names a drive replaces the base's whole path; any other
                        // only loses the base's last segment.
                        if (!starts_with_drive_letter(input.substr(static_cast<std::size_t>(p))))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = St::Path;
                        --p;
                    }
                } else {
                    state = St::Path;
                    --p;
                }
                break;

            case St::FileSlash:
                if (c == '/' || c == '\\') {
                    state = St::FileHost;
                } else {
                    if (base != nullptr && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(
                                input.substr(static_cast<std::size_t>(std::min(p, n)))) &&
                            !base->path.empty() && is_normalized_drive_letter(base->path.front()))
                            url.path.push_back(base->path.front());
                    }
                    state = St::Path;
                    --p;
                }
                break;

            case St::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (!has_override && is_drive_letter(std::u32string_view(buffer))) {
                        // Not a host after all: the path state takes the buffer.
                        path_buffer = encode_utf8(buffer);
                        buffer.clear();
                        state = St::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = St::PathStart;
                    } else {
                        auto host = host_parse(buffer, !url.special());
                        if (!host) return fail(host.error());
                        // For file URLs "localhost" means the same as no host, so both forms give
                        // one result.
                        url.host = (*host == "localhost") ? std::string() : std::move(*host);
                        buffer.clear();
                        state = St::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case St::PathStart:
                if (url.special()) {
                    state = St::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!has_override && c == '?') {
                    url.query = "";
                    state = St::Query;
                } else if (!has_override && c == '#') {
                    url.fragment = "";
                    state = St::Fragment;
                } else if (c != kEof) {
                    state = St::Path;
                    if (c != '/') --p;
                } else if (has_override && !url.host) {
                    url.path.emplace_back();
                }
                break;

            case St::Path:
                // In a setter '?' and '#' do not end the path but are encoded: set_pathname("a?b")
                // on an http URL gives "/a%3Fb".
                if (c == kEof || c == '/' || (url.special() && c == '\\') ||
                    (!has_override && (c == '?' || c == '#'))) {
                    const bool slash = c == '/' || (url.special() && c == '\\');
                    if (double_dot(path_buffer)) {
                        shorten_path(url);
                        // When a dot segment is the last one, an empty segment keeps the trailing
                        // slash: "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(path_buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() &&
                            is_drive_letter(std::string_view(path_buffer)))
                            path_buffer[1] = ':';
                        url.path.push_back(path_buffer);
                    }
                    path_buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    }
                } else {
                    percent_encode(path_buffer, c, Set::Path);
                }
                break;

            case St::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = St::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = St::Fragment;
                } else if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#')) {
                    // A space that would end the path once the query or fragment
                    // is removed is kept visible.
                    url.opaque_path += "%20";
                } else if (c != kEof) {
                    percent_encode(url.opaque_path, c, Set::C0);
                }
                break;

            case St::Query:
                if ((!has_override && c == '#') || c == kEof) {
                    // Special schemes also encode the single quote, so "it's" becomes "it%27s" for
                    // https and stays as it is for other schemes.
                    const Set set = url.special() ? Set::SpecialQuery : Set::Query;
                    if (!url.query) url.query = "";
                    for (char32_t cp : buffer) percent_encode(*url.query, cp, set);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;

            case St::Fragment:
                if (c != kEof) {
                    if (!url.fragment) url.fragment = "";
                    percent_encode(*url.fragment, c, Set::Fragment);
                }
                break;
        }
        // Tested after the switch, so the end marker is handled too. A state that stepped back has
        // `p` below `n` here, and the next state gets its own turn at the end.
        if (p >= n) break;
    }
    return {};
}

bool c0_or_space(char32_t c) {
    return c <= 0x20;
}

std::u32string prepare(std::string_view input, bool trim) {
    std::u32string s = decode_utf8(input);
    // Only whole URLs are trimmed at the ends. Setters pass false, so spaces around a path or
    // query are encoded instead of lost.
    if (trim) {
        std::size_t b = 0;
        std::size_t e = s.size();
        while (b < e && c0_or_space(s[b])) ++b;
        while (e > b && c0_or_space(s[e - 1])) --e;
        s = s.substr(b, e - b);
    }
    // Tabs and line breaks are removed everywhere, even in the middle, so a URL wrapped over two
    // lines still parses.
    std::erase_if(s, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
    return s;
}

}  // namespace

bool Url::special() const {
    return is_special(scheme);
}

bool Url::has_opaque_path() const {
    return opaque_url(*this);
}

// An empty but present query or fragment keeps its '?' or '#', unlike in search() and hash(),
// which return "" for it.
std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += host_port();
    } else if (!has_opaque_path() && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Keeps a path that starts with an empty segment from reading as a host.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
        scheme == "ftp")
        return scheme + "://" + host_port();
    // A blob URL carries its creator's URL as its path, so its origin is the inner one, but only
    // when that is http or https.
    if (scheme == "blob") {
        auto inner = parse(path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    }
    // Stands for an opaque origin. file URLs end up here as well.
    return "null";
}

bool same_origin(const Url& a, const Url& b) {
    auto origin = a.origin();
    // Opaque origins match nothing, not even themselves: two equal file URLs are not of the same
    // origin.
    return origin != "null" && origin == b.origin();
}

bool same_origin(std::string_view a, std::string_view b) {
    auto ua = parse(a);
    auto ub = parse(b);
    // Text that does not parse has no origin, so the answer is false when either side fails.
    return ua && ub && same_origin(*ua, *ub);
}

std::string Url::host_port() const {
    if (!host) return "";
    // Only a non-default port is stored by the parser, so https on 443 gives just the host.
    if (port) return *host + ":" + std::to_string(*port);
    return *host;
}

std::string Url::search() const {
    return (query && !query->empty()) ? "?" + *query : "";
}

std::string Url::hash() const {
    return (fragment && !fragment->empty()) ? "#" + *fragment : "";
}

void Url::set_pathname(std::string_view value) {
    if (has_opaque_path()) return;
    Record r = to_record(*this);
    // The path states append to the list, so the old segments have to go first.
    r.path.clear();
    if (basic_parse(prepare(value, false), nullptr, r, St::PathStart)) *this = to_url(std::move(r));
}

void Url::set_search(std::string_view value) {
    if (value.empty()) {
        query.reset();
        return;
    }
    if (value.front() == '?') value.remove_prefix(1);
    set_query(value);
}

void Url::set_query(std::optional<std::string_view> value) {
    if (!value) {
        query.reset();
        return;
    }
    Record r = to_record(*this);
    // The query state appends to what is there, so the old text is cleared first. An empty value
    // thus gives a present but empty query, while nullopt removes it.
    r.query = "";
    if (basic_parse(prepare(*value, false), nullptr, r, St::Query)) *this = to_url(std::move(r));
}

Result<Url> parse(std::string_view input, const Url* base) {
    if (input.size() > kMaxLength) return fail(kTooLong);
    Record r;
    std::optional<Record> b;
    // The converted base lives in `b` for the whole call, because basic_parse gets a pointer into
    // it.
    if (base != nullptr) b = to_record(*base);
    auto ok = basic_parse(prepare(input, true), b ? &*b : nullptr, r, std::nullopt);
    if (!ok) return fail(ok.error());
    Url u = to_url(std::move(r));
    // Percent-encoding can grow a URL past what its offsets can address.
    if (u.path.size() + (u.query ? u.query->size() : 0) + (u.fragment ? u.fragment->size() : 0) +
            u.username.size() + u.password.size() + (u.host ? u.host->size() : 0) >
        kMaxLength)
        return fail(kTooLong);
    return u;
}

}  // namespace url
