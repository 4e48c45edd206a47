// The bridge's request head on raw bytes: the scan of the request line and
// header fields, the guard over what it found, and the decoding of a proxied
// path. A request the guard lets through has a loopback Host.
#include "bridge_http.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    auto head = bridge::scan_head(in);
    auto refusal = bridge::guard(head.method, head.headers);
    if (!refusal) FUZZ_CHECK(bridge::loopback_host(head.headers));
    (void)bridge::percent_decode(in);
    return 0;
}
