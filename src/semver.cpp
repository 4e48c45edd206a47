/*
 * Turns version text into a Version, orders two Versions and writes one back out. parse cuts the
 * text at its signs, then passes the three core parts to number and the lists to identifiers; a
 * refusal by either makes the whole result none. Both public comparisons end in compare_lists and
 * differ in whether digit strings of equal value are then told apart by their text.
 */
#include "semver.h"

namespace semver {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
    // This makes number refuse the missing part in "1..3".
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

bool ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        auto d = std::uint64_t(c - '0');
        // Checked before multiplying, since unsigned overflow wraps silently. With v at
        // 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes, while d = 6 lowers the
        // limit by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Dot-separated identifiers, none empty; pre-release numbers without
// leading zeros.
bool identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // Also catches an empty list and a trailing dot: for "a." start becomes 2, the text's
        // length, and substr gives an empty id.
        if (id.empty()) return false;
        for (char c : id)
            if (!ident_char(c)) return false;
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Digit strings by value, of any length.
std::strong_ordering by_value(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // With leading zeros gone the longer string is the larger number, so 10 is above 9; at equal
    // length text order is value order. Nothing is converted, so nothing can overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering text_order(std::string_view a, std::string_view b) {
    return a.compare(b) <=> 0;
}

// Identifier lists in turn: all-digit ones by value and below the others,
// the others as ASCII text; a list that is the start of another is lower.
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool text_tie) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = all_digits(a[i]), nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = by_value(a[i], b[i]);
            // "01" and "1" are equal by value; with text_tie "01" comes first, without it the next
            // identifiers decide.
            if (c == 0 && text_tie) c = text_order(a[i], b[i]);
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = text_order(a[i], b[i]);
        }
        if (c != 0) return c;
    }
    // All shared positions were equal, so length decides: alpha is below alpha.1.
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version v;
    std::string_view core = text, pre, build;
    bool has_pre = false, has_build = false;
    // The plus is cut first because build identifiers may hold hyphens: 1.0.0+a-b has no
    // pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    std::uint64_t* out[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? core.find('.') : std::string_view::npos;
        if (i < 2 && dot == std::string_view::npos) return std::nullopt;
        auto n = number(core.substr(0, dot));
        if (!n) return std::nullopt;
        *out[i] = *n;
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }
    // The flag, not an empty pre, decides, so "1.0.0-" is refused instead of being read as 1.0.0.
    if (has_pre && !identifiers(pre, true, v.pre)) return std::nullopt;
    if (has_build && !identifiers(build, false, v.build)) return std::nullopt;
    return v;
}

std::weak_ordering precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // 1.0.0-rc.1 is below 1.0.0, whereas compare_lists alone would put the empty list lowest.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
    // Pre-release numbers have no leading zeros, so value order is exact.
    return compare_lists(a.pre, b.pre, false);
}

std::strong_ordering compare_with_build(const Version& a, const Version& b) {
    if (auto c = precedence(a, b); c != 0)
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    // Lists made by parse are identical by now; this matters for a Version filled in another way,
    // with "01" against "1".
    if (auto c = compare_lists(a.pre, b.pre, true); c != 0) return c;
    return compare_lists(a.build, b.build, true);
}

std::string to_string(const Version& v) {
    std::string out =
        std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + join(v.pre);
    if (!v.build.empty()) out += "+" + join(v.build);
    return out;
}

}  // namespace semver
