// Readers of outside input on inputs shaped to make them slow: time per
// megabyte should stay flat as the input grows (linear readers).
#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/support/bplist.h"
#include "hub.h"
#include "jsonio.h"
#include "plugins/hosts.h"
#include "uploads.h"

namespace {

template <class F>
double ms(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main() {
    std::size_t sink = 0;
    for (std::size_t kb : {100, 300, 1000, 3000}) {
        const std::size_t depth = kb * 1024 / 2;
        std::string deep = R"({"user":{"display_name":"A"},"needs_you_count":1,"x":)" +
                           std::string(depth, '[') + std::string(depth, ']') + "}";
        double deep_ms = ms([&] { sink += bool(hub::decode<hub::Me>({200, std::nullopt, deep})); });

        std::string wide = "[";
        while (wide.size() < kb * 1024) wide += R"({"a":[1,2,{"b":"c"}]},)";
        wide += "0]";
        double wide_ms = ms([&] { sink += bool(jsonio::parse(wide)); });

        std::size_t n = kb * 1024 / 4;
        auto plist = testsupport::bplist_with_shared_keys(n, n, "CFBundleShortVersionString", "1");
        double plist_ms = ms([&] {
            sink += plugins::plist_string(plist, "CFBundleShortVersionString").has_value();
        });
        std::printf(
            "%5zu KB: deep hub reply %8.1f ms, wide JSON %8.1f ms, "
            "bplist shared keys (%zu KB) %8.1f ms\n",
            kb, deep_ms, wide_ms, plist.size() / 1024, plist_ms);
    }

    // Wide documents of a few MiB: an object of one member per 20 bytes read
    // with keys in their order, and the hub's record readers (the reply to
    // GET me, a new version, a failed call's error body) on a wide object
    // and on an array of empty arrays, the shape with the most values per
    // byte.
    std::printf("\n%8s %12s %12s %12s\n", "", "ordered", "records", "records");
    std::printf("%8s %12s %12s %12s\n", "MiB", "wide object", "wide object", "[[],[],...]");
    for (std::size_t mib : {1, 2, 4, 8}) {
        std::string object = "{";
        for (std::size_t i = 0; object.size() < mib << 20; ++i)
            object += "\"key" + std::to_string(10000000 + i) + "\":" + std::to_string(i % 10) + ",";
        object += "\"last\":0}";
        std::string arrays = "[[]";
        while (arrays.size() < mib << 20) arrays += ",[]";
        arrays += "]";
        auto records = [&](const std::string& body) {
            sink += bool(hub::decode<hub::Me>({200, std::nullopt, body}));
            sink += bool(hub::decode<hub::VersionCreated>({201, std::nullopt, body}));
            sink += bool(hub::check({503, std::nullopt, body}));
        };
        double ordered_ms = ms([&] { sink += bool(jsonio::parse_ordered(object)); });
        double object_ms = ms([&] { records(object); });
        double arrays_ms = ms([&] { records(arrays); });
        std::printf("%8zu %9.0f ms %9.0f ms %9.0f ms\n", mib, ordered_ms, object_ms, arrays_ms);
    }
    return sink == 12345 ? 1 : 0;
}
