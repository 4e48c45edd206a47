// Real desktop peers for the shell's tests, each owned by the test that
// starts it: an X server (Xvfb), python3-dbusmock stand-ins on the test's
// own session bus (a notification server, a status-notifier watcher that
// lets Qt publish its status-bar item over D-Bus), and a reader and clicker
// of that item's menu (com.canonical.dbusmenu).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tus_server.h"

namespace testsupport {

// Xvfb on a display it picks itself; DISPLAY points at it while it lives.
class Xvfb {
  public:
    explicit Xvfb(const std::string& screen = "1024x700x24");
    ~Xvfb();
    const std::string& display() const { return display_; }

  private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// One dbusmock process on the session bus (Debian's python3, whatever
// python3 comes first on PATH).
class DbusMock {
  public:
    // The notification server; every call is logged to `log`. Empty
    // `capabilities`: the template's own (with "body-markup"); else a
    // space-separated list such as "body actions".
    static std::unique_ptr<DbusMock> notification_daemon(const std::filesystem::path& log,
                                                         const std::string& capabilities = "");
    // org.kde.StatusNotifierWatcher with a host registered, as a panel runs
    // it; the status-bar item registers with it. With `refuse`, every
    // registration fails with that error text.
    static std::unique_ptr<DbusMock> status_notifier_watcher(
        const std::optional<std::string>& refuse = std::nullopt);

    ~DbusMock();

  private:
    DbusMock(std::vector<std::string> args, const std::string& bus_name);
    std::unique_ptr<Child> process_;
};

// The status-bar item's menu as the desktop reads it.
struct MenuRow {
    int id = 0;         // the dbusmenu id, for click()
    std::string type;   // "standard" or "separator"
    std::string label;  // as published ("_" marks the access key, "__" is "_")
    bool enabled = true;
    std::string shown() const;  // the label as a panel shows it
    std::string text() const;   // "shown" or "shown (off)" or "---"
};
struct PublishedItem {
    std::string title;
    bool item_is_menu = false;
    std::string tooltip;
    std::vector<std::pair<int, int>> icon_sizes;  // width, height
    std::vector<std::string> icon_digests;        // SHA-256 of each one's pixels, hex
    std::vector<MenuRow> rows;
    std::string text() const;  // one row a line
};

// The one status-bar item on the session bus, or nothing when none is
// published (yet).
std::optional<PublishedItem> read_status_item();
// Clicks the row with that id, waiting for the item's reply.
bool click_status_item(int id);
// Sends a dbusmenu event ("opened", "closed", "clicked") as a host does.
bool status_menu_event(int id, const std::string& event);
// A host that announces the menu ("about-to-show" or "opened") and never
// closes it; it goes away when the returned process ends.
std::unique_ptr<Child> hold_status_menu_open(const std::string& how);
// A click on the item itself (StatusNotifierItem Activate).
bool activate_status_item(int x, int y);
// The bus names of every item that registered with the (mock) watcher.
std::vector<std::string> registered_status_items();
// Clicks the row with that id as libdbusmenu-gtk hosts do (EventGroup).
bool click_status_item_in_group(int id);

// A panel's menu of the status-bar item, modelled on the library it uses
// (tests/support/menu_host.py): "gtk" announces every look with
// AboutToShowGroup and never says "opened" or "closed"; "qt" says
// AboutToShow and "opened" at every look, "closed" when the menu goes, and
// closes an open menu when the layout changes. It looks at the menu when it
// starts; it reads the layout only when it looks. Blocking: call it off the
// thread that runs the item's event loop.
class MenuHost {
  public:
    explicit MenuHost(const std::string& kind);
    ~MenuHost();
    // Looks again; the rows it shows now.
    const std::vector<MenuRow>& look();
    // What it showed at its last look.
    const std::vector<MenuRow>& rows() const { return rows_; }
    // The user closes the menu.
    void close();
    // How often it closed an open menu because the layout changed, as far
    // as its output has been read.
    int closed_by_changes() const { return closed_by_changes_; }

  private:
    void read_until(const std::string& key, const std::string& value = "");
    std::unique_ptr<Child> host_;
    std::vector<MenuRow> rows_;
    int closed_by_changes_ = 0;
};

// gnome-keyring on the session bus, unlocked, holding `token` where the
// program looks for its device token.
void store_device_token(const std::filesystem::path& dir, const std::string& token);

// Runs a program to its end (60 s at most); true when it exited 0.
bool run_ok(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace testsupport
