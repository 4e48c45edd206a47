/*
 * Checks how message templates are rendered, how a catalog falls back when that fails, and how the
 * locale is chosen from the environment. The render tests turn a list of arguments into a lookup
 * function, pass it with a template to l10n::render, and compare the text or the error that comes
 * back. Two of them take their cases from a JSON table in the source tree, so that file must be
 * readable when they run. The locale tests read the process environment, and the one that changes
 * it puts it back.
 */
#include "l10n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace {

// The lambda copies the arguments, so the lookup stays valid after a temporary list is gone. The
// first entry with the name wins, and nullopt tells render that the value is missing.
l10n::Lookup from(const l10n::Args& args) {
    return [args](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : args)
            if (n == name) return v;
        return std::nullopt;
    };
}

std::string render_ok(std::string_view tmpl, const l10n::Args& args = {}) {
    // An ASSERT cannot be used in a function that returns a value, so a failed render is recorded
    // here and an empty string goes back to the caller.
    auto r = l10n::render(tmpl, from(args));
    EXPECT_TRUE(r) << tmpl << ": " << (r ? "" : r.error());
    return r ? *r : std::string();
}

TEST(Render, PlaceholdersAndLiterals) {
    struct Case {
        std::string tmpl;
        l10n::Args args;
        std::string out;
    };
    // A placeholder without a value shows its trimmed name in braces, so a gap stays visible in
    // the output. Values go in as they are: a "#" inside one is not treated as a marker, and
    // unused arguments are ignored.
    const Case cases[] = {
        {"Expected {fields}", {}, "Expected {fields}"},
        {"Expected {fields}", {{"fields", "a, b"}}, "Expected a, b"},
        {"{ path }", {{"path", "x"}}, "x"},
        {"{ path\xC2\xA0}", {}, "{path}"},  // trimmed with Unicode white space
        {"{a}{a}", {{"a", "first"}, {"a", "second"}}, "firstfirst"},
        {"#1, {b} #", {{"b", "#"}}, "#1, # #"},
        {"caf\xC3\xA9 \xE2\x80\xA6", {{"unused", "x"}}, "caf\xC3\xA9 \xE2\x80\xA6"},
        {"", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render_ok(c.tmpl, c.args), c.out) << c.tmpl;
}

TEST(Render, PluralCategories) {
    const std::string tmpl = "{count, plural, one {# group chat} other {# group chats}} found.";
    EXPECT_EQ(render_ok(tmpl, {{"count", "1"}}), "1 group chat found.");
    EXPECT_EQ(render_ok(tmpl, {{"count", "3"}}), "3 group chats found.");
    // The category follows the numeric value without its sign, so "-1", "0.1e1" and "10e-1" all
    // take "one". The "#" still shows the text exactly as given, blanks included: " 1 " renders as
    // " 1 :one".
    for (const char* one : {"1", "1.0", "+1", "-1", "01", "1e0", " 1 ", "1.", "0.1e1", "10e-1"})
        EXPECT_EQ(render_ok("{n, plural, one {#:one} other {#:other}}", {{"n", one}}),
                  std::string(one) + ":one")
            << one;
    // Text that is not a complete decimal number takes "other" instead of failing, which covers
    // the empty string, "1e" and "0x1".
    for (const char* other : {"0", "2", "1.5", "one", "", "inf", "-NaN", "1e", "1x", ".", "0x1"})
        EXPECT_EQ(render_ok("{n, plural, one {#:one} other {#:other}}", {{"n", other}}),
                  std::string(other) + ":other")
            << other;
    // A missing value takes "other", and "#" shows the name in braces.
    EXPECT_EQ(render_ok("{n, plural, one {one} other {# x}}"), "{n} x");
}

// The settings page reads plural values from the same table
// (tests/page/l10n.test.js), so a count chooses the same branch in both.
TEST(Render, PluralCategoriesSharedWithThePage) {
    const auto table = nlohmann::json::parse(
        testsupport::read_file(testsupport::source_dir() / "tests/data/l10n_plural_cases.json"));
    const std::string tmpl = table.at("template");
    // An empty table would let the loop pass without checking anything.
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        l10n::Args args;
        // A null value in the table means the argument is not passed at all, and then "#" shows
        // the name in braces.
        std::string shown = "{n}";
        if (!c.at("value").is_null()) {
            shown = c.at("value").get<std::string>();
            args.emplace_back("n", shown);
        }
        EXPECT_EQ(render_ok(tmpl, args), c.at("category").get<std::string>() + ":" + shown)
            << c.at("what").get<std::string>();
    }
}

// Whole templates, with their output or their error, from the same table
// as the page's formatter: both render alike and refuse alike, limits
// included.
TEST(Render, TemplatesSharedWithThePage) {
    const auto table = nlohmann::json::parse(
        testsupport::read_file(testsupport::source_dir() / "tests/data/l10n_plural_cases.json"));
    ASSERT_FALSE(table.at("templates").empty());
    for (const auto& c : table.at("templates")) {
        const std::string tmpl = c.at("template");
        const std::string what = c.at("what");
        l10n::Args args;
        for (const auto& [name, value] : c.at("params").items())
            args.emplace_back(name, value.get<std::string>());
        auto r = l10n::render(tmpl, from(args));
        // A row with "out" must render, and any other row must fail with its "error". The table
        // holds only the reason; the quoted template that render appends is added here.
        if (c.contains("out")) {
            ASSERT_TRUE(r) << what << ": " << r.error();
            EXPECT_EQ(*r, c.at("out").get<std::string>()) << what;
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error(), c.at("error").get<std::string>() + " in \"" + tmpl + "\"") << what;
        }
    }
}

TEST(Render, PluralStructure) {
    // Blanks inside a branch are kept; selectors other than one/other are never chosen.
    EXPECT_EQ(render_ok("{n,plural,=0{zero}one{ a }other{ b }}", {{"n", "0"}}), " b ");
    // When a selector is repeated the last branch wins, and a count of 1 falls back to "other" if
    // there is no "one" branch.
    EXPECT_EQ(render_ok("{n, plural, one {a} other {b} other {c}}", {{"n", "2"}}), "c");
    EXPECT_EQ(render_ok("{n, plural, other {#}}", {{"n", "1"}}), "1");
    // "#" belongs to the nearest plural; outside any plural it is literal.
    EXPECT_EQ(
        render_ok("# {a, plural, other {#{b, plural, other {#}}#}}", {{"a", "A"}, {"b", "B"}}),
        "# ABA");
    EXPECT_EQ(render_ok("{n, plural, other {{name} has #}}", {{"n", "2"}, {"name", "Ann"}}),
              "Ann has 2");
}

// Each nested plural is a level of recursion: a template from outside nested
// thousands deep would run the stack out.
TEST(Render, PluralsNestEightDeepAtMost) {
    // Each level adds one "#" before the next plural opens, so nested(2) is "{n, plural, other
    // {#{n, plural, other {#}}}}" and eight levels with n = 2 print eight 2s.
    auto nested = [](int depth) {
        std::string t;
        for (int i = 0; i < depth; ++i) t += "{n, plural, other {#";
        for (int i = 0; i < depth; ++i) t += "}}";
        return t;
    };
    EXPECT_EQ(render_ok(nested(8), {{"n", "2"}}), "22222222");
    for (int depth : {9, 100000}) {
        auto r = l10n::render(nested(depth), from({{"n", "2"}}));
        ASSERT_FALSE(r) << depth;
        // Calling rfind with position 0 tests for a prefix, so the huge template quoted after it
        // need not be compared.
        EXPECT_EQ(r.error().rfind("plural arguments nested too deep in \"", 0), 0u) << depth;
    }
}

TEST(Render, ErrorsQuoteTheWholeTemplate) {
    struct Case {
        std::string tmpl, error;
    };
    // Input that ends too early gets the error of the part being read at that point: before the
    // word "plural" is complete, of a branch without its brace, or of a branch left open. A plural
    // without "other" fails even though the count of 1 used below would pick its "one" branch.
    const Case cases[] = {
        {"a } b", "unmatched }"},
        {"{n, select, other {x}}", "only plural arguments are supported"},
        {"{n, plural}", "only plural arguments are supported"},
        {"{n,", "only plural arguments are supported"},
        {"{n", "only plural arguments are supported"},
        {"{n, plural, one", "plural branch without {"},
        {"{n, plural, ", "plural branch without {"},
        {"{n, plural, other {x", "unclosed plural branch"},
        {"{n, plural, one {x}}", "plural without an other branch"},
        // An error inside a branch that is not chosen still fails.
        {"{n, plural, one {{m, select}} other {x}}", "only plural arguments are supported"},
    };
    for (const auto& c : cases) {
        auto r = l10n::render(c.tmpl, from({{"n", "1"}}));
        ASSERT_FALSE(r) << c.tmpl;
        EXPECT_EQ(r.error(), c.error + " in \"" + c.tmpl + "\"");
    }
}

TEST(Catalog, MissingKeysAndRenderFailuresShowTheKey) {
    // A key that is not in the catalog comes back as itself, silently. A template that fails to
    // render also gives its key, but writes a line with the key and the error to stderr.
    l10n::Catalog cat{l10n::Locale::En,
                      {{"ok", "Hi {name}"}, {"bad", "oops }"}, {"plural", "{n, plural, one {x}}"}}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(cat.t("ok", {{"name", "Ann"}}), "Hi Ann");
    EXPECT_EQ(cat.t("no.such.key", {{"name", "Ann"}}), "no.such.key");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // GoogleTest allows one stderr capture at a time, so the first has to be collected before this
    // one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cat.t("bad"), "bad");
    EXPECT_EQ(cat.t("plural", {{"n", "1"}}), "plural");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "l10n: bad: unmatched } in \"oops }\"\n"
              "l10n: plural: plural without an other branch in \"{n, plural, one {x}}\"\n");
}

TEST(Locale, ChosenFromTheEnvironmentExactly) {
    struct Case {
        const char* value;
        l10n::Locale want;
    };
    // Unicode white space around the value is trimmed, here U+3000 among others, and the rest must
    // equal "en-XA" byte for byte. A different case, an underscore, an encoding suffix or a stray
    // byte all give En, as does an unset variable.
    const Case cases[] = {
        {nullptr, l10n::Locale::En},       {"en", l10n::Locale::En},
        {"en-XA", l10n::Locale::EnXA},     {" \ten-XA\xE3\x80\x80\n", l10n::Locale::EnXA},
        {"en-XA.UTF-8", l10n::Locale::En}, {"en-xa", l10n::Locale::En},
        {"en_XA", l10n::Locale::En},       {"EN", l10n::Locale::En},
        {"fr", l10n::Locale::En},          {"en-XA\xFF", l10n::Locale::En},
    };
    const char* saved = std::getenv("ORVANE_LOCALE");
    // The value is copied because setenv and unsetenv may invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("ORVANE_LOCALE", c.value, 1);
        else
            ::unsetenv("ORVANE_LOCALE");
        // An EXPECT lets the loop go on after a mismatch, so the code below still restores the
        // variable; an ASSERT would return before that.
        EXPECT_EQ(l10n::locale_from_env(), c.want) << (c.value ? c.value : "(unset)");
    }
    if (saved)
        ::setenv("ORVANE_LOCALE", keep.c_str(), 1);
    else
        ::unsetenv("ORVANE_LOCALE");
}

TEST(Locale, ActiveCatalogFollowsTheEnvironment) {
    // Repeated calls must return the same object, and its locale has to agree with the environment
    // as it is read now.
    const auto& cat = l10n::active();
    EXPECT_EQ(cat.locale, l10n::locale_from_env());
    EXPECT_EQ(&cat, &l10n::active());
    // The count is exact and holds for whichever locale is active, so adding or removing a message
    // means changing it here.
    EXPECT_EQ(cat.messages.size(), 156u);
    // The English wording is compared only when English is active, so the test also passes when
    // run under another locale.
    if (cat.locale == l10n::Locale::En) {
        EXPECT_EQ(cat.code(), "en");
        EXPECT_EQ(l10n::t("error.hub.status", {{"status", "404"}, {"message", "gone"}}),
                  "hub answered 404: gone");
    }
}

}  // namespace
