#include "hub.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "jsonio.h"
#include "l10n.h"
#include "utf8.h"

namespace hub {

// ---------------------------------------------------------------------------
// Errors

std::string HubError::text() const {
    switch (kind) {
        case Kind::NotSignedIn:
            return l10n::t("error.hub.not_signed_in");
        case Kind::BadUrl:
            return l10n::t("error.hub.bad_url", {{"detail", detail}});
        case Kind::Network:
            return l10n::t("error.hub.network", {{"detail", detail}});
        case Kind::Status:
            return l10n::t("error.hub.status",
                           {{"status", std::to_string(status)}, {"message", message}});
        case Kind::Decode:
            return l10n::t("error.hub.decode", {{"detail", detail}});
    }
    return {};
}

// ---------------------------------------------------------------------------
// Addresses and identifiers

HubResult<std::string> normalize_hub_url(std::string_view typed) {
    std::string text = utf8::valid(typed) ? std::string(typed) : utf8::lossy(typed);
    auto parsed = url::parse(utf8::trim(text));
    if (!parsed) return tl::unexpected(HubError::bad_url(parsed.error()));
    if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
        parsed->host->empty()) {
        return tl::unexpected(HubError::bad_url(l10n::t("error.hub.bad_url_scheme")));
    }
    return parsed->origin();
}

HubResult<url::Url> api_url(std::string_view base, std::string_view path,
                            std::optional<std::string_view> query) {
    auto u = url::parse(base);
    if (!u) return tl::unexpected(HubError::bad_url(u.error()));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    u->set_pathname("/api/v1/" + std::string(path));
    if (query && !query->empty()) {
        // The setter drops one leading "?", so a query that starts with one
        // keeps it.
        u->set_search("?" + std::string(*query));
    } else {
        u->set_search("");
    }
    return *u;
}

HubResult<std::string> resolve_hub_url(std::string_view base, std::string_view reference) {
    auto b = url::parse(base);
    if (!b) return tl::unexpected(HubError::bad_url(b.error()));
    auto r = url::parse(reference, &*b);
    if (!r) return tl::unexpected(HubError::bad_url(r.error()));
    return r->href();
}

namespace {

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool is_segment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
        if (!is_id_char(c) && c != '.') return false;
    }
    return true;
}

// The shortest round-trip text of a double in the JSON writer's layout:
// plain decimals with ".0" while the point sits within 16 digits of the
// start (and no more than 5 zeros after it), else "de[-]x" / "d.ddde[-]x".
std::string write_double(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits += c;
    }
    if (digits == "0") return out + "0.0";
    int length = int(digits.size());
    int kk = exp + 1;  // where the decimal point goes, counted from the first digit
    if (length <= kk && kk <= 16) {
        out += digits + std::string(std::size_t(kk - length), '0') + ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, std::size_t(kk)) + "." + digits.substr(std::size_t(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0." + std::string(std::size_t(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::optional<std::string> proxy_tail(std::string_view method, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (auto s : segments) {
        if (!is_segment(s)) return std::nullopt;
    }
    bool allowed = false;
    if (method == "GET") {
        allowed = true;
    } else if (method == "POST") {
        allowed = segments.size() == 1 && segments[0] == "presence";
    } else if (method == "PATCH") {
        allowed = segments.size() == 2 && segments[0] == "notes";
    }
    if (!allowed) return std::nullopt;
    return std::string(path);
}

std::optional<std::string> id_string(const json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
        text = std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        text = std::to_string(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        text = write_double(value.get<double>());
    } else {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (!is_id_char(c)) return std::nullopt;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Credentials and the raw request

std::optional<Session> Credentials::session() const {
    std::string address = hub_url();
    auto tok = token();
    if (!tok) return std::nullopt;
    return Session{std::move(address), std::move(*tok)};
}

namespace {

std::optional<std::string> visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (!((c >= 32 && c <= 126) || c == 9)) return std::nullopt;
    }
    return std::string(value);
}

// Redirects are followed as a browser would, up to this many; the bearer
// token is dropped whenever one leaves the hub's origin.
constexpr int kMaxRedirects = 10;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// What each route's reply can legitimately hold, with room to spare. A reply
// is read no further than its bound, so a hub (or anything in its place)
// cannot make one reply cost more memory than that.
struct Bound {
    std::string_view method;
    std::string_view path;  // "*" stands for one id
    std::uint64_t bytes;
};
constexpr Bound kBounds[] = {
    {"GET", "me", 64 * kKiB},  // a name and a count
    // Lists of items, of which the status-bar menu shows five.
    {"GET", "focus", kMiB},
    {"GET", "needs_you", kMiB},
    // The new version, its upload slot and one entry per still sent.
    {"POST", "projects/*/versions", kMiB},
    // A batch of messages waiting to be sent.
    {"GET", "relay/outbox", 4 * kMiB},
    // Only the status is read; the body only ever shows in an error.
    {"POST", "presence", 64 * kKiB},
    {"POST", "relay/inbound", 64 * kKiB},
    {"POST", "relay/outbox/*/ack", 64 * kKiB},
    {"POST", "relay/heartbeat", 64 * kKiB},
};
// Anything else is a route of the bridge's proxy, whose replies go to the
// panel whole and unread.
constexpr std::uint64_t kOtherBound = 8 * kMiB;

bool path_matches(std::string_view path, std::string_view pattern) {
    for (;;) {
        auto ps = pattern.find('/');
        auto ss = path.find('/');
        auto want = pattern.substr(0, ps);
        auto have = path.substr(0, ss);
        if (want == "*" ? have.empty() : have != want) return false;
        if (ps == std::string_view::npos || ss == std::string_view::npos)
            return ps == std::string_view::npos && ss == std::string_view::npos;
        pattern.remove_prefix(ps + 1);
        path.remove_prefix(ss + 1);
    }
}

// The calls that must reach the hub at most once, each sent on a new
// connection (http::Request::fresh_connection): a hub, or a proxy before it,
// that acts on one and drops the connection unanswered must not get it again.
// A new connection costs a TLS handshake, so the other calls keep theirs:
// repeating them is harmless. Presence and the relay's heartbeat report a
// state, an ack names its message, and an inbound message carries the chat
// row it came from and is posted again by the relay itself until the hub
// answers.
struct Route {
    std::string_view method;
    std::string_view path;  // "*" stands for one id
};
constexpr Route kSentOnce[] = {
    {"POST", "projects/*/versions"},  // makes a new version each time
    // A panel's edit through the bridge's proxy: what it does to the note is
    // the panel's, and an edit is rare enough to pay for its connection.
    {"PATCH", "notes/*"},
};

bool sent_once(std::string_view method, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (const auto& r : kSentOnce)
        if (r.method == method && path_matches(path, r.path)) return true;
    return false;
}

// A reply's parse tree takes tens of bytes per value, so a dense body within
// its bound could still cost far more than the bound: at most one value (or
// member name) per 16 bytes of the bound is read.
jsonio::ParseOptions parse_options(const Raw& raw) {
    jsonio::ParseOptions opts;
    opts.max_values = raw.limit / 16;
    return opts;
}

}  // namespace

std::uint64_t reply_limit(std::string_view method, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (const auto& b : kBounds)
        if (b.method == method && path_matches(path, b.path)) return b.bytes;
    return kOtherBound;
}

HubError too_long(const Raw& raw) {
    return HubError::decode("reply body larger than " + std::to_string(raw.limit) + " bytes");
}

HubResult<Raw> request(const http::Client& client, const Session& session, std::string_view method,
                       std::string_view path, std::optional<std::string_view> query,
                       const std::optional<Body>& body, std::chrono::milliseconds timeout,
                       std::stop_token stop, std::function<bool(std::size_t)> room) {
    auto u = api_url(session.hub_url, path, query);
    if (!u) return tl::unexpected(u.error());

    http::Request req;
    req.method = std::string(method);
    req.url = u->href();
    req.headers.push_back({"Authorization", "Bearer " + session.token, true});
    if (body) {
        req.headers.push_back(
            {"Content-Type", body->content_type.value_or("application/json"), false});
        req.has_body = true;
        req.body = body->bytes;
    }
    req.timeout = timeout;
    req.max_redirects = kMaxRedirects;
    req.fresh_connection = sent_once(method, path);
    req.stop = std::move(stop);
    req.body_room = std::move(room);
    // The transfer stops once the body passes the bound.
    req.max_body = reply_limit(method, path);
    req.truncate_body = true;

    auto resp = client.send(req);
    if (!resp) return tl::unexpected(HubError::network(resp.error().text));

    Raw raw;
    raw.status = resp->status;
    if (auto ct = resp->header("content-type")) raw.content_type = visible_ascii(*ct);
    raw.body = std::move(resp->body);
    raw.limit = req.max_body;
    raw.cut = resp->truncated;
    return raw;
}

HubResult<Raw> raw_request(const http::Client& client, const Session& session,
                           std::string_view method, std::string_view path,
                           std::optional<std::string_view> query, const std::optional<Body>& body) {
    return request(client, session, method, path, query, body, kTimeout);
}

HubResult<> check(const Raw& raw) {
    if (raw.status >= 200 && raw.status <= 299) return {};
    // The hub's own words are cut as a plain body is: they end up in
    // one-line diagnostics and in replies to the panels.
    auto status = [&](std::string_view text) {
        std::string valid = utf8::lossy(text);
        return tl::unexpected(
            HubError::status_error(raw.status, std::string(utf8::prefix_chars(valid, 200))));
    };
    // A cut body is no whole document.
    if (!raw.cut) {
        jsonio::ParseOptions opts = parse_options(raw);
        opts.keep = {"/error/message"};
        auto parsed = jsonio::parse(raw.body, opts);
        if (parsed && parsed->is_object()) {
            auto err = parsed->find("error");
            if (err != parsed->end() && err->is_object()) {
                auto msg = err->find("message");
                if (msg != err->end() && msg->is_string())
                    return status(msg->get_ref<const std::string&>());
            }
        }
    }
    return status(raw.body);
}

// ---------------------------------------------------------------------------
// Records

namespace {

// Places errors in the reply's text. Only an error pays for the walk that
// finds its place, so reading a reply stays linear in its size.
class Layout {
  public:
    explicit Layout(std::string_view text) : text_(text) {}

    std::string at_end(const std::string& pointer) const {
        return " at " + jsonio::place(text_, jsonio::end_of(text_, pointer));
    }

  private:
    std::string_view text_;
};

// The keys a record knows, by the JSON pointer of their object with array
// indices as "*": a known key given twice is refused, other keys may repeat.
using KnownKeys = std::vector<std::pair<std::string_view, std::set<std::string, std::less<>>>>;

// Reads one record from `v` at `pointer`; errors carry the reader's place.
class Reader {
  public:
    explicit Reader(const Layout& layout) : layout_(layout) {}

    Result<const json*> object(const json& v, const std::string& pointer,
                               std::string_view name) const {
        if (!v.is_object())
            return fail("invalid type: " + jsonio::type_text(v) + ", expected struct " +
                        std::string(name) + layout_.at_end(pointer));
        return &v;
    }
    // Wraps a field reader's error with the place where it was found.
    template <class T>
    Result<T> field(Result<T> r, const json& obj, const std::string& pointer,
                    std::string_view key) const {
        if (r) return r;
        bool present = obj.contains(std::string(key));
        return fail(r.error() +
                    layout_.at_end(present ? pointer + "/" + std::string(key) : pointer));
    }
    Result<json> any(const json& obj, const std::string& pointer, std::string_view key) const {
        auto it = obj.find(std::string(key));
        if (it == obj.end())
            return fail("missing field `" + std::string(key) + "`" + layout_.at_end(pointer));
        return *it;
    }

  private:
    const Layout& layout_;
};

Result<Me> read_me(const json& doc, const Layout& layout) {
    Reader rd(layout);
    auto me = rd.object(doc, "", "Me");
    if (!me) return fail(me.error());
    auto user_it = doc.find("user");
    if (user_it == doc.end()) return fail("missing field `user`" + layout.at_end(""));
    auto user = rd.object(*user_it, "/user", "MeUser");
    if (!user) return fail(user.error());
    auto name =
        rd.field(jsonio::get_string(*user_it, "display_name"), *user_it, "/user", "display_name");
    if (!name) return fail(name.error());
    auto count = rd.field(jsonio::get_u32(doc, "needs_you_count"), doc, "", "needs_you_count");
    if (!count) return fail(count.error());
    return Me{MeUser{*name}, *count};
}

Result<VersionCreated> read_version_created(const json& doc, const Layout& layout) {
    Reader rd(layout);
    auto top = rd.object(doc, "", "VersionCreated");
    if (!top) return fail(top.error());
    VersionCreated out;

    auto v_it = doc.find("version");
    if (v_it == doc.end()) return fail("missing field `version`" + layout.at_end(""));
    auto ver = rd.object(*v_it, "/version", "VersionRef");
    if (!ver) return fail(ver.error());
    auto id = rd.any(*v_it, "/version", "id");
    if (!id) return fail(id.error());
    out.version.id = *id;
    auto s_it = v_it->find("stills");
    if (s_it != v_it->end()) {
        if (!s_it->is_array())
            return fail("invalid type: " + jsonio::type_text(*s_it) + ", expected a sequence" +
                        layout.at_end("/version/stills"));
        for (std::size_t i = 0; i < s_it->size(); ++i) {
            std::string p = "/version/stills/" + std::to_string(i);
            const json& el = (*s_it)[i];
            auto still = rd.object(el, p, "StillRef");
            if (!still) return fail(still.error());
            auto sid = rd.any(el, p, "id");
            if (!sid) return fail(sid.error());
            out.version.stills.push_back(StillRef{*sid});
        }
    }

    auto u_it = doc.find("upload");
    if (u_it == doc.end()) return fail("missing field `upload`" + layout.at_end(""));
    auto slot = rd.object(*u_it, "/upload", "UploadSlot");
    if (!slot) return fail(slot.error());
    auto u = rd.field(jsonio::get_string(*u_it, "url"), *u_it, "/upload", "url");
    if (!u) return fail(u.error());
    auto max = rd.field(jsonio::get_opt_u64(*u_it, "max_bytes"), *u_it, "/upload", "max_bytes");
    if (!max) return fail(max.error());
    out.upload = UploadSlot{*u, *max};
    return out;
}

const KnownKeys kMeKeys = {{"", {"user", "needs_you_count"}}, {"/user", {"display_name"}}};
const KnownKeys kVersionCreatedKeys = {{"", {"version", "upload"}},
                                       {"/version", {"id", "stills"}},
                                       {"/version/stills/*", {"id"}},
                                       {"/upload", {"url", "max_bytes"}}};
// The values each record's reader reads; the rest of a reply is read but not
// kept, so a large reply costs its reading time and not its tree.
const std::vector<std::string> kMeValues = {"/user/display_name", "/needs_you_count"};
const std::vector<std::string> kVersionCreatedValues = {"/version/id", "/version/stills/*/id",
                                                        "/upload/url", "/upload/max_bytes"};

template <class T, class F>
HubResult<T> decode_record(const Raw& raw, const KnownKeys& known,
                           const std::vector<std::string>& values, F read) {
    if (auto c = check(raw); !c) return tl::unexpected(c.error());
    if (raw.cut) return tl::unexpected(too_long(raw));
    jsonio::ParseOptions opts = parse_options(raw);
    opts.keep = values;
    opts.refuse_repeated = [&known](const jsonio::KeyPath& where, std::string_view key) {
        for (const auto& [pattern, keys] : known)
            if (keys.count(key) > 0 && where.is(pattern)) return true;
        return false;
    };
    auto doc = jsonio::parse(raw.body, opts);
    if (!doc) return tl::unexpected(HubError::decode(doc.error()));
    Layout layout(raw.body);
    auto rec = read(*doc, layout);
    if (!rec) return tl::unexpected(HubError::decode(rec.error()));
    return *rec;
}

}  // namespace

jsonio::ordered_json to_json_value(const MeUser& user) {
    jsonio::ordered_json j = jsonio::ordered_json::object();
    j["display_name"] = user.display_name;
    return j;
}

jsonio::ordered_json to_json_value(const Me& me) {
    jsonio::ordered_json j = jsonio::ordered_json::object();
    j["user"] = to_json_value(me.user);
    j["needs_you_count"] = me.needs_you_count;
    return j;
}

std::string write(const Me& me) {
    return jsonio::dump(to_json_value(me));
}

template <>
HubResult<json> decode<json>(const Raw& raw) {
    if (auto c = check(raw); !c) return tl::unexpected(c.error());
    if (raw.cut) return tl::unexpected(too_long(raw));
    auto doc = jsonio::parse(raw.body, parse_options(raw));
    if (!doc) return tl::unexpected(HubError::decode(doc.error()));
    return std::move(*doc);
}

template <>
HubResult<Me> decode<Me>(const Raw& raw) {
    return decode_record<Me>(raw, kMeKeys, kMeValues, read_me);
}

template <>
HubResult<VersionCreated> decode<VersionCreated>(const Raw& raw) {
    return decode_record<VersionCreated>(raw, kVersionCreatedKeys, kVersionCreatedValues,
                                         read_version_created);
}

// ---------------------------------------------------------------------------
// The client handle

HubResult<Raw> Hub::send(std::string_view method, std::string_view path,
                         std::optional<std::string_view> query, const std::optional<Body>& body,
                         const Limits& limits) const {
    auto s = creds_->session();
    if (!s) return tl::unexpected(HubError::not_signed_in());
    return request(*client_, *s, method, path, query, body, limits.timeout, limits.stop,
                   limits.room);
}

HubResult<Raw> Hub::raw(std::string_view method, std::string_view path,
                        std::optional<std::string_view> query, const std::optional<Body>& body,
                        const Limits& limits) const {
    auto r = send(method, path, query, body, limits);
    // Whoever takes the raw reply takes it as the whole reply.
    if (r && r->cut) return tl::unexpected(too_long(*r));
    return r;
}

HubResult<json> Hub::get_json(std::string_view path, std::optional<std::string_view> query,
                              std::chrono::milliseconds timeout, std::stop_token stop) const {
    auto s = creds_->session();
    if (!s) return tl::unexpected(HubError::not_signed_in());
    auto r = request(*client_, *s, "GET", path, query, std::nullopt, timeout, std::move(stop));
    if (!r) return tl::unexpected(r.error());
    return decode<json>(*r);
}

HubResult<> Hub::post_json(std::string_view path, const json& value) const {
    // Only the status counts; a long body is only ever shown in an error.
    auto r = send("POST", path, std::nullopt, Body{jsonio::dump(value), "application/json"});
    if (!r) return tl::unexpected(r.error());
    return check(*r);
}

HubResult<Me> Hub::me(const Limits& limits) const {
    auto r = send("GET", "me", std::nullopt, std::nullopt, limits);
    if (!r) return tl::unexpected(r.error());
    return decode<Me>(*r);
}

HubResult<VersionCreated> Hub::post_version(std::string_view project_id, const json& body,
                                            const Limits& limits) const {
    auto r = send("POST", "projects/" + std::string(project_id) + "/versions", std::nullopt,
                  Body{jsonio::dump(body), "application/json"}, limits);
    if (!r) return tl::unexpected(r.error());
    return decode<VersionCreated>(*r);
}

HubResult<VersionCreated> Hub::create_version(std::string_view project_id, std::string_view title,
                                              const Limits& limits) const {
    json body = json::object();
    body["title"] = std::string(title);
    return post_version(project_id, body, limits);
}

HubResult<VersionCreated> Hub::create_stills_version(std::string_view project_id,
                                                     std::string_view title,
                                                     const std::vector<std::string>& filenames,
                                                     const Limits& limits) const {
    json stills = json::array();
    for (const auto& name : filenames) stills.push_back(json{{"filename", name}});
    json body = json::object();
    body["kind"] = "stills";
    body["stills"] = std::move(stills);
    body["title"] = std::string(title);
    return post_version(project_id, body, limits);
}

HubResult<json> Hub::focus() const {
    return get_json("focus", std::nullopt, kStatusBarTimeout);
}

HubResult<json> Hub::needs_you() const {
    return get_json("needs_you", std::nullopt, kStatusBarTimeout);
}

HubResult<> Hub::relay_inbound(const json& body) const {
    return post_json("relay/inbound", body);
}

HubResult<json> Hub::relay_outbox(std::stop_token stop) const {
    return get_json("relay/outbox", "wait=" + std::to_string(kOutboxWaitSeconds), kOutboxTimeout,
                    std::move(stop));
}

HubResult<> Hub::relay_ack(std::string_view id, const json& body) const {
    return post_json("relay/outbox/" + std::string(id) + "/ack", body);
}

HubResult<> Hub::relay_heartbeat(const json& body) const {
    return post_json("relay/heartbeat", body);
}

}  // namespace hub
