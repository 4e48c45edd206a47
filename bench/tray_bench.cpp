// The program idle for 60 s with its status-bar loop (and the rest of its
// menus and loops) running against a local hub that answers, beside the same
// program started without them, both in the same run: CPU time and resident
// memory of each, read from /proc.
//
// Run under a session bus of its own (it starts Xvfb and a status-notifier
// watcher there, so the status-bar item is really published):
//   dbus-run-session -- build/bench/tray_bench [seconds]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "gui/shell_menus.h"
#include "settings.h"
#include "support/desktop.h"
#include "support/http_server.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One copy of the program, set up as the real one is; with `loops` it also
// gets its menus, status-bar item and loops.
int child(bool loops, const std::string& hub_url, const fs::path& dir) {
    fs::create_directories(dir / "data/com.sabrook.desktop");
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    settings::Settings s = settings::defaults();
    s.hub_url = hub_url;
    if (!settings::AppCreds::write(dir / "data/com.sabrook.desktop/settings.json", s)) return 1;
    int argc = 1;
    char arg0[] = "sabrook";
    char* argv[] = {arg0, nullptr};
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    app::Seams seams;
    seams.tokens = std::make_shared<settings::MemoryStore>("bench-token");
    seams.bridge_port = 0;  // two copies run at once
    auto running = app::setup(seams);
    if (!running) return 1;
    if (loops) app::start_menus_and_loops(**running);
    return QApplication::exec();
}

struct Sample {
    double cpu_s = 0;  // user + system
    long rss_kib = 0;
    long hwm_kib = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name, which ends with the last ")".
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    s.cpu_s = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::stol(line.substr(6));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child")
        return child(std::string(argv[2]) == "loops", argv[3], argv[4]);
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::cerr << "run under dbus-run-session\n";
        return 2;
    }

    testsupport::Xvfb x;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    auto watcher = testsupport::DbusMock::status_notifier_watcher();
    testsupport::TempDir dir;
    auto notes = testsupport::DbusMock::notification_daemon(dir / "notes.log");
    std::atomic<int> reads{0};
    testsupport::HttpServer hub([&](const testsupport::HttpRequest& r) {
        ++reads;
        if (r.target == "/api/v1/me")
            return testsupport::HttpResponse{
                200, {}, R"({"user":{"display_name":"Ann"},"needs_you_count":2})"};
        if (r.target == "/api/v1/focus")
            return testsupport::HttpResponse{
                200, {}, R"({"items":[{"title":"Grade reel","url":"/p/1"}]})"};
        return testsupport::HttpResponse{200, {}, "{}"};
    });

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    testsupport::Child with({self, "--child", "loops", hub.base_url(), (dir / "with").string()});
    testsupport::Child without(
        {self, "--child", "none", hub.base_url(), (dir / "without").string()});
    // Start-up and the first hub read are not idle time.
    std::this_thread::sleep_for(10s);
    auto with0 = sample(with.pid()), without0 = sample(without.pid());
    int reads0 = reads;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto with1 = sample(with.pid()), without1 = sample(without.pid());
    int requests = reads - reads0;

    std::printf("idle %d s, hub requests in that time: %d\n", seconds, requests);
    std::printf("%-28s %10s %8s %10s %10s\n", "", "CPU s", "% core", "RSS MiB", "peak MiB");
    auto row = [&](const char* name, Sample a, Sample b) {
        double cpu = b.cpu_s - a.cpu_s;
        std::printf("%-28s %10.3f %8.3f %10.1f %10.1f\n", name, cpu, 100.0 * cpu / seconds,
                    b.rss_kib / 1024.0, b.hwm_kib / 1024.0);
    };
    row("with menus and loops", with0, with1);
    row("without them", without0, without1);
    with.kill(SIGTERM);
    without.kill(SIGTERM);
    with.wait(10s);
    without.wait(10s);
    return 0;
}
