// Minisign verification with libsodium against signatures made by the
// minisign tool itself.
#include "minisign.h"

#include <gtest/gtest.h>

#include "support/release_signer.h"

namespace {

using testsupport::ReleaseSigner;

TEST(Minisign, VerifiesBothAlgorithmsOfTheTool) {
    ReleaseSigner signer;
    auto key = minisign::read_public_key(signer.public_key_text());
    ASSERT_TRUE(key) << key.error();
    std::string data = "release archive bytes\n";
    for (bool legacy : {false, true}) {
        auto sig = minisign::read_signature(signer.sign(data, "version:1.0.0", legacy));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "version:1.0.0");
        auto ok = minisign::verify(*key, *sig, data);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    }
    // The key file's comment names the same id. The tool leaves out leading
    // zeros (one key in sixteen starts with one); ours are always 16 digits.
    const auto text = signer.public_key_text();
    const auto end = text.find('\n');
    const auto start = text.rfind(' ', end) + 1;
    const auto printed = text.substr(start, end - start);
    ASSERT_LE(printed.size(), 16u) << text;
    EXPECT_EQ(std::string(16 - printed.size(), '0') + printed, minisign::key_id_text(key->key_id))
        << text;
}

TEST(Minisign, RefusesWhatWasNotSignedByTheKey) {
    ReleaseSigner signer, other;
    auto key = minisign::read_public_key(signer.public_key_text());
    ASSERT_TRUE(key);
    std::string data = "release archive bytes\n";
    std::string good = signer.sign(data, "version:1.0.0");
    auto edit_comment = [](std::string text) {
        auto at = text.find("version:1.0.0");
        return text.replace(at, 13, "version:9.0.0");
    };
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        std::string error;
    };
    std::vector<Case> cases = {
        {"tampered data", good, data + "x", "the signature does not match the file"},
        {"tampered legacy data", signer.sign(data, "c", true), "x" + data,
         "the signature does not match the file"},
        {"edited trusted comment", edit_comment(good), data,
         "the trusted comment's signature does not verify"},
        {"another key", other.sign(data, "version:1.0.0"), data,
         "the signature was made with key "},
    };
    for (const auto& c : cases) {
        auto sig = minisign::read_signature(c.signature);
        ASSERT_TRUE(sig) << c.what << ": " << sig.error();
        auto ok = minisign::verify(*key, *sig, c.data);
        ASSERT_FALSE(ok) << c.what;
        EXPECT_EQ(ok.error().substr(0, c.error.size()), c.error) << c.what;
    }
}

TEST(Minisign, ReadsOnlyWellFormedTexts) {
    ReleaseSigner signer;
    std::string pub = signer.public_key_text();
    std::string sig = signer.sign("x", "c");
    auto line = [](const std::string& text, int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
        return text.substr(at, text.find('\n', at) - at);
    };
    struct Case {
        const char* what;
        std::string text;
        bool key;  // read as a public key, else as a signature
    };
    std::vector<Case> cases = {
        {"key without comment", line(pub, 1), true},
        {"key line not Base64", line(pub, 0) + "\nRW!!\n", true},
        {"key line too short", line(pub, 0) + "\nRWQ=\n", true},
        {"key with a blank line after", pub + "\n\n", true},
        {"signature of three lines", line(sig, 0) + "\n" + line(sig, 1) + "\n" + line(sig, 2),
         false},
        {"signature without trusted prefix",
         line(sig, 0) + "\n" + line(sig, 1) + "\ncomment: c\n" + line(sig, 3), false},
        {"unknown algorithm",
         line(sig, 0) + "\nRXQ" + line(sig, 1).substr(3) + "\n" + line(sig, 2) + "\n" +
             line(sig, 3),
         false},
        {"global signature cut",
         line(sig, 0) + "\n" + line(sig, 1) + "\n" + line(sig, 2) + "\nAAAA\n", false},
    };
    for (const auto& c : cases) {
        if (c.key)
            EXPECT_FALSE(minisign::read_public_key(c.text)) << c.what;
        else
            EXPECT_FALSE(minisign::read_signature(c.text)) << c.what;
    }
    // Both with and without the final line feed.
    EXPECT_TRUE(minisign::read_public_key(pub));
    EXPECT_TRUE(minisign::read_public_key(pub.substr(0, pub.find_last_not_of('\n') + 1)));
    EXPECT_FALSE(minisign::base64_decode("QQ"));  // padding is required
    EXPECT_FALSE(minisign::base64_decode("QQ==\n"));
    EXPECT_EQ(minisign::base64_decode("QQ=="), "A");
}

}  // namespace
