// The bridge's fixed port (127.0.0.1:47630) is one per machine. Tests that
// run the program on it hold it for their whole run: a lock orders them
// across ctest runs and build trees (ctest's resource lock only orders one
// run), and a bound socket keeps the port out of the ephemeral range, so no
// other connection on the machine takes it as its local port while the test
// runs. A connection that took it earlier blocks every bind for as long as it
// lingers (TIME_WAIT), so the reservation waits for it to go.
#pragma once

#include <cstdint>

namespace testsupport {

inline constexpr std::uint16_t kBridgePort = 47630;

class BridgePort {
  public:
    BridgePort();
    ~BridgePort();
    BridgePort(const BridgePort&) = delete;
    BridgePort& operator=(const BridgePort&) = delete;

    // The lock is taken and the port reserved. The program binds beside the
    // reservation (both allow address reuse; only it listens).
    bool held() const { return locked_ && socket_ >= 0; }
    // Makes the reservation a listener, as another program holding the port
    // would be: the program's own bind then fails.
    bool listen();

  private:
    int lock_ = -1;
    int socket_ = -1;
    bool locked_ = false;
};

}  // namespace testsupport
