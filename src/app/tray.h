// The status-bar menu as data: the entries computed from a snapshot of what
// the menu shows, the focus items read from the hub, and how a chosen id is
// read back. Pure apart from fetch_focus; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hub.h"
#include "uploads.h"

namespace tray {

// One menu entry: a separator line, or an item the user can choose (when
// enabled) whose id comes back in the menu event.
struct Entry {
    struct Separator {
        bool operator==(const Separator&) const = default;
    };
    struct Item {
        std::string id;
        std::string label;  // rendered from the catalog
        bool enabled = true;
        bool operator==(const Item&) const = default;
    };
    std::variant<Separator, Item> value;

    static Entry separator() { return {Separator{}}; }
    static Entry item(std::string id, std::string label, bool enabled = true) {
        return {Item{std::move(id), std::move(label), enabled}};
    }
    bool is_separator() const { return std::holds_alternative<Separator>(value); }
    const Item* as_item() const { return std::get_if<Item>(&value); }
    bool operator==(const Entry&) const = default;
};

// One item the hub asks the user to focus on.
struct FocusItem {
    std::string title;                    // trimmed, never empty
    std::optional<std::string> page_url;  // the hub's "url", as given
    bool operator==(const FocusItem&) const = default;
};

// What the menu shows. Absent values are unknown; the default is the empty
// snapshot of the first menu.
struct Snapshot {
    std::optional<std::string> relay_line;  // only while the relay is on
    std::optional<std::uint32_t> needs_count;
    std::vector<uploads::UploadView> upload_rows;  // queue order
    std::optional<std::vector<FocusItem>> focus_items;
    std::optional<std::string> update_version;  // a staged update
    // Why the upload queue's file cannot be written, while it cannot.
    std::optional<std::string> uploads_unsaved;
    // The device token is still being read from the keychain: an unknown
    // count says so rather than look like a failed read.
    bool token_pending = false;
};

inline constexpr std::size_t kMaxFocusItems = 5;

// The menu for `snapshot` in the active catalog: at least "open", "needs",
// a separator, one upload line, a separator, "settings" and "quit".
std::vector<Entry> entries(const Snapshot& snapshot);

// The focus items of a hub reply: the first five objects of its "items"
// array whose "title" is a string with more than white space.
std::vector<FocusItem> parse_items(const hub::json& reply);

// GET focus (10 s); on a 404, GET needs_you instead; then parse_items.
hub::HubResult<std::vector<FocusItem>> fetch_focus(const hub::Hub& hub);

// The position in "focus:N" (digits, at most one leading "+", leading zeros
// allowed, within 64 bits); none for any other id.
std::optional<std::uint64_t> focus_position(std::string_view id);

// The longest text from outside (a focus or upload title, the relay line)
// a menu row shows whole, in user-perceived characters.
inline constexpr std::size_t kMaxRowText = 100;

// A text from outside as one menu row shows it: tabs and line breaks become
// single spaces (a tab would push the rest into Qt's shortcut column, a
// break would make a two-line row), and a text longer than kMaxRowText is
// shortened in the middle with "…" so the menu stays on the screen. Never
// cuts inside a character; invalid UTF-8 shows as U+FFFD.
std::string row_text(std::string_view text);

// A label as a desktop's menu must be handed it to show it unchanged. Over
// com.canonical.dbusmenu a single "_" marks the access key and "__" shows
// one "_"; "&" means nothing there.
std::string dbusmenu_label(std::string_view label);
// In a Qt menu a single "&" marks the access key and "&&" shows one "&".
std::string qt_menu_text(std::string_view label);

}  // namespace tray
