#include "app/update_loop.h"

#include <cstdio>

#include "diag.h"
#include "l10n.h"
#include "proc.h"
#include "runtime.h"
#include "semver.h"
#include "store.h"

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
    // A release that did not run here is not offered again for a while:
    // the failure stays the last word until the feed has a newer one, a
    // rebuild signed anew, or the memory of it has expired.
    if (update::passed_over(config.data, (*release)->version, (*release)->signature))
        return std::optional<std::string>();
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
    if (!done) {
        // A release that cannot start here is not offered again; other
        // failures (room, rights, a cancelled prompt, a check that only ran
        // out of time on a busy machine) may pass.
        if (done.error().starts_with(update::kCannotStart) &&
            !done.error().ends_with(update::kCheckTimedOut))
            update::remember_failed(ctx.data, staged->version, staged->release.signature);
        return failed(done.error());
    }
    auto undo = [&](const std::string& error) {
        auto back = update::put_back(*done);
        if (back) update::clear_watch(ctx.data);
        return failed(error + (back ? std::string() : "; " + back.error()));
    };
    // Recorded before the new copy can start: whatever ends the watch, a
    // later start finds the install unconfirmed and the previous copy kept.
    if (auto r = update::write_watch(ctx.data, {done->dir,
                                                done->previous,
                                                staged->version,
                                                done->as_root,
                                                staged->release.signature,
                                                {}});
        !r)
        return undo(r.error());
    // The previous copy's relaunch program, which this version wrote, starts
    // the new copy once this process is gone and watches it.
    update::Relaunch plan;
    plan.dir = done->dir;
    plan.previous = done->previous;
    plan.data = ctx.data;
    plan.lock = ctx.lock;
    plan.version = staged->version;
    plan.wait = ctx.start_wait;
    plan.as_root = done->as_root;
    if (ctx.args.size() > 1) plan.args.assign(ctx.args.begin() + 1, ctx.args.end());
    auto launch = ctx.launch ? ctx.launch : start_detached;
    if (auto started =
            launch((done->previous / update::kRelaunch).string(), update::relaunch_args(plan));
        !started)
        return undo("cannot start the new copy: " + started.error());
    return true;
}

namespace {

// Whether `exe` is the program of the copy in `dir`.
bool runs_from(const std::filesystem::path& exe, const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::equivalent(exe.parent_path().parent_path(), dir, ec);
}

}  // namespace

std::optional<update::Relaunch> step_aside_for_update(
    const std::filesystem::path& data, const std::filesystem::path& lock,
    const std::filesystem::path& exe, const std::string& version,
    const std::vector<std::string>& args, std::chrono::milliseconds start_wait, long parent) {
    auto w = update::read_watch(data);
    if (!w) return std::nullopt;
    const bool in_dir = runs_from(exe, w->dir), in_previous = runs_from(exe, w->previous);
    if (!in_dir && !in_previous) return std::nullopt;
    // The previous copy in place again: its start finishes what is left.
    if (in_dir && version != w->version) return std::nullopt;
    // Started from where a put-back that failed left it: it puts itself back.
    if (in_previous && w->verdict) return std::nullopt;
    // The copy the watching relaunch program started is the one watched.
    if (parent > 0) {
        auto relaunch = update::file_id(w->previous / update::kRelaunch);
        if (relaunch && update::file_id("/proc/" + std::to_string(parent) + "/exe") == relaunch)
            return std::nullopt;
    }
    update::Relaunch plan;
    plan.dir = w->dir;
    plan.previous = w->previous;
    plan.data = data;
    plan.lock = lock;
    plan.version = w->version;
    plan.wait = start_wait;
    plan.as_root = w->as_root;
    if (args.size() > 1) plan.args.assign(args.begin() + 1, args.end());
    auto parsed = update::parse_relaunch_args(update::relaunch_args(plan));
    if (!parsed) return std::nullopt;  // not one of ours: left alone
    return plan;
}

bool install_running(const std::filesystem::path& exe) {
    std::filesystem::path dir;
    if (auto copy = update::installed_copy(exe)) {
        dir = *copy;
    } else {
        // Started before the swap, it now runs from the folder beside the
        // copy that the install made, ".NAME.update-XXXXXX".
        const auto folder = exe.parent_path().parent_path();
        const std::string name = folder.filename().string();
        const auto at = name.rfind(".update-");
        if (name.size() < 2 || name.front() != '.' || at == std::string::npos || at < 2)
            return false;
        dir = folder.parent_path() / name.substr(1, at - 1);
    }
    return update::watched(dir);
}

void confirm_update(const std::filesystem::path& data, const std::filesystem::path& exe,
                    const std::string& version, long pid) {
    auto w = update::read_watch(data);
    if (!w || w->version != version || !runs_from(exe, w->dir)) return;
    store::atomic_write(data / update::kConfirmFile, std::to_string(pid) + "\n");
    // Nobody watches any more: this copy has shown that it runs, so the
    // install is finished here.
    auto lock = update::InstallLock::take(w->dir, std::chrono::milliseconds(0));
    if (!lock || !*lock) return;
    update::discard_previous({w->dir, w->previous, w->as_root});
    update::clear_watch(data);
}

std::optional<std::filesystem::path> prepare_updates(const std::filesystem::path& exe,
                                                     const std::filesystem::path& data,
                                                     const Notify& notify) {
    const auto report = data / update::kReportFile;
    std::error_code ec;
    std::string reason;
    if (std::filesystem::is_regular_file(report, ec)) {
        reason = update::read_report(report);
        std::filesystem::remove(report, ec);
    }
    auto program = exe;
    auto w = update::read_watch(data);
    // The previous copy in place again after a put-back that was cut short:
    // what is left of it (the failed copy, the report, the memory of the
    // release) is finished here, and told below.
    if (w && w->verdict && runs_from(exe, w->dir) && update::file_id(exe) != w->verdict->program &&
        !update::watched(w->dir)) {
        const auto settled = update::settle(data, *w);
        if (settled.reported) std::filesystem::remove(report, ec);
        reason = settled.reason;
        w = update::read_watch(data);
    }
    // Started from where an install left the previous copy when it could
    // not be put back: it goes back in place now, before anything else.
    if (w && w->verdict && runs_from(exe, w->previous) && !update::watched(w->dir)) {
        update::Installed installed{w->dir, w->previous, w->as_root};
        auto back = update::put_back(installed);
        if (back) {
            update::clear_watch(data);
            program = w->dir / "bin" / "sabrook";
            reason = (reason.empty() ? "the new version did not confirm that it runs" : reason) +
                     "; the previous version was put back at this start";
        } else {
            reason = (reason.empty() ? "" : reason + "; ") + back.error();
        }
        w = update::read_watch(data);
    }
    if (!reason.empty()) {
        line("update install: " + reason);
        notify(l10n::t("notify.update_failed", {{"detail", reason}}));
    }
    auto copy = update::replaceable_copy(program);
    if (!copy) {
        line("update: updates are off: " + copy.error());
        return std::nullopt;
    }
    // A previous copy whose install is not confirmed is never removed.
    update::clean_leftovers(*copy, w ? w->previous : std::filesystem::path());
    return *copy;
}

void run_updates(const std::filesystem::path& exe, const std::filesystem::path& data,
                 StagedSlot& staged, update::Config config, Notify notify, std::stop_token stop,
                 std::chrono::steady_clock::duration period) {
    // Decided once: a copy that cannot replace itself downloads nothing.
    auto copy = prepare_updates(exe, data, notify);
    if (!copy) return;
    // Another update (another user's, on a shared copy) may swap this
    // program's folder out while it runs; then it no longer replaces it.
    // (A copy that put itself back at its start runs from the copy now.)
    const auto program = *copy / "bin" / "sabrook";
    auto still_this_copy = [program, copy = *copy,
                            id = update::file_id(program)]() -> Result<void> {
        if (id && update::file_id(program) == id) return {};
        return fail("the installed copy " + copy.string() +
                    " was replaced by another update while this program ran: start Sabrook "
                    "again to run it");
    };
    update_loop(staged, std::move(config), std::move(notify), stop, period, still_this_copy);
}

}  // namespace app
