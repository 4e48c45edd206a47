/*
 * Starts the desktop programs a test needs as child processes and talks to them through command
 * lines, signals and lines of output. Constructors return only once their peer has shown that it
 * is up, and throw otherwise, so a test can use it at once. The status item is read and clicked
 * through a Python helper run anew for each request, while a menu host stays alive and reports
 * what it does as JSON lines.
 */
#include "support/desktop.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "proc.h"
#include "support/paths.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

const std::string kPython = "/usr/bin/python3";

std::string helper() {
    return (source_dir() / "tests/support/dbusmenu.py").string();
}

std::vector<MenuRow> menu_rows(const nlohmann::json& rows) {
    std::vector<MenuRow> out;
    for (const auto& r : rows)
        out.push_back({r.at("id").get<int>(), r.at("type").get<std::string>(),
                       r.at("label").get<std::string>(), r.at("enabled").get<bool>()});
    return out;
}

}  // namespace

bool run_ok(const std::vector<std::string>& argv, std::string* out) {
    // The first element is the program and the rest are its arguments, so argv must not be empty:
    // at(0) throws if it is.
    proc::Command cmd{argv.at(0), {argv.begin() + 1, argv.end()}, std::nullopt, 60s};
    auto r = proc::run(cmd);
    // On failure the caller's out keeps its old content.
    if (!r || !r->success()) return false;
    if (out) *out = r->out;
    return true;
}

Xvfb::Xvfb(const std::string& screen) {
    // Xvfb writes the display number it picked to the given fd.
    server_ =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten",
                                                         "tcp", "-screen", "0", screen},
                                true);
    auto number = server_->read_line(30s);
    if (!number) throw std::runtime_error("Xvfb did not start");
    // The number comes without a colon: "99" becomes ":99".
    display_ = ":" + *number;
    ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    // The server is given time to end before DISPLAY is removed.
    server_->kill(SIGTERM);
    server_->wait(20s);
    ::unsetenv("DISPLAY");
}

DbusMock::DbusMock(std::vector<std::string> args, const std::string& bus_name) {
    std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Child>(argv);
    // A started process does not own its bus name yet, so the bus itself is asked until it says
    // true. Without this wait a test could call the name before anyone answers to it.
    bool up = eventually(
        [&] {
            std::string out;
            return run_ok({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.NameHasOwner", bus_name},
                          &out) &&
                   out.find("true") != std::string::npos;
        },
        60s);
    if (!up) throw std::runtime_error("dbusmock did not take " + bus_name);
}

DbusMock::~DbusMock() {
    process_->kill(SIGTERM);
    process_->wait(20s);
}

std::unique_ptr<DbusMock> DbusMock::notification_daemon(const std::filesystem::path& log,
                                                        const std::string& capabilities) {
    std::vector<std::string> args = {"--template", "notification_daemon", "-l", log.string()};
    if (!capabilities.empty()) {
        args.push_back("-p");
        // The template's parameters travel as one JSON object, such as {"capabilities":"body
        // actions"}.
        args.push_back(nlohmann::json{{"capabilities", capabilities}}.dump());
    }
    // The constructor is private, which rules out make_unique here.
    return std::unique_ptr<DbusMock>(new DbusMock(args, "org.freedesktop.Notifications"));
}

std::unique_ptr<DbusMock> DbusMock::status_notifier_watcher(
    const std::optional<std::string>& refuse) {
    std::vector<std::string> args = {
        "--template", (source_dir() / "tests/support/status_notifier_watcher.py").string()};
    if (refuse) {
        args.push_back("-p");
        args.push_back(nlohmann::json{{"refuse", *refuse}}.dump());
    }
    return std::unique_ptr<DbusMock>(new DbusMock(args, "org.kde.StatusNotifierWatcher"));
}

void store_device_token(const std::filesystem::path& dir, const std::string& token) {
    // Unlocking with a password creates the default collection; the daemon
    // leaves with the session bus.
    auto daemon = proc::run({"gnome-keyring-daemon",
                             {"--unlock", "--components=secrets", "--daemonize"},
                             std::string("test-password"),
                             30s});
    if (!daemon || !daemon->success()) throw std::runtime_error("no gnome-keyring");
    write_file(dir / "token", token);
    // An attempt that fails, dies from a signal or outlasts its wait counts as not stored, and
    // another follows while time remains.
    bool stored = eventually(
        [&] {
            // The path reaches the shell as $0, so spaces or quotes in it are not parsed as
            // script. The token goes in on standard input and so stays out of the argument list.
            Child store({"sh", "-c",
                         "exec secret-tool store --label=Sabrook user device-token server "
                         "io.orvane.desktop type plaintext <\"$0\" 2>/dev/null",
                         (dir / "token").string()});
            auto status = store.wait(60s);
            return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        },
        120s);
    if (!stored) throw std::runtime_error("the keyring did not take the token");
}

std::string MenuRow::shown() const {
    // GTK's rule, which dbusmenu hosts follow.
    std::string out;
    // A single underscore is dropped and a pair gives one: "_Save a__b" shows as "Save a_b". An
    // underscore at the very end is dropped too.
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '_') {
            out += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '_') {
            out += '_';
            // Steps over the second of the pair, which would otherwise be taken as the start of
            // another mark.
            ++i;
        }
    }
    return out;
}

std::string MenuRow::text() const {
    if (type == "separator") return "---";
    return shown() + (enabled ? "" : " (off)");
}

std::string PublishedItem::text() const {
    std::string out;
    for (const auto& r : rows) out += r.text() + "\n";
    return out;
}

std::optional<PublishedItem> read_status_item() {
    std::string out;
    // A helper that fails means no item, but output that is not JSON or lacks a field throws.
    if (!run_ok({kPython, helper(), "layout"}, &out)) return std::nullopt;
    auto j = nlohmann::json::parse(out);
    PublishedItem item;
    item.title = j.at("title").get<std::string>();
    item.item_is_menu = j.at("item_is_menu").get<bool>();
    item.tooltip = j.at("tooltip").get<std::string>();
    // Each icon is an array of width, height and digest, and the two vectors stay in step: entry i
    // of both describes the same icon.
    for (const auto& icon : j.at("icons")) {
        item.icon_sizes.emplace_back(icon[0], icon[1]);
        item.icon_digests.push_back(icon[2].get<std::string>());
    }
    item.rows = menu_rows(j.at("rows"));
    return item;
}

bool click_status_item(int id) {
    return status_menu_event(id, "clicked");
}

bool status_menu_event(int id, const std::string& event) {
    return run_ok({kPython, helper(), "event", std::to_string(id), event});
}

std::unique_ptr<Child> hold_status_menu_open(const std::string& how) {
    auto host =
        std::make_unique<Child>(std::vector<std::string>{kPython, helper(), "hold", how}, true);
    // A timeout gives an empty optional, which also differs from "open", so silence and a wrong
    // answer both throw.
    if (host->read_line(60s) != "open") throw std::runtime_error("the host did not open the menu");
    return host;
}

bool activate_status_item(int x, int y) {
    return run_ok({kPython, helper(), "activate", std::to_string(x), std::to_string(y)});
}

std::vector<std::string> registered_status_items() {
    std::string out;
    // An empty list can mean that the helper failed as well as that nothing is registered.
    if (!run_ok({kPython, helper(), "registered"}, &out)) return {};
    return nlohmann::json::parse(out).get<std::vector<std::string>>();
}

bool click_status_item_in_group(int id) {
    return run_ok({kPython, helper(), "click-group", std::to_string(id)});
}

MenuHost::MenuHost(const std::string& kind) {
    host_ = std::make_unique<Child>(
        std::vector<std::string>{kPython, (source_dir() / "tests/support/menu_host.py").string(),
                                 kind},
        true);
    // The host looks once by itself at its start, so rows() is filled before the constructor
    // returns.
    read_until("looked");
}

MenuHost::~MenuHost() {
    host_->kill(SIGTERM);
    host_->wait(20s);
}

void MenuHost::read_until(const std::string& key, const std::string& value) {
    // Lines other than the awaited one are not lost: each updates the rows or the count of
    // closings before the test for the end. The 60 s apply to each line, not to the whole wait.
    for (;;) {
        auto line = host_->read_line(60s);
        if (!line) throw std::runtime_error("the menu host did not answer");
        auto j = nlohmann::json::parse(*line);
        if (j.contains("closed") && j["closed"] == "change") ++closed_by_changes_;
        if (j.contains("looked")) rows_ = menu_rows(j["looked"]);
        // An empty value accepts the key with whatever it holds.
        if (j.contains(key) && (value.empty() || j[key] == value)) return;
    }
}

const std::vector<MenuRow>& MenuHost::look() {
    host_->kill(SIGUSR2);
    read_until("looked");
    return rows_;
}

void MenuHost::close() {
    host_->kill(SIGUSR1);
    // Waiting for "user" passes over a "closed" line whose reason is "change", which is counted
    // instead.
    read_until("closed", "user");
}

}  // namespace testsupport
