// Release archives signed by the real minisign tool, as a release is made:
// a key pair without a password in a temporary folder, and signatures of
// either algorithm with a chosen trusted comment.
#pragma once

#include <filesystem>
#include <string>

#include "support/paths.h"

namespace testsupport {

class ReleaseSigner {
  public:
    ReleaseSigner();

    // The public-key file's text, and its Base64 as the build setting holds it.
    std::string public_key_text() const;
    std::string public_key_base64() const;

    // The signature file's text for `data`; `legacy` signs the data itself
    // ("Ed") instead of its BLAKE2b-512 hash ("ED").
    std::string sign(const std::string& data, const std::string& trusted_comment,
                     bool legacy = false) const;
    // The same as a feed's "signature": Base64 of the signature file's text.
    std::string sign_base64(const std::string& data, const std::string& trusted_comment,
                            bool legacy = false) const;

  private:
    TempDir dir_;
};

std::string base64(const std::string& bytes);

}  // namespace testsupport
