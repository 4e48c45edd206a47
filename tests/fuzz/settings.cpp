// settings.json: any text loads or is refused, and what we write of loaded
// settings loads back as the same settings.
#include "settings.h"

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto s = settings::parse(fuzz::text(data, size));
    if (!s) return 0;
    auto back = settings::parse(settings::serialize(*s));
    FUZZ_CHECK(back);
    FUZZ_CHECK(*back == *s);
    return 0;
}
