// The strict JSON reader, and the writer on what it accepts: a document read
// back from what we wrote is the same value.
#include "check.h"
#include "jsonio.h"

namespace {
constexpr std::size_t kPrettyCheckMax = 64 * 1024;  // scripts/fuzz's -max_len
}  // namespace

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
    // The pretty text indents each value by its depth, up to 256 spaces per
    // value of the input: it is read back for inputs of the fuzzer's size
    // only, so a wide input costs its own size and not a pretty text 100
    // times larger.
    if (size <= kPrettyCheckMax) FUZZ_CHECK(jsonio::parse(jsonio::dump_pretty(*doc)));
    // Placing an error walks the text once, whatever the pointer.
    (void)jsonio::end_of(in, "/a/0/b");
    return 0;
}
