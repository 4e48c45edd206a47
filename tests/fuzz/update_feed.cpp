// The update feed the hub serves, and the platform entry picked from it.
#include "check.h"
#include "update.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    if (auto feed = update::read_feed(in)) (void)update::pick_platform(*feed);
    (void)update::rfc3339_error(in);
    return 0;
}
