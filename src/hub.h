// The hub's REST API client: address rules, the one request builder, reply
// records and the endpoints the program calls. Every call reads the hub
// address and the device token anew, so a saved change applies to the next
// call without rebuilding anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "jsonio.h"
#include "result.h"
#include "runtime.h"
#include "url.h"

namespace hub {

using json = jsonio::json;

// ---------------------------------------------------------------------------
// Errors

struct HubError {
    enum class Kind {
        NotSignedIn,  // no device token: nothing was sent
        BadUrl,       // the hub address or a URL built from it is unusable
        Network,      // no reply, or its body could not be read
        Status,       // the reply's status lies outside 200..299
        Decode,       // the reply's body is not the expected JSON
    };
    Kind kind = Kind::NotSignedIn;
    std::string detail;        // BadUrl, Network, Decode
    std::uint16_t status = 0;  // Status
    std::string message;       // Status: the hub's message

    static HubError not_signed_in() { return {Kind::NotSignedIn, {}, 0, {}}; }
    static HubError bad_url(std::string detail) { return {Kind::BadUrl, std::move(detail), 0, {}}; }
    static HubError network(std::string detail) {
        return {Kind::Network, std::move(detail), 0, {}};
    }
    static HubError status_error(std::uint16_t status, std::string message) {
        return {Kind::Status, {}, status, std::move(message)};
    }
    static HubError decode(std::string detail) { return {Kind::Decode, std::move(detail), 0, {}}; }

    // The display text, rendered from the catalog active now
    // ("error.hub.not_signed_in", "error.hub.bad_url", "error.hub.network",
    // "error.hub.status", "error.hub.decode").
    std::string text() const;

    bool operator==(const HubError&) const = default;
};

template <class T = void>
using HubResult = tl::expected<T, HubError>;

// ---------------------------------------------------------------------------
// Addresses and identifiers (pure; any thread)

// Trims, parses, requires http(s) with a host, and gives the ASCII origin
// ("https://host[:port]"). BadUrl carries the parser's text, or the rendered
// "error.hub.bad_url_scheme".
HubResult<std::string> normalize_hub_url(std::string_view typed);

// `base` with its path replaced by "/api/v1/" + `path` (leading slashes
// removed) and its query replaced by `query` (none or empty: no "?").
HubResult<url::Url> api_url(std::string_view base, std::string_view path,
                            std::optional<std::string_view> query = std::nullopt);

// `reference` resolved against `base`, fully serialized.
HubResult<std::string> resolve_hub_url(std::string_view base, std::string_view reference);

// The allow-list of the bridge's hub proxy: the path without its leading
// slashes when `method` may go there, else none.
std::optional<std::string> proxy_tail(std::string_view method, std::string_view path);

// A JSON string or number as URL-safe id text ([A-Za-z0-9_-]+), else none.
std::optional<std::string> id_string(const json& value);

// ---------------------------------------------------------------------------
// Credentials and the raw request

// The address and token one call uses, copied at its start.
struct Session {
    std::string hub_url;
    std::string token;
};

// Where the client learns the hub address and the device token.
class Credentials {
  public:
    virtual ~Credentials() = default;
    // Always an address (the settings always hold one).
    virtual std::string hub_url() const = 0;
    // The device token, or none when none is stored.
    virtual std::optional<std::string> token() const = 0;
    // Both, when a token is present. A source whose address and token change
    // together overrides this to read them as one pair.
    virtual std::optional<Session> session() const;

    // Moves on whenever the token may have changed (read at start, saved,
    // removed): a loop that found no token waits on it beside its own
    // sleep, so it goes again as soon as one comes.
    // A source that stands for another one gives that one's.
    virtual const rt::Changes& token_changes() const { return token_changes_; }
    // True while there is no token only because its read at start has not
    // ended (a keychain that is locked or slow to answer).
    virtual bool token_pending() const { return false; }
    // Whether a call that found no token may say "not signed in", given the
    // count of token_changes() taken before it: not while the read at start
    // is under way, nor when the token changed after that look (the call
    // simply goes again).
    bool no_token_is_verdict(std::uint64_t seen) const {
        // Pending first: a source moves the count before it stops pending.
        return !token_pending() && token_changes().count() == seen;
    }

  protected:
    // For sources: called with the new token in place, before token_pending
    // can say false because of it.
    void token_changed() const { token_changes_.advance(); }

  private:
    mutable rt::Changes token_changes_;
};

// One reply as it came.
struct Raw {
    std::uint16_t status = 0;
    // The first Content-Type when its value is visible ASCII and tabs only.
    std::optional<std::string> content_type;
    std::string body;
    // The most its route's reply may hold (reply_limit), 0 for no bound;
    // reading stopped there, and `cut` says the body holds only its first
    // `limit` bytes. A cut body is never taken for the whole reply.
    std::uint64_t limit = 0;
    bool cut = false;
};

// The most a reply of `method` `path` (an API path) can legitimately hold;
// see the table in hub.cpp. A reply over it is not read further.
std::uint64_t reply_limit(std::string_view method, std::string_view path);

// A request body; without a content type it goes as "application/json".
struct Body {
    std::string bytes;
    std::optional<std::string> content_type;
};

inline constexpr std::chrono::milliseconds kTimeout{std::chrono::seconds(15)};

// What one call may spend: at most `timeout`, and a stop request abandons it
// (for callers whose own time is bounded, such as the bridge's routes).
struct Limits {
    std::chrono::milliseconds timeout = kTimeout;
    std::stop_token stop;
    // When set, asked before the reply's body grows in memory (see
    // http::Request::body_room); a refusal fails the call as Network.
    std::function<bool(std::size_t)> room;
};

// The one request builder: sends `method` to api_url(session.hub_url, path,
// query) with the bearer token, bounded by `timeout`, and gives the reply
// whatever its status, its body read up to reply_limit(method, path) (Raw's
// `cut`). Fails with BadUrl (nothing sent) or Network.
HubResult<Raw> request(const http::Client& client, const Session& session, std::string_view method,
                       std::string_view path, std::optional<std::string_view> query,
                       const std::optional<Body>& body, std::chrono::milliseconds timeout,
                       std::stop_token stop = {}, std::function<bool(std::size_t)> room = {});

// request() with the 15 s timeout.
HubResult<Raw> raw_request(const http::Client& client, const Session& session,
                           std::string_view method, std::string_view path,
                           std::optional<std::string_view> query = std::nullopt,
                           const std::optional<Body>& body = std::nullopt);

// Passes a 2xx status; otherwise Status with the hub's message: the text
// at "error"."message" of a JSON body, else the body as text, either cut to
// its first 200 characters.
HubResult<> check(const Raw& raw);

// The Decode error of a body longer than its route's bound.
HubError too_long(const Raw& raw);

// ---------------------------------------------------------------------------
// Records (read from the hub's JSON; unknown keys ignored, known keys once)

struct MeUser {
    std::string display_name;
};

struct Me {
    MeUser user;
    std::uint32_t needs_you_count = 0;
};

struct StillRef {
    json id;  // any JSON value, null included; see id_string
};

struct VersionRef {
    json id;
    std::vector<StillRef> stills;  // empty when the key is missing
};

struct UploadSlot {
    std::string url;                         // tus creation URL, maybe relative
    std::optional<std::uint64_t> max_bytes;  // none: no limit
};

struct VersionCreated {
    VersionRef version;
    UploadSlot upload;
};

// Written forms: {"user":{"display_name":"…"},"needs_you_count":N}.
jsonio::ordered_json to_json_value(const Me& me);
jsonio::ordered_json to_json_value(const MeUser& user);
std::string write(const Me& me);  // compact

// check(), then the whole body as one JSON document of the wanted type.
// Defined for json, Me and VersionCreated.
template <class T>
HubResult<T> decode(const Raw& raw);
template <>
HubResult<json> decode<json>(const Raw& raw);
template <>
HubResult<Me> decode<Me>(const Raw& raw);
template <>
HubResult<VersionCreated> decode<VersionCreated>(const Raw& raw);

// ---------------------------------------------------------------------------
// The client handle: cheap to copy, copies share the HTTP client and the
// credentials.

inline constexpr std::chrono::milliseconds kStatusBarTimeout{std::chrono::seconds(10)};
inline constexpr int kOutboxWaitSeconds = 25;
inline constexpr std::chrono::milliseconds kOutboxTimeout{std::chrono::seconds(40)};

class Hub {
  public:
    Hub(http::ClientPtr client, std::shared_ptr<const Credentials> creds)
        : client_(std::move(client)), creds_(std::move(creds)) {}

    const http::ClientPtr& client() const { return client_; }
    const std::shared_ptr<const Credentials>& creds() const { return creds_; }

    // The session's raw reply, any status; NotSignedIn, BadUrl or Network,
    // or Decode when the body is longer than its route's bound.
    HubResult<Raw> raw(std::string_view method, std::string_view path,
                       std::optional<std::string_view> query = std::nullopt,
                       const std::optional<Body>& body = std::nullopt,
                       const Limits& limits = {}) const;

    // GET with the caller's timeout, decoded as a JSON value.
    HubResult<json> get_json(std::string_view path, std::optional<std::string_view> query,
                             std::chrono::milliseconds timeout, std::stop_token stop = {}) const;

    // POST of the compact JSON value; only the status is looked at.
    HubResult<> post_json(std::string_view path, const json& value) const;

    // GET me.
    HubResult<Me> me(const Limits& limits = {}) const;

    // POST projects/{project_id}/versions with `body`; the id is id_string text.
    HubResult<VersionCreated> post_version(std::string_view project_id, const json& body,
                                           const Limits& limits = {}) const;
    // {"title": title}
    HubResult<VersionCreated> create_version(std::string_view project_id, std::string_view title,
                                             const Limits& limits = {}) const;
    // {"kind":"stills","stills":[{"filename":…},…],"title":title}, files in order.
    HubResult<VersionCreated> create_stills_version(std::string_view project_id,
                                                    std::string_view title,
                                                    const std::vector<std::string>& filenames,
                                                    const Limits& limits = {}) const;

    // The status bar's reads (10 s): GET focus, and GET needs_you after focus
    // answered 404.
    HubResult<json> focus() const;
    HubResult<json> needs_you() const;

    // The relay's calls. The outbox long-poll waits up to 25 s on the hub
    // (40 s timeout); a stop request abandons it.
    HubResult<> relay_inbound(const json& body) const;
    HubResult<json> relay_outbox(std::stop_token stop = {}) const;
    HubResult<> relay_ack(std::string_view id, const json& body) const;
    HubResult<> relay_heartbeat(const json& body) const;

  private:
    // raw() that leaves a cut body to the caller.
    HubResult<Raw> send(std::string_view method, std::string_view path,
                        std::optional<std::string_view> query, const std::optional<Body>& body,
                        const Limits& limits = {}) const;

    http::ClientPtr client_;
    std::shared_ptr<const Credentials> creds_;
};

}  // namespace hub
