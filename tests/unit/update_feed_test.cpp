// Reading the release feed, choosing the platform entry, the address
// placeholders, RFC 3339 dates and the signed-version rule.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <optional>
#include <string>
#include <vector>

#include "support/release_signer.h"
#include "update.h"

namespace {

// Checks the update code from feed text to verified archive, calling it directly with literal
// inputs, without a network. A feed body goes through read_feed and then pick_platform, and the
// resulting release or error text is compared as one string. Further tests cover the pieces around
// that path: date checking, address placeholders, the processor name in the platform keys, and
// version ordering. The last test signs archive bytes with a throwaway key and checks that verify
// ties the signature to both the bytes and the announced version. Error texts are compared
// literally, so rewording one in the update code means changing it here too.
const std::string kUrl = "https://dl.example/sabrook-0.1.8.tar.gz";

TEST(UpdateFeed, ReadsFeedsAndQuotesEveryError) {
    struct Case {
        const char* what;
        std::string body;
        std::string want;  // "ok VERSION URL" or the error text
    };
    // A top-level url serves only feeds without a platforms object: once that object is present, a
    // feed with no key of ours fails instead of falling back. The https rule is applied to the
    // entry for this machine, so a plain http address under windows-x86_64 does no harm, while the
    // same address under linux-ARCH is an error prefixed with that key.
    std::vector<Case> cases = {
        {"top-level entry", R"({"version":"0.1.8","url":")" + kUrl + R"(","signature":"s"})",
         "ok 0.1.8 " + kUrl},
        {"leading v's removed", R"({"version":"vv0.1.8","url":")" + kUrl + R"(","signature":"s"})",
         "ok 0.1.8 " + kUrl},
        {"name instead of version", R"({"name":"v0.2.0","url":")" + kUrl + R"(","signature":"s"})",
         "ok 0.2.0 " + kUrl},
        {"platform entry wins over top-level url",
         R"({"version":"0.1.8","url":"https://top.example/a","signature":"t",
             "platforms":{"linux-ARCH":{"url":")" +
             kUrl + R"(","signature":"s"}}})",
         "ok 0.1.8 " + kUrl},
        {"app key before plain key",
         R"({"version":"0.1.8","platforms":{"linux-ARCH":{"url":"https://b.example/x","signature":"s"},
             "linux-ARCH-app":{"url":")" +
             kUrl + R"(","signature":"s"}}})",
         "ok 0.1.8 " + kUrl},
        {"notes and date kept",
         R"({"version":"0.1.8","notes":"n","pub_date":"2026-12-16T18:00:00.5+01:00","url":")" +
             kUrl + R"(","signature":"s","extra":[1]})",
         "ok 0.1.8 " + kUrl},
        {"no platform key of ours",
         R"({"version":"0.1.8","platforms":{"darwin-x86_64":{"url":")" + kUrl +
             R"(","signature":"s"}}})",
         "None of the fallback platforms `[\"linux-ARCH-app\", \"linux-ARCH\"]` were found in "
         "the "
         "response `platforms` object"},
        {"no url", R"({"version":"0.1.8","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"0.1.8","url":")" + kUrl + R"("})",
         "the `signature` field was not set on the updater response"},
        {"bad date",
         R"({"version":"0.1.8","pub_date":"2026-02-30T00:00:00Z","url":")" + kUrl +
             R"(","signature":"s"})",
         "invalid value for `pub_date`: the `day` component is out of range"},
        {"not a version", R"({"version":"0.1","url":")" + kUrl + R"(","signature":"s"})",
         "invalid value for `version`: \"0.1\" is not a semantic version"},
        {"no version", R"({"url":")" + kUrl + R"(","signature":"s"})", "missing field `version`"},
        {"version and name", R"({"version":"0.1.8","name":"0.1.8"})", "duplicate field `version`"},
        {"entry without signature",
         R"({"version":"0.1.8","platforms":{"linux-ARCH":{"url":")" + kUrl + R"("}}})",
         "platforms.linux-ARCH: missing field `signature`"},
        {"relative url", R"({"version":"0.1.8","url":"/a.tar.gz","signature":"s"})",
         "invalid value for `url`: relative URL without a base"},
        {"plain http archive", R"({"version":"0.1.8","url":"http://dl.example/a","signature":"s"})",
         "invalid value for `url`: the archive is fetched over https only"},
        {"not an object", "[1]", "invalid type: sequence, expected a release object"},
        {"another platform's plain http entry is not ours",
         R"({"version":"0.1.8","platforms":{"linux-ARCH":{"url":")" + kUrl +
             R"(","signature":"s"},"windows-x86_64":{"url":"http://dl.example/w","signature":"s"}}})",
         "ok 0.1.8 " + kUrl},
        {"our entry over plain http",
         R"({"version":"0.1.8","platforms":{"linux-ARCH":{"url":"http://dl.example/a","signature":"s"},
             "windows-x86_64":{"url":")" +
             kUrl + R"(","signature":"s"}}})",
         "platforms.linux-ARCH: invalid value for `url`: the archive is fetched over https only"},
    };
    // The keys name the processor this program was built for.
    auto ours = [](std::string text) {
        const std::string arch(update::kArch);
        // The search resumes at the replaced position, not after it, so the loop ends only because
        // the processor name does not itself contain "ARCH" in capitals. With x86_64,
        // "linux-ARCH-app" becomes "linux-x86_64-app".
        for (auto at = text.find("ARCH"); at != std::string::npos; at = text.find("ARCH", at))
            text.replace(at, 4, arch);
        return text;
    };
    for (const auto& c : cases) {
        auto feed = update::read_feed(ours(c.body));
        // Either stage may refuse a feed. A reading error is passed on unchanged and pick_platform
        // is then not called, so a row's expected error can come from one or the other.
        Result<update::Release> r = feed ? update::pick_platform(*feed) : fail(feed.error());
        std::string got = r ? "ok " + r->version + " " + r->url : r.error();
        // The expected text needs the same substitution as the body, since some errors quote the
        // platform keys.
        EXPECT_EQ(got, ours(c.want)) << c.what;
    }
    // For JSON cut off in the middle, only the presence of an error text is required, not its
    // wording.
    auto bad = update::read_feed("{\"version\":");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().empty());
}

TEST(UpdateFeed, Rfc3339Dates) {
    struct Case {
        const char* text;
        std::optional<std::string> error;
    };
    // Byte positions in the errors count from zero: "2026-12-16" is ten bytes long, so the missing
    // `T` is reported at byte 10, and in "+0100" the colon is expected at byte 22, after the "01".
    // The accepted rows include a leap day, second 60, a lower-case t and a space as separator.
    std::vector<Case> cases = {
        {"2026-12-16T18:00:00Z", std::nullopt},
        {"2024-02-29t23:59:60.123456789-08:30", std::nullopt},
        {"2026-12-16 18:00:00+00:00", std::nullopt},
        {"2023-02-29T00:00:00Z", "the `day` component is out of range"},
        {"2026-13-01T00:00:00Z", "the `month` component is out of range"},
        {"2026-12-16T24:00:00Z", "the `hour` component is out of range"},
        {"2026-12-16", "expected `T` at byte 10"},
        {"2026-12-16T18:00:00", "the `offset` component is missing"},
        {"2026-12-16T18:00:00.Z", "the `subsecond` component could not be parsed"},
        {"2026-12-16T18:00:00+0100", "expected `:` at byte 22"},
        {"2026-12-16T18:00:00Zjunk", "unexpected trailing characters"},
        {"26-12-16T18:00:00Z", "the `year` component could not be parsed"},
        {"", "the `year` component is missing"},
    };
    // Comparing the optionals whole keeps "no error" distinct from an error with an empty text.
    for (const auto& c : cases) EXPECT_EQ(update::rfc3339_error(c.text), c.error) << c.text;
}

TEST(UpdateFeed, FillsPlaceholdersAsWrittenAndPercentEncoded) {
    EXPECT_EQ(
        update::fill_placeholders(
            "https://u.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}", "0.1.7"),
        "https://u.example/linux/" + std::string(update::kArch) + "/app/0.1.7");
    // The braces may arrive percent-encoded, with hex digits in either case. The value filled in
    // is encoded as well: "+" becomes %2B and the control byte 1 becomes %01, while letters,
    // digits and dots stay as they are.
    EXPECT_EQ(
        update::fill_placeholders(
            "https://u.example/%7B%7Btarget%7D%7D?v=%7b%7bcurrent_version%7d%7d", "1.0.0+b\x01"),
        "https://u.example/linux?v=1.0.0%2Bb%01");
    EXPECT_EQ(update::fill_placeholders("https://u.example/updates/linux/latest.json", "0.1.7"),
              "https://u.example/updates/linux/latest.json");
}

TEST(UpdateFeed, ArchitectureIsTheBuildsProcessor) {
    // uname -m as the feed names it: the program runs where it was built.
    struct utsname u {};
    // Without this stop a failed call would leave the machine name empty and the comparisons below
    // would mislead.
    ASSERT_EQ(::uname(&u), 0);
    std::string machine = u.machine;
    // Some systems report arm64 where the feed's keys say aarch64.
    if (machine == "arm64") machine = "aarch64";
    EXPECT_EQ(update::kArch, machine);
    // The order matters: the key ending in -app is tried before the plain one, as the feed test
    // above expects.
    EXPECT_EQ(update::platform_keys()[0], "linux-" + machine + "-app");
    EXPECT_EQ(update::platform_keys()[1], "linux-" + machine);
}

TEST(UpdateFeed, NewerByPrecedenceOnly) {
    // The parse result is dereferenced unchecked, so pass only valid semantic versions here.
    auto v = [](const char* t) { return *semver::parse(t); };
    EXPECT_TRUE(update::newer(v("0.1.8"), v("0.1.7")));
    EXPECT_FALSE(update::newer(v("0.1.7"), v("0.1.7")));
    EXPECT_FALSE(update::newer(v("0.1.6"), v("0.1.7")));
    EXPECT_FALSE(update::newer(v("0.1.7+1"), v("0.1.7")));  // a rebuild is no update
    // A pre-release ranks below its release, so someone running 0.1.7-rc.1 is offered 0.1.7.
    EXPECT_TRUE(update::newer(v("0.1.7"), v("0.1.7-rc.1")));
}

TEST(UpdateFeed, SignatureMustNameTheAnnouncedVersion) {
    testsupport::ReleaseSigner signer;
    // Every signature below is made by this one signer, so a refusal comes from the signed
    // version, the bytes or the encoding, not from a foreign key.
    auto key = update::read_configured_key(signer.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    std::string archive = "archive bytes";
    // Builds the release as the feed would announce it, with the version both as text and parsed
    // from that same text, so the two cannot disagree.
    auto release = [&](const char* version, std::string signature) {
        return update::Release{version, *semver::parse(version), {}, {}, kUrl, signature};
    };
    const std::string mismatch =
        "The update was signed for version 0.1.6 but the update endpoint announced version 0.1.8. "
        "The endpoint response may have been tampered with to force installing a different "
        "release.";
    struct Case {
        const char* what;
        update::Release release;
        std::string archive;
        std::string error;  // empty: verifies
    };
    // The signed text carries tab-separated fields, and the first version field counts. A leading
    // v is ignored, but build metadata is not: 0.1.8+01 is refused for 0.1.8, although the
    // ordering test above treats such builds as equal. In the tampered row the signature covers
    // the original bytes and verify gets one byte more.
    std::vector<Case> cases = {
        {"prehashed", release("0.1.8", signer.sign_base64(archive, "timestamp:1\tversion:0.1.8")),
         archive, ""},
        {"legacy, leading v", release("0.1.8", signer.sign_base64(archive, "version:v0.1.8", true)),
         archive, ""},
        {"first version field decides",
         release("0.1.8", signer.sign_base64(archive, "version:0.1.8\tversion:0.1.6")), archive,
         ""},
        {"older release replayed under a newer version",
         release("0.1.8", signer.sign_base64(archive, "timestamp:1\tversion:0.1.6")), archive,
         mismatch},
        {"build differs", release("0.1.8", signer.sign_base64(archive, "version:0.1.8+01")),
         archive, "The update was signed for version 0.1.8+01 but"},
        {"no version field", release("0.1.8", signer.sign_base64(archive, "timestamp:1")), archive,
         "The update's signature does not name its version"},
        {"tampered archive", release("0.1.8", signer.sign_base64(archive, "version:0.1.8")),
         archive + "!", "the signature does not match the file"},
        {"signature not Base64", release("0.1.8", "not base64"), archive,
         "the release's signature is not valid Base64"},
    };
    for (const auto& c : cases) {
        auto ok = update::verify(*key, c.release, c.archive);
        // Success needs its own branch, because an empty expected text would match the start of
        // any error below.
        if (c.error.empty()) {
            EXPECT_TRUE(ok) << c.what << ": " << ok.error();
        } else {
            // An unexpected success ends the test here, before error() is read from a result that
            // holds none.
            ASSERT_FALSE(ok) << c.what;
            // Only the beginning is compared, so a row may give a shortened text, as "build
            // differs" does by stopping at "but".
            EXPECT_EQ(ok.error().substr(0, c.error.size()), c.error) << c.what;
        }
    }
}

}  // namespace
