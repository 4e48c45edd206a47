// Minisign public keys and signature files, as the build settings and the
// update feed give them; a signature that reads is checked against a key.
#include "minisign.h"

#include "check.h"

namespace {

const char* const kKey =
    "untrusted comment: minisign public key C47648BCCFDCB211\n"
    "RWQRstzPvEh2xBXhEuswm0ApXeF7LTN3Qnfw6kqiHO1kEuxAY6Fzu4V1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    (void)minisign::base64_decode(in);
    (void)minisign::read_public_key(in);
    static const auto key = minisign::read_public_key(kKey);
    FUZZ_CHECK(key);
    if (auto sig = minisign::read_signature(in)) (void)minisign::verify(*key, *sig, "hello\n");
    return 0;
}
