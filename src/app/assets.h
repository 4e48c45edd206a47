// The settings page's files, built into the program Brotli-compressed and
// served from memory under sabrook://localhost. Every lookup decodes anew;
// nothing is cached.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Entry {
    std::string_view key;     // "/index.html"
    std::string_view stored;  // one complete Brotli stream
    std::size_t size;         // decoded length
};

// The table made at build time (generated).
std::span<const Entry> table();

// The decoded bytes of the file under `key` ("/settings.js"), or none when
// there is no such file or it does not decode.
std::optional<std::string> file(std::string_view key);

// The media type of a page file, from its name's ending.
std::string media_type(std::string_view key);

struct Response {
    int status = 200;  // 200, or 500 when not even the page exists
    std::string media_type;
    std::string body;
};

// Answers a request of the private scheme. Only a URL that parses with the
// scheme "sabrook" and the host exactly "localhost" (no port, no user) names
// a file; any other address, and a path that names no file, gets the page
// itself ("/index.html"). The media type is that of the file served.
Response answer(std::string_view request_url);

}  // namespace assets
