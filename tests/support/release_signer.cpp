/*
 * Runs the minisign program on files in the signer's temporary folder. The constructor writes the
 * key pair there; each signing then writes the data beside it, has minisign write a signature file
 * and reads that file back. The Base64 forms encode the whole text of those files, not only the
 * key or signature inside.
 */
#include "support/release_signer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "proc.h"

namespace testsupport {

namespace {

// ASSERT_* can stand only in a function that returns nothing. It leaves this function alone: the
// test is marked failed, but the caller runs on.
void must_run(const std::string& program, const std::vector<std::string>& args) {
    auto r = proc::run({program, args, std::nullopt, std::chrono::seconds(60)});
    ASSERT_TRUE(r) << program << ": " << r.error();
    ASSERT_TRUE(r->success()) << program << " failed: " << r->err;
}

}  // namespace

ReleaseSigner::ReleaseSigner() {
    must_run("minisign",
             {"-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string ReleaseSigner::public_key_text() const {
    return read_file(dir_ / "key.pub");
}

std::string ReleaseSigner::public_key_base64() const {
    return base64(public_key_text());
}

std::string ReleaseSigner::sign(const std::string& data, const std::string& trusted_comment,
                                bool legacy) const {
    // Shared by all signers and atomic, so two signatures made at once never get the same number.
    static std::atomic<int> counter{0};
    auto n = std::to_string(counter++);
    auto file = dir_ / ("data" + n), sig = dir_ / ("data" + n + ".minisig");
    write_file(file, data);
    std::vector<std::string> args = {
        "-S", "-s",        (dir_ / "key.sec").string(), "-m", file.string(), "-t", trusted_comment,
        "-x", sig.string()};
    // Index 1 is the place right after "-S", so the call begins -S -l -s.
    if (legacy) args.insert(args.begin() + 1, "-l");
    must_run("minisign", args);
    return read_file(sig);
}

std::string ReleaseSigner::sign_base64(const std::string& data, const std::string& trusted_comment,
                                       bool legacy) const {
    return base64(sign(data, trusted_comment, legacy));
}

std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, indexes 19, 22, 5
    // and 46, so "TWFu". The casts keep bytes above 127 from turning negative.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left fill three characters, the last with two zero bits: "Ma" gives "TWE=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace testsupport
