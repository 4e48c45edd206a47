// Parse throughput: typical hub addresses, and the whole conformance data.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url.h"

namespace {

// Calls f with 0 to calls - 1 and averages the elapsed time, so loop overhead and whatever f does
// around the parse count too. calls must not be zero.
template <class F>
double ns_per_call(int calls, F f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

}  // namespace

int main() {
    // The third address is split in two literals because a hex escape takes in every hex digit
    // after it, and would swallow the c of "cher".
    const std::vector<std::string> typical = {
        "https://hub.example.com/api/v1/projects/42/versions?wait=25",
        "http://127.0.0.1:8080/tus/files/abc",
        "https://b\xC3\xBC"
        "cher.example/app/",
        "https://[2001:db8::1]:8443/",
    };
    // Adding up the lengths keeps the parse results in use, so the optimiser cannot drop the
    // measured work; the exit code reads the sum.
    std::size_t sink = 0;
    const double typical_ns = ns_per_call(400000, [&](int i) {
        auto u = url::parse(typical[static_cast<std::size_t>(i) % typical.size()]);
        sink += u ? u->href().size() : 0;
    });

    std::ifstream in(std::string(SABROOK_SOURCE_DIR) + "/tests/data/url/urltestdata.json");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> inputs;
    // The object test comes first because at() throws on any other kind of entry.
    for (const auto& c : nlohmann::json::parse(text.str()))
        if (c.is_object() && c.at("base").is_null()) inputs.push_back(c.at("input"));
    // The index wraps round, so inputs must hold at least one entry.
    const double data_ns = ns_per_call(200000, [&](int i) {
        auto u = url::parse(inputs[static_cast<std::size_t>(i) % inputs.size()]);
        sink += u ? u->href().size() : 0;
    });

    std::printf("typical hub URLs: %.0f ns per parse\n", typical_ns);
    std::printf("conformance inputs (%zu, no base): %.0f ns per parse\n", inputs.size(), data_ns);
    return sink == 0 ? 1 : 0;
}
