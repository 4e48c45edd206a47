#include "app/tray_loop.h"

#include "diag.h"
#include "l10n.h"

namespace app {

namespace {

void line(const std::string& text) {
    diag::line(text);
}

}  // namespace

TraySources tray_sources(const std::shared_ptr<AppState>& state,
                         std::function<void(std::string)> notify) {
    TraySources s{state->hub, {}, {}, {}, {}, std::move(notify)};
    s.relay_line = [state]() -> std::optional<std::string> {
        if (!state->creds->relay().enabled) return std::nullopt;
        return state->ctl.line();
    };
    s.uploads = [state] { return state->runner->views(); };
    s.uploads_unsaved = [state] { return state->runner->save_problem(); };
    s.staged_version = [state]() -> std::optional<std::string> {
        // Only the version is copied; the archive stays where it is.
        std::optional<std::string> version;
        state->staged_update.with([&](const std::optional<StagedUpdate>& u) {
            if (u) version = u->version;
        });
        return version;
    };
    s.publish_focus_urls = [state](std::vector<std::optional<std::string>> urls) {
        state->focus_urls.replace(std::move(urls));
    };
    return s;
}

CountStep next_count(std::optional<std::uint32_t> last, std::uint32_t count) {
    return {count, last && count > *last};
}

TrayLoop::TrayLoop(TraySources sources, TrayMenu& menu, rt::LoopClock& clock)
    : sources_(std::move(sources)), menu_(menu), clock_(clock) {}

void TrayLoop::run(std::stop_token stop) {
    // A tick that throws is reported and the loop goes on, with what it knew.
    rt::keep_running("tray", stop, [this](std::stop_token st) {
        while (!st.stop_requested()) {
            tick(st);
            // A token that comes meanwhile is read with at once.
            if (!clock_.sleep_or_change(st, kTrayTick, sources_.hub.creds()->token_changes(),
                                        tick_changes_))
                break;
        }
    });
}

void TrayLoop::tick(std::stop_token stop) {
    auto now = clock_.now();
    const auto& creds = *sources_.hub.creds();
    // While the keychain has not given the token yet there is nothing to
    // read with, and nothing to say but that. A changed token is read with
    // at once, without waiting for the minute. The count is taken after
    // the look, so a read that ends between them is not read twice.
    const bool pending = creds.token_pending();
    tick_changes_ = creds.token_changes().count();
    if (!pending &&
        (!last_read_ || now - *last_read_ >= kHubReadEvery || read_changes_ != tick_changes_)) {
        last_read_ = now;
        read_changes_ = tick_changes_;
        read_hub(tick_changes_);
    }

    tray::Snapshot snapshot;
    snapshot.relay_line = sources_.relay_line();
    snapshot.needs_count = count_;
    snapshot.upload_rows = sources_.uploads();
    snapshot.focus_items = focus_;
    snapshot.update_version = sources_.staged_version();
    if (sources_.uploads_unsaved) snapshot.uploads_unsaved = sources_.uploads_unsaved();
    snapshot.token_pending = pending;
    auto entries = tray::entries(snapshot);
    // The focus addresses go with the menu that shows their entries, so a
    // focus choice always opens the page of the entry the user saw.
    std::vector<std::optional<std::string>> urls;
    if (focus_)
        for (const auto& item : *focus_) urls.push_back(item.page_url);
    if (entries == applied_ && urls == applied_urls_) return;

    // By value: a UI thread may run it after a stopped loop is gone.
    auto publish = [publish = sources_.publish_focus_urls, urls] { publish(urls); };
    auto applied = menu_.apply(entries, publish, stop);
    if (!applied) {
        line("tray menu: " + applied.error());
    } else if (*applied == TrayMenu::Applied::Done) {
        applied_ = std::move(entries);
        applied_urls_ = std::move(urls);
    }
    // No item, or a menu the user has open: the next tick tries again.
}

void TrayLoop::read_hub(std::uint64_t changes) {
    // A token that came after the read began makes the next tick read
    // again; the read that missed it says nothing.
    auto said = [&](const hub::HubError& e) {
        return e.kind != hub::HubError::Kind::NotSignedIn ||
               sources_.hub.creds()->no_token_is_verdict(changes);
    };
    if (auto me = sources_.hub.me()) {
        auto step = next_count(count_, me->needs_you_count);
        count_ = step.count;
        if (step.notify)
            sources_.notify(l10n::t("notify.needs_you", {{"count", std::to_string(step.count)}}));
    } else {
        if (said(me.error())) line("poll: " + me.error().text());
        count_.reset();
    }

    if (auto items = tray::fetch_focus(sources_.hub)) {
        focus_ = std::move(*items);
    } else {
        if (said(items.error())) line("focus: " + items.error().text());
        focus_.reset();
    }
}

}  // namespace app
