/*
 * Turns a request address into a page file held in memory. The address is parsed and checked, its
 * path is percent-decoded and made into a short list of candidate keys, and the first key whose
 * table entry decodes supplies both body and media type. A refused address becomes an empty path,
 * which leads to the index page just as "/" does.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include "url.h"
#include "utf8.h"

namespace assets {

namespace {

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi, lo;
        // Both digits must exist and be hex, otherwise the percent sign is kept as it stands:
        // "%41" becomes "A", while "%4" and "%zz" pass through unchanged.
        if (s[i] == '%' && i + 2 < s.size() && (hi = utf8::hex_digit(s[i + 1])) >= 0 &&
            (lo = utf8::hex_digit(s[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return utf8::lossy(out);
}

// The file path a request names: empty unless the address is the page's own
// origin, sabrook://localhost, as parsed (so "localhost.evil" or a user name
// in front of the host is not it).
std::string requested_path(std::string_view request_url) {
    auto parsed = url::parse(request_url);
    if (!parsed || parsed->scheme != "sabrook" || parsed->host != "localhost" || parsed->port ||
        !parsed->username.empty() || !parsed->password.empty())
        return "";
    return parsed->path;
}

}  // namespace

std::optional<std::string> file(std::string_view key) {
    for (const auto& entry : table()) {
        if (entry.key != key) continue;
        std::string out(entry.size, '\0');
        std::size_t size = out.size();
        // size goes in as the room in out and comes back as the bytes written, so a stream shorter
        // than the recorded length is refused as well.
        auto rc = BrotliDecoderDecompress(
            entry.stored.size(), reinterpret_cast<const std::uint8_t*>(entry.stored.data()), &size,
            reinterpret_cast<std::uint8_t*>(out.data()));
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string media_type(std::string_view key) {
    auto dot = key.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos)
        for (char c : key.substr(dot + 1))
            ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (ext == "html") return "text/html";
    if (ext == "css") return "text/css";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

Response answer(std::string_view request_url) {
    std::string path = requested_path(request_url);
    // "/docs/" becomes "docs", which is then tried as "/docs", "/docs.html" and "/docs/index.html"
    // before the index page.
    if (!path.empty() && path.back() == '/') path.pop_back();
    path = percent_decode(path);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string("/index.html")}) {
        // The type follows the key that matched, so "/settings" answered from "/settings.html" is
        // still sent as text/html.
        if (auto body = file(key)) return {200, media_type(key), std::move(*body)};
    }
    return {500, "text/plain", "asset not found: " + path};
}

}  // namespace assets
