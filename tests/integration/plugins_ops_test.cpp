// The plugin manager against a hub on a loopback port and fake macOS tools:
// refresh, install, update and remove end to end, the digest check, and the
// install lock's arrival order.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/plugins_loop.h"
#include "plugins/plugins.h"
#include "support/http_server.h"
#include "support/paths.h"
#include "support/plugin_hub.h"
#include "support/plugin_tools.h"
#include "support/step_clock.h"
#include "support/tus_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::folder_install;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::PluginTools;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::upia_install;
using testsupport::write_file;

namespace {

const std::string kDest = testsupport::kPanelDest;

struct Mac {
    TempDir t;
    PluginTools fakes;
    testsupport::PluginHub hub;
    std::shared_ptr<http::Client> client = *http::Client::create();
    std::shared_ptr<plugins::Plugins> p =
        plugins::Plugins::load(t / "data/plugins.json", t / "Applications", t / "home",
                               t / "data/plugin-downloads", fakes.tools());
    fs::path dest = t / "home/Library/Application Support/Adobe/CEP/extensions/com.sabrook.panel";

    std::string url() const { return hub.url(); }
    void app(const std::string& name) { testsupport::host_app(t / "Applications", name); }
    std::string panel_zip(const std::string& text) {
        return testsupport::panel_zip(t.path(), text);
    }
};

constexpr auto* entry = &testsupport::plugin_entry;

}  // namespace

TEST(PluginOps, InstallUpdateAndRemoveEndToEnd) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025");
    auto v1 = mac.panel_zip("v1");
    mac.hub.put("/updates/plugins/panel-1.zip", v1);
    mac.hub.manifest({entry("premiere", "1.0.0", "panel-1.zip", v1, folder_install())});

    EXPECT_TRUE(mac.p->views().empty());
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url() + "//"));
    auto views = mac.p->views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].action, "install");

    auto done = mac.p->install(*mac.client, mac.url(), "premiere");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->host_name, "premiere app");
    EXPECT_EQ(done->version, "1.0.0");
    EXPECT_TRUE(done->debug_mode);
    EXPECT_EQ(read_file(mac.dest / "index.html"), "v1");
    EXPECT_FALSE(fs::exists(mac.dest.parent_path() / "__MACOSX"));
    // The download is gone, its host folder stays.
    auto folder = mac.t / "data/plugin-downloads/premiere";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder / "panel-1.zip"));
    EXPECT_EQ(mac.p->state().installed.at("premiere"), "1.0.0");
    EXPECT_EQ(mac.p->views()[0].action, "installed");
    auto defaults = mac.fakes.calls("defaults");
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].args[1], "com.adobe.CSXS.11");

    // The hub offers 1.1.0: the loop may take it on its own.
    auto v2 = mac.panel_zip("v2");
    mac.hub.put("/updates/plugins/panel-2.zip", v2);
    mac.hub.manifest({entry("premiere", "1.1.0", "panel-2.zip", v2, folder_install())});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    views = mac.p->views();
    EXPECT_EQ(views[0].action, "update");
    EXPECT_EQ(plugins::auto_targets(views), std::vector<std::string>{"premiere"});
    done = mac.p->install(*mac.client, mac.url(), "premiere");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(mac.dest / "index.html"), "v2");
    EXPECT_EQ(mac.p->state().installed.at("premiere"), "1.1.0");

    auto removed = mac.p->remove("premiere");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, "premiere app");
    EXPECT_FALSE(fs::exists(mac.dest));
    EXPECT_TRUE(mac.p->state().installed.empty());
    // Removing what is already gone succeeds and forgets nothing more.
    EXPECT_TRUE(mac.p->remove("premiere"));

    // Nothing the hub was asked carried credentials.
    auto requests = mac.hub.requests();
    EXPECT_GE(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_FALSE(r.header("Authorization")) << r.target;
        EXPECT_EQ(r.method, "GET");
    }
}

TEST(PluginOps, DigestMismatchWritesNothing) {
    Mac mac;
    auto good = mac.panel_zip("v1");
    mac.hub.put("/updates/plugins/panel.zip", good + "tampered");
    mac.hub.manifest({entry("premiere", "1.0.0", "panel.zip", good, folder_install())});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    auto r = mac.p->install(*mac.client, mac.url(), "premiere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "panel.zip did not match its checksum, so it was not installed.");
    EXPECT_FALSE(fs::exists(mac.t / "data/plugin-downloads/premiere"));
    EXPECT_TRUE(fs::is_empty(mac.t / "data/plugin-downloads"));
    EXPECT_FALSE(fs::exists(mac.dest));
    EXPECT_FALSE(fs::exists(mac.t / "data/plugins.json"));
    EXPECT_TRUE(mac.fakes.calls().empty());
}

TEST(PluginOps, FailuresLeaveStateAlone) {
    Mac mac;
    // No manifest yet.
    EXPECT_EQ(mac.p->install(*mac.client, mac.url(), "premiere").error(),
              "The hub lists no plugin for premiere");
    // A missing file on the hub.
    json admin = {{"method", "copy-file"}, {"macos", {{"dest", kDest + ".zxp"}, {"admin", true}}}};
    mac.hub.manifest({entry("premiere", "1.0.0", "gone.zxp", "x", admin)});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    auto r = mac.p->install(*mac.client, mac.url(), "premiere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not download from the hub: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(mac.t / "data/plugin-downloads"));

    // The password dialog cancelled: the download is deleted, nothing recorded.
    mac.hub.put("/updates/plugins/gone.zxp", "x");
    mac.fakes.script("osascript", 1, "execution error: User canceled. (-128)");
    EXPECT_EQ(mac.p->install(*mac.client, mac.url(), "premiere").error(),
              "Cancelled. Nothing was changed.");
    EXPECT_TRUE(fs::is_empty(mac.t / "data/plugin-downloads/premiere"));
    EXPECT_TRUE(mac.p->state().installed.empty());
    // With the dialog accepted it installs as administrator.
    mac.fakes.script("osascript", 0);
    ASSERT_TRUE(mac.p->install(*mac.client, mac.url(), "premiere"));
    EXPECT_EQ(read_file(mac.dest.string() + ".zxp"), "x");
}

TEST(PluginOps, RefreshKeepsTheLastGoodManifest) {
    Mac mac;
    mac.hub.manifest({entry("premiere", "1.0.0", "p.zip", "x", upia_install("P"))});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    ASSERT_EQ(mac.p->views().size(), 1u);

    mac.hub.put("/updates/plugins/manifest.json", "", 200);
    auto r = mac.p->refresh(*mac.client, mac.url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not read the plugin list: ", 0), 0u) << r.error();
    mac.hub.put("/updates/plugins/manifest.json", "down", 500);
    r = mac.p->refresh(*mac.client, mac.url());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("500"), std::string::npos) << r.error();
    // Any status outside 2xx that is not a redirect counts as a failure.
    mac.hub.put("/updates/plugins/manifest.json", "", 304);
    EXPECT_FALSE(mac.p->refresh(*mac.client, mac.url()));
    EXPECT_EQ(mac.p->views().size(), 1u);
    EXPECT_TRUE(mac.p->entry("premiere"));
    EXPECT_FALSE(mac.p->refresh(*mac.client, ""));

    // A redirect is followed.
    {
        std::lock_guard lock(mac.hub.m);
        mac.hub.files["/updates/plugins/manifest.json"] =
            HttpResponse{302, {{"Location", "/moved.json"}}, ""};
        mac.hub.files["/moved.json"] = HttpResponse{200, {}, R"({"version":"2","plugins":[]})"};
    }
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    EXPECT_TRUE(mac.p->views().empty());
}

TEST(PluginOps, DownloadsAreSizeCapped) {
    Mac mac;
    mac.hub.put("/big", std::string(5000, 'x'));
    auto r = plugins::fetch(*mac.client, mac.hub.server.base_url() + "/big", 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Could not download from the hub: ", 0), 0u);
    auto f = plugins::fetch_to_file(*mac.client, mac.hub.server.base_url() + "/big", mac.t / "big",
                                    1000);
    ASSERT_FALSE(f);
    EXPECT_FALSE(fs::exists(mac.t / "big"));
    ASSERT_TRUE(plugins::fetch_to_file(*mac.client, mac.hub.server.base_url() + "/big",
                                       mac.t / "big", 5000));
    EXPECT_EQ(fs::file_size(mac.t / "big"), 5000u);
}

TEST(PluginOps, SharedAgentNameRefusesRemoval) {
    Mac mac;
    mac.hub.manifest({entry("premiere", "1.0.0", "p.zip", "x", upia_install("Sabrook")),
                      entry("aftereffects", "1.0.0", "p.zip", "x", upia_install("Sabrook"))});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    ASSERT_TRUE(mac.p->update([](plugins::PluginState& s) {
        s.installed["premiere"] = "1.0.0";
        s.installed["aftereffects"] = "1.0.0";
    }));
    EXPECT_EQ(mac.p->remove("premiere").error(),
              "Adobe's installer would also remove the other Sabrook plugin, so remove "
              "premiere app's from Creative Cloud instead.");
    EXPECT_TRUE(mac.fakes.calls().empty());
    ASSERT_TRUE(mac.p->update([](plugins::PluginState& s) { s.installed.erase("aftereffects"); }));
    ASSERT_TRUE(mac.p->remove("premiere"));
    auto calls = mac.fakes.calls("agent");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--remove", "Sabrook"}));
}

TEST(PluginOps, TheInstallLockServesCallersInArrivalOrder) {
    Mac mac;
    mac.hub.put("/updates/plugins/a.zxp", "a");
    mac.hub.put("/updates/plugins/c.zxp", "c");
    mac.hub.manifest({entry("premiere", "1", "a.zxp", "a", upia_install("A")),
                      entry("photoshop", "1", "b.zxp", "b", upia_install("B")),
                      entry("aftereffects", "1", "c.zxp", "c", upia_install("C"))});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    auto wait_queue = [&](std::uint64_t n) {
        testsupport::eventually([&] { return mac.p->lock_queue() >= n; }, std::chrono::seconds(60));
        ASSERT_EQ(mac.p->lock_queue(), n);
    };
    mac.fakes.block("agent");
    // The loop's update holds the lock inside the installer agent...
    std::thread loop([&] { EXPECT_TRUE(mac.p->install(*mac.client, mac.url(), "premiere")); });
    testsupport::eventually([&] { return !mac.fakes.calls("agent").empty(); },
                            std::chrono::seconds(60));
    ASSERT_EQ(mac.fakes.calls("agent").size(), 1u);
    // ...while the page asks for a removal and then an install.
    std::thread page_remove([&] { EXPECT_TRUE(mac.p->remove("photoshop")); });
    wait_queue(2);
    std::thread page_install(
        [&] { EXPECT_TRUE(mac.p->install(*mac.client, mac.url(), "aftereffects")); });
    wait_queue(3);
    // Views never wait for the lock.
    EXPECT_EQ(mac.p->views().size(), 3u);
    mac.fakes.release("agent");
    loop.join();
    page_remove.join();
    page_install.join();
    auto calls = mac.fakes.calls("agent");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[0], "--install");
    EXPECT_NE(calls[0].args[1].find("premiere"), std::string::npos);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--remove", "B"}));
    EXPECT_EQ(calls[2].args[0], "--install");
    EXPECT_NE(calls[2].args[1].find("aftereffects"), std::string::npos);
    EXPECT_EQ(mac.p->lock_queue(), 0u);
}

TEST(PluginOps, UnrecordedInstallShowsAsAnUpdate) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025");
    auto v1 = mac.panel_zip("v1");
    mac.hub.put("/updates/plugins/panel.zip", v1);
    json install = folder_install();
    install["macos"].erase("prerequisite");
    mac.hub.manifest({entry("premiere", "1.0.0", "panel.zip", v1, install)});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    // The state file cannot be replaced: a folder stands where it goes.
    fs::create_directories(mac.t / "data/plugins.json/x");
    auto r = mac.p->install(*mac.client, mac.url(), "premiere");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(read_file(mac.dest / "index.html"), "v1");
    auto views = mac.p->views();
    EXPECT_TRUE(views[0].present);
    EXPECT_FALSE(views[0].installed);
    EXPECT_EQ(views[0].action, "update");
    EXPECT_TRUE(plugins::auto_targets(views).empty());
}

// The plugin loop's passes over the same hub and fakes.
namespace {

struct Loop {
    Mac& mac;
    std::vector<std::string> notes;
    app::PluginsLoop loop{{mac.p, mac.client, [this] { return mac.url(); },
                           [this](std::string body) { notes.push_back(std::move(body)); }}};
    // One pass; what it printed.
    std::string pass() {
        testing::internal::CaptureStderr();
        loop.pass();
        return testing::internal::GetCapturedStderr();
    }
};

// An administrator plugin present on disk with `installed` recorded.
void admin_plugin(Mac& mac, const std::string& installed, const std::string& offered) {
    json admin = {{"method", "copy-file"}, {"macos", {{"dest", kDest + ".zxp"}, {"admin", true}}}};
    mac.hub.manifest({entry("premiere", offered, "p.zxp", "x", admin)});
    write_file(mac.dest.string() + ".zxp", "old");
    ASSERT_TRUE(
        mac.p->update([&](plugins::PluginState& s) { s.installed["premiere"] = installed; }));
}

}  // namespace

TEST(PluginsLoop, InstallsAnUpdateThatNeedsNoPasswordAndSaysSoOnce) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025");
    auto v1 = mac.panel_zip("v1");
    mac.hub.put("/updates/plugins/panel-1.zip", v1);
    mac.hub.manifest({entry("premiere", "1.0.0", "panel-1.zip", v1, folder_install())});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    ASSERT_TRUE(mac.p->install(*mac.client, mac.url(), "premiere"));
    auto v2 = mac.panel_zip("v2");
    mac.hub.put("/updates/plugins/panel-2.zip", v2);
    mac.hub.manifest({entry("premiere", "1.1.0", "panel-2.zip", v2, folder_install())});

    Loop loop{mac};
    EXPECT_EQ(loop.pass(), "");
    EXPECT_EQ(loop.notes, std::vector<std::string>{
                              "Updated the premiere app plugin to 1.1.0. Restart premiere app to "
                              "use it."});
    EXPECT_EQ(read_file(mac.dest / "index.html"), "v2");
    EXPECT_EQ(loop.pass(), "");
    EXPECT_EQ(loop.notes.size(), 1u);

    // Switched off: a newer version is neither installed nor announced.
    ASSERT_TRUE(mac.p->set_auto_update(false));
    auto v3 = mac.panel_zip("v3");
    mac.hub.put("/updates/plugins/panel-3.zip", v3);
    mac.hub.manifest({entry("premiere", "1.2.0", "panel-3.zip", v3, folder_install())});
    EXPECT_EQ(loop.pass(), "");
    EXPECT_EQ(loop.notes.size(), 1u);
    EXPECT_EQ(read_file(mac.dest / "index.html"), "v2");
}

TEST(PluginsLoop, AnnouncesAPasswordUpdateOncePerOfferedVersionAndNeverInstallsIt) {
    for (bool automatic : {true, false}) {
        Mac mac;
        mac.app("Adobe Premiere Pro 2025");
        admin_plugin(mac, "1.0.0", "2.0.0");
        ASSERT_TRUE(mac.p->set_auto_update(automatic));
        Loop loop{mac};
        const std::string note =
            "An update for the premiere app plugin is ready. Install it from Sabrook settings.";
        EXPECT_EQ(loop.pass(), "");
        EXPECT_EQ(loop.notes, std::vector<std::string>{note}) << automatic;
        EXPECT_EQ(loop.pass(), "");
        EXPECT_EQ(loop.notes.size(), 1u) << automatic;
        admin_plugin(mac, "1.0.0", "2.1.0");
        EXPECT_EQ(loop.pass(), "");
        EXPECT_EQ(loop.notes, (std::vector<std::string>{note, note})) << automatic;
        EXPECT_TRUE(mac.fakes.calls().empty()) << automatic;
        EXPECT_EQ(mac.p->state().installed.at("premiere"), "1.0.0");
    }
}

TEST(PluginsLoop, FailuresCostALineAndNothingElse) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025");
    auto v1 = mac.panel_zip("v1");
    mac.hub.put("/updates/plugins/panel-1.zip", v1);
    mac.hub.manifest({entry("premiere", "1.0.0", "panel-1.zip", v1, folder_install())});
    ASSERT_TRUE(mac.p->refresh(*mac.client, mac.url()));
    ASSERT_TRUE(mac.p->install(*mac.client, mac.url(), "premiere"));

    // An update whose download does not match its digest fails at every pass.
    mac.hub.put("/updates/plugins/panel-2.zip", "tampered");
    mac.hub.manifest({entry("premiere", "1.1.0", "panel-2.zip", "good", folder_install())});
    Loop loop{mac};
    const std::string failed =
        "plugin update premiere: panel-2.zip did not match its checksum, so it was not "
        "installed.\n";
    EXPECT_EQ(loop.pass(), failed);
    EXPECT_EQ(loop.pass(), failed);
    EXPECT_TRUE(loop.notes.empty());

    // A manifest that cannot be fetched: one line, even with one held.
    mac.hub.put("/updates/plugins/manifest.json", "down", 503);
    auto err = loop.pass();
    EXPECT_EQ(err.rfind("plugins: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(loop.notes.empty());
}

// A pass that throws costs one line; the next pass comes 6 hours later, as
// after any pass.
TEST(PluginsLoop, AnExceptionInAPassIsReportedAndTheLoopGoesOnOnSchedule) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025");
    admin_plugin(mac, "1.0.0", "2.0.0");
    int asked = 0;
    std::vector<std::string> notes;
    testsupport::StepClock clock(2);
    app::PluginsLoop loop({mac.p, mac.client,
                           [&] {
                               if (++asked == 1) throw std::runtime_error("boom");
                               return mac.url();
                           },
                           [&](std::string body) { notes.push_back(std::move(body)); }},
                          clock);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(loop.run({}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "plugins: stopped by an error: boom; starting it again\n");
    EXPECT_EQ(notes, std::vector<std::string>{"An update for the premiere app plugin is ready. "
                                              "Install it from Sabrook settings."});
    EXPECT_EQ(clock.sleeps,
              (std::vector<rt::Clock::duration>{app::kPluginsEvery, app::kPluginsEvery}));
}
