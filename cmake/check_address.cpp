// Configure-time tool: checks an address build setting with the program's
// own URL parser (src/url.cpp), so the build refuses what the program would.
// Prints nothing and exits 0 when the address will do; otherwise prints one
// line saying why and exits 1.
//   check_address hub ADDRESS    the default hub address: an http or https
//                                origin, written as the program writes it
//   check_address feed ADDRESS   the update feed: an https address without
//                                user name, query or fragment
#include <cstdio>
#include <string>
#include <string_view>

#include "url.h"

namespace {

// The parser takes domains as the URL standard does, empty labels and all;
// an address built into the program must name a host that can exist.
std::string bad_domain(const std::string& host) {
    if (host.front() == '[') return {};
    if (host.size() > 253) return "the host name is longer than 253 characters";
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = host.find('.', start);
        std::size_t len = (dot == std::string::npos ? host.size() : dot) - start;
        if (len == 0) return "the host name has an empty label";
        if (len > 63) return "the host name has a label longer than 63 characters";
        if (dot == std::string::npos) return {};
        start = dot + 1;
    }
}

std::string check(std::string_view kind, std::string_view text) {
    auto u = url::parse(text);
    if (!u) return u.error();
    const bool hub = kind == "hub";
    if (hub ? (u->scheme != "http" && u->scheme != "https") : u->scheme != "https")
        return hub ? "not an http or https address" : "not an https address";
    if (!u->host || u->host->empty()) return "no host";
    if (auto why = bad_domain(*u->host); !why.empty()) return why;
    if (!u->username.empty() || !u->password.empty()) return "has a user name or password";
    if (u->query || u->fragment) return "has a query or fragment";
    if (hub) {
        // Only an origin, exactly as the hub address rule gives it back, so
        // the built-in address is the one the program shows and uses.
        if (u->path != "/") return "has a path";
        if (text != u->origin()) return "not written as the program writes it: " + u->origin();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "hub" && std::string_view(argv[1]) != "feed")) {
        std::fprintf(stderr, "usage: check_address hub|feed ADDRESS\n");
        return 2;
    }
    std::string why = check(argv[1], argv[2]);
    if (why.empty()) return 0;
    std::printf("%s\n", why.c_str());
    return 1;
}
