// The settings page's commands over a shared state built as set-up builds it:
// a fake hub on a loopback port, the Messages database fixture with a fake
// osascript, and the loopback plugin hub with fake installer tools.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config.h"
#include "jsonio.h"
#include "support/answers.h"
#include "support/fake_mac_tools.h"
#include "support/fake_relay_hub.h"
#include "support/http_server.h"
#include "support/late_token.h"
#include "support/messages_db.h"
#include "support/paths.h"
#include "support/plugin_hub.h"
#include "support/plugin_tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jsonio::json;
using testsupport::Answers;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;
using testsupport::read_file;
using testsupport::wait_until;

namespace {

// The fixture behind these tests. Members are destroyed in reverse order, so state goes before the
// fake tools and the temporary folder it was built on. Keep t first: the other paths lie beneath
// it.
struct Shell {
    testsupport::TempDir t;
    testsupport::FakeMacTools mac;
    testsupport::PluginTools fakes;
    std::shared_ptr<settings::MemoryStore> tokens;
    std::shared_ptr<app::AppState> state;
    std::atomic<int> saved_hooks{0};

    // Delegates to the other constructor with a fresh MemoryStore. Tests that need a different
    // store, such as LateStore, call that one directly.
    explicit Shell(uploads::Queue queue = {})
        : Shell(std::make_shared<settings::MemoryStore>(), std::move(queue)) {}
    // Builds the parts in dependency order: creds first, then the hub that reads them, then the
    // runner, the plugins and the relay control, and last the AppState that ties them together.
    // The queue is moved into the runner, so a test has to fill it beforehand.
    explicit Shell(std::shared_ptr<settings::MemoryStore> store, uploads::Queue queue = {})
        : tokens(std::move(store)) {
        // The Messages folder exists but holds no chat.db, so relay tests start without a database
        // unless they create one here.
        fs::create_directories(t / "home/Library/Messages");
        fs::create_directories(t / "data");
        // The config folder is deliberately not created above. No settings file exists until
        // something saves, which lets tests take its mere presence as proof of a write.
        auto creds = settings::AppCreds::load(t / "config/settings.json", tokens);
        http::ClientPtr client = *http::Client::create();
        hub::Hub hub(client, creds);
        auto runner = std::make_shared<runner::Runner>(t / "data/uploads.json", tus::Tuning{},
                                                       creds, client, std::move(queue));
        auto plugins =
            plugins::Plugins::load(t / "data/plugins.json", t / "Applications", t / "home",
                                   t / "data/plugin-downloads", fakes.tools());
        relay::ctl::Options opts;
        opts.keep_awake = false;
        // The relay starts with the configuration creds has just loaded. In a fresh folder that is
        // off with no chat, the same value as a default RelayConfig.
        auto ctl = relay::ctl::Ctl::start(hub, creds->relay(), t / "home", t / "data", opts);
        state = std::shared_ptr<app::AppState>(
            new app::AppState{creds, hub, runner, client, {}, std::move(ctl), plugins, {}});
        // set_command_hooks takes no state argument, so the hooks are shared by the whole process
        // and not tied to this Shell. The lambda keeps a bare this pointer, which is why the
        // destructor has to take it out again.
        app::set_command_hooks({[this] { ++saved_hooks; }});
    }
    // Runs before the members are destroyed. Without it the next saved setting would call a lambda
    // that points into a dead Shell.
    ~Shell() { app::set_command_hooks({}); }

    fs::path settings_file() const { return t / "config/settings.json"; }

    Result<std::string> call(const std::string& name, const std::string& args = "{}") {
        return testsupport::call_command(state, name, args);
    }
    // The same for a command that must answer before handle_command returns.
    Result<std::string> call_now(const std::string& name, const std::string& args = "{}") {
        // The count is read straight after handle_command returns, with no waiting, so a command
        // that moved its work to another thread fails here.
        Answers answers;
        EXPECT_TRUE(app::handle_command(state, {name, args, answers.sink()})) << name;
        EXPECT_EQ(answers.count(), 1u) << name << " did not answer at once";
        // Reached after a failed expectation too, since EXPECT does not stop the test. The early
        // return keeps front() from reading an empty list.
        if (answers.count() != 1) return fail("no answer");
        return answers.got.front();
    }
};

// Unwraps a result that must be a success. On failure it records the error text and returns an
// empty string, so the caller carries on instead of dereferencing an error.
std::string ok(const Result<std::string>& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
}
// The mirror of ok: the result must be an error, and its text is returned. An unexpected success
// is printed and gives an empty string.
std::string err(const Result<std::string>& r) {
    EXPECT_FALSE(r) << *r;
    return r ? "" : r.error();
}

// A hub that answers "me" as told and records what reached it.
struct MeHub {
    // Guards seen and reply, which the server's handler uses while the test reads or replaces
    // them.
    std::mutex m;
    std::vector<HttpRequest> seen;
    HttpResponse reply{200,
                       {{"Content-Type", "application/json"}},
                       R"({"needs_you_count":3,"extra":1,"user":{"display_name":"Ada"}})"};
    // Declared last so that the mutex, the list and the reply exist before the first request can
    // arrive, and outlive the server when the struct is destroyed.
    HttpServer server{[this](const HttpRequest& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        return reply;
    }};

    // Returns a copy, so the test can look through the requests without holding the lock the
    // handler needs.
    std::vector<HttpRequest> requests() {
        std::lock_guard lock(m);
        return seen;
    }
    // Gives the Authorization header of the newest request, or nullopt if nothing has arrived.
    std::optional<std::string> last_auth() {
        auto all = requests();
        if (all.empty()) return std::nullopt;
        return all.back().header("Authorization");
    }
};

// Builds the argument text from values known only at run time, such as a server address or an
// upload id, and leaves the quoting to the JSON writer.
std::string args(const json& j) {
    return jsonio::dump(j);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch and arguments

TEST(Commands, UnknownNamesAreNotHandled) {
    Shell shell;
    // Names must match exactly: other case, a trailing blank, the empty string and a camel-case
    // spelling are all refused. For these handle_command returns false and leaves the callback
    // alone.
    for (const char* name :
         {"Get_Settings", "get_settings ", "", "plugin:window|title", "getCatalog"}) {
        Answers answers;
        EXPECT_FALSE(app::handle_command(shell.state, {name, "{}", answers.sink()})) << name;
        EXPECT_EQ(answers.count(), 0u) << name;
    }
}

TEST(Commands, WithoutStateEveryCommandButTheCatalogAnswersAnError) {
    // The arguments are always an empty map, although retry_upload needs an id and save_settings a
    // hubUrl. Getting the state error for them shows that the state is checked before the
    // arguments.
    const char* names[] = {"get_settings",   "save_settings", "test_connection", "list_uploads",
                           "retry_upload",   "relay_status",  "relay_save",      "relay_chats",
                           "relay_selftest", "plugins_auto",  "plugins_status",  "plugin_install",
                           "plugin_remove"};
    for (const char* name : names) {
        Answers answers;
        // The return value says only that the name is known. The failure itself comes through the
        // callback, so true and an error answer belong together here.
        ASSERT_TRUE(app::handle_command(nullptr, {name, "{}", answers.sink()}));
        auto r = answers.first();
        // Two layers are checked: first that an answer came at all, then that this answer is an
        // error.
        ASSERT_TRUE(r) << name;
        ASSERT_FALSE(*r) << name;
        EXPECT_EQ(r->error(), "command " + std::string(name) +
                                  " cannot run yet: the application state (argument `state`) is "
                                  "not set up");
    }
    Answers answers;
    // The catalog needs neither state nor arguments, so a null state and an empty text still give
    // a success, and at once.
    ASSERT_TRUE(app::handle_command(nullptr, {"get_catalog", "", answers.sink()}));
    ASSERT_EQ(answers.count(), 1u);
    EXPECT_TRUE(answers.got.front());
}

TEST(Commands, ArgumentErrorsNameTheKeyAndTheCommandAndRunNothing) {
    Shell shell;
    const std::string bad = "invalid arguments for command ";
    struct Case {
        const char* what;
        const char* command;
        std::string args;
        std::string want;
    };
    // Each row expects the full message: command, key, the type found and the type wanted. In the
    // duplicate row, column 29 is the closing quote of the second key: the brace is 1, the first
    // key 2 to 9, the colon 10, its value 11 to 20, the comma 21 and the second key 22 to 29. In
    // the last row, 72 of the 500 letters are kept, which with the leading word, blank and quote
    // makes 80 characters before the ellipsis.
    const Case cases[] = {
        {"number for a text", "save_settings", R"({"hubUrl":5})",
         bad + "save_settings: key `hubUrl`: invalid type: integer `5`, expected a string"},
        {"missing text", "save_settings", R"({"token":"t"})",
         bad + "save_settings: missing required key `hubUrl`"},
        {"null for a required text", "save_settings", R"({"hubUrl":null})",
         bad + "save_settings: key `hubUrl`: invalid type: null, expected a string"},
        {"number for an optional text", "save_settings", R"({"hubUrl":"http://a","token":1.5})",
         bad + "save_settings: key `token`: invalid type: floating point `1.5`, expected a string"},
        {"text for a flag", "plugins_auto", R"({"enabled":"true"})",
         bad + "plugins_auto: key `enabled`: invalid type: string \"true\", expected a boolean"},
        {"number for a flag", "relay_save", R"({"enabled":1})",
         bad + "relay_save: key `enabled`: invalid type: integer `1`, expected a boolean"},
        {"flag read before the chat", "relay_save", R"({"guid":7})",
         bad + "relay_save: missing required key `enabled`"},
        {"map for the chat", "relay_save", R"({"enabled":false,"guid":{}})",
         bad + "relay_save: key `guid`: invalid type: map, expected a string"},
        {"missing id", "retry_upload", "{}", bad + "retry_upload: missing required key `id`"},
        {"missing host", "plugin_remove", "{}", bad + "plugin_remove: missing required key `host`"},
        {"array for a host", "plugin_install", R"({"host":["premiere"]})",
         bad + "plugin_install: key `host`: invalid type: sequence, expected a string"},
        {"test with a number", "test_connection", R"({"hubUrl":5})",
         bad + "test_connection: key `hubUrl`: invalid type: integer `5`, expected a string"},
        {"arguments not a map", "get_settings", "[]",
         bad + "get_settings: invalid type: sequence, expected a map"},
        {"a key twice", "save_settings", R"({"hubUrl":"http://a","hubUrl":"http://b"})",
         bad + "save_settings: duplicate field `hubUrl` at line 1, column 29"},
        {"long text cut short", "plugins_auto", R"({"enabled":")" + std::string(500, 'x') + "\"}",
         bad + "plugins_auto: key `enabled`: invalid type: string \"" + std::string(72, 'x') +
             "…, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = shell.call(c.command, c.args);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    // Not JSON at all: the reader's own text follows.
    auto r = shell.call_now("get_settings", "{");
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this is a prefix test. The parser's
    // own wording after the prefix is left open.
    EXPECT_EQ(r.error().rfind(bad + "get_settings: ", 0), 0u) << r.error();
    // Nothing ran: no settings file, no save hook, no plugin state.
    EXPECT_FALSE(fs::exists(shell.settings_file()));
    // The save rows above include valid addresses beside a bad token or a repeated key, so this
    // also shows that a half-good argument map is not partly applied.
    EXPECT_EQ(shell.saved_hooks, 0);
    EXPECT_FALSE(fs::exists(shell.t / "data/plugins.json"));
    // Keys a command does not read are ignored; no text at all is no arguments.
    EXPECT_EQ(ok(shell.call_now("list_uploads", R"({"state":1,"app":2})")), "[]");
    EXPECT_EQ(ok(shell.call_now("list_uploads", "")), "[]");
}

TEST(Commands, ExceptionsAndThrowingCallbacksStayInside) {
    Shell shell;
    // Replaces the counting hook with one that throws. The save must turn the exception into an
    // error answer that names the command and carries the exception's text.
    app::set_command_hooks({[] { throw std::runtime_error("window gone"); }});
    EXPECT_EQ(err(shell.call("save_settings", R"({"hubUrl":"http://127.0.0.1:9"})")),
              "command save_settings ended abnormally: window gone");
    // An answer callback that throws is still called once only.
    int calls = 0;
    // The throw happens inside the answer itself. If the handler caught it and reported an error
    // through the same callback, calls would be 2; if it let it escape, the test would end here.
    EXPECT_TRUE(app::handle_command(shell.state, {"get_settings", "{}", [&](Result<std::string>) {
                                                      ++calls;
                                                      throw std::runtime_error("glue");
                                                  }}));
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// Commands that answer at once

TEST(Commands, CatalogHasEveryKeyUnrendered) {
    Shell shell;
    auto doc = jsonio::parse(ok(shell.call_now("get_catalog")));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["locale"], "en");
    // An exact count, so adding or removing a catalog message means changing this number too.
    EXPECT_EQ((*doc)["messages"].size(), 156u);
    // The placeholder comes through unfilled. The plugin removal test sees the same sentence with
    // its host put in.
    EXPECT_EQ((*doc)["messages"]["plugins.done.removed"],
              "Removed the {host} plugin. Restart {host} if it is open.");
}

TEST(Commands, SettingsSaveAndTheToken) {
    Shell shell;
    // The starting point: no token, and the built-in default address although no settings file
    // exists.
    EXPECT_EQ(ok(shell.call_now("get_settings")),
              R"({"has_token":false,"hub_url":")" + std::string(config::kDefaultHubUrl) + R"("})");

    // A padded token is stored without its blanks; the address normalised.
    EXPECT_EQ(ok(shell.call("save_settings",
                            R"({"hubUrl":" http://LOCALHOST:4070/x?y ","token":"  tok-1 "})")),
              "null");
    // Only the blanks around the token go. The address loses its blanks, path and query as well,
    // and its host becomes lower case, while the port 4070 stays.
    EXPECT_EQ(shell.tokens->value(), "tok-1");
    EXPECT_EQ(shell.saved_hooks, 1);
    EXPECT_EQ(ok(shell.call_now("get_settings")),
              R"({"has_token":true,"hub_url":"http://localhost:4070"})");
    // Compared byte for byte. The token is absent because it goes to the token store, and the
    // relay block is written with its defaults even though only the address was saved.
    EXPECT_EQ(read_file(shell.settings_file()),
              "{\n  \"hub_url\": \"http://localhost:4070\",\n  \"relay\": {\n    \"enabled\": "
              "false,\n    \"guid\": null\n  }\n}");

    // Null and a missing token keep it.
    ok(shell.call("save_settings", R"({"hubUrl":"http://localhost:4070","token":null})"));
    ok(shell.call("save_settings", R"({"hubUrl":"http://localhost:4070"})"));
    EXPECT_EQ(shell.tokens->value(), "tok-1");
    // The store and the copy creds holds in memory must agree, so both are checked.
    EXPECT_EQ(shell.state->creds->token(), "tok-1");

    // An unusable address changes nothing and opens nothing.
    auto before = read_file(shell.settings_file());
    EXPECT_EQ(err(shell.call("save_settings", R"({"hubUrl":"ftp://x","token":"other"})")),
              "bad hub url: must be http(s)://host[:port]");
    EXPECT_EQ(read_file(shell.settings_file()), before);
    // The refused call carried a token too, so the address has to be checked before the token is
    // touched.
    EXPECT_EQ(shell.tokens->value(), "tok-1");
    // One for the first save and two for the saves that kept the token. The refused address added
    // none.
    EXPECT_EQ(shell.saved_hooks, 3);

    // An empty token removes it.
    ok(shell.call("save_settings", R"({"hubUrl":"http://localhost:4070","token":""})"));
    // An empty token means removal, whereas null or a missing key means no change. The two cases
    // must stay distinct.
    EXPECT_EQ(shell.tokens->value(), std::nullopt);
    EXPECT_EQ(ok(shell.call_now("get_settings")),
              R"({"has_token":false,"hub_url":"http://localhost:4070"})");

    // A keychain failure is the answer; the file is already written then.
    shell.tokens->fail_set("the keychain said no");
    EXPECT_EQ(err(shell.call("save_settings", R"({"hubUrl":"http://localhost:4071","token":"t"})")),
              "the keychain said no");
    // The save that removed the token made it four. The failed one does not add a fifth, so the
    // hook runs only after the token has been stored.
    EXPECT_EQ(shell.saved_hooks, 4);
}

// While the keychain has not given the token read at start, the page is
// told so, not that no token is saved.
TEST(Commands, SettingsSayWhileTheTokenIsStillBeingRead) {
    auto store = std::make_shared<testsupport::LateStore>();
    Shell shell(store);
    const std::string hub = R"("hub_url":")" + std::string(config::kDefaultHubUrl) + "\"";
    // token_pending is present only while the read is outstanding. Once the store answers, the key
    // disappears instead of turning false, as the second comparison shows.
    EXPECT_EQ(ok(shell.call_now("get_settings")),
              R"({"has_token":false,)" + hub + R"(,"token_pending":true})");
    store->answer("tok");
    EXPECT_EQ(ok(shell.call_now("get_settings")), R"({"has_token":true,)" + hub + "}");
}

TEST(Commands, SaveWakesTheUploadWorker) {
    // A queued upload waits for a token; the worker's idle wait is far longer
    // than the test, so only the save's wake-up can start it.
    MeHub tus;
    // How the upload ends does not matter: its file does not exist and this server answers 500.
    // The test asks only whether the row leaves the queued state.
    tus.reply = HttpResponse{500, {}, "no"};
    uploads::Queue queue;
    queue.uploads.push_back(uploads::Upload::create("p", "t", "/nonexistent/file.mov", 10, "v",
                                                    tus.server.base_url() + "/files"));
    Shell shell(std::move(queue));
    // Set before the thread starts, so the worker's first wait already uses the hour and nothing
    // changes the field while run is reading it.
    shell.state->runner->idle_wait = std::chrono::hours(1);
    // Declared after the shell and the server, so it is stopped and joined before either is
    // destroyed. The jthread destructor requests the stop, and run has to return on it even from
    // the hour-long wait.
    std::jthread worker([runner = shell.state->runner](std::stop_token st) { runner->run(st); });
    ASSERT_TRUE(wait_until([&] { return shell.state->runner->views().size() == 1; }));
    std::this_thread::sleep_for(100ms);  // let the worker reach its wait
    // Still queued with no token saved, so the change seen after the save can be put down to the
    // save.
    EXPECT_EQ(shell.state->runner->views()[0].state, "queued");

    ok(shell.call("save_settings", R"({"hubUrl":"http://localhost:4070","token":"tok"})"));
    EXPECT_TRUE(wait_until([&] { return shell.state->runner->views()[0].state != "queued"; }))
        << "the worker was not woken";
}

TEST(Commands, UploadRowsKeepTheirDeclaredOrder) {
    uploads::Queue queue;
    auto a = uploads::Upload::create("p1", "First", "/tmp/a.mov", 100, "v1", "http://h/files");
    auto b = uploads::Upload::create("p2", "Second", "/tmp/b.mov", 50, "v2", "http://h/files");
    // Drives b through start and then fail, which leaves it failed with an error text. Row a stays
    // queued, so the list shows both a null and a filled error.
    ASSERT_TRUE(b.apply(uploads::Event::start()));
    ASSERT_TRUE(b.apply(uploads::Event::fail("disk gone")));
    queue.uploads = {a, b};
    Shell shell(std::move(queue));
    // Compared as text so that the order of the keys counts. These rows follow their declared
    // order, unlike the sorted keys of get_settings.
    EXPECT_EQ(ok(shell.call_now("list_uploads")),
              R"([{"upload_id":")" + a.upload_id +
                  R"(","project_id":"p1","title":"First","path":"/tmp/a.mov","bytes_total":100,)"
                  R"("bytes_sent":0,"state":"queued","error":null},{"upload_id":")" +
                  b.upload_id +
                  R"(","project_id":"p2","title":"Second","path":"/tmp/b.mov","bytes_total":50,)"
                  R"("bytes_sent":0,"state":"failed","error":"disk gone"}])");

    // Three outcomes of a retry: an unknown id, a row whose state does not allow it, and the
    // failed row that goes back to queued.
    EXPECT_EQ(err(shell.call_now("retry_upload", R"({"id":"nope"})")), "no such upload");
    EXPECT_EQ(err(shell.call_now("retry_upload", args({{"id", a.upload_id}}))),
              "invalid transition Retry from Queued");
    EXPECT_EQ(ok(shell.call_now("retry_upload", args({{"id", b.upload_id}}))), "null");
    // Index 1 is b, as the views keep the order of the queue.
    EXPECT_EQ(shell.state->runner->views()[1].state, "queued");
    EXPECT_NE(read_file(shell.t / "data/uploads.json").find("\"queued\""), std::string::npos);
}

TEST(Commands, RelaySaveTable) {
    struct Case {
        const char* what;
        std::string args;
        // When set, the command must fail with this text and change nothing, and stored is not
        // looked at.
        std::optional<std::string> error;
        settings::RelayConfig stored;
    };
    const std::string pick = "Pick the group chat first.";
    // Only switching on needs a chat; missing, null and blank all count as none. Switching off
    // keeps a chat that is given, so it can be remembered while the relay is off. Trimming affects
    // the ends only: the blank inside the c 2 name survives.
    const Case cases[] = {
        {"on without a chat", R"({"enabled":true})", pick, {}},
        {"on with a blank chat", R"({"enabled":true,"guid":"  \t"})", pick, {}},
        {"on with a null chat", R"({"enabled":true,"guid":null})", pick, {}},
        {"off without a chat", R"({"enabled":false})", std::nullopt, {false, std::nullopt}},
        {"off with a blank chat",
         R"({"enabled":false,"guid":" "})",
         std::nullopt,
         {false, std::nullopt}},
        {"off with a chat",
         R"({"enabled":false,"guid":"iMessage;+;c1"})",
         std::nullopt,
         {false, "iMessage;+;c1"}},
        {"on with a chat",
         R"({"enabled":true,"guid":"iMessage;+;c1"})",
         std::nullopt,
         {true, "iMessage;+;c1"}},
        {"blanks around the chat are dropped",
         R"({"enabled":true,"guid":" iMessage;+;c 2\n"})",
         std::nullopt,
         {true, "iMessage;+;c 2"}},
    };
    for (const auto& c : cases) {
        // A new Shell for each row, so a settings file or a version left by one row cannot hide a
        // mistake in the next.
        Shell shell;
        // config().get() returns the configuration and a version. Comparing versions shows whether
        // anything was sent, even when the new value equals the old one.
        auto sent_before = shell.state->ctl.config().get().second;
        auto r = shell.call("relay_save", c.args);
        if (c.error) {
            EXPECT_EQ(err(r), *c.error) << c.what;
            EXPECT_FALSE(fs::exists(shell.settings_file())) << c.what;
            EXPECT_EQ(shell.state->ctl.config().get().second, sent_before) << c.what;
            continue;
        }
        EXPECT_EQ(ok(r), "null") << c.what;
        // An accepted save has to show up in three places: the settings in memory, the file on
        // disk and the configuration handed to the relay.
        EXPECT_EQ(shell.state->creds->relay(), c.stored) << c.what;
        auto file = settings::parse(read_file(shell.settings_file()));
        ASSERT_TRUE(file) << c.what;
        EXPECT_EQ(file->relay, c.stored) << c.what;
        auto [sent, version] = shell.state->ctl.config().get();
        EXPECT_EQ(sent, c.stored) << c.what;
        // Exactly one send per save. The row that is off without a chat matches the starting
        // configuration, yet its version still goes up by one.
        EXPECT_EQ(version, sent_before + 1) << c.what;
    }
}

TEST(Commands, RelaySaveWriteFailureSendsNothing) {
    Shell shell;
    // The inner folder keeps settings.json from being empty, so neither a plain remove nor a
    // rename can put a file in its place. Unlike a read-only folder, this also fails for a user
    // with full rights.
    fs::create_directories(shell.settings_file() / "blocked");  // a folder where the file goes
    auto sent_before = shell.state->ctl.config().get().second;
    auto r = shell.call("relay_save", R"({"enabled":true,"guid":"iMessage;+;c1"})");
    EXPECT_FALSE(r);
    // The file has to be written before the relay is told. In the other order the relay would run
    // with a chat that is lost at the next start.
    EXPECT_EQ(shell.state->ctl.config().get().second, sent_before);
    EXPECT_EQ(shell.state->creds->relay(), settings::RelayConfig{});
}

TEST(Commands, PluginsAutoWritesTheSwitch) {
    Shell shell;
    EXPECT_EQ(ok(shell.call_now("plugins_auto", R"({"enabled":false})")), "null");
    // The switch must change both in memory and in the file; either one alone would be lost or
    // ignored later.
    EXPECT_FALSE(shell.state->plugins->state().auto_update);
    EXPECT_NE(read_file(shell.t / "data/plugins.json").find("\"auto_update\": false"),
              std::string::npos);
    // The file saved above has to go first, since a folder cannot be created under a regular file
    // of that name.
    fs::remove(shell.t / "data/plugins.json");
    fs::create_directories(shell.t / "data/plugins.json/blocked");
    EXPECT_FALSE(shell.call_now("plugins_auto", R"({"enabled":true})"));
    // The failed write leaves the old value in force, so memory does not claim a setting the disk
    // lacks.
    EXPECT_FALSE(shell.state->plugins->state().auto_update);
}

// ---------------------------------------------------------------------------
// The connection test

TEST(Commands, ConnectionTestTable) {
    // One hub serves all the rows, so the address in the table stays valid. The Shell is new for
    // each row, and the hub's record and reply are reset.
    MeHub hub;
    const std::string base = hub.server.base_url();
    struct Case {
        const char* what;
        std::string args;
        std::optional<std::string> stored;  // token saved for the saved address
        HttpResponse reply;
        std::string want;  // result or error text
        bool sent;
        std::optional<std::string> auth;  // what the hub saw
    };
    const HttpResponse me{
        200, {}, R"({"needs_you_count":3,"extra":1,"user":{"display_name":"Ada"}})"};
    // The expected answer has only the two known fields, user first, although the hub sends the
    // count first and an extra key as well.
    const std::string ada = R"({"user":{"display_name":"Ada"},"needs_you_count":3})";
    // The rows also fix which error wins: a bad address is reported even when the token is missing
    // too. The hub's JSON error message is used when there is one; otherwise the plain body is
    // shown, cut to 200 characters, so 100 a's and 200 b's become 100 of each.
    const Case cases[] = {
        {"typed token with blanks", args({{"hubUrl", base}, {"token", "  typed \t"}}), "stored", me,
         ada, true, "Bearer typed"},
        {"blank typed token takes the stored one", args({{"hubUrl", base}, {"token", "   "}}),
         "stored", me, ada, true, "Bearer stored"},
        {"no token given takes the stored one", args({{"hubUrl", base}}), "stored", me, ada, true,
         "Bearer stored"},
        {"no token anywhere", args({{"hubUrl", base}, {"token", nullptr}}), std::nullopt, me,
         "No device token yet", false, std::nullopt},
        {"bad address before the missing token", args({{"hubUrl", "http://[::1"}}), std::nullopt,
         me, "bad hub url: invalid IPv6 address", false, std::nullopt},
        {"another scheme", args({{"hubUrl", "ftp://127.0.0.1/"}, {"token", "t"}}), "stored", me,
         "bad hub url: must be http(s)://host[:port]", false, std::nullopt},
        {"path, query and blanks dropped",
         args({{"hubUrl", "  " + base + "/some/path?q=1#f "}, {"token", "t"}}), std::nullopt, me,
         ada, true, "Bearer t"},
        {"401 with the hub's message", args({{"hubUrl", base}, {"token", "t"}}), std::nullopt,
         HttpResponse{401, {}, R"({"error":{"message":"token revoked"}})"},
         "hub answered 401: token revoked", true, "Bearer t"},
        {"502 with a long plain body", args({{"hubUrl", base}, {"token", "t"}}), std::nullopt,
         HttpResponse{502, {}, std::string(100, 'a') + std::string(200, 'b')},
         "hub answered 502: " + std::string(100, 'a') + std::string(100, 'b'), true, "Bearer t"},
    };
    for (const auto& c : cases) {
        Shell shell;
        if (c.stored) {
            // Saved straight through creds and not by the command, so the save hook does not run
            // and its count can be expected to stay at 0 below.
            ASSERT_TRUE(shell.state->creds->save(base, *c.stored));
        }
        auto before = fs::exists(shell.settings_file()) ? read_file(shell.settings_file()) : "";
        {
            // The braces end the lock before the command runs. Holding it longer would block the
            // hub's handler while the test waits for the hub's reply.
            std::lock_guard lock(hub.m);
            hub.seen.clear();
            hub.reply = c.reply;
        }
        auto r = shell.call("test_connection", c.args);
        // Success and error share one column, so the text alone decides.
        EXPECT_EQ(r ? *r : r.error(), c.want) << c.what;
        auto seen = hub.requests();
        // Where no request is expected, the refusal must come before anything reaches the network.
        EXPECT_EQ(seen.size(), c.sent ? 1u : 0u) << c.what;
        if (c.sent && !seen.empty()) {
            EXPECT_EQ(seen[0].method, "GET") << c.what;
            EXPECT_EQ(seen[0].target, "/api/v1/me") << c.what;
            EXPECT_EQ(seen[0].header("Authorization"), c.auth) << c.what;
        }
        // The test saves nothing.
        EXPECT_EQ(fs::exists(shell.settings_file()) ? read_file(shell.settings_file()) : "", before)
            << c.what;
        // A typed token is used for this one request and does not replace the stored one.
        EXPECT_EQ(shell.tokens->value(), c.stored) << c.what;
        EXPECT_EQ(shell.saved_hooks, 0) << c.what;
    }
}

// A connection test of the saved hub asked for while the keychain has not
// given the token read at start (the page runs one when it opens) waits for
// it, then tests with it, instead of answering that no token is saved.
TEST(Commands, ConnectionTestWaitsForTheTokenStillBeingRead) {
    MeHub hub;
    const std::string base = hub.server.base_url();
    auto store = std::make_shared<testsupport::LateStore>();
    Shell shell(store);
    // Saves the address without a token, so the address tested below is the saved one. The stored
    // token is used only for that origin, so otherwise there would be nothing to wait for.
    ASSERT_TRUE(shell.state->creds->save(base, std::nullopt));
    // Answers from a second thread because the test's own thread is inside call. It is joined at
    // the end of the scope, while store and shell still exist.
    std::jthread keychain([&] {
        std::this_thread::sleep_for(200ms);  // the keychain answers a moment later
        store->answer("tok");
    });
    auto r = shell.call("test_connection", args({{"hubUrl", base}}));
    EXPECT_EQ(r ? *r : r.error(), R"({"user":{"display_name":"Ada"},"needs_you_count":3})");
    EXPECT_EQ(hub.last_auth(), "Bearer tok");
}

TEST(Commands, ConnectionTestUndecodableReply) {
    MeHub hub;
    // Valid JSON with status 200 but without needs_you_count, so the failure comes from decoding
    // and not from the status.
    hub.reply = HttpResponse{200, {}, R"({"user":{"display_name":"Ada"}})"};
    Shell shell;
    auto text = err(
        shell.call("test_connection", args({{"hubUrl", hub.server.base_url()}, {"token", "t"}})));
    EXPECT_EQ(text.rfind("unexpected response: ", 0), 0u) << text;
    // The message has to name the missing field, as the prefix alone would not tell what was wrong
    // with the reply.
    EXPECT_NE(text.find("needs_you_count"), std::string::npos) << text;
}

TEST(Commands, ConnectionTestNetworkFailure) {
    Shell shell;
    // Nothing is expected to listen on port 1, so the connection itself fails. Only the prefix is
    // fixed, because the rest depends on the system's error.
    auto text =
        err(shell.call("test_connection", R"({"hubUrl":"http://127.0.0.1:1","token":"t"})"));
    EXPECT_EQ(text.rfind("network: ", 0), 0u) << text;
}

TEST(Commands, StoredTokenNeverGoesToAnotherOrigin) {
    MeHub saved;
    MeHub other;
    Shell shell;
    ASSERT_TRUE(shell.state->creds->save(saved.server.base_url(), "secret"));
    // Another port of the same host is another origin.
    for (const auto& typed :
         {other.server.base_url(), "http://localhost:" + std::to_string(saved.server.port())}) {
        // A blank token counts as none typed, which is when the stored one would be considered.
        // The second address reaches the saved server's port under the name localhost, so origins
        // are compared as written and not by where they lead.
        EXPECT_EQ(err(shell.call("test_connection", args({{"hubUrl", typed}, {"token", " "}}))),
                  "No device token yet")
            << typed;
    }
    // Not even a request without a token went out to either server.
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(saved.requests().empty());
    // The saved origin, written differently, still gets it.
    ok(shell.call("test_connection",
                  args({{"hubUrl", saved.server.base_url() + "/app/"}, {"token", nullptr}})));
    // The added path does not matter to the comparison: only scheme, host and port make up the
    // origin.
    EXPECT_EQ(saved.last_auth(), "Bearer secret");
    // A token typed for the other hub goes there.
    ok(shell.call("test_connection",
                  args({{"hubUrl", other.server.base_url()}, {"token", "its-own"}})));
    EXPECT_EQ(other.last_auth(), "Bearer its-own");
}

// ---------------------------------------------------------------------------
// Relay commands

TEST(Commands, RelayChatsAndSelftestWithoutADatabase) {
    Shell shell;
    EXPECT_EQ(err(shell.call("relay_chats")).rfind("Cannot read the Messages database: ", 0), 0u);
    auto text = err(shell.call("relay_chats"));
    // The advice is joined to the system's reason by a full stop, so the search starts there and
    // leaves the reason open.
    EXPECT_NE(text.find(". Open System Settings, then Privacy & Security, then Full Disk Access. "
                        "Switch Sabrook on, then quit and reopen Sabrook."),
              std::string::npos)
        << text;

    // A failed check is part of the report and not a failed command, so the self-test answers
    // successfully even without a database.
    auto report = jsonio::parse(ok(shell.call("relay_selftest")));
    ASSERT_TRUE(report);
    auto& checks = (*report)["checks"];
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[0]["id"], "database");
    EXPECT_EQ(checks[0]["ok"], false);
    // The relay is off: the checks are kept, the line stays off.
    auto status = jsonio::parse(ok(shell.call_now("relay_status")));
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["line"], "iMessage relay: off");
    // The status keeps the last report unchanged, so the page can show it again without another
    // run.
    EXPECT_EQ((*status)["selftest"], *report);
    EXPECT_EQ((*status)["enabled"], false);
    EXPECT_EQ((*status)["guid"], nullptr);
    EXPECT_EQ((*status)["supported"], true);
}

TEST(Commands, RelayChatsListsTheGroups) {
    Shell shell;
    // Created after the Shell, whose constructor makes the folder. The relay control was started
    // before this file existed, so the command has to look for it on each call.
    testsupport::MessagesDb db(shell.t / "home/Library/Messages/chat.db");
    EXPECT_EQ(ok(shell.call("relay_chats")), "[]");
    auto team = db.add_chat("iMessage;+;team", "Team");
    auto unnamed = db.add_chat("iMessage;+;unnamed", "");
    // A conversation with one person. It must be missing from the list, which holds groups only.
    db.add_chat("iMessage;-;+15550001", "one to one");
    auto h1 = db.add_handle("+15550002");
    auto h2 = db.add_handle("a@example.com");
    // Added in the opposite order to the one expected below, so the participants cannot simply
    // come back as they were joined to the chat.
    db.add_participant(team, h2);
    db.add_participant(team, h1);
    db.add_text(unnamed, "older", h1);
    // The group with the newer message is expected first.
    db.add_message(team, {.text = "newer", .handle = h2, .date = 800000000});
    // An empty name becomes null. The unnamed group shows no participants although a message from
    // h1 is in it, so the list comes from membership and not from who wrote.
    EXPECT_EQ(ok(shell.call("relay_chats")),
              R"([{"display_name":"Team","guid":"iMessage;+;team","participants":["+15550002",)"
              R"("a@example.com"]},{"display_name":null,"guid":"iMessage;+;unnamed",)"
              R"("participants":[]}])");
}

TEST(Commands, TwoSelftestsAtOnceEachAnswerTheirOwn) {
    Shell shell;
    // Slows the fake osascript down, so both self-tests are still running when the counts are
    // read.
    shell.mac.osascript("slow", "1");
    auto a = std::make_shared<Answers>();
    auto b = std::make_shared<Answers>();
    // The answers are held by shared pointers and come from work that goes on after handle_command
    // has returned.
    ASSERT_TRUE(app::handle_command(shell.state, {"relay_selftest", "", a->sink()}));
    ASSERT_TRUE(app::handle_command(shell.state, {"relay_selftest", "", b->sink()}));
    // Both run while the probe takes its time: neither call waited.
    EXPECT_EQ(a->count() + b->count(), 0u);
    auto ra = a->first();
    auto rb = b->first();
    ASSERT_TRUE(ra && *ra);
    ASSERT_TRUE(rb && *rb);
    EXPECT_EQ(jsonio::parse(**ra)->at("checks").size(), 5u);
    EXPECT_EQ(jsonio::parse(**rb)->at("checks").size(), 5u);
    // The status holds one whole report of five checks, not ten from both runs joined.
    EXPECT_EQ(shell.state->ctl.status()->snapshot().checks->size(), 5u);
}

// ---------------------------------------------------------------------------
// Plugin commands

struct PluginShell : Shell {
    // Built after the Shell base and destroyed before it, so the state may outlive the hub but not
    // the other way round.
    testsupport::PluginHub hub;

    // The base is complete by now, so state can be used. Saving the address makes the plugin
    // commands fetch from this hub, and no token is needed for that.
    PluginShell() { EXPECT_TRUE(state->creds->save(hub.url(), std::nullopt)); }
    // Where the panel of folder_install ends up, below the temporary home folder.
    fs::path dest() const {
        return t / "home/Library/Application Support/Adobe/CEP/extensions/com.sabrook.panel";
    }
};

TEST(Commands, PluginsStatusWithoutAHub) {
    Shell shell;
    ASSERT_TRUE(shell.state->creds->save("http://127.0.0.1:1", std::nullopt));
    // The command succeeds although the download failed. The failure is reported in the error
    // field, so the page can still show the switch and whatever rows it has.
    auto doc = jsonio::parse(ok(shell.call("plugins_status")));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["auto_update"], true);
    EXPECT_EQ((*doc)["items"], json::array());
    EXPECT_EQ((*doc)["error"].get<std::string>().rfind("Could not download from the hub: ", 0), 0u)
        << (*doc)["error"];
}

TEST(Commands, PluginsInstallStatusAndRemove) {
    PluginShell shell;
    // Plugins was loaded with this Applications folder, so the fake application here is the one it
    // finds.
    testsupport::host_app(shell.t / "Applications", "Adobe Premiere Pro 2025");
    auto zip = testsupport::panel_zip(shell.t.path(), "v1");
    shell.hub.put("/updates/plugins/panel.zip", zip);
    shell.hub.manifest({testsupport::plugin_entry("premiere", "1.0.0", "panel.zip", zip,
                                                  testsupport::folder_install())});

    // Installing before any list was fetched: the hub lists nothing yet.
    EXPECT_EQ(err(shell.call("plugin_install", R"({"host":"premiere"})")),
              "The hub lists no plugin for premiere");

    // Fetches the list that plugin_install looks hosts up in. The install above failed although
    // the hub already had the entry, so installing does not fetch the list itself.
    auto status = ok(shell.call("plugins_status"));
    auto doc = jsonio::parse(status);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["error"], nullptr);
    ASSERT_EQ((*doc)["items"].size(), 1u);
    EXPECT_EQ((*doc)["items"][0]["action"], "install");
    // Sorted keys throughout, the rows' included.
    EXPECT_EQ(status.rfind(R"({"auto_update":true,"error":null,"items":[{"action":"install",)", 0),
              0u)
        << status;

    // The host is matched exactly, with no trimming or change of case, and repeated in the error
    // as it was given.
    EXPECT_EQ(err(shell.call("plugin_install", R"({"host":"Premiere "})")),
              "The hub lists no plugin for Premiere ");
    // The answer is a JSON string, hence the quotes inside the text. The sentence about
    // PlayerDebugMode belongs to the folder install; the installer-tool install in the last test
    // does not have it.
    EXPECT_EQ(ok(shell.call("plugin_install", R"({"host":"premiere"})")),
              "\"Installed the premiere app plugin 1.0.0. Restart premiere app if it is open. "
              "Sabrook also turned on PlayerDebugMode, which lets Adobe apps load this unsigned "
              "panel.\"");
    EXPECT_EQ(read_file(shell.dest() / "index.html"), "v1");
    // The installed version is recorded under the host, and removal clears it again below.
    EXPECT_EQ(shell.state->plugins->state().installed.at("premiere"), "1.0.0");

    // The hub goes away: the rows stay, the error is told.
    shell.hub.put("/updates/plugins/manifest.json", "down", 503);
    // The rows come from the last list that was fetched, so one item remains. Without an earlier
    // fetch the list would be empty, as in the test without a hub.
    doc = jsonio::parse(ok(shell.call("plugins_status")));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["items"].size(), 1u);
    EXPECT_NE((*doc)["error"].get<std::string>().find("503"), std::string::npos);

    EXPECT_EQ(ok(shell.call("plugin_remove", R"({"host":"premiere"})")),
              "\"Removed the premiere app plugin. Restart premiere app if it is open.\"");
    // Both sides have to be undone: the folder on disk and the entry in the record.
    EXPECT_FALSE(fs::exists(shell.dest()));
    EXPECT_TRUE(shell.state->plugins->state().installed.empty());
    // Already gone: removing again succeeds.
    ok(shell.call("plugin_remove", R"({"host":"premiere"})"));
}

TEST(Commands, PluginRemoveRefusedOrCancelledKeepsTheRecord) {
    PluginShell shell;
    // Both entries carry the same installer name, so removing one by that name would take the
    // other with it. That is why the removal is refused.
    shell.hub.manifest({testsupport::plugin_entry("premiere", "1.0.0", "p.zip", "x",
                                                  testsupport::upia_install("Sabrook")),
                        testsupport::plugin_entry("aftereffects", "1.0.0", "p.zip", "x",
                                                  testsupport::upia_install("Sabrook"))});
    ok(shell.call("plugins_status"));
    // Writes the record directly, so both plugins count as installed without running an installer.
    ASSERT_TRUE(shell.state->plugins->update([](plugins::PluginState& s) {
        s.installed["premiere"] = "1.0.0";
        s.installed["aftereffects"] = "1.0.0";
    }));
    // Read after the record was written, so the comparison below shows that the refusal left the
    // file untouched.
    auto before = read_file(shell.t / "data/plugins.json");
    EXPECT_EQ(err(shell.call("plugin_remove", R"({"host":"premiere"})")),
              "Adobe's installer would also remove the other Sabrook plugin, so remove "
              "premiere app's from Creative Cloud instead.");
    EXPECT_EQ(read_file(shell.t / "data/plugins.json"), before);

    // An administrator removal the user cancels.
    json admin = {{"method", "copy-file"},
                  {"macos",
                   {{"dest",
                     "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Workflow "
                     "Integration Plugins/x"},
                    {"admin", true}}}};
    // Replaces the earlier list. It takes effect only through the plugins_status call that
    // follows, which fetches it again.
    shell.hub.manifest({testsupport::plugin_entry("resolve", "2.0.0", "r.zxp", "r", admin)});
    ok(shell.call("plugins_status"));
    ASSERT_TRUE(shell.state->plugins->update(
        [](plugins::PluginState& s) { s.installed["resolve"] = "2.0.0"; }));
    // The fake osascript exits with 1 and prints error -128, the code AppleScript uses when the
    // user cancels. That has to be told apart from a real failure and answered as a cancellation.
    shell.fakes.script("osascript", 1, "execution error: User canceled. (-128)");
    EXPECT_EQ(err(shell.call("plugin_remove", R"({"host":"resolve"})")),
              "Cancelled. Nothing was changed.");
    // The plugin is still there after a cancelled removal, so its record must stay too.
    EXPECT_EQ(shell.state->plugins->state().installed.at("resolve"), "2.0.0");
}

TEST(Commands, TaskCommandsNeverHoldTheCaller) {
    PluginShell shell;
    shell.hub.put("/updates/plugins/a.zxp", "a");
    shell.hub.manifest(
        {testsupport::plugin_entry("premiere", "1", "a.zxp", "a", testsupport::upia_install("A"))});
    ok(shell.call("plugins_status"));
    // Blocked before the install starts, so the installer cannot finish ahead of the checks.
    shell.fakes.block("agent");
    auto install = std::make_shared<Answers>();
    ASSERT_TRUE(app::handle_command(shell.state,
                                    {"plugin_install", R"({"host":"premiere"})", install->sink()}));
    // The installer is held; the caller is not, and the list still answers.
    ASSERT_TRUE(wait_until([&] { return !shell.fakes.calls("agent").empty(); }));
    // Read once the fake installer has been called, so the install is known to be under way and
    // not merely waiting to start.
    EXPECT_EQ(install->count(), 0u);
    // This goes through while the install is held, so the list must not wait on anything the
    // install keeps for its whole run.
    auto doc = jsonio::parse(ok(shell.call("plugins_status")));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["items"].size(), 1u);
    EXPECT_EQ(install->count(), 0u);
    // Has to come before first(), which would otherwise wait for an install that cannot end.
    shell.fakes.release("agent");
    auto r = install->first();
    ASSERT_TRUE(r && *r) << (r ? r->error() : "no answer");
    EXPECT_EQ(**r, "\"Installed the premiere app plugin 1. Restart premiere app if it is open.\"");
}
