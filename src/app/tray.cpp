/*
 * Turns a snapshot into the tray menu's entries and reads hub replies and chosen ids back into
 * plain values. entries() puts the menu together in a fixed order, taking its upload rows from
 * upload_lines(). Focus titles, upload titles, the relay line and the reason for an unsaved queue
 * go through row_text(), which flattens and shortens them by grapheme cluster. The position in a
 * "focus:N" id is the item's index in the snapshot, and focus_position() recovers it. Nothing is
 * kept between calls.
 */
#include "app/tray.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "l10n.h"
#include "utf8.h"

namespace tray {

namespace {

std::string num(std::uint64_t n) {
    return std::to_string(n);
}

bool active(const uploads::UploadView& u) {
    return u.state == "queued" || u.state == "uploading";
}

// Rounds down, so 100 shows only once every byte is sent; 1 of 3 gives 33. A total of 0 gives 0
// rather than a division by zero, and a sent count above the total is capped to it.
std::uint64_t percent(const uploads::UploadView& u) {
    if (u.bytes_total == 0) return 0;
    // Wide enough that no byte count overflows the product.
    __extension__ using Wide = unsigned __int128;
    auto sent = std::min(u.bytes_sent, u.bytes_total);
    return std::uint64_t(Wide(sent) * 100 / u.bytes_total);
}

// Names the first three active uploads in queue order and only counts the rest. Five active and
// two failed rows give three titles, one line for 2 more and one for 2 failed. The result is never
// empty, since a plain line stands in when there is nothing to tell.
std::vector<std::string> upload_lines(const std::vector<uploads::UploadView>& rows,
                                      const std::optional<std::string>& unsaved) {
    std::vector<std::string> lines;
    // First, since every other line may be undone by a crash while it shows.
    if (unsaved) lines.push_back(l10n::t("tray.uploads_unsaved", {{"reason", row_text(*unsaved)}}));
    std::uint64_t shown = 0, active_count = 0, failed = 0;
    for (const auto& u : rows) {
        if (active(u)) {
            ++active_count;
            if (shown < 3) {
                ++shown;
                lines.push_back(l10n::t("tray.uploading", {{"title", row_text(u.title)},
                                                           {"percent", num(percent(u))}}));
            }
        } else if (u.state == "failed") {
            ++failed;
        }
    }
    if (active_count > 3)
        lines.push_back(l10n::t("tray.uploading_more", {{"count", num(active_count - 3)}}));
    if (failed > 0) lines.push_back(l10n::t("tray.uploads_failed", {{"count", num(failed)}}));
    if (lines.empty()) lines.push_back(l10n::t("tray.uploads"));
    return lines;
}

}  // namespace

std::vector<Entry> entries(const Snapshot& s) {
    std::vector<Entry> out;
    out.push_back(Entry::item("open", l10n::t("tray.open")));
    std::string needs = l10n::t("tray.needs_unknown");
    // A known count wins over a pending token; the pending text replaces only the unknown one.
    if (s.needs_count)
        needs = l10n::t("tray.needs", {{"count", num(*s.needs_count)}});
    else if (s.token_pending)
        needs = l10n::t("tray.needs_token_pending");
    out.push_back(Entry::item("needs", std::move(needs)));
    out.push_back(Entry::separator());

    if (s.focus_items) {
        if (s.focus_items->empty()) {
            out.push_back(Entry::item("focus-none", l10n::t("tray.focus_none"), false));
        } else {
            // Capped here as well, because a snapshot may hold more items than parse_items() would
            // return. The id carries the index, so anything that looks up a choice must keep the
            // list in this order.
            auto n = std::min(s.focus_items->size(), kMaxFocusItems);
            for (std::size_t i = 0; i < n; ++i) {
                auto title = row_text((*s.focus_items)[i].title);
                out.push_back(
                    Entry::item("focus:" + num(i),
                                i == 0 ? l10n::t("tray.focus_first", {{"title", title}}) : title));
            }
        }
    }
    // Without focus items the last entry is still the separator above, and a second one would
    // leave an empty section.
    if (!out.back().is_separator()) out.push_back(Entry::separator());

    auto lines = upload_lines(s.upload_rows, s.uploads_unsaved);
    for (std::size_t i = 0; i < lines.size(); ++i)
        out.push_back(Entry::item("uploads:" + num(i), std::move(lines[i])));

    if (s.relay_line) out.push_back(Entry::item("relay", row_text(*s.relay_line), false));
    out.push_back(Entry::separator());
    if (s.update_version)
        out.push_back(Entry::item(
            "restart-update", l10n::t("tray.restart_update", {{"version", *s.update_version}})));
    out.push_back(Entry::item("settings", l10n::t("tray.settings")));
    out.push_back(Entry::item("quit", l10n::t("tray.quit")));
    return out;
}

std::vector<FocusItem> parse_items(const hub::json& reply) {
    std::vector<FocusItem> out;
    if (!reply.is_object()) return out;
    auto items = reply.find("items");
    if (items == reply.end() || !items->is_array()) return out;
    for (const auto& element : *items) {
        // Counts accepted items, so malformed elements do not use up places.
        if (out.size() == kMaxFocusItems) break;
        if (!element.is_object()) continue;
        auto title = element.find("title");
        if (title == element.end() || !title->is_string()) continue;
        auto trimmed = utf8::trim(title->get_ref<const std::string&>());
        if (trimmed.empty()) continue;
        FocusItem item{std::string(trimmed), std::nullopt};
        // A missing or non-string address leaves page_url unset but keeps the item in the list.
        if (auto url = element.find("url"); url != element.end() && url->is_string())
            item.page_url = url->get<std::string>();
        out.push_back(std::move(item));
    }
    return out;
}

hub::HubResult<std::vector<FocusItem>> fetch_focus(const hub::Hub& hub) {
    auto reply = hub.focus();
    // Only a 404 leads to the second request; other errors are returned as they are. If the second
    // request fails too, its error is the one returned.
    if (!reply && reply.error().kind == hub::HubError::Kind::Status && reply.error().status == 404)
        reply = hub.needs_you();
    if (!reply) return tl::unexpected(reply.error());
    return parse_items(*reply);
}

namespace {

bool line_break(char32_t cp) {
    return cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

// Byte offsets of the grapheme cluster boundaries of valid UTF-8 `text`,
// from 0 to its size; every code point on its own when ICU fails.
std::vector<std::size_t> clusters(const std::string& text) {
    std::vector<std::size_t> bounds;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status);
    // ICU calls do nothing once `status` holds a failure, so a failed open carries through to the
    // fallback below.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) it->setText(ut, status);
    if (U_SUCCESS(status)) {
        for (auto at = it->first(); at != icu::BreakIterator::DONE; at = it->next())
            bounds.push_back(std::size_t(at));
    }
    utext_close(ut);
    // row_text() takes the last boundary as the end of the text, so a list that stops short is
    // dropped for the fallback.
    if (U_SUCCESS(status) && !bounds.empty() && bounds.back() == text.size()) return bounds;
    bounds.clear();
    // UTF-8 continuation bytes have 10 as their top two bits, so every other byte starts a code
    // point. "é" is C3 A9: C3 gives boundary 0, A9 is skipped, and the size 2 closes the list.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
    bounds.push_back(text.size());
    return bounds;
}

}  // namespace

std::string row_text(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    // Decoding and encoding again makes `flat` valid UTF-8, which clusters() relies on.
    const auto cps = utf8::decode(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        // CR LF is one break, so one space.
        if (cp == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') continue;
        utf8::append(flat, cp == '\t' || line_break(cp) ? U' ' : cp);
    }
    // No text of at most that many code points has more clusters.
    if (cps.size() <= kMaxRowText) return flat;
    const auto bounds = clusters(flat);
    // The boundaries include both ends, so there is one more of them than clusters.
    const std::size_t count = bounds.size() - 1;
    if (count <= kMaxRowText) return flat;
    // The ellipsis counts as one of the characters shown.
    const std::size_t head = (kMaxRowText - 1) / 2 + (kMaxRowText - 1) % 2;
    const std::size_t tail = kMaxRowText - 1 - head;
    return flat.substr(0, bounds[head]) + "\u2026" + flat.substr(bounds[count - tail]);
}

// "focus:+07" gives 7, while "focus:" and "focus:+" give none. The value is not checked against
// the number of items; that is up to the caller.
std::optional<std::uint64_t> focus_position(std::string_view id) {
    constexpr std::string_view prefix = "focus:";
    if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
    auto rest = id.substr(prefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = std::uint64_t(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. The largest
        // value, 18446744073709551615, passes: before its last digit, 1844674407370955161 equals
        // the limit for a 5. With a final 6 the limit is one lower and the id is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// Working byte by byte is sound for UTF-8 because an ASCII mark never occurs inside a longer
// character. With "_" as the mark, "a_b" becomes "a__b". Apply it once, as a second pass would
// double the marks again.
std::string doubled(std::string_view label, char mark) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        if (c == mark) out += c;
    }
    return out;
}

}  // namespace

std::string dbusmenu_label(std::string_view label) {
    return doubled(label, '_');
}

std::string qt_menu_text(std::string_view label) {
    return doubled(label, '&');
}

}  // namespace tray
