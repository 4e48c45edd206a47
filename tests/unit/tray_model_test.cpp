// The status-bar menu as data, the application menu, and where each chosen
// id leads, in the English catalog.
#include <gtest/gtest.h>

#include "app/markup.h"
#include "app/menus.h"
#include "app/tray.h"
#include "app/tray_loop.h"

using tray::Entry;
using tray::FocusItem;

namespace {

// The enabled flag defaults to true, so expected lists below spell out false only for a greyed row
// such as the relay line.
Entry item(std::string id, std::string label, bool enabled = true) {
    return Entry::item(std::move(id), std::move(label), enabled);
}
// One shared separator value is enough because entries are compared by content, not identity,
// which the equality test below checks.
const Entry sep = Entry::separator();

// Both byte counts default to 0, so a row built without them has a total of 0 and must still print
// a percentage, as "Cut B" does with 0%.
uploads::UploadView upload(std::string title, std::string state, std::uint64_t sent = 0,
                           std::uint64_t total = 0) {
    uploads::UploadView u;
    u.title = std::move(title);
    u.state = std::move(state);
    u.bytes_sent = sent;
    u.bytes_total = total;
    return u;
}

// Titles are numbered from T0 so a dropped or reordered row is visible in the output. No item has
// an address, since the address does not appear in a menu row.
std::vector<FocusItem> focus(int n) {
    std::vector<FocusItem> out;
    for (int i = 0; i < n; ++i) out.push_back({"T" + std::to_string(i), std::nullopt});
    return out;
}

// Flattens a menu to one line per entry, "id | label", with " | off" added for a disabled one and
// "---" for a separator. Labels go in unescaped, so a line break left in a label shows up as an
// extra line and fails the comparison.
std::string show(const std::vector<Entry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (e.is_separator()) {
            out += "---\n";
        } else {
            // The pointer is used without a check, so this relies on an entry that is not a
            // separator being an item.
            auto* i = e.as_item();
            out += i->id + " | " + i->label + (i->enabled ? "" : " | off") + "\n";
        }
    }
    return out;
}

// Each row has sent 1 of 2 bytes, so an active one reads 50%. Titles count up from U0, which shows
// which rows were kept when the list is cut short.
std::vector<uploads::UploadView> repeat(std::string state, int n) {
    std::vector<uploads::UploadView> out;
    for (int i = 0; i < n; ++i) out.push_back(upload("U" + std::to_string(i), state, 1, 2));
    return out;
}

}  // namespace

// Compares Entry values directly instead of their text, so this test also covers the enabled flag
// and the separators as the menu code sees them.
TEST(TrayEntries, TheWorkedExampleAndTheEmptySnapshot) {
    tray::Snapshot s;
    s.needs_count = 2;
    // Only the first focus row carries the "Focus: " prefix. The address is absent from the
    // expected entries; the position in the id is what leads back to it.
    s.focus_items = std::vector<FocusItem>{{"Grade reel 3", "/p/1"}, {"Review logo", std::nullopt}};
    // 250 of 1000 bytes gives 25%. A queued upload is worded like a running one, while a failed
    // one loses its title and is only counted. The ids number the rows of the section, so the
    // failure count takes uploads:2.
    s.upload_rows = {upload("Cut A", "uploading", 250, 1000), upload("Cut B", "queued"),
                     upload("Cut C", "failed", 5, 10)};
    s.relay_line = "iMessage relay: off";
    s.update_version = "0.1.8";
    EXPECT_EQ(tray::entries(s),
              (std::vector<Entry>{
                  item("open", "Open Sabrook"), item("needs", "Needs you: 2"), sep,
                  item("focus:0", "Focus: Grade reel 3"), item("focus:1", "Review logo"), sep,
                  item("uploads:0", "Uploading Cut A 25%"), item("uploads:1", "Uploading Cut B 0%"),
                  item("uploads:2", "1 upload failed"), item("relay", "iMessage relay: off", false),
                  sep, item("restart-update", "Restart to update to 0.1.8"),
                  item("settings", "Settings"), item("quit", "Quit")}));

    // An unset count prints "-", not 0. An unset focus list drops that section with its separator,
    // whereas the uploads section is always present and falls back to a plain "Uploads" row.
    EXPECT_EQ(tray::entries({}),
              (std::vector<Entry>{item("open", "Open Sabrook"), item("needs", "Needs you: -"), sep,
                                  item("uploads:0", "Uploads"), sep, item("settings", "Settings"),
                                  item("quit", "Quit")}));
}

// Each case sets one part of an otherwise empty snapshot and compares the whole menu as text, so a
// change that leaks into another section fails too.
TEST(TrayEntries, Sections) {
    struct Case {
        const char* what;
        tray::Snapshot snapshot;
        std::string want;
    };
    // The rows before the middle sections when the count is unknown. Cases that set the count or
    // the token state write these rows out themselves.
    const std::string head = "open | Open Sabrook\nneeds | Needs you: -\n---\n";
    // Starts with the separator that closes the middle sections, so a doubled or missing separator
    // shows. A staged update puts its row right after that separator, which is why that case
    // cannot use this text.
    const std::string tail = "---\nsettings | Settings\nquit | Quit\n";
    // Every call starts from a fresh default snapshot, so no case inherits another's changes. The
    // parameter is auto because each lambda passed in has its own type.
    auto with = [](auto change) {
        tray::Snapshot s;
        change(s);
        return s;
    };
    std::vector<Case> cases = {
        {"a known count of 0", with([](auto& s) { s.needs_count = 0; }),
         "open | Open Sabrook\nneeds | Needs you: 0\n---\nuploads:0 | Uploads\n" + tail},
        {"the token still being read", with([](auto& s) { s.token_pending = true; }),
         "open | Open Sabrook\nneeds | Needs you: waiting for the keychain\n---\nuploads:0 | "
         "Uploads\n" +
             tail},
        {"known and empty focus list",
         with([](auto& s) { s.focus_items = std::vector<FocusItem>{}; }),
         head + "focus-none | Focus: nothing needs you | off\n---\nuploads:0 | Uploads\n" + tail},
        {"seven focus items show five", with([](auto& s) { s.focus_items = focus(7); }),
         head +
             "focus:0 | Focus: T0\nfocus:1 | T1\nfocus:2 | T2\nfocus:3 | T3\nfocus:4 | T4\n---\n"
             "uploads:0 | Uploads\n" +
             tail},
        {"percent: nothing to send, more sent than total, 995 of 1000", with([](auto& s) {
             // A total of 0 gives 0% instead of a division by zero, 12 of 10 is capped at 100%,
             // and 995 of 1000 is 99.5, cut to 99% so that an unfinished upload does not read as
             // complete.
             s.upload_rows = {upload("a", "queued", 5, 0), upload("b", "uploading", 12, 10),
                              upload("c", "uploading", 995, 1000)};
         }),
         head +
             "uploads:0 | Uploading a 0%\nuploads:1 | Uploading b 100%\nuploads:2 | Uploading c "
             "99%\n" +
             tail},
        {"percent of a byte count past 2^64 / 100", with([](auto& s) {
             // The sent count is 615 below the total. Multiplying it by 100 in 64 bits would wrap
             // round and give 0%, and converting both numbers to double would round them to the
             // same value and give 100%. Only exact arithmetic gives 99%.
             s.upload_rows = {
                 upload("big", "uploading", 18446744073709551000u, 18446744073709551615u)};
         }),
         head + "uploads:0 | Uploading big 99%\n" + tail},
        {"five active and two failed", with([](auto& s) {
             // Three active uploads get a row each and the other two become "and 2 more
             // uploading". With exactly three that extra row must not appear, as a later case
             // checks.
             s.upload_rows = repeat("queued", 5);
             s.upload_rows.push_back(upload("f1", "failed"));
             // One failed upload goes in front of the active ones and one behind. The count must
             // still be 2, and the one in front must not use up one of the three named rows.
             s.upload_rows.insert(s.upload_rows.begin(), upload("f0", "failed"));
         }),
         head +
             "uploads:0 | Uploading U0 50%\nuploads:1 | Uploading U1 50%\nuploads:2 | Uploading U2 "
             "50%\nuploads:3 | and 2 more uploading\nuploads:4 | 2 uploads failed\n" +
             tail},
        {"exactly three active", with([](auto& s) { s.upload_rows = repeat("uploading", 3); }),
         head +
             "uploads:0 | Uploading U0 50%\nuploads:1 | Uploading U1 50%\nuploads:2 | Uploading U2 "
             "50%\n" +
             tail},
        {"four active", with([](auto& s) { s.upload_rows = repeat("uploading", 4); }),
         head +
             "uploads:0 | Uploading U0 50%\nuploads:1 | Uploading U1 50%\nuploads:2 | Uploading U2 "
             "50%\nuploads:3 | and 1 more uploading\n" +
             tail},
        {"only failed", with([](auto& s) { s.upload_rows = repeat("failed", 3); }),
         head + "uploads:0 | 3 uploads failed\n" + tail},
        {"only done", with([](auto& s) { s.upload_rows = repeat("done", 2); }),
         head + "uploads:0 | Uploads\n" + tail},
        {"a queue that cannot be saved comes first, with its reason", with([](auto& s) {
             // The save failure takes uploads:0 and moves the rows after it on by one, so the
             // number in an uploads id is a row position and does not identify a particular
             // upload.
             s.upload_rows = {upload("a", "uploading", 1, 2), upload("f", "failed")};
             s.uploads_unsaved = "No space left on device";
         }),
         head +
             "uploads:0 | Uploads cannot be saved: No space left on device\nuploads:1 | "
             "Uploading a 50%\nuploads:2 | 1 upload failed\n" +
             tail},
        {"a queue that cannot be saved, alone",
         with([](auto& s) { s.uploads_unsaved = "Read-only file system"; }),
         head + "uploads:0 | Uploads cannot be saved: Read-only file system\n" + tail},
        {"relay line after the uploads, one closing separator",
         with([](auto& s) { s.relay_line = "Relay: on & <ok>"; }),
         head + "uploads:0 | Uploads\nrelay | Relay: on & <ok> | off\n" + tail},
        {"staged update between the separator and settings",
         with([](auto& s) { s.update_version = "1.2.3"; }),
         head + "uploads:0 | Uploads\n---\nrestart-update | Restart to update to 1.2.3\n"
                "settings | Settings\nquit | Quit\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(tray::entries(c.snapshot)), c.want) << c.what;
}

// Changes one property at a time, because the tests that compare entry lists prove nothing if
// equality ignores one of them.
TEST(TrayEntries, EqualityLooksAtIdLabelAndEnabled) {
    EXPECT_EQ(sep, Entry::separator());
    EXPECT_NE(item("a", "x"), item("b", "x"));
    EXPECT_NE(item("a", "x"), item("a", "y"));
    EXPECT_NE(item("a", "x"), item("a", "x", false));
    EXPECT_NE(item("a", "x"), sep);
    tray::Snapshot s;
    s.needs_count = 4;
    // Two separate calls build separate lists, so this also shows that equal input gives equal
    // menus, whichever call made them.
    EXPECT_EQ(tray::entries(s), tray::entries(s));
}

// Covers which items of a hub reply are kept. A title must be a string with something left after
// trimming; the address is optional and is not trimmed. An unusable item is skipped without
// spoiling the rest, and the list stops at five kept items.
TEST(TrayParseItems, Replies) {
    struct Case {
        const char* what;
        const char* reply;
        std::vector<FocusItem> want;
    };
    std::vector<Case> cases = {
        {"blank title, a number, then a padded title with a url",
         R"({"items":[{"title":"  \t"},3,{"title":"  Review  ","url":"/projects/7"}]})",
         {{"Review", "/projects/7"}}},
        {"unicode white space trimmed",
         "{\"items\":[{\"title\":\"\\u00a0Grade\\u2003\"}]}",
         {{"Grade", std::nullopt}}},
        {"url kept as given, empty included; a non-string url is absent",
         R"({"items":[{"title":"a","url":""},{"title":"b","url":" x "},{"title":"c","url":5}]})",
         {{"a", ""}, {"b", " x "}, {"c", std::nullopt}}},
        {"non-string titles skipped",
         R"({"items":[{"title":1},{"title":null},{"name":"x"},{"title":"ok","extra":true}]})",
         {{"ok", std::nullopt}}},
        {"eight valid items give five, skipped ones do not count",
         R"({"items":[{"title":""},{"title":"1"},{"title":"2"},[],{"title":"3"},{"title":"4"},
                      {"title":"5"},{"title":"6"},{"title":"7"},{"title":"8"}]})",
         {{"1", std::nullopt},
          {"2", std::nullopt},
          {"3", std::nullopt},
          {"4", std::nullopt},
          {"5", std::nullopt}}},
        {"no items member", R"({"other":[]})", {}},
        {"items not an array", R"({"items":{"title":"x"}})", {}},
        {"reply not an object", R"([{"title":"x"}])", {}},
    };
    // The replies are all well-formed JSON, so these cases test shape, not syntax. A wrong outer
    // shape gives an empty list and no error.
    for (const auto& c : cases)
        EXPECT_EQ(tray::parse_items(hub::json::parse(c.reply)), c.want) << c.what;
}

// The prefix must match in case, and all that follows must be one decimal number. A single "+" and
// leading zeros are accepted; a minus, a space or trailing letters are not.
TEST(TrayFocusPosition, Ids) {
    struct Case {
        const char* id;
        // An optional keeps position 0 apart from "not a focus id"; a plain 0 would send a
        // malformed id to the first focus item.
        std::optional<std::uint64_t> want;
    };
    // 18446744073709551615 is the largest 64-bit value and is accepted; one more must give
    // nothing, since wrapping round would turn it into position 0.
    std::vector<Case> cases = {
        {"focus:0", 0},
        {"focus:1", 1},
        {"focus:+1", 1},
        {"focus:01", 1},
        {"focus:18446744073709551615", 18446744073709551615u},
        {"focus:", std::nullopt},
        {"focus:+", std::nullopt},
        {"focus:-", std::nullopt},
        {"focus:-1", std::nullopt},
        {"focus:++1", std::nullopt},
        {"focus:1a", std::nullopt},
        {"focus: 1", std::nullopt},
        {"focus:99999999999999999999", std::nullopt},
        {"focus:18446744073709551616", std::nullopt},
        {"Focus:1", std::nullopt},
        {"focus-none", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::focus_position(c.id), c.want) << c.id;
}

// A label handed to each kind of menu shows exactly as written: dbusmenu
// hosts read "_" as the access-key mark ("__" is one "_"), Qt reads "&".
TEST(TrayLabels, EachMenuKindGetsItsOwnEscape) {
    struct Case {
        const char* what;
        std::string label, dbusmenu, qt;
    };
    // Each mark is doubled on its own, even next to another: "a&&b" becomes four ampersands for
    // Qt, and "x__y" four underscores for dbusmenu. Treating an existing pair as already escaped
    // would lose a character on screen.
    std::vector<Case> cases = {
        {"plain", "Settings", "Settings", "Settings"},
        {"underscores", "review_v2_final", "review__v2__final", "review_v2_final"},
        {"ampersands", "a&&b", "a&&b", "a&&&&b"},
        {"both, at the ends", "_a&_", "__a&__", "_a&&_"},
        {"a double underscore", "x__y", "x____y", "x__y"},
        {"empty", "", "", ""},
        {"UTF-8", "Caf\xc3\xa9_\xe2\x80\x94&", "Caf\xc3\xa9__\xe2\x80\x94&",
         "Caf\xc3\xa9_\xe2\x80\x94&&"},
    };
    for (const auto& c : cases) {
        // Both functions get the same raw label, and each must leave the other's mark alone.
        // Applying one to the other's result would show doubled characters.
        EXPECT_EQ(tray::dbusmenu_label(c.label), c.dbusmenu) << c.what;
        EXPECT_EQ(tray::qt_menu_text(c.label), c.qt) << c.what;
    }
}

namespace {

// Records what a handler asked of the shell, one word per call.
struct Recorder {
    // Kept in call order, so a test can check which handler acted first as well as what was
    // called.
    std::vector<std::string> calls;
    // The callbacks are matched to the members of ShellActions by position, so reordering those
    // members means reordering this list. Each one holds a pointer to this recorder, which must
    // therefore stay in place and outlive the returned actions.
    app::ShellActions actions() {
        return {
            [this] { calls.push_back("reload"); },
            [this](int code) { calls.push_back("exit " + std::to_string(code)); },
            [this] { calls.push_back("settings"); },
            [this] { calls.push_back("main"); },
            [this](std::string url) { calls.push_back("page " + url); },
            [this] { calls.push_back("restart-update"); },
        };
    }
};

}  // namespace

// One chosen id is passed to both handlers, so each expected list is the application menu's calls
// followed by the tray's. "app-reload" gives reload and then main, because the tray handler opens
// the main window for an id it does not know. "settings" is known to both and is recorded twice.
TEST(MenuHandlers, EveryIdReachesBothHandlersApplicationMenuFirst) {
    // Focus entries: position 0 has a page, position 1 none.
    auto focus_url = [](std::uint64_t i) -> std::optional<std::string> {
        // Positions past the end behave like an item without an address, so "focus:5" and
        // "focus:1" both end at the main window.
        if (i == 0) return "/projects/7";
        return std::nullopt;
    };
    struct Case {
        const char* id;
        std::vector<std::string> want;
    };
    // "uploadsX" opens the settings and "upload" does not, so the prefix "uploads" decides and the
    // colon and number play no part. An id whose focus number cannot be read falls back to the
    // main window.
    std::vector<Case> cases = {
        {"app-reload", {"reload", "main"}},
        {"app-quit", {"exit 0", "main"}},
        {"settings", {"settings", "settings"}},
        {"quit", {"exit 0"}},
        {"relay", {"settings"}},
        {"restart-update", {"restart-update"}},
        {"open", {"main"}},
        {"needs", {"main"}},
        {"uploads:0", {"settings"}},
        {"uploads:12", {"settings"}},
        {"uploadsX", {"settings"}},
        {"upload", {"main"}},
        {"focus:0", {"page /projects/7"}},
        {"focus:+0", {"page /projects/7"}},
        {"focus:1", {"main"}},
        {"focus:5", {"main"}},
        {"focus:", {"main"}},
        {"focus:-1", {"main"}},
        {"focus:99999999999999999999", {"main"}},
        {"focus-none", {"main"}},
        {"Settings", {"main"}},
        {"", {"main"}},
    };
    for (const auto& c : cases) {
        // A new recorder and listener set for each case keeps calls from one id out of the next
        // one's list.
        Recorder r;
        auto shell = r.actions();
        app::MenuListeners listeners;
        // The order of these two add calls is the order in which the handlers run; swapping them
        // would turn "reload", "main" into "main", "reload". The lambdas capture locals by
        // reference, which holds because dispatch runs within the same loop pass.
        listeners.add([&](std::string_view id) { app::on_app_menu_event(shell, id); });
        listeners.add([&](std::string_view id) { app::on_tray_menu_event(shell, focus_url, id); });
        listeners.dispatch(c.id);
        EXPECT_EQ(r.calls, c.want) << c.id;
    }
}

// Writes the menu out as text, one line per submenu, so a single comparison covers titles, order,
// separators, ids, labels and shortcuts.
TEST(AppMenu, SubmenusItemsAndShortcuts) {
    auto menu = app::app_menu();
    std::string out;
    for (const auto& sub : menu) {
        out += "[" + sub.title + "]";
        for (const auto& i : sub.items) {
            switch (i.kind) {
                case app::MenuItem::Kind::Separator:
                    out += " -";
                    break;
                case app::MenuItem::Kind::Standard:
                    // A standard item is shown by its enum number, so inserting or reordering enum
                    // values changes the expected text even when the menu itself is the same.
                    out += " std" + std::to_string(int(i.standard));
                    break;
                case app::MenuItem::Kind::Own:
                    // The last comma in "settings(Settings…,CmdOrCtrl+,)" belongs to the shortcut,
                    // which is Ctrl or Cmd with the comma key.
                    out += " " + i.id + "(" + i.label + "," + i.shortcut + ")";
                    break;
            }
        }
        out += "\n";
    }
    EXPECT_EQ(out,
              "[Sabrook] std0 - settings(Settings…,CmdOrCtrl+,) - std1 - app-quit(Quit "
              "Sabrook,CmdOrCtrl+Q)\n"
              "[Edit] std2 std3 - std4 std5 std6 std7\n"
              "[View] app-reload(Reload,CmdOrCtrl+R)\n"
              "[Window] std8 std9\n");
}

TEST(WaitingCount, NotifiesOnlyOnARiseAfterAGoodRead) {
    struct Case {
        const char* what;
        // Empty means no good read so far. The first read then only sets the baseline: 9 waiting
        // items at start give no notification, while a rise from a known 0 to 1 does.
        std::optional<std::uint32_t> last;
        std::uint32_t count;
        bool notify;
    };
    std::vector<Case> cases = {
        {"first read", std::nullopt, 9, false},
        {"rise", 3, 5, true},
        {"equal", 5, 5, false},
        {"fall", 5, 2, false},
        {"rise from zero", 0, 1, true},
        {"top of the range", 4294967294u, 4294967295u, true},
    };
    for (const auto& c : cases) {
        // The new count is handed back whether or not there is a notification, so after a fall
        // from 5 to 2 the next comparison can start from 2.
        auto step = app::next_count(c.last, c.count);
        EXPECT_EQ(step.count, c.count) << c.what;
        EXPECT_EQ(step.notify, c.notify) << c.what;
    }
}

// The ampersand must not be escaped after the angle brackets, or "<" would end up as "&amp;lt;".
// Quotes pass through unchanged.
TEST(Markup, EscapesTheThreeCharactersServersRead) {
    EXPECT_EQ(app::escape_markup("a & b <i>c</i> > d \"e\" 'f'"),
              "a &amp; b &lt;i&gt;c&lt;/i&gt; &gt; d \"e\" 'f'");
    // Text that already looks escaped is escaped again, so it appears on screen exactly as it was
    // written. Escaping twice by mistake would therefore be visible.
    EXPECT_EQ(app::escape_markup("&amp;"), "&amp;amp;");
    EXPECT_EQ(app::escape_markup(""), "");
}

namespace {

// Repeats a whole string, not one char, so that a character of several bytes can be repeated as
// well.
std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Hub texts that would break a menu row: tabs and line breaks are single
// spaces, and a text past 100 characters keeps its first 50 and last 49
// around one "…", cut only between characters as a reader sees them.
TEST(TrayRowText, OneRowOnTheScreen) {
    // Ten characters long, so ten repeats make exactly the 100 that still fit, and the expected
    // cuts can be worked out by hand.
    const std::string digits = "0123456789";
    // 400 of these are 800 bytes, so counting bytes would cut after 25 letters instead of 50.
    const std::string alef = "\xd7\x90";                          // one code point, two bytes
    // Two code points that the reader sees as one character. Counting code points would keep only
    // 25 of them at the front instead of 50.
    const std::string e_acute = "e\xcc\x81";                      // e and a combining accent
    // Eight bytes and two code points for one visible character. Flags in a row have nothing
    // between them, so the indicators must be paired from the start or a cut would split one.
    const std::string flag = "\xf0\x9f\x87\xae\xf0\x9f\x87\xb1";  // two regional indicators
    struct Case {
        const char* what;
        std::string in, want;
    };
    // A shortened text is 50 + 1 + 49 = 100 characters. For 101, the tail is the 48 digits from
    // index 52 plus the X. Tabs turn into one space each, but "\r\n" counts as a single break. A
    // byte that is not valid UTF-8 becomes the replacement character.
    std::vector<Case> cases = {
        {"plain", "Grade reel 3", "Grade reel 3"},
        {"a tab", "Tab\there", "Tab here"},
        {"two tabs", "a\t\tb", "a  b"},
        {"line breaks", "one\ntwo\rthree\r\nfour\vfive\fsix", "one two three four five six"},
        {"Unicode line breaks",
         "a\xc2\x85"
         "b\xe2\x80\xa8"
         "c\xe2\x80\xa9"
         "d",
         "a b c d"},
        {"exactly 100", times(digits, 10), times(digits, 10)},
        {"101", times(digits, 10) + "X",
         times(digits, 5) + "\xe2\x80\xa6" + times(digits, 10).substr(52) + "X"},
        {"400", times(digits, 40),
         times(digits, 5) + "\xe2\x80\xa6" + "123456789" + times(digits, 4)},
        {"400 Hebrew letters", times(alef, 400),
         times(alef, 50) + "\xe2\x80\xa6" + times(alef, 49)},
        {"150 accented letters", times(e_acute, 150),
         times(e_acute, 50) + "\xe2\x80\xa6" + times(e_acute, 49)},
        {"120 flags", times(flag, 120), times(flag, 50) + "\xe2\x80\xa6" + times(flag, 49)},
        {"a tab and a long rest", "a\t" + times(digits, 20),
         "a " + times(digits, 4) + "01234567\xe2\x80\xa6" + "123456789" + times(digits, 4)},
        {"invalid UTF-8",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::row_text(c.in), c.want) << c.what;
}

// Every text from outside goes into its row that way; the focus addresses
// and everything else keep the hub's text whole.
TEST(TrayEntries, OutsideTextsKeepTheirRowsOnOneLine) {
    const std::string digits = "0123456789";
    const std::string long_title = times(digits, 40);
    // The first 50 digits, the ellipsis, then the last 49, written as nine digits and four full
    // runs of ten.
    const std::string short_title =
        times(digits, 5) + "\xe2\x80\xa6" + "123456789" + times(digits, 4);
    tray::Snapshot s;
    s.focus_items = std::vector<FocusItem>{{"Tab\there", "/p/1"}, {long_title, "/p/2"}};
    s.upload_rows = {upload("Big\ncut", "uploading", 1, 4)};
    s.relay_line = "Relay: off\tnot set up";
    EXPECT_EQ(show(tray::entries(s)),
              "open | Open Sabrook\nneeds | Needs you: -\n---\nfocus:0 | Focus: Tab here\n"
              "focus:1 | " +
                  short_title +
                  "\n---\nuploads:0 | Uploading Big cut 25%\n"
                  "relay | Relay: off not set up | off\n---\nsettings | Settings\nquit | Quit\n");
    // Shortening applies to the label only. The snapshot must keep all 400 characters after the
    // menu is built.
    EXPECT_EQ((*s.focus_items)[1].title, long_title);
}
