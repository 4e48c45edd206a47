// The upload queue file: any text loads or is refused, and what we write of
// a loaded queue loads back as the same text.
#include "check.h"
#include "uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto q = uploads::Queue::parse(fuzz::text(data, size));
    if (!q) return 0;
    auto text = q->serialize();
    auto back = uploads::Queue::parse(text);
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->serialize() == text);
    return 0;
}
