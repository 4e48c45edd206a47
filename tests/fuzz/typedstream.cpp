// The archived message bodies of the Messages database: any blob decodes or
// is refused, and every text we encode decodes to itself.
#include "relay/typedstream.h"

#include "check.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    (void)relay::typedstream::decode_attributed_body(in);
    (void)relay::typedstream::read_len(in);
    if (utf8::valid(in)) {
        auto back = relay::typedstream::decode_attributed_body(
            relay::typedstream::encode_attributed_body(in));
        FUZZ_CHECK(back);
        FUZZ_CHECK(*back == in);
    }
    return 0;
}
