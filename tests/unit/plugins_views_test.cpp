/*
 * Checks how a manifest entry, the recorded versions and the disk combine into the view of a
 * plugin, and how views turn into JSON. The tests build an entry, lay out fake applications and
 * plugin files in temporary folders, and compare the resulting action and flags. auto_targets then
 * picks from those views the hosts to update unasked, and the plural views function adds what
 * depends on several entries at once, such as whether a plugin can be removed.
 */
#include <gtest/gtest.h>

#include "plugins/plugins.h"
#include "support/paths.h"

using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kAgent(plugins::UPIA_AGENT);
// The tilde stands for the home folder passed to view, so this has to name the same place as
// Mac::dest, which spells it out.
const std::string kDest = "~/Library/Application Support/Adobe/CEP/extensions/p";

// Two temporary folders play the applications folder and the home folder, so what is really
// installed on the machine has no influence on a view.
struct Mac {
    TempDir apps, home;
    std::filesystem::path dest() const {
        return home.path() / "Library/Application Support/Adobe/CEP/extensions/p";
    }
    // Calling this again with the same name replaces the version, which later steps use to change
    // the host under an unchanged entry.
    void app(const std::string& name, const std::string& version) {
        write_file(apps / (name + ".app/Contents/Info.plist"),
                   "<plist><dict><key>CFBundleShortVersionString</key><string>" + version +
                       "</string></dict></plist>");
    }
    plugins::View view(const plugins::Entry& e, const plugins::Installed& i = {}) const {
        return plugins::view(e, i, apps.path(), home.path());
    }
};

plugins::Entry copy_entry(const std::string& host = "premiere") {
    plugins::Entry e;
    e.host = host;
    e.host_name = "Premiere Pro";
    e.version = "1.10.0";
    e.artifact = "p.zip";
    e.install.method = "copy-file";
    e.install.macos.dest = kDest;
    return e;
}

plugins::Entry upia_entry(const std::string& host, const std::string& name,
                          const std::string& version = "1.10.0") {
    plugins::Entry e = copy_entry(host);
    e.version = version;
    e.install.method = "upia";
    // The last argument is the agent name. Entries that share it compete for the same removal
    // command, which SharedAgentNamesBlockRemoval relies on.
    e.install.macos.uninstall = std::vector<std::string>{kAgent, "--remove", name};
    return e;
}

}  // namespace

TEST(PluginViews, FilePluginsArePresentByTheirDestination) {
    Mac mac;
    mac.app("Adobe Premiere Pro 2025", "25.0");
    // Found on disk, never recorded: an update, but not one to make unasked.
    write_file(mac.dest(), "x");
    auto v = mac.view(copy_entry());
    EXPECT_TRUE(v.present);
    EXPECT_FALSE(v.installed);
    EXPECT_TRUE(v.update_available);
    EXPECT_EQ(v.action, "update");
    EXPECT_EQ(v.host_version, "25.0");
    EXPECT_TRUE(plugins::auto_targets({v}).empty());

    // Recorded and current.
    v = mac.view(copy_entry(), {{"premiere", "1.10.0"}});
    EXPECT_EQ(v.action, "installed");
    EXPECT_EQ(v.installed, "1.10.0");

    // Recorded but deleted by hand.
    std::filesystem::remove(mac.dest());
    // The missing file outweighs the record: the old version 1.0.0 is not reported and the action
    // is a new install, not an update.
    v = mac.view(copy_entry(), {{"premiere", "1.0.0"}});
    EXPECT_FALSE(v.present);
    EXPECT_FALSE(v.installed);
    EXPECT_FALSE(v.update_available);
    EXPECT_EQ(v.action, "install");

    // A dangling link counts as absent.
    std::filesystem::create_directories(mac.dest().parent_path());
    std::filesystem::create_symlink(mac.home / "nowhere", mac.dest());
    EXPECT_FALSE(mac.view(copy_entry()).present);
}

TEST(PluginViews, ActionsFollowTheRules) {
    Mac mac;
    // The entry has no file to look for, so the record alone makes it present. 1.10.0 counts as
    // newer than 1.2.0, though as text it would sort before it.
    auto v = mac.view(upia_entry("premiere", "P"), {{"premiere", "1.2.0"}});
    EXPECT_EQ(v.action, "update");
    EXPECT_TRUE(v.present);
    EXPECT_FALSE(v.admin);
    // The loop only updates where the host application is present.
    EXPECT_TRUE(plugins::auto_targets({v}).empty());
    mac.app("Adobe Premiere Pro 2025", "25.0");
    v = mac.view(upia_entry("premiere", "P"), {{"premiere", "1.2.0"}});
    // Targets are returned one per view, in order and without removing duplicates.
    EXPECT_EQ(plugins::auto_targets({v, v}), (std::vector<std::string>{"premiere", "premiere"}));
    EXPECT_EQ(mac.view(upia_entry("premiere", "P", "1.2.0"), {{"premiere", "1.2.0"}}).action,
              "installed");
    // A recorded version that cannot be read as one leads to an update, so a damaged record does
    // not hold the plugin back.
    EXPECT_EQ(mac.view(upia_entry("premiere", "P"), {{"premiere", "junk"}}).action, "update");

    auto manual = copy_entry();
    manual.install.method = "pkg";
    // With a method that is left to the user, presence follows the record, since no file was
    // placed at the destination here.
    EXPECT_EQ(mac.view(manual, {{"premiere", "1"}}).action, "manual");
    EXPECT_TRUE(mac.view(manual, {{"premiere", "1"}}).present);
    manual.host = "nohost";
    EXPECT_EQ(mac.view(manual).action, "manual");
    EXPECT_FALSE(mac.view(manual).present);

    EXPECT_EQ(mac.view(copy_entry("aftereffects")).action, "no_host");

    auto needs = copy_entry();
    needs.min_host_version = "25.1";
    // Rewrites the same application as 24.0, below the required 25.1.
    mac.app("Adobe Premiere Pro 2025", "24.0");
    EXPECT_EQ(mac.view(needs).action, "host_too_old");
    // A minimum that is not a version is ignored, even with the host still at 24.0.
    needs.min_host_version = "not a version";
    EXPECT_EQ(mac.view(needs).action, "install");
    needs.min_host_version = "25.1";
    // A host version that is there but unreadable does not meet the minimum.
    mac.app("Adobe Premiere Pro 2025", "beta");
    EXPECT_EQ(mac.view(needs).action, "host_too_old");
    // With no Info.plist the host is still found but its version is unknown, and an unknown
    // version does not block the install, unlike "beta" above.
    std::filesystem::remove_all(mac.apps / "Adobe Premiere Pro 2025.app/Contents");
    std::filesystem::create_directories(mac.apps / "Adobe Premiere Pro 2025.app");
    EXPECT_EQ(mac.view(needs).action, "install");

    auto sys = copy_entry();
    sys.install.method = "extract-folder";
    // This destination lies outside the home folder, which is what calls for administrator rights.
    sys.install.macos.dest = "/Library/Application Support/Adobe/CEP/extensions/p";
    EXPECT_TRUE(mac.view(sys).admin);

    auto sig = copy_entry();
    EXPECT_FALSE(mac.view(sig).is_unsigned);
    sig.is_signed = false;
    EXPECT_TRUE(mac.view(sig).is_unsigned);
}

TEST(PluginViews, SharedAgentNamesBlockRemoval) {
    Mac mac;
    plugins::Manifest m;
    // Both entries remove the same agent name, so removing one would take the other with it. While
    // both are recorded, neither is removable.
    m.plugins = {upia_entry("premiere", "Sabrook"), upia_entry("aftereffects", "Sabrook")};
    auto both = plugins::views(m, {{"premiere", "1"}, {"aftereffects", "1"}}, mac.apps.path(),
                               mac.home.path());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_FALSE(both[0].removable);
    EXPECT_FALSE(both[1].removable);
    // With only premiere recorded nobody else uses the name, so it can be removed. The other entry
    // is not present and has nothing to remove.
    auto one = plugins::views(m, {{"premiere", "1"}}, mac.apps.path(), mac.home.path());
    EXPECT_TRUE(one[0].removable);
    EXPECT_FALSE(one[1].present);
    EXPECT_FALSE(one[1].removable);
}

TEST(PluginViews, JsonForms) {
    Mac mac;
    auto v = mac.view(copy_entry("aftereffects"));
    // The keys come out in alphabetical order, and an unknown version is written as null instead
    // of being left out.
    EXPECT_EQ(plugins::to_json(v).dump(),
              R"({"action":"no_host","admin":false,"artifact":"p.zip","available":"1.10.0",)"
              R"("host":"aftereffects","host_found":false,"host_name":"Premiere Pro",)"
              R"("host_version":null,"installed":null,"present":false,"removable":false,)"
              R"("unsigned":false,"update_available":false})");

    TempDir t;
    auto p = plugins::Plugins::load(t / "plugins.json", mac.apps.path(), mac.home.path(), t / "dl");
    EXPECT_EQ(p->bridge_json().dump(), R"({"auto_update":true,"plugins":[]})");
    plugins::Manifest m;
    m.plugins = {upia_entry("premiere", "P")};
    p->set_manifest(m);
    ASSERT_TRUE(p->update([](plugins::PluginState& s) {
        s.auto_update = false;
        s.installed["premiere"] = "1.0.0";
    }));
    // The bridge gets a shorter form than to_json: it has no action, admin or removable fields.
    EXPECT_EQ(p->bridge_json().dump(),
              R"({"auto_update":false,"plugins":[{"available":"1.10.0","host":"premiere",)"
              R"("host_name":"Premiere Pro","installed":"1.0.0","present":true,)"
              R"("update_available":true}]})");
    ASSERT_EQ(p->views().size(), 1u);
}
