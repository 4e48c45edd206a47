#include "app/update_loop.h"

#include <cstdio>

#include "diag.h"
#include "l10n.h"
#include "proc.h"
#include "runtime.h"

namespace app {

namespace {

void line(const std::string& text) {
    diag::line(text);
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
    return proc::spawn_detached(program, args);
}

}  // namespace

Result<std::optional<std::string>> check_and_download(StagedSlot& staged,
                                                      const update::Config& config,
                                                      std::stop_token stop) {
    // No request while an update waits to be installed.
    if (staged.copy()) return std::optional<std::string>();
    auto updater = update::Updater::create(config);
    if (!updater) return fail(updater.error());
    auto release = updater->check(stop);
    if (!release) return fail(release.error());
    if (!*release) return std::optional<std::string>();
    auto archive = updater->download(**release, stop);
    if (!archive) return fail(archive.error());
    std::string version = (*release)->version;
    staged.replace(StagedUpdate{version, std::move(**release),
                                std::make_shared<const std::string>(std::move(*archive))});
    return std::optional<std::string>(version);
}

void update_pass(StagedSlot& staged, const update::Config& config, const Notify& notify,
                 std::stop_token stop) {
    auto r = check_and_download(staged, config, stop);
    // A pass cut short by a stop has nothing to report.
    if (stop.stop_requested()) return;
    if (!r)
        line("update: " + r.error());
    else if (*r)
        notify(l10n::t("notify.update_ready", {{"version", **r}}));
}

void update_loop(StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period, const MayUpdate& may_update) {
    while (!stop.stop_requested()) {
        if (may_update) {
            if (auto ok = may_update(); !ok) {
                // Said once; a staged release is no longer offered.
                line("update: updates are off: " + ok.error());
                (void)staged.take();
                return;
            }
        }
        update_pass(staged, config, notify, stop);
        if (!rt::sleep_for(stop, period)) return;
    }
}

bool install_staged(StagedSlot& staged_slot, const update::Config& config,
                    const InstallContext& ctx, const Notify& notify) {
    auto staged = staged_slot.take();
    if (!staged) return false;
    auto failed = [&](const std::string& error) {
        line("update install: " + error);
        notify(l10n::t("notify.update_failed", {{"detail", error}}));
        return false;
    };
    // The bytes were checked when they were staged; they are checked again
    // before anything is written.
    auto updater = update::Updater::create(config);
    if (!updater) return failed(updater.error());
    if (auto ok = updater->verify(staged->release, *staged->archive); !ok)
        return failed(ok.error());
    auto dir = update::installed_copy(ctx.exe);
    if (!dir) return failed(dir.error());
    auto done = update::install(staged->release, *staged->archive, *dir, ctx.seams);
    if (!done) return failed(done.error());
    // The previous copy's relaunch program, which this version wrote, starts
    // the new copy once this process is gone and watches it.
    update::Relaunch plan;
    plan.dir = done->dir;
    plan.previous = done->previous;
    plan.lock = ctx.lock;
    plan.report = ctx.report;
    plan.wait = ctx.start_wait;
    plan.as_root = done->as_root;
    if (ctx.args.size() > 1) plan.args.assign(ctx.args.begin() + 1, ctx.args.end());
    auto launch = ctx.launch ? ctx.launch : start_detached;
    if (auto started =
            launch((done->previous / update::kRelaunch).string(), update::relaunch_args(plan));
        !started) {
        auto back = update::put_back(*done);
        return failed("cannot start the new copy: " + started.error() +
                      (back ? std::string() : "; " + back.error()));
    }
    return true;
}

std::optional<std::filesystem::path> prepare_updates(const std::filesystem::path& exe,
                                                     const std::filesystem::path& report,
                                                     const Notify& notify) {
    auto copy = update::replaceable_copy(exe);
    if (!copy) {
        line("update: updates are off: " + copy.error());
        return std::nullopt;
    }
    update::clean_leftovers(*copy);
    std::error_code ec;
    if (std::filesystem::is_regular_file(report, ec)) {
        const std::string reason = update::read_report(report);
        std::filesystem::remove(report, ec);
        if (!reason.empty()) {
            line("update install: " + reason);
            notify(l10n::t("notify.update_failed", {{"detail", reason}}));
        }
    }
    return *copy;
}

void run_updates(const std::filesystem::path& exe, const std::filesystem::path& report,
                 StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period) {
    // Decided once: a copy that cannot replace itself downloads nothing.
    auto copy = prepare_updates(exe, report, notify);
    if (!copy) return;
    // Another update (another user's, on a shared copy) may swap this
    // program's folder out while it runs; then it no longer replaces it.
    auto still_this_copy = [exe, copy = *copy, id = update::file_id(exe)]() -> Result<void> {
        if (id && update::file_id(exe) == id) return {};
        return fail("the installed copy " + copy.string() +
                    " was replaced by another update while this program ran: start Sabrook "
                    "again to run it");
    };
    update_loop(staged, std::move(config), std::move(notify), stop, period, still_this_copy);
}

}  // namespace app
