/*
 * Checks how plugin state is read, written and kept: parse_state and write_state convert it from
 * and to JSON text, and the Plugins registry holds it in memory beside its file. Each registry
 * test points load at a fresh temporary folder, so a second load of the same folder shows what
 * reached the disk. State changes go through update or set_auto_update, while the manifest is set
 * separately with set_manifest and feeds the entry lookups.
 */
#include <gtest/gtest.h>

#include <thread>

#include "plugins/plugins.h"
#include "support/paths.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::shared_ptr<plugins::Plugins> load(const TempDir& t) {
    return plugins::Plugins::load(t / "data/plugins.json", t / "Applications", t / "home",
                                  t / "data/plugin-downloads");
}

plugins::Entry entry(const std::string& host, const std::string& version) {
    plugins::Entry e;
    e.host = host;
    e.host_name = host + " app";
    e.version = version;
    return e;
}

}  // namespace

TEST(PluginState, ReadsWhatItCanAndDefaultsTheRest) {
    struct Case {
        const char* text;
        bool readable;
        bool auto_update;
        std::map<std::string, std::string> installed;
    };
    // One bad value makes the whole text unreadable, whereas an unknown key such as "other" and
    // surrounding blanks do no harm. The refused rows leave their later fields at the defaults,
    // which the loop never compares.
    std::vector<Case> cases = {
        {"{}", true, true, {}},
        {R"({"auto_update": false})", true, false, {}},
        {R"( {"installed": {"premiere": "1.2.0"}, "other": [1]} )",
         true,
         true,
         {{"premiere", "1.2.0"}}},
        {R"({"auto_update": "no"})", false},
        {R"({"auto_update": null})", false},
        {R"({"installed": {"premiere": 1}})", false},
        {R"({"installed": {}, "installed": {}})", false},
        {R"({"auto_update": true,})", false},
        {R"({} {})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto s = plugins::parse_state(c.text);
        ASSERT_EQ(s.has_value(), c.readable) << c.text;
        if (!s) continue;
        EXPECT_EQ(s->auto_update, c.auto_update) << c.text;
        EXPECT_EQ(s->installed, c.installed) << c.text;
    }
}

TEST(PluginState, WritesTheExactFileForm) {
    plugins::PluginState s;
    s.auto_update = false;
    EXPECT_EQ(plugins::write_state(s), "{\n  \"auto_update\": false,\n  \"installed\": {}\n}");
    s.auto_update = true;
    // Added as premiere then photoshop but written in key order, so the order of changes does not
    // show in the file.
    s.installed["premiere"] = "1.0";
    s.installed["photoshop"] = "2.0";
    EXPECT_EQ(plugins::write_state(s),
              "{\n  \"auto_update\": true,\n  \"installed\": {\n    \"photoshop\": \"2.0\",\n"
              "    \"premiere\": \"1.0\"\n  }\n}");
}

TEST(PluginRegistry, LoadsWritesOnlyOnChangeAndOverwritesUnreadable) {
    TempDir t;
    auto p = load(t);
    EXPECT_TRUE(p->state().auto_update);
    // Loading a missing file gives the defaults without writing them.
    EXPECT_FALSE(std::filesystem::exists(t / "data/plugins.json"));

    // The premiere record is well formed, yet it is dropped along with the bad auto_update:
    // nothing is salvaged from an unreadable file, and the next change overwrites it.
    write_file(t / "data/plugins.json", R"({"auto_update": "no", "installed": {"premiere": "1"}})");
    p = load(t);
    EXPECT_TRUE(p->state().auto_update);
    EXPECT_TRUE(p->state().installed.empty());
    ASSERT_TRUE(p->set_auto_update(false));
    EXPECT_EQ(read_file(t / "data/plugins.json"),
              "{\n  \"auto_update\": false,\n  \"installed\": {}\n}");
    ASSERT_TRUE(p->update([](plugins::PluginState& s) { s.installed["premiere"] = "1.2.0"; }));
    auto again = load(t);
    EXPECT_FALSE(again->state().auto_update);
    EXPECT_EQ(again->state().installed.at("premiere"), "1.2.0");
}

TEST(PluginRegistry, FailedWriteKeepsMemoryAndFile) {
    TempDir t;
    // A regular file named data makes data/plugins.json impossible to create, so the write fails
    // whatever rights the user has.
    write_file(t / "data", "a file where the data folder should be");
    auto p = load(t);
    auto r = p->set_auto_update(false);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_TRUE(p->state().auto_update);
}

TEST(PluginRegistry, ConcurrentChangesAreNotLost) {
    TempDir t;
    auto p = load(t);
    std::vector<std::thread> threads;
    // The keys h0 to h7 are distinct, so a change built on a stale copy would leave fewer than
    // eight. The count comes from a new load, hence from the file.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            ASSERT_TRUE(p->update([i](plugins::PluginState& s) {
                s.installed["h" + std::to_string(i)] = std::to_string(i);
            }));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(load(t)->state().installed.size(), 8u);
}

TEST(PluginRegistry, EntryLookup) {
    TempDir t;
    auto p = load(t);
    auto none = p->entry("premiere");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The hub lists no plugin for premiere");
    plugins::Manifest m;
    // Two entries share a host and the first one wins. Host names compare with case, so "Premiere"
    // finds nothing.
    m.plugins = {entry("premiere", "1"), entry("premiere", "2"), entry("photoshop", "3")};
    p->set_manifest(m);
    EXPECT_EQ(p->entry("premiere")->version, "1");
    EXPECT_EQ(p->entry("Premiere").error(), "The hub lists no plugin for Premiere");
    p->set_manifest(plugins::Manifest{});
    EXPECT_FALSE(p->entry("premiere"));
    EXPECT_TRUE(p->views().empty());
}
