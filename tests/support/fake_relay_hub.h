// A hub that answers the relay's four endpoints (inbound, outbox, ack,
// heartbeat) on a loopback port, records every request, and fails on demand.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub.h"
#include "support/http_server.h"

namespace testsupport {

// The hub address and a token, fixed.
class StaticCredentials : public hub::Credentials {
  public:
    StaticCredentials(std::string url, std::optional<std::string> token)
        : url_(std::move(url)), token_(std::move(token)) {}
    std::string hub_url() const override { return url_; }
    std::optional<std::string> token() const override { return token_; }

  private:
    std::string url_;
    std::optional<std::string> token_;
};

class FakeRelayHub {
  public:
    struct Request {
        std::string method;
        std::string target;  // as sent, "/api/v1/relay/..."
        std::string body;
    };
    // One injected answer: a status with an error message (2xx: no body
    // needed), or a reply that never comes.
    struct Answer {
        int status = 200;
        std::string body;
        bool hang = false;
    };
    static Answer error(int status, const std::string& message);

    FakeRelayHub();

    // A client of this hub, signed in.
    hub::Hub client() const;
    // A client of this hub with the given credentials.
    hub::Hub client(std::shared_ptr<const hub::Credentials> creds) const;
    std::string url() const;

    // Answers used in order, one per request of that kind; when a queue is
    // empty the endpoint answers 200 (the outbox: an empty list).
    void push_inbound(Answer a);
    void push_outbox(Answer a);
    void push_ack(Answer a);
    void push_heartbeat(Answer a);

    // Requests whose path starts with "/api/v1/" + `path`.
    std::vector<Request> requests(const std::string& path) const;
    std::vector<std::string> bodies(const std::string& path) const;
    std::size_t count(const std::string& path) const { return requests(path).size(); }

  private:
    HttpResponse handle(const HttpRequest& r);

    mutable std::mutex m_;
    std::vector<Request> requests_;
    std::deque<Answer> inbound_, outbox_, ack_, heartbeat_;
    std::unique_ptr<HttpServer> server_;
    http::ClientPtr http_;
};

// Waits until `ready` holds, checking every few milliseconds, at most `limit`.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Diagnostic lines collected from several threads.
class Lines {
  public:
    std::function<void(std::string_view)> sink();
    std::vector<std::string> all() const;
    std::size_t count(const std::string& line) const;
    std::size_t count_prefix(const std::string& prefix) const;

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
