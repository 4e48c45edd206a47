/*
 * Turns a JSON release feed into a verified archive held in memory. Updater::create validates the
 * configuration once; check then fills the feed address, fetches and parses it, compares versions
 * and picks the entry for this platform, and download fetches that entry's archive and returns the
 * bytes only after verify accepts them. Errors travel as text in Result, so each step stops at the
 * first failure. Both check and download are const and keep no state between calls: the Release
 * returned by the one is handed to the other by the caller.
 */
#include "update.h"

#include <utility>

#include "jsonio.h"
#include "url.h"

namespace update {

namespace {

using jsonio::json;

// Builds the result in a second string and resumes the search behind each match in the original,
// so inserted text is never searched again and a value that contains the pattern cannot loop. An
// empty pattern would match at every position without advancing, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(from, start);
        if (at == std::string::npos) break;
        out.append(s, start, at - start);
        out += to;
        start = at + from.size();
    }
    // The tail behind the last match; with no match `start` is still 0 and this copies the whole
    // string.
    out.append(s, start);
    s = std::move(out);
}

// Encodes only control bytes, DEL and "+", which many servers read as a space in a query:
// "1.2.0+5" becomes "1.2.0%2B5". Other bytes, "%" and the space included, pass unchanged.
std::string percent_encoded_version(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned on purpose: as a signed char, a byte from 0x80 up would be negative, pass the `<
    // 0x20` test and index kHex out of range.
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f || c == '+') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

// ---- RFC 3339 ----

struct Cursor {
    // A view, so the text being parsed must outlive the cursor.
    std::string_view s;
    std::size_t at = 0;
};

// Reads exactly `n` digits and checks them against the inclusive range `lo` to `hi`. The result is
// the error, or nothing on success; the cursor moves and `out` is written only on success, so a
// caller must not read `out` after an error.
std::optional<std::string> digits(Cursor& c, std::size_t n, const char* what, int lo, int hi,
                                  int& out) {
    // Tested before any character is read, so the loop below stays within the text. A component
    // cut short counts as missing: "202" has no year.
    if (c.at + n > c.s.size()) return std::string("the `") + what + "` component is missing";
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char ch = c.s[c.at + i];
        if (ch < '0' || ch > '9')
            return std::string("the `") + what + "` component could not be parsed";
        v = v * 10 + (ch - '0');
    }
    if (v < lo || v > hi) return std::string("the `") + what + "` component is out of range";
    c.at += n;
    out = v;
    return std::nullopt;
}

// Consumes one character, which may be any of those in `allowed`; `what` serves only the error
// message. At the end of the text it fails in the same way as on a wrong character.
std::optional<std::string> literal(Cursor& c, std::string_view allowed, const char* what) {
    if (c.at >= c.s.size() || allowed.find(c.s[c.at]) == std::string_view::npos)
        return std::string("expected ") + what + " at byte " + std::to_string(c.at);
    ++c.at;
    return std::nullopt;
}

// `month` must be 1 to 12, as it indexes the table; rfc3339_error checks that range first. 2000
// and 2024 are leap years, 1900 is not.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// ---- feed ----

Result<std::string> string_field(const json& obj, std::string_view key, std::string_view where) {
    auto v = jsonio::get_string(obj, key);
    if (!v) return fail(std::string(where) + v.error());
    return v;
}

// Leaves the address unchecked: pick_platform applies check_url to the one entry it chooses.
Result<Entry> read_entry(const json& obj, std::string_view where) {
    if (!obj.is_object())
        return fail(std::string(where) + "invalid type: " + jsonio::type_text(obj) +
                    ", expected a platform entry");
    auto url = string_field(obj, "url", where);
    if (!url) return fail(url.error());
    auto sig = string_field(obj, "signature", where);
    if (!sig) return fail(sig.error());
    return Entry{*url, *sig};
}

// The archive's address must be an absolute https URL.
Result<void> check_url(const std::string& text) {
    auto u = url::parse(text);
    if (!u) return fail("invalid value for `url`: " + u.error());
    if (u->scheme != "https")
        return fail("invalid value for `url`: the archive is fetched over https only");
    return {};
}

struct Reason {
    std::uint16_t status;
    const char* text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Joins the error and its cause as "text: cause", without a dangling colon when there is no cause.
std::string transport_text(const http::Error& e) {
    return e.cause.empty() ? e.text : e.text + ": " + e.cause;
}

// The value of the trusted comment's first "version:" field, if any.
std::optional<std::string_view> signed_version(std::string_view comment) {
    std::size_t start = 0;
    while (true) {
        auto tab = comment.find('\t', start);
        std::string_view field =
            comment.substr(start, tab == std::string_view::npos ? comment.npos : tab - start);
        // The name must open a tab-separated field: "timestamp:1\tversion:1.2.0" gives "1.2.0". An
        // empty value is returned as an empty view, which differs from having no field. The view
        // points into the comment, which must outlive it.
        if (field.substr(0, 8) == "version:") return field.substr(8);
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
}

std::string_view strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return s;
}

}  // namespace

std::string fill_placeholders(std::string_view address, std::string_view current_version) {
    std::string out(address);
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", percent_encoded_version(current_version)},
        {"target", std::string(kTarget)},
        {"arch", std::string(kArch)},
        {"bundle_type", std::string(kBundleType)},
    };
    for (const auto& [name, value] : values) {
        std::string n(name);
        replace_all(out, "{{" + n + "}}", value);
        // A feed address may carry its braces already percent-encoded, with hex digits in either
        // case. An address that mixes both cases within one placeholder is not matched.
        replace_all(out, "%7B%7B" + n + "%7D%7D", value);
        replace_all(out, "%7b%7b" + n + "%7d%7d", value);
    }
    return out;
}

// Walks the text once from left to right; each helper advances the shared cursor, so the order of
// these calls is the grammar. The numbers are read only to check their ranges.
std::optional<std::string> rfc3339_error(std::string_view text) {
    Cursor c{text};
    int year, month, day, hour, minute, second, off;
    if (auto e = digits(c, 4, "year", 0, 9999, year)) return e;
    if (auto e = literal(c, "-", "`-`")) return e;
    if (auto e = digits(c, 2, "month", 1, 12, month)) return e;
    if (auto e = literal(c, "-", "`-`")) return e;
    if (auto e = digits(c, 2, "day", 1, 31, day)) return e;
    // The range 1 to 31 is checked above without regard to the month; this catches dates such as
    // 2023-02-29 and needs both year and month parsed already.
    if (day > days_in_month(year, month)) return "the `day` component is out of range";
    if (auto e = literal(c, "Tt ", "`T`")) return e;
    if (auto e = digits(c, 2, "hour", 0, 23, hour)) return e;
    if (auto e = literal(c, ":", "`:`")) return e;
    if (auto e = digits(c, 2, "minute", 0, 59, minute)) return e;
    if (auto e = literal(c, ":", "`:`")) return e;
    // 60 admits a leap second, at whatever minute it is given.
    if (auto e = digits(c, 2, "second", 0, 60, second)) return e;
    if (c.at < text.size() && text[c.at] == '.') {
        ++c.at;
        std::size_t start = c.at;
        while (c.at < text.size() && text[c.at] >= '0' && text[c.at] <= '9') ++c.at;
        // The fraction may have any number of digits, but a bare "." is refused.
        if (c.at == start) return "the `subsecond` component could not be parsed";
    }
    if (c.at >= text.size()) return "the `offset` component is missing";
    char z = text[c.at];
    if (z == 'Z' || z == 'z') {
        ++c.at;
    } else if (z == '+' || z == '-') {
        ++c.at;
        if (auto e = digits(c, 2, "offset hour", 0, 23, off)) return e;
        if (auto e = literal(c, ":", "`:`")) return e;
        if (auto e = digits(c, 2, "offset minute", 0, 59, off)) return e;
    } else {
        return "the `offset` component could not be parsed";
    }
    if (c.at != text.size()) return "unexpected trailing characters";
    return std::nullopt;
}

Result<Feed> read_feed(std::string_view body) {
    // A repeated key is an error here, so the feed cannot carry two values for one field.
    auto doc = jsonio::parse(body, {.refuse_duplicate_keys = true});
    if (!doc) return fail(doc.error());
    const json& j = *doc;
    if (!j.is_object())
        return fail("invalid type: " + jsonio::type_text(j) + ", expected a release object");
    Feed feed;
    // "name" is accepted as another spelling of "version"; with both present there would be two
    // candidates for one value.
    if (j.contains("version") && j.contains("name")) return fail("duplicate field `version`");
    auto version = jsonio::get_string(j, j.contains("name") ? "name" : "version");
    if (!version) return fail(j.contains("name") ? version.error() : "missing field `version`");
    std::string_view text = strip_v(*version);
    auto parsed = semver::parse(text);
    if (!parsed)
        return fail("invalid value for `version`: \"" + *version + "\" is not a semantic version");
    feed.semver = *parsed;
    // Rewritten from the parsed form, so "v1.2.0" is stored as "1.2.0". The start check later
    // compares the new program's answer with this exact text.
    feed.version = semver::to_string(*parsed);
    auto notes = jsonio::get_opt_string(j, "notes");
    if (!notes) return fail(notes.error());
    feed.notes = *notes;
    auto date = jsonio::get_opt_string(j, "pub_date");
    if (!date) return fail(date.error());
    if (*date) {
        if (auto e = rfc3339_error(**date)) return fail("invalid value for `pub_date`: " + *e);
        feed.pub_date = *date;
    }
    // A null "platforms" counts as absent, and the top-level fields are used instead.
    if (j.contains("platforms") && !j.at("platforms").is_null()) {
        const json& p = j.at("platforms");
        if (!p.is_object())
            return fail("invalid type: " + jsonio::type_text(p) +
                        ", expected a map of platform entries for `platforms`");
        std::map<std::string, Entry> entries;
        for (const auto& [key, value] : p.items()) {
            // Every entry must have the right shape, so a malformed one for another platform fails
            // the whole feed.
            auto entry = read_entry(value, "platforms." + key + ": ");
            if (!entry) return fail(entry.error());
            entries.emplace(key, std::move(*entry));
        }
        feed.platforms = std::move(entries);
        // With "platforms" present the top-level "url" and "signature" are not looked at, and
        // `top` stays empty.
        return feed;
    }
    auto url = jsonio::get_opt_string(j, "url");
    if (!url) return fail(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto sig = jsonio::get_opt_string(j, "signature");
    if (!sig) return fail(sig.error());
    if (!*sig) return fail("the `signature` field was not set on the updater response");
    // Without "platforms" this entry is the one that will be used, so its address is checked here
    // and pick_platform can copy it unchecked.
    if (auto ok = check_url(**url); !ok) return fail(ok.error());
    feed.top = Entry{**url, **sig};
    return feed;
}

Result<Release> pick_platform(const Feed& feed) {
    Release r{feed.version, feed.semver, feed.notes, feed.pub_date, {}, {}};
    if (!feed.platforms) {
        r.url = feed.top.url;
        r.signature = feed.top.signature;
        return r;
    }
    const auto keys = platform_keys();
    // The more specific key comes first, and the first one found decides: if its address is
    // refused, the function fails instead of trying the next key.
    for (const auto& key : keys) {
        auto it = feed.platforms->find(key);
        if (it == feed.platforms->end()) continue;
        if (auto ok = check_url(it->second.url); !ok)
            return fail("platforms." + key + ": " + ok.error());
        r.url = it->second.url;
        r.signature = it->second.signature;
        return r;
    }
    std::string listed;
    for (const auto& key : keys) {
        if (!listed.empty()) listed += ", ";
        listed += "\"" + key + "\"";
    }
    return fail("None of the fallback platforms `[" + listed +
                "]` were found in the response `platforms` object");
}

// For an architecture "x86_64" this gives "linux-x86_64-app", then "linux-x86_64".
std::array<std::string, 2> platform_keys() {
    const std::string os_arch = std::string(kTarget) + "-" + std::string(kArch);
    return {os_arch + "-" + std::string(kBundleType), os_arch};
}

// Equal precedence gives false in both directions; passed_over relies on that to tell that two
// versions are the same.
bool newer(const semver::Version& release, const semver::Version& current) {
    return semver::precedence(release, current) > 0;
}

Result<void> verify(const minisign::PublicKey& key, const Release& release,
                    std::string_view archive) {
    auto text = minisign::base64_decode(release.signature);
    if (!text) return fail("the release's signature is not valid Base64");
    auto sig = minisign::read_signature(*text);
    if (!sig) return fail(sig.error());
    // Must come before the trusted comment is read: until the signature holds, that comment is
    // only text from the feed.
    if (auto ok = minisign::verify(key, *sig, archive); !ok) return ok;
    // The trusted comment is covered by the signature: the version it names
    // ties the archive to the announced release, so an older signed archive
    // cannot be passed off as a newer one.
    auto named = signed_version(sig->trusted_comment);
    if (!named)
        return fail(
            "The update's signature does not name its version: its trusted comment has no "
            "`version:` field");
    auto as_semver = semver::parse(strip_v(*named));
    // A leading "v" makes no difference when the name parses, so "v1.2.0" matches 1.2.0. A name
    // that is not a semantic version must equal the release's text exactly.
    bool same = as_semver ? *as_semver == release.semver : *named == release.version;
    if (!same)
        return fail("The update was signed for version " + std::string(*named) +
                    " but the update endpoint announced version " + release.version +
                    ". The endpoint response may have been tampered with to force installing a "
                    "different release.");
    return {};
}

std::string status_text(std::uint16_t status) {
    std::string out = "Download request failed with status: " + std::to_string(status);
    // A status not in the table is reported by its number alone.
    for (const auto& r : kReasons)
        if (r.status == status) return out + " " + r.text;
    return out;
}

// The setting is encoded twice over: this undoes the outer Base64, and read_public_key then reads
// the key file's own text.
Result<minisign::PublicKey> read_configured_key(std::string_view base64) {
    auto text = minisign::base64_decode(base64);
    if (!text) return fail("the configured public key is not valid Base64");
    return minisign::read_public_key(*text);
}

Updater::Updater(Config config, http::ClientPtr client, minisign::PublicKey key,
                 semver::Version current)
    : config_(std::move(config)),
      client_(std::move(client)),
      key_(key),
      current_(std::move(current)) {}

Result<Updater> Updater::create(Config config) {
    auto feed = url::parse(config.feed_url);
    // Parsed with its placeholders still unfilled; check fills them anew for each request.
    if (!feed || feed->scheme != "https")
        return fail("the update feed address must be an https URL: " + config.feed_url);
    auto key = read_configured_key(config.public_key);
    if (!key) return fail(key.error());
    auto current = semver::parse(config.current_version);
    if (!current)
        return fail("the current version is not a semantic version: " + config.current_version);
    http::Options options;
    options.user_agent = "sabrook-updater/" + config.current_version;
    options.ca_file = config.extra_ca;
    auto client = http::Client::create(options);
    if (!client) return fail(client.error());
    // The configuration is moved only here, after the options and error texts above have read from
    // it.
    return Updater(std::move(config), *client, *key, *current);
}

// Three outcomes: an error, an empty optional when there is nothing newer, or the release to
// offer.
Result<std::optional<Release>> Updater::check(std::stop_token stop) const {
    http::Request req;
    req.url = fill_placeholders(config_.feed_url, config_.current_version);
    req.headers = {{"Accept", "application/json"}};
    req.timeout = config_.feed_timeout;
    req.max_body = config_.max_feed_bytes;
    req.max_redirects = 5;
    req.stop = stop;
    auto res = client_->send(req);
    if (!res) return fail(transport_text(res.error()));
    // Handled ahead of the general 2xx case, because a 204 has no body and read_feed would report
    // it as broken JSON.
    if (res->status == 204) return std::optional<Release>();
    if (res->status < 200 || res->status > 299)
        return fail("Could not fetch a valid release JSON from the remote");
    auto feed = read_feed(res->body);
    if (!feed) return fail(feed.error());
    // Compared before the platform is chosen, so a feed that lacks this platform is an error only
    // when it announces something newer.
    if (!newer(feed->semver, current_)) return std::optional<Release>();
    auto release = pick_platform(*feed);
    if (!release) return fail(release.error());
    return std::optional<Release>(std::move(*release));
}

// Holds the whole archive in memory, up to `max_archive_bytes`, because the signature is checked
// over all of it.
Result<std::string> Updater::download(const Release& release, std::stop_token stop) const {
    http::Request req;
    req.url = release.url;
    req.headers = {{"Accept", "application/octet-stream"}};
    req.timeout = config_.download_timeout;
    req.max_body = config_.max_archive_bytes;
    req.max_redirects = 5;
    req.stop = stop;
    auto res = client_->send(req);
    if (!res) return fail(transport_text(res.error()));
    if (res->status < 200 || res->status > 299) return fail(status_text(res->status));
    // The member verify, which also refuses a release that is not newer than the running version.
    if (auto ok = verify(release, res->body); !ok) return fail(ok.error());
    // The explicit move avoids copying the archive: a member of a local object is not moved from
    // on return by itself.
    return std::move(res->body);
}

Result<void> Updater::verify(const Release& release, std::string_view archive) const {
    // A release read from the feed is newer, but a caller may hand any.
    if (!newer(release.semver, current_))
        return fail("the release " + release.version + " is not newer than the running version " +
                    config_.current_version);
    // The qualification is needed: inside the class the plain name finds the member, which hides
    // the free function.
    return update::verify(key_, release, archive);
}

}  // namespace update
