// The bridge's request head on raw bytes: the scan of the request line and
// header fields, the guard over what it found, the split of the request
// target, the decoding of a proxied path and the reading of its query. A
// request the guard lets through has a loopback Host, and a loopback
// authority when its target is in absolute form.
#include "bridge_admission.h"
#include "bridge_http.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    auto head = bridge::scan_head(in);
    auto target = bridge::split_target(head.target);
    if (target.path) FUZZ_CHECK(target.path->starts_with('/'));
    if (!target.path) FUZZ_CHECK(!target.query && !target.authority);
    auto refusal = bridge::guard(head.method, head.headers, head.target);
    if (!refusal) {
        FUZZ_CHECK(bridge::loopback_host(head.headers));
        if (target.authority)
            FUZZ_CHECK(bridge::loopback_host({{"Host", std::string(*target.authority)}}));
    }
    (void)bridge::percent_decode(in);
    (void)bridge::admission::kind_of(bridge::admission::Route::Proxy, target.query);
    return 0;
}
