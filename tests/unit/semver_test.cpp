// The one strict semantic-version reader and its two orders.
#include "semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The rule on leading zeros differs by part: 1.2.3-01 is refused, but 1.0.0+01 is read. Each of
// the three numbers must fit 64 bits, so 18446744073709551615 passes and one more fails.
TEST(Semver, ReadsOnlyStrictVersions) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    };
    // The last case passes its length, 6, because a plain literal would end at the NUL and read as
    // a valid 1.2.3.
    std::vector<Case> cases = {
        {"plain", "0.1.7", true},
        {"pre-release and build", "1.2.3-beta.2+build.7", true},
        {"hyphens inside identifiers", "1.2.3-a-b+c-d.0001", true},
        {"build with leading zeros", "1.0.0+01", true},
        {"largest numbers", "18446744073709551615.0.0", true},
        {"leading v", "v1.2.3", false},
        {"blank around", " 1.2.3", false},
        {"two parts", "1.2", false},
        {"four parts", "1.2.3.4", false},
        {"leading zero", "01.2.3", false},
        {"pre-release number with leading zero", "1.2.3-01", false},
        {"empty pre-release", "1.2.3-", false},
        {"empty build", "1.2.3+", false},
        {"empty identifier", "1.2.3-a..b", false},
        {"bad character", "1.2.3-a_b", false},
        {"number too large", "18446744073709551616.0.0", false},
        {"empty", "", false},
        {"NUL inside", std::string("1.2.3\0", 6), false},
    };
    for (const auto& c : cases) EXPECT_EQ(semver::parse(c.text).has_value(), c.ok) << c.what;
    auto v = semver::parse("1.2.3-beta.2+build.7");
    ASSERT_TRUE(v);
    // Identifiers stay text even when they are numeric, here "2" and "7".
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "7"}));
    EXPECT_EQ(semver::to_string(*v), "1.2.3-beta.2+build.7");
}

// compare_with_build falls back on the build part when precedence finds a tie, and == must agree
// with it, not with precedence.
TEST(Semver, PrecedenceIgnoresBuildAndEqualityDoesNot) {
    struct Case {
        const char* a;
        const char* b;
        int precedence;  // sign of precedence(a, b)
        int with_build;  // sign of compare_with_build(a, b)
    };
    // A release outranks its pre-release, numeric identifiers compare by value, so beta.11 is
    // above beta.2, and words rank above numbers. Builds behave alike, except that 1 and 01, equal
    // by value, must still differ, or == and the order would disagree.
    std::vector<Case> cases = {
        {"1.10.0", "1.9.0", 1, 1},
        {"1.0.0", "1.0.0-rc.1", 1, 1},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1, 1},
        {"1.0.0-beta.11", "1.0.0-beta.2", 1, 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1, -1},
        {"1.0.0+2", "1.0.0", 0, 1},
        {"1.0.0+10", "1.0.0+9", 0, 1},
        {"1.0.0+b", "1.0.0+10", 0, 1},
        {"1.0.0+1", "1.0.0+01", 0, 1},
        {"0.1.7+5", "0.1.7", 0, 1},
    };
    // Reduces an ordering to -1, 0 or 1, so that the swapped comparison can be checked as the
    // negated number.
    auto sign = [](auto ord) { return ord < 0 ? -1 : ord > 0 ? 1 : 0; };
    for (const auto& c : cases) {
        auto a = semver::parse(c.a), b = semver::parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(sign(semver::precedence(*a, *b)), c.precedence) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(semver::precedence(*b, *a)), -c.precedence) << c.b << " vs " << c.a;
        EXPECT_EQ(sign(semver::compare_with_build(*a, *b)), c.with_build) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(semver::compare_with_build(*b, *a)), -c.with_build) << c.b << " vs " << c.a;
        EXPECT_EQ(*a == *b, c.with_build == 0) << c.a << " vs " << c.b;
    }
}

TEST(Semver, LongInputReadsInLinearTime) {
    // Many identifiers: a reader that rescans would not finish.
    std::string text = "1.2.3-a";
    for (int i = 0; i < 200000; ++i) text += ".a";
    auto v = semver::parse(text);
    ASSERT_TRUE(v);
    // The first a and the 200000 appended ones.
    EXPECT_EQ(v->pre.size(), 200001u);
    EXPECT_FALSE(semver::parse(std::string(3000000, '1')));
}

}  // namespace
