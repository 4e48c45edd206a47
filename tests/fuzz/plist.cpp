// Property lists, XML and binary ("bplist00"), as a plugin host's
// Info.plist holds them.
#include "check.h"
#include "plugins/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    (void)plugins::plist_string(in, "CFBundleShortVersionString");
    (void)plugins::plist_string(in, "");
    return 0;
}
