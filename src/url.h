// A WHATWG URL parser for the special schemes http and https (and enough of
// the others to tell their scheme and whether they have a host). Domains are
// turned to ASCII with UTS #46.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace url {

// A parsed URL. For special schemes `path` is the serialized path (always
// starting with "/"); for others it is the opaque or list path as written.
struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialized: domain, dotted IPv4, or "[v6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    // True for a URL such as "mailto:x" whose path is not a list of segments.
    bool has_opaque_path() const;
    std::string href() const;       // the full serialization
    std::string origin() const;     // "scheme://host[:port]", or "null"
    std::string host_port() const;  // host, with ":port" when present
    std::string pathname() const { return path; }
    std::string search() const;  // "" or "?query"
    std::string hash() const;    // "" or "#fragment"

    // The standard's setters. set_pathname does nothing on a URL with an
    // opaque path; set_search with "" removes the query, and a leading "?"
    // is stripped (set_query below keeps it).
    void set_pathname(std::string_view value);
    void set_search(std::string_view value);
    // Sets the query as given, percent-encoded: a leading "?" becomes part of
    // the query and "" leaves an empty query ("?"); none removes the query.
    void set_query(std::optional<std::string_view> value);
};

// Parses `input`, relative to `base` when given. The error is one of the
// parser's texts: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Whether two URLs share an origin. An opaque origin (serialized "null":
// file, data, about, mailto, private schemes) equals nothing, not even
// another "null", so no two such addresses count as one site.
bool same_origin(const Url& a, const Url& b);
// The same for two address texts; one that does not parse shares nothing.
bool same_origin(std::string_view a, std::string_view b);

}  // namespace url
