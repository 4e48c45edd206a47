// The URL parser, alone and against a base. What it gives back is stable:
// parsing its serialization again gives the same URL with the same origin.
#include "url.h"

#include "check.h"

namespace {

void round_trip(const url::Url& u) {
    auto href = u.href();
    auto again = url::parse(href);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->origin() == u.origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto in = fuzz::text(data, size);
    if (auto u = url::parse(in)) round_trip(*u);

    // The first line is a base, the rest a reference resolved against it.
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    auto base = url::parse(in.substr(0, nl));
    if (!base) return 0;
    if (auto r = url::parse(in.substr(nl + 1), &*base)) round_trip(*r);
    return 0;
}
