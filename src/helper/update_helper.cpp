// sabrook-update-helper: replaces an installed copy of Sabrook whose folder
// the user cannot write, run as root through pkexec by the copy itself.
// Everything it acts on comes from argv (never the environment; only the
// user who asked, for the start check, is pkexec's PKEXEC_UID), and it
// installs only an archive signed by the key built into it, for a version
// newer than its own, into the installed copy it belongs to.
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "diag.h"
#include "update.h"
#include "update_install.h"

namespace fs = std::filesystem;

namespace {

int refuse(const std::string& why) {
    diag::line(why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    update::Config c;
    c.feed_url = std::string(config::kUpdateFeedUrl);
    c.public_key = std::string(config::kUpdatePublicKey);
    c.current_version = std::string(config::kVersion);
    auto updater = update::Updater::create(c);
    if (!updater) return refuse(updater.error());
    // DIR/libexec/sabrook-update-helper may only replace DIR; the previous
    // copy's helper puts that copy back (the new one may be what is broken).
    std::error_code ec;
    fs::path self = fs::canonical("/proc/self/exe", ec);
    const bool install = args.size() == 5 && args[0] == "install";
    const bool put_back = args.size() == 3 && args[0] == "put-back";
    if (ec || (!install && !put_back))
        return refuse(
            "usage: sabrook-update-helper install ARCHIVE SIGNATURE VERSION DIR | put-back DIR "
            "PREVIOUS");
    fs::path own = fs::canonical(install ? args[4] : args[2], ec);
    if (ec || self != own / update::kHelper)
        return refuse("the helper acts only on its own copy, " +
                      self.parent_path().parent_path().string());
    if (auto r = update::helper_main(args, *updater); !r) return refuse(r.error());
    return 0;
}
