/*
 * Turns the texts of a minisign public key and signature into fixed-size byte arrays and checks
 * data against them with libsodium. A caller reads the key and the signature first and passes both
 * to verify. There the key ids are compared, the signature is checked over the data or its hash,
 * and last comes the global signature that binds the trusted comment. Both readers decode Base64
 * and check the exact decoded length before they copy fields out by offset.
 */
#include "minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 on the first start, 1 when the library already runs and -1 on failure, so
// both good cases pass. The static runs it once, also with several threads, and the outcome is
// kept for the life of the process.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Splits at line feeds; a final line feed ends the last line rather than
// starting an empty one. A carriage return before a line feed belongs to it.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Copies exactly N bytes without looking at from.size(), so the decoded length must have been
// checked first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return fail("the signature library could not be started");
    // An upper bound: four characters give three bytes, and the extra 3 covers a remainder lost in
    // the division. A 56-character key line gets 45 bytes of room for its 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
    // characters, so the position is compared with the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("invalid Base64 text");
    out.resize(len);
    return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
    auto ls = lines(text);
    if (ls.size() != 2 || ls[0].substr(0, kUntrusted.size()) != kUntrusted)
        return fail("the public key is not a minisign public key (two lines, a comment first)");
    auto raw = base64_decode(ls[1]);
    if (!raw) return fail("the public key's key line is not valid Base64");
    // 42 bytes: the algorithm tag, the key id at offset 2 and the key at offset 10.
    if (raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0)
        return fail("the public key is not an Ed25519 minisign key");
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<Signature> read_signature(std::string_view text) {
    // As the minisign tool reads a signature file: four lines, each without
    // the carriage returns before its line feed (the signature line, read
    // into a buffer of its own length, has room for one); whatever follows
    // the fourth line (a blank line, an editor's addition) is not read.
    std::vector<std::string_view> ls;
    std::size_t start = 0;
    // Unlike in lines(), start may equal the size: a text that stops after its third line feed
    // yields an empty fourth line, which the length check of the global signature then refuses.
    while (ls.size() < 4 && start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        const bool signature_line = ls.size() == 1;
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            // A second carriage return stays on this line and makes its Base64 decoding fail.
            if (signature_line) break;
        }
        ls.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (ls.size() != 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted ||
        ls[2].substr(0, kTrusted.size()) != kTrusted)
        return fail(
            "the signature is not a minisign signature (four lines: a comment, the signature, "
            "the trusted comment and the global signature)");
    auto raw = base64_decode(ls[1]);
    if (!raw) return fail("the signature line is not valid Base64");
    if (raw->size() != 2 + 8 + 64) return fail("the signature line has the wrong length");
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        sig.prehashed = false;
    else
        return fail("the signature uses an unknown algorithm");
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
    auto global = base64_decode(ls[3]);
    if (!global) return fail("the global signature is not valid Base64");
    if (global->size() != 64) return fail("the global signature has the wrong length");
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (!sodium_ready()) return fail("the signature library could not be started");
    // Compared first, so a signature from another key is reported with both ids rather than as a
    // mismatch with the file.
    if (key.key_id != sig.key_id)
        return fail("the signature was made with key " + key_id_text(sig.key_id) +
                    ", not with the configured key " + key_id_text(key.key_id));
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int rc;
    if (sig.prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // Fills the whole 64-byte buffer, unkeyed; the signature covers this hash, so its full
        // size is passed on.
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
    }
    if (rc != 0) return fail("the signature does not match the file");
    // The signed message is the 64 signature bytes followed directly by the comment without its
    // prefix. Without this check the comment could be altered while the file still verified.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return fail("the trusted comment's signature does not verify");
    return {};
}

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Runs from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += kHex[*it >> 4];
        out += kHex[*it & 15];
    }
    return out;
}

}  // namespace minisign
