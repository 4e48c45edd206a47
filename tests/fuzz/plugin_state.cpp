// The plugin manager's state file: any text loads or is refused, and what
// we write of a loaded state loads back as the same text.
#include "check.h"
#include "plugins/state.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto s = plugins::parse_state(fuzz::text(data, size));
    if (!s) return 0;
    auto text = plugins::write_state(*s);
    auto back = plugins::parse_state(text);
    FUZZ_CHECK(back);
    FUZZ_CHECK(plugins::write_state(*back) == text);
    return 0;
}
