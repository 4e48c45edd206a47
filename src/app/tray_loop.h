// The status-bar loop: every 3 s it recomputes the menu and hands it to the
// native menu only when an entry changed; at most once a minute (the first
// time at once) it reads the hub's waiting count and focus items, and raises
// a notification when the count rose between two good reads. While the
// token's read at start is under way it reads nothing and the menu says it
// waits for the keychain; a token that comes (or changes) is read with at
// once, its sleep cut short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/tray.h"
#include "hub.h"
#include "result.h"
#include "runtime.h"
#include "uploads.h"

namespace app {

inline constexpr std::chrono::seconds kTrayTick{3};
inline constexpr std::chrono::seconds kHubReadEvery{60};

// The native menu of the status-bar item, as the loop sees it.
class TrayMenu {
  public:
    enum class Applied {
        Done,    // the item shows the entries now
        NoItem,  // there is no status-bar item: the menu was dropped
        Busy,    // the menu is open: nothing was changed, try again later
    };
    virtual ~TrayMenu() = default;
    // Builds a menu of `entries` and sets it on the item, then calls
    // `swapped` on the same thread before any choice in the new menu can be
    // handled. The error is the toolkit's text. May wait for the UI thread;
    // a stop ends that wait.
    virtual Result<Applied> apply(const std::vector<tray::Entry>& entries,
                                  const std::function<void()>& swapped, std::stop_token stop) = 0;
};

// What the loop reads and whom it tells, taken from the shared state.
struct TraySources {
    hub::Hub hub;
    std::function<std::optional<std::string>()> relay_line;  // none while the relay is off
    std::function<std::vector<uploads::UploadView>()> uploads;
    std::function<std::optional<std::string>()> staged_version;
    std::function<void(std::vector<std::optional<std::string>>)> publish_focus_urls;
    std::function<void(std::string)> notify;
    // Why the upload queue cannot be saved, while it cannot (may be unset).
    std::function<std::optional<std::string>()> uploads_unsaved;
};

// The sources of the running program, over its shared state.
TraySources tray_sources(const std::shared_ptr<AppState>& state,
                         std::function<void(std::string)> notify);

// The waiting count after a good read of `count`, and whether it rose above
// a known earlier one (which earns a notification).
struct CountStep {
    std::uint32_t count;
    bool notify;
};
CountStep next_count(std::optional<std::uint32_t> last, std::uint32_t count);

class TrayLoop {
  public:
    TrayLoop(TraySources sources, TrayMenu& menu, rt::LoopClock& clock = rt::steady_clock());

    // Runs ticks 3 s apart until `stop`; the first at once, and the next at
    // once when the token changes. An exception in a tick is reported and
    // the ticks go on (rt::keep_running).
    void run(std::stop_token stop);
    // One tick: the hub read when due (a minute after the last one, or the
    // token changed since), then the menu.
    void tick(std::stop_token stop);

    const std::vector<tray::Entry>& applied() const { return applied_; }

  private:
    // `changes`: the token's count of changes seen before the read.
    void read_hub(std::uint64_t changes);

    TraySources sources_;
    TrayMenu& menu_;
    rt::LoopClock& clock_;
    std::optional<std::uint32_t> count_;
    std::optional<std::vector<tray::FocusItem>> focus_;
    std::optional<rt::Clock::time_point> last_read_;
    // The token's count of changes at the last hub read, and at this tick.
    std::optional<std::uint64_t> read_changes_;
    std::uint64_t tick_changes_ = 0;
    std::vector<tray::Entry> applied_;
    std::vector<std::optional<std::string>> applied_urls_;
};

}  // namespace app
