// The local plugin bridge: the loopback HTTP API that editor panels call to
// send a version or stills, follow their uploads, list the plugins and make
// a few allow-listed hub calls with the program's token. The HTTP layer and
// the guard are in bridge_http.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bridge_http.h"
#include "hub.h"

namespace runner {
class Runner;
}
namespace plugins {
class Plugins;
}

namespace bridge {

// What every request sees; all three are shared handles.
struct BridgeState {
    hub::Hub hub;
    std::shared_ptr<runner::Runner> runner;
    std::shared_ptr<::plugins::Plugins> plugins;
};

// The reply for a failed hub call: 401 not_signed_in, 502 hub_unreachable,
// or hub_error with the hub's status and message.
Reply hub_err(const hub::HubError& e);

// The routes that wait give their hub calls only the time `call` leaves
// (at most the hub client's 15 s) and abandon them when it is stopped (the
// reply is then abandoned; what needs no hub is answered as usual); a file
// look-up is waited for at most 5 s, stopped or not, and one not done by
// then counts as failed; one never begun because every look-up thread was
// taken is answered busy(), as it says nothing of the file.

// GET /v1/status: signed in or not, the hub address, every upload.
Reply status(const BridgeState& state, const Call& call = {});
// The status from what the program knows without the hub: the hub address
// and every upload, not signed in (as when the hub does not answer in
// time). Answered when no worker can take a status request in its time.
Reply status_local(const BridgeState& state);
// GET /v1/plugins: the plugin manager's summary.
Reply plugins(const BridgeState& state);
// /v1/hub/{*path}: an allow-listed hub call, the hub's reply passed on.
Reply proxy(const BridgeState& state, const ProxyRequest& request, const Call& call = {});
// POST /v1/send-version and /v1/send-stills with the raw request body.
Reply send_version(const BridgeState& state, std::string_view body, const Call& call = {});
Reply send_stills(const BridgeState& state, std::string_view body, const Call& call = {});

// The five routes over `state`, for the HTTP layer (which puts the guard
// in front of them).
std::shared_ptr<const Router> router(BridgeState state);

// The bridge task: raises the descriptor limit, binds 127.0.0.1 at `port`
// and serves until the process ends. A failed bind prints "bridge: cannot bind 127.0.0.1:PORT:
// {err}" and returns; so does a failure while serving ("bridge stopped: {err}").
void serve(BridgeState state, std::uint16_t port = kPort);

}  // namespace bridge
