// Semantic versions, as the update feed and the plugin manifest give them:
// a version read back from its text is the same version, and the order
// agrees with equality.
#include "semver.h"

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    auto v = semver::parse(in);
    if (v) {
        FUZZ_CHECK(semver::to_string(*v) == in);
        FUZZ_CHECK(semver::compare_with_build(*v, *v) == std::strong_ordering::equal);
    }
    // Two versions split at the first blank: the order is total and agrees with ==.
    auto sp = in.find(' ');
    if (sp == std::string_view::npos) return 0;
    auto a = semver::parse(in.substr(0, sp)), b = semver::parse(in.substr(sp + 1));
    if (!a || !b) return 0;
    auto ab = semver::compare_with_build(*a, *b), ba = semver::compare_with_build(*b, *a);
    FUZZ_CHECK((ab == std::strong_ordering::equal) == (*a == *b));
    FUZZ_CHECK((ab < 0) == (ba > 0));
    return 0;
}
