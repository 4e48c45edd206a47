// The embedded catalogs: English as written, and the accented pseudo-locale
// derived from it letter by letter. Set SABROOK_WRITE_CATALOG=1 to rewrite
// catalog/en-XA.json from catalog/en.json after changing the English texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "embedded.h"
#include "jsonio.h"
#include "l10n.h"
#include "support/paths.h"
#include "utf8.h"

namespace {

// Pseudo-letters; the vowels a, e, i, o, u are written twice.
char32_t pseudo_letter(char32_t c) {
    static const std::map<char32_t, char32_t> table = {
        {U'a', 0x00E5}, {U'A', 0x00C5}, {U'b', 0x0180}, {U'B', 0x0181}, {U'c', 0x00E7},
        {U'C', 0x00C7}, {U'd', 0x00F0}, {U'D', 0x00D0}, {U'e', 0x00E9}, {U'E', 0x00C9},
        {U'f', 0x0192}, {U'F', 0x0191}, {U'g', 0x011D}, {U'G', 0x011C}, {U'h', 0x0125},
        {U'H', 0x0124}, {U'i', 0x00EE}, {U'I', 0x00CE}, {U'j', 0x0135}, {U'J', 0x0134},
        {U'k', 0x0137}, {U'K', 0x0136}, {U'l', 0x013C}, {U'L', 0x013B}, {U'm', 0x0271},
        {U'M', 0x1E40}, {U'n', 0x00F1}, {U'N', 0x00D1}, {U'o', 0x00F6}, {U'O', 0x00D6},
        {U'p', 0x00FE}, {U'P', 0x00DE}, {U'q', 0x01EB}, {U'Q', 0x01EA}, {U'r', 0x0155},
        {U'R', 0x0154}, {U's', 0x0161}, {U'S', 0x0160}, {U't', 0x0163}, {U'T', 0x0162},
        {U'u', 0x00FB}, {U'U', 0x00DB}, {U'v', 0x1E7D}, {U'V', 0x1E7C}, {U'w', 0x0175},
        {U'W', 0x0174}, {U'x', 0x1E8B}, {U'X', 0x1E8A}, {U'y', 0x00FD}, {U'Y', 0x00DD},
        {U'z', 0x017E}, {U'Z', 0x017D},
    };
    auto it = table.find(c);
    return it == table.end() ? c : it->second;
}

bool doubled(char32_t c) {
    return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u' || c == U'A' ||
           c == U'E' || c == U'I' || c == U'O' || c == U'U';
}

class Pseudo {
  public:
    explicit Pseudo(std::string_view tmpl) : cs_(utf8::decode(tmpl)) {}

    std::string run() {
        std::string out = "[";
        literal(out);
        // Nothing is left unless a stray "}" stopped us; keep it and go on.
        while (pos_ < cs_.size()) {
            copy(out, cs_[pos_++]);
            literal(out);
        }
        return out + "]";
    }

  private:
    void copy(std::string& out, char32_t c) { utf8::append(out, c); }

    // Literal text up to a "}" that closes the enclosing branch.
    void literal(std::string& out) {
        while (pos_ < cs_.size() && cs_[pos_] != U'}') {
            char32_t c = cs_[pos_];
            if (c == U'{') {
                argument(out);
                continue;
            }
            ++pos_;
            copy(out, pseudo_letter(c));
            if (c < 0x80 && doubled(c)) copy(out, pseudo_letter(c));
        }
    }

    void argument(std::string& out) {
        std::size_t stop = pos_ + 1;
        while (stop < cs_.size() && cs_[stop] != U',' && cs_[stop] != U'}') ++stop;
        if (stop >= cs_.size() || cs_[stop] == U'}') {  // a placeholder, copied whole
            for (; pos_ <= stop && pos_ < cs_.size(); ++pos_) copy(out, cs_[pos_]);
            return;
        }
        // "{name, plural," is copied up to and including the second ",".
        int commas = 0;
        while (pos_ < cs_.size() && commas < 2) {
            if (cs_[pos_] == U',') ++commas;
            copy(out, cs_[pos_++]);
        }
        for (;;) {
            // Selector with its blanks and "{", or the plural's closing "}".
            while (pos_ < cs_.size() && cs_[pos_] != U'{' && cs_[pos_] != U'}')
                copy(out, cs_[pos_++]);
            if (pos_ >= cs_.size()) return;
            char32_t c = cs_[pos_++];
            copy(out, c);
            if (c == U'}') return;
            literal(out);
            if (pos_ < cs_.size()) copy(out, cs_[pos_++]);  // the branch's "}"
        }
    }

    std::vector<char32_t> cs_;
    std::size_t pos_ = 0;
};

std::string pseudo(std::string_view tmpl) {
    return Pseudo(tmpl).run();
}

jsonio::json load(std::string_view name) {
    auto text = embedded::file(name);
    EXPECT_TRUE(text) << name;
    auto doc = jsonio::parse(text ? *text : "", {.refuse_duplicate_keys = true});
    EXPECT_TRUE(doc) << name << ": " << (doc ? "" : doc.error());
    return doc ? *doc : jsonio::json();
}

std::string as_file(const jsonio::json& j) {
    return jsonio::dump_pretty(j) + "\n";
}

TEST(PseudoLocale, DerivationRule) {
    struct Case {
        std::string en, xa;
    };
    const Case cases[] = {
        {"{count}", "[{count}]"},
        {"Edit", "[\xC3\x89\xC3\x89\xC3\xB0\xC3\xAE\xC3\xAE\xC5\xA3]"},
        {"1 / 2...", "[1 / 2...]"},
        {"{count} waiting on you",
         "[{count} "
         "\xC5\xB5\xC3\xA5\xC3\xA5\xC3\xAE\xC3\xAE\xC5\xA3\xC3\xAE\xC3\xAE\xC3\xB1\xC4\x9D "
         "\xC3\xB6\xC3\xB6\xC3\xB1 \xC3\xBD\xC3\xB6\xC3\xB6\xC3\xBB\xC3\xBB]"},
        {"{n, plural, one {# up} other {# ups}} x",
         "[{n, plural, one {# \xC3\xBB\xC3\xBB\xC3\xBE} other {# "
         "\xC3\xBB\xC3\xBB\xC3\xBE\xC5\xA1}} "
         "\xE1\xBA\x8B]"},
    };
    for (const auto& c : cases) EXPECT_EQ(pseudo(c.en), c.xa) << c.en;
}

TEST(Catalogs, SameKeysFlatStringsAndStoredFormat) {
    auto en = load("catalog/en.json");
    auto xa = load("catalog/en-XA.json");
    ASSERT_TRUE(en.is_object());
    ASSERT_TRUE(xa.is_object());
    EXPECT_EQ(en.size(), 156u);
    ASSERT_EQ(xa.size(), en.size());
    for (auto& [k, v] : en.items()) {
        EXPECT_TRUE(v.is_string()) << k;
        EXPECT_TRUE(xa.contains(k)) << k;
    }
    // Two-space indent, one member per line, raw UTF-8, final newline.
    EXPECT_EQ(*embedded::file("catalog/en.json"), as_file(en));
    EXPECT_EQ(*embedded::file("catalog/en-XA.json"), as_file(xa));
    ASSERT_TRUE(l10n::parse_catalog(l10n::Locale::En, l10n::embedded(l10n::Locale::En)));
    ASSERT_TRUE(l10n::parse_catalog(l10n::Locale::EnXA, l10n::embedded(l10n::Locale::EnXA)));
}

TEST(Catalogs, PseudoLocaleIsDerivedFromEnglish) {
    auto en = load("catalog/en.json");
    jsonio::json want = jsonio::json::object();
    for (auto& [k, v] : en.items()) want[k] = pseudo(v.get<std::string>());
    if (const char* w = std::getenv("SABROOK_WRITE_CATALOG"); w && std::string(w) == "1") {
        std::ofstream(testsupport::source_dir() / "catalog/en-XA.json", std::ios::binary)
            << as_file(want);
        GTEST_SKIP() << "rewrote catalog/en-XA.json; rebuild to embed it";
    }
    auto xa = load("catalog/en-XA.json");
    for (auto& [k, v] : want.items()) EXPECT_EQ(xa.value(k, ""), v.get<std::string>()) << k;
}

TEST(Catalogs, WordingDetails) {
    auto en = load("catalog/en.json");
    EXPECT_EQ(en["menu.settings"], "Settings\xE2\x80\xA6");
    for (const char* k : {"settings.checking", "settings.testing", "settings.plugins.loading",
                          "settings.plugins.working"})
        EXPECT_TRUE(en[k].get<std::string>().ends_with("...")) << k;
    EXPECT_EQ(en["settings.token_placeholder"], "Paste a token from the hub's Settings page");
    EXPECT_NE(en["relay.fix.automation"].get<std::string>().find("Privacy & Security"),
              std::string::npos);
    EXPECT_TRUE(en.contains("error.relay_needs_mac"));
}

// Every message renders in both locales, with every argument given or none.
TEST(Catalogs, EveryKeyRendersInBothLocales) {
    for (auto locale : {l10n::Locale::En, l10n::Locale::EnXA}) {
        auto cat = l10n::parse_catalog(locale, l10n::embedded(locale));
        ASSERT_TRUE(cat);
        for (const auto& [key, tmpl] : cat->messages) {
            for (std::optional<std::string> value :
                 {std::optional<std::string>("1"), std::optional<std::string>("7"),
                  std::optional<std::string>()}) {
                auto r = l10n::render(tmpl, [&](std::string_view) { return value; });
                EXPECT_TRUE(r) << key << ": " << (r ? "" : r.error());
            }
            testing::internal::CaptureStderr();
            EXPECT_NE(cat->t(key, {{"count", "2"}}), key);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
    }
}

TEST(Catalogs, PseudoPluralStillWorks) {
    auto cat = l10n::parse_catalog(l10n::Locale::EnXA, l10n::embedded(l10n::Locale::EnXA));
    ASSERT_TRUE(cat);
    auto one = cat->t("tray.uploads_failed", {{"count", "1"}});
    auto many = cat->t("tray.uploads_failed", {{"count", "3"}});
    EXPECT_TRUE(one.starts_with("[1 ")) << one;
    EXPECT_TRUE(many.starts_with("[3 ")) << many;
    EXPECT_NE(one, many);
}

}  // namespace
