/*
 * Turns message keys into display text by filling templates from a catalog embedded in the
 * program. The first request picks a locale from the environment, parses that locale's JSON into a
 * key-to-template map and keeps it for the life of the process. Each request then finds its
 * template and runs it through a small recursive parser, which writes its output as it reads. A
 * missing key or a bad template yields the key itself as the text, while a catalog that cannot be
 * parsed ends the process.
 */
#include "l10n.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "diag.h"
#include "embedded.h"
#include "jsonio.h"
#include "utf8.h"

namespace l10n {

namespace {

using Chars = std::vector<char32_t>;

bool is_ws(char32_t c) {
    return utf8::is_white_space(c);
}

std::string encode(const Chars& cs, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) utf8::append(out, cs[i]);
    return out;
}

std::string trimmed(const Chars& cs, std::size_t from, std::size_t to) {
    while (from < to && is_ws(cs[from])) ++from;
    while (to > from && is_ws(cs[to - 1])) --to;
    return encode(cs, from, to);
}

// Folds only A to Z; any other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Whether `s` reads as a decimal number whose absolute value is exactly 1.
// The accepted forms: an optional sign, then digits with an optional
// fraction and exponent, or the words inf, infinity and nan in any case.
bool is_plural_one(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan"))
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
    }
    // Digits on one side of the point are enough: "1." and ".5" pass here, while ".", a bare sign
    // and the empty text do not.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != s.size()) return false;
    // from_chars reads this same grammar (without a sign), independent of
    // the C locale's decimal point.
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return false;
    if (ec == std::errc::result_out_of_range) return false;
    // The sign is already gone, so "-1" counts as one, as do "1.0" and "10e-1".
    return v == 1.0;
}

// Recursive descent over code points: seq() copies text and hands each "{" to argument(), which
// calls seq() again for every plural branch. Both move the shared pos_, so each must leave it
// where the other expects. The template and the lookup are not copied and must outlive the parser.
class Parser {
  public:
    Parser(std::string_view tmpl, const Lookup& lookup)
        : chars_(utf8::decode(tmpl)), tmpl_(tmpl), lookup_(lookup) {}

    Result<std::string> run() {
        auto out = seq(std::nullopt);
        if (!out) return out;
        // seq() stops early only at a "}", and no argument is open at this level. In "a}b" it
        // stops at 1 of 3 characters.
        if (pos_ < chars_.size()) return error("unmatched }");
        return out;
    }

  private:
    tl::unexpected<std::string> error(std::string_view reason) const {
        std::string text(reason);
        text += " in \"";
        text += tmpl_;
        text += "\"";
        return fail(std::move(text));
    }

    bool at_end() const { return pos_ >= chars_.size(); }

    // `pound` is what "#" prints inside a plural branch; at the top level there is none, so "#"
    // stays as it is.
    Result<std::string> seq(const std::optional<std::string>& pound) {
        std::string out;
        while (!at_end()) {
            char32_t c = chars_[pos_];
            // The "}" is left unread so that the caller can tell a closed branch from a text that
            // ran out.
            if (c == U'}') return out;
            ++pos_;
            if (c == U'#') {
                out += pound ? *pound : std::string("#");
            } else if (c == U'{') {
                auto arg = argument();
                if (!arg) return arg;
                out += *arg;
            } else {
                utf8::append(out, c);
            }
        }
        return out;
    }

    // An unknown name is shown in its braces instead of failing. As a plural's value that text is
    // not a number, so the "other" branch is taken.
    std::string shown(const std::string& name) const {
        if (auto v = lookup_(name)) return *v;
        return "{" + name + "}";
    }

    Result<std::string> argument() {
        std::size_t start = pos_;
        while (!at_end() && chars_[pos_] != U',' && chars_[pos_] != U'}') ++pos_;
        const std::string name = trimmed(chars_, start, pos_);
        // Steps past the delimiter whichever it is: "}" ends a plain argument, "," leads on to its
        // kind. A template that ends before either fails the plural check below.
        if (!at_end() && chars_[pos_++] == U'}') return shown(name);

        start = pos_;
        while (!at_end() && chars_[pos_] != U',') ++pos_;
        if (trimmed(chars_, start, pos_) != "plural" || at_end())
            return error("only plural arguments are supported");
        ++pos_;  // the ","

        const std::string value = shown(name);
        const bool one = is_plural_one(utf8::trim(value));

        // Every branch is rendered before one is chosen, so an error in an unused branch still
        // fails the template. With n = 1, "{n, plural, one {# file} other {# files}}" stores "1
        // file" and "1 files", then returns the first.
        std::map<std::string, std::string> branches;
        for (;;) {
            while (!at_end() && is_ws(chars_[pos_])) ++pos_;
            if (!at_end() && chars_[pos_] == U'}') {
                ++pos_;
                break;
            }
            start = pos_;
            while (!at_end() && chars_[pos_] != U'{') ++pos_;
            std::string selector = trimmed(chars_, start, pos_);
            if (at_end()) return error("plural branch without {");
            ++pos_;
            // Each nested plural is a level of recursion and copies its
            // text up once more: a template from outside stays shallow.
            if (++depth_ > kMaxPluralDepth) return error("plural arguments nested too deep");
            auto body = seq(value);
            // Only nesting counts towards the limit; branches side by side reuse the same level.
            --depth_;
            if (!body) return body;
            // A selector given twice keeps its last body.
            branches[std::move(selector)] = std::move(*body);
            if (at_end()) return error("unclosed plural branch");
            ++pos_;  // the "}" that ends the branch
        }
        auto other = branches.find("other");
        if (other == branches.end()) return error("plural without an other branch");
        // "one" is optional and falls back to "other". Any further selector is parsed but never
        // chosen.
        if (one) {
            auto it = branches.find("one");
            if (it != branches.end()) return it->second;
        }
        return other->second;
    }

    static constexpr int kMaxPluralDepth = 8;

    Chars chars_;
    // An index into the decoded characters, not a byte offset into tmpl_.
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string_view tmpl_;
    const Lookup& lookup_;
};

}  // namespace

Result<std::string> render(std::string_view tmpl, const Lookup& lookup) {
    return Parser(tmpl, lookup).run();
}

std::string Catalog::t(std::string_view key, const Args& args) const {
    auto it = messages.find(std::string(key));
    // A missing key is not reported, unlike a template that fails below.
    if (it == messages.end()) return std::string(key);
    Lookup lookup = [&args](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : args)
            if (n == name) return v;
        return std::nullopt;
    };
    auto out = render(it->second, lookup);
    if (out) return std::move(*out);
    std::string line = "l10n: ";
    line += key;
    line += ": ";
    line += out.error();
    diag::line(line);
    return std::string(key);
}

// The match is exact apart from surrounding white space; an unset, invalid or unknown value means
// English.
Locale locale_from_env() {
    const char* raw = std::getenv("ORVANE_LOCALE");
    if (!raw || !utf8::valid(raw)) return Locale::En;
    auto v = utf8::trim(raw);
    if (v == "en-XA") return Locale::EnXA;
    return Locale::En;
}

std::string_view embedded(Locale locale) {
    auto text = embedded::file(locale == Locale::EnXA ? "catalog/en-XA.json" : "catalog/en.json");
    return text ? *text : std::string_view{};
}

Result<Catalog> parse_catalog(Locale locale, std::string_view text) {
    // Without this a repeated key would silently hide one of its two messages.
    auto doc = jsonio::parse(text, {.refuse_duplicate_keys = true});
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("expected an object");
    Catalog c{locale, {}};
    for (auto& [k, v] : doc->items()) {
        if (!v.is_string()) return fail("the value of `" + k + "` is not a string");
        c.messages.emplace(k, v.get<std::string>());
    }
    return c;
}

// The locale is read once, on the first call, so later changes to the environment have no effect.
// Threads racing on that call wait for the one building the catalog.
const Catalog& active() {
    // Never destroyed: a task's thread that outlives the main thread (a
    // blocking call whose result is dropped) may still render a text while
    // the process ends.
    static const Catalog& catalog = *new Catalog([] {
        Locale locale = locale_from_env();
        auto parsed = parse_catalog(locale, embedded(locale));
        if (!parsed) {
            diag::line("l10n catalog is a flat JSON object of strings: " + parsed.error());
            std::_Exit(101);
        }
        return std::move(*parsed);
    }());
    return catalog;
}

std::string t(std::string_view key, const Args& args) {
    return active().t(key, args);
}

}  // namespace l10n
