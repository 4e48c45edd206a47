// Minisign signatures checked with libsodium: the public-key and signature
// texts that the minisign tool writes, and verification of both signature
// algorithms (prehashed "ED", BLAKE2b-512 of the data; legacy "Ed", the data
// itself) with the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding, nothing else allowed (no blanks, no line
// breaks).
Result<std::string> base64_decode(std::string_view text);

// The text of a public-key file: an untrusted comment line, then the Base64
// key line; a final line feed is optional.
Result<PublicKey> read_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature line, trusted
// comment, global signature. As `minisign -V` reads it, carriage returns
// that end a line are dropped and anything after the fourth line is ignored.
Result<Signature> read_signature(std::string_view text);

// Checks `data` against `sig` made by `key`: the key ids must match, the
// signature must verify over the data (or its BLAKE2b-512 hash), and the
// global signature over the signature and the trusted comment must verify.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

}  // namespace minisign
