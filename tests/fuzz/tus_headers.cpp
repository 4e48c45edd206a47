// The tus server's answers: offset and length headers, and the Location of
// a new upload resolved against the creation URL. A Location we follow stays
// on the creation URL's origin.
#include "check.h"
#include "tus.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    http::Response r;
    r.status = 200;
    r.headers.emplace_back("Upload-Offset", std::string(in));
    (void)tus::header_u64(r, "upload-offset");
    const std::string creation = "https://hub.example:8443/files/";
    if (auto loc = tus::resolve_location(creation, in)) {
        auto u = url::parse(*loc);
        FUZZ_CHECK(u);
        FUZZ_CHECK(u->origin() == "https://hub.example:8443");
    }
    return 0;
}
