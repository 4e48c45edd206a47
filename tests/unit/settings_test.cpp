/*
 * Pins how the hub address, the relay choice and the device token are loaded, held in memory and
 * saved. Address and relay choice live in a JSON file and the token in a store, here an in-memory
 * one that can be told to fail, to hold back its first read or to finish a change late. AppCreds
 * joins the two, and session() hands out address and token as one pair. The rule behind many of
 * the tests is that a token belongs to the origin it was saved for, so they compare file, store
 * and memory after a save, a refusal or a failure.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config.h"
#include "l10n.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using settings::AppCreds;
using settings::MemoryStore;
using settings::RelayConfig;
using settings::Settings;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// One AppCreds on a settings file in its own temporary folder. The store is shared with it, so a
// test can look at the stored token, or make the store fail, behind the back of the object under
// test.
struct Fixture {
    TempDir dir;
    fs::path path = dir / "settings.json";
    std::shared_ptr<MemoryStore> store;
    std::shared_ptr<AppCreds> creds;

    // The file has to be written before load reads it. Without a file argument the path does not
    // exist, which is the state of a first start; without a token the store is empty.
    explicit Fixture(std::optional<std::string> file = std::nullopt,
                     std::optional<std::string> token = std::nullopt)
        : store(std::make_shared<MemoryStore>(std::move(token))) {
        if (file) write_file(path, *file);
        creds = AppCreds::load(path, store);
    }
    // What memory holds, not what the file says; the two differ when a file is refused or a save
    // fails.
    Settings cached() const { return {creds->hub_url(), creds->relay()}; }
};

// Laid out just as a save writes it, with two-space indents and no newline at the end. Other tests
// compare the file with this text byte for byte to show that it was not touched.
const std::string kFile =
    "{\n  \"hub_url\": \"https://hub.example.com\",\n  \"relay\": {\n    \"enabled\": true,\n"
    "    \"guid\": \"chat42\"\n  }\n}";

// Loading is all or nothing: one member that is missing, doubled or of the wrong type drops the
// whole file, so a bad address loses a good relay choice too. Unknown members are ignored, and a
// relay or guid that is left out is fine, but a relay without enabled is not.
TEST(SettingsLoad, FilesAndWhatTheyLoadAs) {
    const Settings defaults = settings::defaults();
    const Settings stored{"https://hub.example.com", {true, "chat42"}};
    struct Case {
        std::string name, text;
        Settings want;
    };
    const Case cases[] = {
        {"complete", kFile, stored},
        {"no relay", R"({"hub_url":"https://hub.example.com"})", {"https://hub.example.com", {}}},
        {"null guid",
         R"({"hub_url":"http://h:8080","relay":{"enabled":false,"guid":null}})",
         {"http://h:8080", {}}},
        {"no guid", R"({"hub_url":"http://h","relay":{"enabled":true}})", {"http://h", {true, {}}}},
        {"unknown members", R"({"x":1,"hub_url":"https://hub.example.com","relay":{"enabled":true,
            "guid":"chat42","y":[]}})",
         stored},
        {"path kept as written",
         R"({"hub_url":"https://hub.example.com/a/b?q"})",
         {"https://hub.example.com/a/b?q", {}}},
        {"padded address trimmed",
         "{\"hub_url\":\"\xC2\xA0 https://hub.example.com\\n\"}",
         {"https://hub.example.com", {}}},
        {"relay without enabled", R"({"hub_url":"https://h","relay":{"guid":"c"}})", defaults},
        {"null relay", R"({"hub_url":"https://h","relay":null})", defaults},
        {"no hub_url", R"({"relay":{"enabled":false}})", defaults},
        {"hub_url twice", R"({"hub_url":"https://a","hub_url":"https://b"})", defaults},
        {"enabled twice", R"({"hub_url":"https://a","relay":{"enabled":true,"enabled":false}})",
         defaults},
        {"enabled as text", R"({"hub_url":"https://a","relay":{"enabled":"true"}})", defaults},
        {"guid as number", R"({"hub_url":"https://a","relay":{"enabled":true,"guid":5}})",
         defaults},
        {"hub_url as number", R"({"hub_url":5})", defaults},
        {"ftp loses the relay too", R"({"hub_url":"ftp://h","relay":{"enabled":true,"guid":"c"}})",
         defaults},
        {"not a URL", R"({"hub_url":"hub.example.com"})", defaults},
        {"array", "[]", defaults},
        {"not JSON", "{hub_url: 1}", defaults},
        {"empty", "", defaults},
        {"invalid UTF-8", "{\"hub_url\":\"https://h\xFF\"}", defaults},
    };
    // A refused file stays on disk as it was, so its contents are not lost by merely starting the
    // program.
    for (const auto& c : cases) {
        Fixture f(c.text);
        EXPECT_EQ(f.cached(), c.want) << c.name;
        EXPECT_EQ(read_file(f.path), c.text) << c.name << ": the file is never rewritten by load";
    }
}

TEST(SettingsLoad, MissingOrUnreadableFileGivesDefaultsAndWritesNothing) {
    Fixture missing;
    EXPECT_EQ(missing.cached(), settings::defaults());
    EXPECT_EQ(missing.cached().hub_url, config::kDefaultHubUrl);
    // The build checked it: the default is already in the hub address rule's form.
    EXPECT_EQ(hub::normalize_hub_url(config::kDefaultHubUrl), std::string(config::kDefaultHubUrl));
    EXPECT_FALSE(fs::exists(missing.path));
    EXPECT_TRUE(fs::is_empty(missing.dir.path()));

    // Here the path exists but cannot be read as a file, which must end the same way as a missing
    // one.
    TempDir dir;
    fs::create_directory(dir / "settings.json");  // reading a folder fails
    auto creds = AppCreds::load(dir / "settings.json", std::make_shared<MemoryStore>());
    EXPECT_EQ(creds->hub_url(), config::kDefaultHubUrl);
}

// Memory is the only source of the token after load. The store is asked once, and a later change
// made directly in it is not noticed until the next load.
TEST(SettingsLoad, TokenIsReadOnceAndSessionNeedsIt) {
    Fixture with(kFile, "tok");
    EXPECT_EQ(with.store->gets(), 1);
    EXPECT_EQ(with.creds->token(), "tok");
    auto s = with.creds->session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hub_url, "https://hub.example.com");
    EXPECT_EQ(s->token, "tok");
    with.store->set("changed elsewhere");
    EXPECT_EQ(with.creds->token(), "tok");

    // An address alone makes no session; one appears as soon as a save brings a token.
    Fixture without(kFile);
    EXPECT_EQ(without.creds->token(), std::nullopt);
    EXPECT_EQ(without.creds->session(), std::nullopt);
    ASSERT_TRUE(without.creds->save("https://hub.example.com", "new"));
    ASSERT_TRUE(without.creds->session());
    EXPECT_EQ(without.creds->session()->token, "new");
}

// A store whose read at start the test ends, step by step, as a keychain
// that holds it up would.
class HeldUpStore : public MemoryStore {
  public:
    using MemoryStore::MemoryStore;
    // Keeps the sink instead of answering, so load returns with the read still open. Nothing
    // reaches AppCreds until step() is called.
    void read_at_start(settings::StartReadSink sink) override { sink_ = std::move(sink); }
    void step(const settings::StartRead& read) { sink_(read); }

  private:
    // Set by load through read_at_start; step() must not be called before that.
    settings::StartReadSink sink_;
};

// The read at start returns at once and leaves the program signed out; each
// step the store then tells is taken into memory before the program hears of
// it, and the settings page's notice says where the read stands.
TEST(SettingsLoad, AReadAtStartThatTheStoreHoldsUpIsTakenWhenItEnds) {
    const std::string locked =
        "The system keychain is locked: Sabrook signs in with the device token once it is "
        "unlocked.";
    const std::string no_answer =
        "The system keychain has not answered yet: Sabrook signs in with the device token once "
        "it answers.";
    const std::string late =
        "The system keychain answered late: Sabrook read the device token and uses it now.";
    using settings::StartRead;
    // One report from the store and the notice expected right after it. A report carries whether
    // the read is over, the token if there is one, an error text, and a flag that is true in the
    // locked cases.
    struct Step {
        StartRead read;
        std::optional<std::string> notice;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // The notice about a late answer needs two things: an earlier report of trouble and a token at
    // the end. A read that succeeds at once says nothing, and a late read that finds no token
    // clears the earlier notice.
    const Case cases[] = {
        {"read at once", {{{true, "tok", {}, false}, std::nullopt}}},
        {"locked, then unlocked",
         {{{false, std::nullopt, "the system keychain is locked", true}, locked},
          {{true, "tok", {}, false}, late}}},
        {"no answer twice, then the token",
         {{{false, std::nullopt, "Timeout was reached", false}, no_answer},
          {{false, std::nullopt, "Timeout was reached", false}, no_answer},
          {{true, "tok", {}, false}, late}}},
        {"locked, then no token at all",
         {{{false, std::nullopt, "the system keychain is locked", true}, locked},
          {{true, std::nullopt, {}, false}, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "settings.json", kFile);
        auto store = std::make_shared<HeldUpStore>();
        std::vector<std::optional<std::string>> heard_with;
        // Declared before load because the callback below captures it by reference. The callback
        // runs only from step(), when the pointer has been assigned.
        std::shared_ptr<AppCreds> creds;
        creds = AppCreds::load(dir / "settings.json", store,
                               [&](const StartRead&) { heard_with.push_back(creds->token()); });
        // Between load and the first report the token counts as not read, which differs from a
        // read that found none, and there is no notice yet.
        EXPECT_FALSE(creds->token_read());
        EXPECT_EQ(creds->session(), std::nullopt);
        EXPECT_EQ(creds->keychain_notice(), std::nullopt);
        for (const auto& step : c.steps) {
            store->step(step.read);
            EXPECT_EQ(creds->token_read(), step.read.done);
            EXPECT_EQ(creds->token(), step.read.token);
            EXPECT_EQ(creds->keychain_notice(), step.notice);
            ASSERT_FALSE(heard_with.empty());
            // The callback noted the token it saw in memory. Had AppCreds called it before taking
            // the report, the last entry would still be the earlier value.
            EXPECT_EQ(heard_with.back(), step.read.token) << "memory took it first";
        }
        EXPECT_EQ(heard_with.size(), c.steps.size());
        if (c.steps.back().read.token) {
            ASSERT_TRUE(creds->session());
            EXPECT_EQ(creds->session()->hub_url, "https://hub.example.com");
        }
    }
}

// A save of the address alone while the read waits keeps its address; the
// token the read brings later goes with it.
TEST(SettingsLoad, ASaveWhileTheReadAtStartWaitsKeepsItsAddress) {
    TempDir dir;
    write_file(dir / "settings.json", kFile);
    auto store = std::make_shared<HeldUpStore>();
    auto creds = AppCreds::load(dir / "settings.json", store);
    store->step({false, std::nullopt, "the system keychain is locked", true});
    // The path is dropped and the origin stays that of the file, so this save is no move and the
    // token that arrives later still fits the address.
    ASSERT_TRUE(creds->save("https://hub.example.com/app", std::nullopt));
    store->step({true, "tok", {}, false});
    auto s = creds->session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hub_url, "https://hub.example.com");
    EXPECT_EQ(s->token, "tok");
}

TEST(SettingsSave, WritesTheNormalisedOriginInFieldOrder) {
    Fixture f(
        R"({"hub_url":"https://hub.example.com/some/path","relay":{"enabled":true,"guid":"c"}})");
    // Blanks around the address, capitals in scheme and host, the default port 443 and the path
    // all go. What is left equals the origin already in the file.
    ASSERT_TRUE(f.creds->save("  HTTPS://Hub.Example.com:443/other  ", std::nullopt));
    EXPECT_EQ(read_file(f.path),
              "{\n  \"hub_url\": \"https://hub.example.com\",\n  \"relay\": {\n"
              "    \"enabled\": true,\n    \"guid\": \"c\"\n  }\n}");
    EXPECT_EQ(f.creds->hub_url(), "https://hub.example.com");
    // A missing guid is written as null, not left out, and load accepts that form.
    ASSERT_TRUE(f.creds->set_relay({false, std::nullopt}));
    EXPECT_EQ(read_file(f.path),
              "{\n  \"hub_url\": \"https://hub.example.com\",\n  \"relay\": {\n"
              "    \"enabled\": false,\n    \"guid\": null\n  }\n}");
    // No temporary file may stay beside the settings after a save.
    EXPECT_FALSE(fs::exists(f.dir / "settings.json.tmp"));
}

// The token argument has three meanings: absent keeps the stored token, blank removes it, and
// anything else replaces it once trimmed. Trimming covers Unicode blanks as well, here the
// no-break space (C2 A0) and the ideographic space (E3 80 80).
TEST(SettingsSave, TokenArgument) {
    struct Case {
        std::string name;
        std::optional<std::string> stored, typed, want;
    };
    const Case cases[] = {
        {"absent keeps", "old", std::nullopt, "old"},
        {"blank removes", "old", " \t\xC2\xA0", std::nullopt},
        {"empty removes", "old", "", std::nullopt},
        {"removing nothing succeeds", std::nullopt, "", std::nullopt},
        {"stored trimmed", "old", "\n  new-token \xE3\x80\x80", "new-token"},
        {"inner blanks kept", std::nullopt, "a b", "a b"},
    };
    for (const auto& c : cases) {
        Fixture f(kFile, c.stored);
        auto r = f.creds->save("https://hub.example.com", c.typed);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(f.creds->token(), c.want) << c.name;
        EXPECT_EQ(f.store->value(), c.want) << c.name;
    }
}

// Address and token are both checked before anything is changed. The three token cases pair a bad
// token with a valid new address, so a save that wrote the address first would show up in the
// file.
TEST(SettingsSave, RefusalsChangeNothing) {
    struct Case {
        std::string name, url;
        std::optional<std::string> token;
        std::string error;
    };
    // The message is nested: the reason is looked up first and then placed as the detail of the
    // general text.
    const std::string bad_scheme =
        l10n::t("error.hub.bad_url", {{"detail", l10n::t("error.hub.bad_url_scheme")}});
    const Case cases[] = {
        {"ftp", "ftp://hub.example.com", "new", bad_scheme},
        {"no scheme", "hub.example.com", "new", ""},
        {"newline in token", "https://other.example.com", "ab\ncd", ""},
        {"NUL in token", "https://other.example.com", std::string("ab\0cd", 5), ""},
        {"C1 control in token", "https://other.example.com", "ab\xC2\x80", ""},
    };
    for (const auto& c : cases) {
        Fixture f(kFile, "old");
        auto r = f.creds->save(c.url, c.token);
        ASSERT_FALSE(r) << c.name;
        // An empty expectation means that the case checks only the refusal, not its wording.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        EXPECT_EQ(read_file(f.path), kFile) << c.name;
        EXPECT_EQ(f.creds->token(), "old") << c.name;
        EXPECT_EQ(f.store->value(), "old") << c.name;
        EXPECT_EQ(f.creds->hub_url(), "https://hub.example.com") << c.name;
    }
}

// The parent of the settings path is a regular file, so the write fails with the system's own
// error, which save passes on. Store and memory must then both keep the old token, although a new
// one was given.
TEST(SettingsSave, FailedWriteChangesNothing) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto path = dir / "file/settings.json";  // its folder cannot be made
    auto store = std::make_shared<MemoryStore>("old");
    auto creds = AppCreds::load(path, store);
    // The added path keeps the default hub's origin, so this is no move and the old token need not
    // be removed first.
    auto r = creds->save(std::string(config::kDefaultHubUrl) + "/x", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(store->value(), "old");
    EXPECT_EQ(creds->token(), "old");
    EXPECT_EQ(creds->hub_url(), config::kDefaultHubUrl);

    // A relay choice that cannot be written is not kept in memory either, so the running program
    // and the next start agree.
    auto relay = creds->set_relay({true, "c"});
    ASSERT_FALSE(relay);
    EXPECT_EQ(creds->relay(), RelayConfig{});
}

// The store's error text is handed through unchanged, and memory keeps the old token whether the
// change that failed was a set or a removal.
TEST(SettingsSave, FailedKeychainWriteKeepsOldAddressInMemory) {
    Fixture f(kFile, "old");
    f.store->fail_set("keychain is locked");
    auto r = f.creds->save("https://hub.example.com/x", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keychain is locked");
    EXPECT_EQ(f.creds->token(), "old");
    EXPECT_EQ(f.creds->hub_url(), "https://hub.example.com");

    f.store->fail_set(std::nullopt);
    f.store->fail_clear("keychain is locked");
    // A blank token takes the removal path, so fail_clear is what matters here and not fail_set.
    r = f.creds->save("https://hub.example.com", "  ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "keychain is locked");
    EXPECT_EQ(f.creds->token(), "old");
}

// An origin is scheme, host and port. A save within it keeps the token; a save that leaves it
// without bringing a new token drops the old one, so that it is not sent to another hub.
TEST(SettingsSave, TokenStaysWithItsOrigin) {
    {
        // The loaded address still has its path, which load keeps as written, so the comparison
        // has to look at origins and not at whole addresses.
        Fixture f(R"({"hub_url":"https://hub.example.com/path"})", "old");
        ASSERT_TRUE(f.creds->save("https://hub.example.com/", std::nullopt));
        EXPECT_EQ(f.creds->token(), "old") << "same origin keeps the token";
    }
    // Each address differs from the old one in one part: the host, the scheme, or the port.
    for (const char* moved :
         {"https://other.example.com", "http://hub.example.com", "https://hub.example.com:8443"}) {
        Fixture f(kFile, "old");
        ASSERT_TRUE(f.creds->save(moved, std::nullopt));
        EXPECT_EQ(f.creds->token(), std::nullopt) << moved;
        EXPECT_EQ(f.store->value(), std::nullopt) << moved;
        EXPECT_EQ(f.creds->session(), std::nullopt) << moved;
    }
    {
        Fixture f(kFile, "old");
        ASSERT_TRUE(f.creds->save("https://other.example.com", "fresh"));
        EXPECT_EQ(f.store->value(), "fresh");
        EXPECT_EQ(f.creds->session()->hub_url, "https://other.example.com");
    }
    {
        // The old token is removed before the new address is written, so a
        // failure never leaves the file pointing elsewhere with it stored.
        Fixture f(kFile, "old");
        f.store->fail_clear("denied");
        auto r = f.creds->save("https://other.example.com", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "denied");
        EXPECT_EQ(read_file(f.path), kFile);
        EXPECT_EQ(f.creds->session()->hub_url, "https://hub.example.com");
    }
    {
        // A failed write after that leaves the old address without a token.
        TempDir dir;
        write_file(dir / "file", "x");
        auto store = std::make_shared<MemoryStore>("old");
        auto creds = AppCreds::load(dir / "file/settings.json", store);
        // The removal succeeds and the write then fails, so the user is signed out but still on
        // the old hub. This is the outcome chosen over an old token beside a new address.
        ASSERT_FALSE(creds->save("https://other.example.com", std::nullopt));
        EXPECT_EQ(creds->hub_url(), config::kDefaultHubUrl);
        EXPECT_EQ(creds->token(), std::nullopt);
        EXPECT_EQ(store->value(), std::nullopt);
    }
}

TEST(SettingsSave, AMoveClearsAStoredTokenThatCouldNotBeReadAtStart) {
    TempDir dir;
    write_file(dir / "settings.json", kFile);
    auto store = std::make_shared<MemoryStore>("old");
    // The store has a token but will not give it out, so memory holds none. A move must therefore
    // clear the store even when memory knows of nothing to clear.
    store->fail_get("keychain is locked");
    testing::internal::CaptureStderr();
    auto creds = AppCreds::load(dir / "settings.json", store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "keychain read failed: keychain is locked\n");
    EXPECT_EQ(creds->token(), std::nullopt);
    store->fail_get(std::nullopt);  // readable again, as at the next start

    ASSERT_TRUE(creds->save("https://hub.example.com/a", std::nullopt));
    EXPECT_EQ(store->value(), "old") << "same origin keeps the stored token";
    ASSERT_TRUE(creds->save("https://other.example.com", std::nullopt));
    EXPECT_EQ(store->value(), std::nullopt);
    EXPECT_EQ(AppCreds::load(dir / "settings.json", store)->session(), std::nullopt)
        << "the next start has no token for the new hub";
}

// Hub a goes with token-a and hub b with token-b, plus the pair loaded at the start. Any other
// pair means that a reader saw one half of a save, which is why session() has to give both values
// from one moment.
TEST(SettingsSave, ReadersNeverPairATokenWithAnotherHub) {
    Fixture f(kFile, "token-a");
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0}, seen{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!done) {
                auto s = f.creds->session();
                // A moment without a session is allowed; only a wrong pair counts as a failure.
                if (!s) continue;
                ++seen;
                bool a = s->hub_url == "https://a.example.com" && s->token == "token-a";
                bool b = s->hub_url == "https://b.example.com" && s->token == "token-b";
                bool start = s->hub_url == "https://hub.example.com" && s->token == "token-a";
                if (!a && !b && !start) ++mismatches;
            }
        });
    for (int i = 0; i < 60; ++i) {
        bool even = i % 2 == 0;
        ASSERT_TRUE(f.creds->save(even ? "https://a.example.com" : "https://b.example.com",
                                  even ? "token-a" : "token-b"));
    }
    done = true;
    // Clearing the vector joins the readers, so the counters are final when they are compared.
    readers.clear();
    EXPECT_EQ(mismatches, 0);
    // Without this the test would pass even if no reader had ever seen a session.
    EXPECT_GT(seen, 0);
}

// A store whose held change fails as one does when the keychain stops
// answering: the caller hears a failure, and the change ends later, made or
// not, when the test says so.
class LateStore : public MemoryStore {
  public:
    using MemoryStore::MemoryStore;
    // Chosen by the test before a save; a change that is not held goes straight to the in-memory
    // store.
    bool hold_set = false, hold_clear = false;

    Result<> set(const std::string& token, settings::LateChange late) override {
        if (!hold_set) return MemoryStore::set(token);
        // The token is captured by value because the change runs from end(), long after this call
        // has returned and its argument may be gone.
        return held(std::move(late), [this, token] { (void)MemoryStore::set(token); });
    }
    Result<> clear(settings::LateChange late) override {
        if (!hold_clear) return MemoryStore::clear();
        return held(std::move(late), [this] { (void)MemoryStore::clear(); });
    }
    // True from the moment held() keeps a callback until end() takes it out.
    bool unsettled() const override { return late_ != nullptr; }

    // Ends the held change: made, not made, or none for unknown.
    void end(std::optional<bool> done) {
        // The order matters. The holds go first, so later store calls run normally; the change is
        // made before the callback, which may then rely on the store; and late_ is emptied before
        // the call, so unsettled() is already false while the callback runs.
        hold_set = hold_clear = false;
        if (done && *done) make_();
        auto late = std::move(late_);
        late_ = nullptr;
        late(done);
    }

  private:
    // Keeps the callback and the change for end() and reports a failure now, so to the caller this
    // looks like any refused change.
    Result<> held(settings::LateChange late, std::function<void()> make) {
        late_ = std::move(late);
        make_ = std::move(make);
        return fail("the keychain did not answer in time");
    }
    settings::LateChange late_;
    // Performs the held change on the base class; end() runs it only when told that the change was
    // made.
    std::function<void()> make_;
};

// A late success completes the save that had failed: in the first case address and token both move
// to the other hub. A late removal that was part of a move takes away only the token and leaves
// the address, and an unknown outcome leaves memory as it was.
TEST(SettingsSave, AKeychainChangeThatEndsAfterItsSaveFailedIsTakenIntoMemory) {
    const std::string late = "The system keychain answered late: ";
    struct Case {
        std::string what;
        std::string url;
        std::optional<std::string> token;
        bool hold_clear;
        std::optional<bool> done;
        std::string want_url;
        std::optional<std::string> want_token;
        std::string want_notice;
    };
    const Case cases[] = {
        {"a save on another hub made after all", "https://other.example.com", "new", false, true,
         "https://other.example.com", "new",
         late + "the token was saved after all, and Sabrook uses it now."},
        {"a save not made", "https://hub.example.com", "new", false, false,
         "https://hub.example.com", "old", late + "the token was not saved."},
        {"a save of unknown outcome", "https://hub.example.com", "new", false, std::nullopt,
         "https://hub.example.com", "old", late + "whether the token was saved is unknown."},
        {"a removal made after all", "https://hub.example.com", "", true, true,
         "https://hub.example.com", std::nullopt, late + "the token was removed after all."},
        {"the removal of a move made after all", "https://other.example.com", std::nullopt, true,
         true, "https://hub.example.com", std::nullopt, late + "the token was removed after all."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "settings.json";
        write_file(path, kFile);
        auto store = std::make_shared<LateStore>("old");
        auto creds = AppCreds::load(path, store);
        // Just one kind of change is held per case, the one that this save is expected to reach
        // first.
        store->hold_set = !c.hold_clear;
        store->hold_clear = c.hold_clear;

        auto r = creds->save(c.url, c.token);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), "the keychain did not answer in time") << c.what;
        EXPECT_EQ(creds->keychain_notice(), std::nullopt) << c.what;
        // While the change may still land, no other save can run before it.
        auto refused = creds->save("https://hub.example.com", "third");
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error(),
                  "the system keychain has not answered an earlier change of the token yet; try "
                  "again once it has")
            << c.what;
        // A relay choice saved meanwhile writes the address memory holds.
        ASSERT_TRUE(creds->set_relay({true, "chat9"})) << c.what;

        // From here the callback has run, so memory, store and notice can be compared at once.
        store->end(c.done);
        EXPECT_EQ(creds->hub_url(), c.want_url) << c.what;
        EXPECT_EQ(creds->token(), c.want_token) << c.what;
        EXPECT_EQ(store->value(), c.want_token) << c.what;
        EXPECT_EQ(creds->keychain_notice(), c.want_notice) << c.what;
        // The file and the next start agree with memory.
        EXPECT_EQ(*settings::parse(read_file(path)),
                  (Settings{c.want_url, RelayConfig{true, "chat9"}}))
            << c.what;
        // A second load from the same file and store stands for a restart of the program.
        auto next_start = AppCreds::load(path, store);
        EXPECT_EQ(next_start->hub_url(), c.want_url) << c.what;
        EXPECT_EQ(next_start->token(), c.want_token) << c.what;

        // The next save goes ahead, and the notice has said its piece.
        ASSERT_TRUE(creds->save(c.want_url, std::nullopt)) << c.what;
        EXPECT_EQ(creds->keychain_notice(), std::nullopt) << c.what;
    }
}

// Relaying may be switched on before a chat is chosen, so enabled without a guid is stored as
// given and not corrected. A later save of the address must write the relay choice from memory
// back unchanged.
TEST(SettingsRelay, SetRelayStoresWhatItIsGiven) {
    Fixture f(kFile, "tok");
    ASSERT_TRUE(f.creds->set_relay({true, std::nullopt}));
    EXPECT_EQ(f.creds->relay(), (RelayConfig{true, std::nullopt}));
    EXPECT_EQ(settings::parse(read_file(f.path))->relay, (RelayConfig{true, std::nullopt}));
    ASSERT_TRUE(f.creds->save("https://hub.example.com", std::nullopt));
    EXPECT_EQ(f.creds->relay(), (RelayConfig{true, std::nullopt})) << "save keeps the relay choice";
    EXPECT_EQ(f.creds->token(), "tok");
}

}  // namespace
