/*
 * Plays the hub for tests: the test queues answers, and handle(), called on the HTTP server's
 * connection threads, records each request and takes the next answer queued for its route. A
 * request never waits for an answer, so one must be pushed before the request it is meant for
 * arrives. The request log and the four queues share one mutex, because the test thread and the
 * server threads use them at the same time. The line collector at the end guards its list in the
 * same way with its own mutex.
 */
#include "support/fake_relay_hub.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "jsonio.h"

namespace testsupport {

FakeRelayHub::Answer FakeRelayHub::error(int status, const std::string& message) {
    // Each inner pair of braces is a key and its value: error(503, "busy") carries
    // {"error":{"message":"busy"}}, the shape that the 404 in handle() also has.
    jsonio::json body = {{"error", {{"message", message}}}};
    return Answer{status, jsonio::dump(body), false};
}

FakeRelayHub::FakeRelayHub() {
    // Requests can arrive from here on. The log and the queues are declared before server_, so
    // they exist by now and are destroyed only after the server has joined its threads.
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); });
    auto client = http::Client::create();
    if (!client) throw std::runtime_error(client.error());
    http_ = *client;
}

hub::Hub FakeRelayHub::client() const {
    return hub::Hub(http_, std::make_shared<StaticCredentials>(server_->base_url(), "t0ken"));
}

hub::Hub FakeRelayHub::client(std::shared_ptr<const hub::Credentials> creds) const {
    return hub::Hub(http_, std::move(creds));
}

std::string FakeRelayHub::url() const {
    return server_->base_url();
}

void FakeRelayHub::push_inbound(Answer a) {
    std::lock_guard l(m_);
    inbound_.push_back(std::move(a));
}
void FakeRelayHub::push_outbox(Answer a) {
    std::lock_guard l(m_);
    outbox_.push_back(std::move(a));
}
void FakeRelayHub::push_ack(Answer a) {
    std::lock_guard l(m_);
    ack_.push_back(std::move(a));
}
void FakeRelayHub::push_heartbeat(Answer a) {
    std::lock_guard l(m_);
    heartbeat_.push_back(std::move(a));
}

HttpResponse FakeRelayHub::handle(const HttpRequest& r) {
    std::optional<Answer> a;
    bool outbox = false;
    {
        std::lock_guard l(m_);
        requests_.push_back({r.method, r.target, r.body});
        auto take = [&](std::deque<Answer>& q) {
            if (q.empty()) return;
            a = std::move(q.front());
            q.pop_front();
        };
        const std::string& t = r.target;
        // The test for "outbox/" must come before the one for "outbox", which is a prefix of it:
        // "/api/v1/relay/outbox/7" takes from ack_, while "/api/v1/relay/outbox?x=1" takes from
        // outbox_.
        if (t.rfind("/api/v1/relay/inbound", 0) == 0) {
            take(inbound_);
        } else if (t.rfind("/api/v1/relay/outbox/", 0) == 0) {
            take(ack_);
        } else if (t.rfind("/api/v1/relay/outbox", 0) == 0) {
            outbox = true;
            take(outbox_);
        } else if (t.rfind("/api/v1/relay/heartbeat", 0) == 0) {
            take(heartbeat_);
        } else {
            return HttpResponse{404, {}, "{\"error\":{\"message\":\"no route\"}}"};
        }
    }
    if (!a) a = Answer{200, outbox ? "{\"messages\":[]}" : "", false};
    HttpResponse resp;
    resp.status = a->status;
    resp.hang = a->hang;
    resp.body = a->body;
    resp.headers.push_back({"Content-Type", "application/json"});
    return resp;
}

// Matching is by prefix, so "relay/outbox" also returns the requests under "relay/outbox/". The
// result is a copy, usable after the lock is gone.
std::vector<FakeRelayHub::Request> FakeRelayHub::requests(const std::string& path) const {
    const std::string prefix = "/api/v1/" + path;
    std::lock_guard l(m_);
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
}

std::vector<std::string> FakeRelayHub::bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : requests(path)) out.push_back(r.body);
    return out;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the clock, so the condition is tested at least once even with a zero
        // limit, and once more after the last sleep.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::function<void(std::string_view)> Lines::sink() {
    // The function keeps a pointer to this object, which must outlive every holder of it. The text
    // is copied, so the caller's view may expire.
    return [this](std::string_view line) {
        std::lock_guard l(m_);
        lines_.emplace_back(line);
    };
}

std::vector<std::string> Lines::all() const {
    std::lock_guard l(m_);
    return lines_;
}

std::size_t Lines::count(const std::string& line) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t Lines::count_prefix(const std::string& prefix) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](auto& s) { return s.rfind(prefix, 0) == 0; }));
}

}  // namespace testsupport
