// The strict JSON reader, and the writer on what it accepts: a document read
// back from what we wrote is the same value.
#include "check.h"
#include "jsonio.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    auto doc = jsonio::parse(in);
    auto strict = jsonio::parse_ordered(in, {.refuse_duplicate_keys = true});
    if (strict) FUZZ_CHECK(doc);
    if (!doc) return 0;
    // The writer replaces invalid UTF-8, and the reader refuses it, so every
    // written document reads back; numbers and keys survive the trip.
    auto again = jsonio::parse(jsonio::dump(*doc));
    FUZZ_CHECK(again);
    FUZZ_CHECK(jsonio::dump(*again) == jsonio::dump(*doc));
    FUZZ_CHECK(jsonio::parse(jsonio::dump_pretty(*doc)));
    // Placing an error walks the text once, whatever the pointer.
    (void)jsonio::end_of(in, "/a/0/b");
    return 0;
}
