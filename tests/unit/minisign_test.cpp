// Minisign verification with libsodium against signatures made by the
// minisign tool itself.
#include "minisign.h"

#include <gtest/gtest.h>

#include "proc.h"
#include "support/paths.h"
#include "support/release_signer.h"

namespace {

using testsupport::ReleaseSigner;

TEST(Minisign, VerifiesBothAlgorithmsOfTheTool) {
    ReleaseSigner signer;
    auto key = minisign::read_public_key(signer.public_key_text());
    ASSERT_TRUE(key) << key.error();
    std::string data = "release archive bytes\n";
    // The loop runs once for the prehashed form and once for the legacy one. The choice is not
    // passed on to the reader, which has to tell the two apart from the signature text alone.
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
    // The id is the last word of the first line: the search runs back from the line feed to the
    // nearest space.
    const auto end = text.find('\n');
    const auto start = text.rfind(' ', end) + 1;
    const auto printed = text.substr(start, end - start);
    // With more than 16 digits the unsigned subtraction below would wrap round to a huge count of
    // zeros, so the test stops here. An id printed with 15 digits gets one zero in front.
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
    // Old and new comment are both 13 characters long and the Base64 lines stay untouched, so the
    // edited file still parses and the refusal has to come from the signature over the trusted
    // comment. The text must contain version:1.0.0, or replace throws on npos.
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
        // These texts are well formed, so reading has to succeed and the refusal must come from
        // verify.
        auto sig = minisign::read_signature(c.signature);
        ASSERT_TRUE(sig) << c.what << ": " << sig.error();
        auto ok = minisign::verify(*key, *sig, c.data);
        ASSERT_FALSE(ok) << c.what;
        // Compares as many characters as the expected text has, so the message for another key may
        // go on after those words.
        EXPECT_EQ(ok.error().substr(0, c.error.size()), c.error) << c.what;
    }
}

TEST(Minisign, ReadsOnlyWellFormedTexts) {
    ReleaseSigner signer;
    std::string pub = signer.public_key_text();
    std::string sig = signer.sign("x", "c");
    // Returns line n, counted from 0, without its line feed. That line must exist: a failed find
    // gives npos, npos + 1 is 0, and the count would start again at the first line.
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
    // The cases start from texts the signer made and spoil one thing. For the unknown algorithm,
    // three characters are swapped for three others, so the line keeps its length and cannot be
    // refused for that.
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

// The tool itself decides which signature files are good: whatever
// `minisign -V` accepts is read, whatever it refuses is not.
TEST(Minisign, ReadsSignatureFilesAsTheToolDoes) {
    ReleaseSigner signer;
    testsupport::TempDir t;
    testsupport::write_file(t / "k.pub", signer.public_key_text());
    testsupport::write_file(t / "f", "release\n");
    const std::string sig = signer.sign("release\n", "version:0.1.8");
    // Rebuilds the signature with another line end. The loop relies on sig ending in a line feed:
    // without one, nl would be npos, at would go back to 0 and the loop would not finish.
    auto each_line = [&](const std::string& end) {
        std::string out;
        for (std::size_t at = 0; at < sig.size();) {
            auto nl = sig.find('\n', at);
            out += sig.substr(at, nl - at) + end;
            at = nl + 1;
        }
        return out;
    };
    auto chop = [&](std::size_t n) { return sig.substr(0, sig.size() - n); };
    struct Case {
        const char* what;
        std::string text;
    };
    // No verdict is stored here, as the tool supplies it. The last case searches back from size -
    // 2, past the final line feed, and so keeps the text up to and including the third one.
    std::vector<Case> cases = {
        {"as written", sig},
        {"a trailing blank line", sig + "\n"},
        {"three trailing blank lines", sig + "\n\n\n"},
        {"no final line feed", chop(1)},
        {"CRLF line ends", each_line("\r\n")},
        {"two carriage returns", each_line("\r\r\n")},
        {"a fifth line", sig + "more\n"},
        {"carriage returns only", each_line("\r")},
        {"a leading blank line", "\n" + sig},
        {"a blank after the signature line", sig.substr(0, sig.find('\n', sig.find('\n') + 1)) +
                                                 " " +
                                                 sig.substr(sig.find('\n', sig.find('\n') + 1))},
        {"three lines", sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)},
    };
    auto key = minisign::read_public_key(signer.public_key_text());
    ASSERT_TRUE(key);
    for (const auto& c : cases) {
        testsupport::write_file(t / "f.minisig", c.text);
        // Needs the minisign program to be installed. Failing to run it ends the test, while a
        // refused signature is an ordinary result.
        auto tool = proc::run({"minisign",
                               {"-V", "-q", "-p", (t / "k.pub").string(), "-m", (t / "f").string(),
                                "-x", (t / "f.minisig").string()}});
        ASSERT_TRUE(tool) << tool.error();
        auto read = minisign::read_signature(c.text);
        // Reading and verifying count together, as the tool does both in one run. The && also
        // keeps *read from being used when reading failed.
        bool ours = read && minisign::verify(*key, *read, "release\n");
        EXPECT_EQ(ours, tool->success()) << c.what << ": " << tool->err;
    }
}

}  // namespace
