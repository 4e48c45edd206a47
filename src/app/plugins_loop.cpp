/*
 * Keeps plugins current in timed passes: run() does the timing and pass() the work, both on the
 * sources given to the constructor. A pass refreshes the manager first, and the installs and
 * announcements then follow from its views and state. pass_began_ and notified_ carry over between
 * passes without a lock, so run() and pass() must not overlap on different threads.
 */
#include "app/plugins_loop.h"

#include <algorithm>

#include "diag.h"
#include "l10n.h"

namespace app {

namespace {

void line(const std::string& text) {
    diag::line(text);
}

}  // namespace

PluginsSources plugins_sources(const std::shared_ptr<AppState>& state,
                               std::function<void(std::string)> notify) {
    // The lambda holds the shared state, so the address can still be asked for as long as these
    // sources live.
    return {state->plugins, state->client, [state] { return state->creds->hub_url(); },
            std::move(notify)};
}

PluginsLoop::PluginsLoop(PluginsSources sources, rt::LoopClock& clock)
    : sources_(std::move(sources)), clock_(clock) {}

void PluginsLoop::run(std::stop_token stop) {
    // A pass that throws is reported and the loop goes on; the next pass
    // still waits its 6 hours, so a manifest that always throws costs one
    // line per pass, not one a second.
    rt::keep_running("plugins", stop, [this](std::stop_token st) {
        // A value here means the last pass left by an exception. The wait counts from that pass's
        // start: one that threw after 10 minutes is followed by 5 hours 50 minutes of sleep.
        if (pass_began_) {
            auto wait = *pass_began_ + kPluginsEvery - clock_.now();
            pass_began_.reset();
            if (wait > rt::Clock::duration::zero() && !clock_.sleep_for(st, wait)) return;
        }
        while (!st.stop_requested()) {
            pass_began_ = clock_.now();
            pass();
            // Cleared before the sleep, so only a pass that threw leaves it set.
            pass_began_.reset();
            if (!clock_.sleep_for(st, kPluginsEvery)) break;
        }
    });
}

void PluginsLoop::pass() {
    auto& manager = *sources_.plugins;
    // A failed refresh ends the pass before installs and announcements, so neither acts on an
    // outdated manifest.
    if (auto r = manager.refresh(*sources_.client, sources_.hub_url()); !r) {
        line("plugins: " + r.error());
        return;
    }
    auto views = manager.views();
    auto state = manager.state();

    if (state.auto_update) {
        for (const auto& host : plugins::auto_targets(views)) {
            auto done = manager.install(*sources_.client, sources_.hub_url(), host);
            if (!done) {
                line("plugin update " + host + ": " + done.error());
                // One host's failure does not hold up the others. Nothing is recorded, so a later
                // pass tries again if the host is still a target.
                continue;
            }
            sources_.notify(l10n::t("notify.plugin_updated",
                                    {{"host", done->host_name}, {"version", done->version}}));
        }
    }

    for (const auto& v : views) {
        if (v.action != "update" || !v.admin) continue;
        // The version is part of the key: after 1.2 was announced for a host, 1.3 is a new offer
        // and is announced too.
        std::pair<std::string, std::string> offer{v.host, v.available};
        if (std::find(notified_.begin(), notified_.end(), offer) != notified_.end()) continue;
        sources_.notify(l10n::t("notify.plugin_update_available", {{"host", v.host_name}}));
        // Recorded only after notify returned; if that throws, a later pass announces the offer
        // again.
        notified_.push_back(std::move(offer));
    }
}

}  // namespace app
