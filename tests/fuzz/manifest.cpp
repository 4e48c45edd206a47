// The plugin manifest the hub serves.
#include "plugins/manifest.h"

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto m = plugins::parse_manifest(fuzz::text(data, size));
    if (m) {
        // Every kept entry passed the filters.
        for (const auto& e : m->plugins) FUZZ_CHECK(plugins::artifact_name_ok(e.artifact));
    }
    return 0;
}
