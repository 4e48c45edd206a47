/*
 * Runs the mount server as a child process and learns its state only from the lines it prints into
 * a pipe. Both ways of starting go through one launch, which reads those lines until the server is
 * ready, gives a reason or runs out of time. Nothing reads the pipe in the background, so the
 * counters move only when a caller asks for them.
 */
#include "dead_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace testsupport {

std::unique_ptr<DeadMount> DeadMount::start(const std::string& server, std::string* why) {
    return launch({server}, why);
}

std::unique_ptr<DeadMount> DeadMount::start_with_file(const std::string& server, std::uint64_t size,
                                                      std::uint64_t answered, std::string* why) {
    return launch({server, std::to_string(size), std::to_string(answered)}, why);
}

std::unique_ptr<DeadMount> DeadMount::launch(std::vector<std::string> args, std::string* why) {
    const std::string server = args.at(0);
    // From here on an early return destroys m, whose destructor undoes just the steps already
    // recorded in its fields.
    std::unique_ptr<DeadMount> m(new DeadMount);
    std::string folder = (std::filesystem::temp_directory_path() / "dead-mount-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        *why = "no scratch folder";
        return nullptr;
    }
    m->folder_ = folder;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return nullptr;
    }
    m->out_ = pipe[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    // The folder goes in right after the program name: {server, "100", "40"} becomes {server,
    // folder, "100", "40"}.
    args.insert(args.begin() + 1, folder);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both pipe ends are close-on-exec, so the server keeps only the copy on its standard output.
    // Closing our write end afterwards lets a read see end of file once the server is gone.
    int rc = ::posix_spawn(&m->pid_, server.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (rc != 0) {
        m->pid_ = -1;
        *why = server + ": " + std::system_category().message(rc);
        return nullptr;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!m->ready_ && m->unavailable_.empty() && std::chrono::steady_clock::now() < until)
        m->take_lines(100);
    if (m->ready_) return m;
    *why = m->unavailable_.empty() ? "the server did not mount within 30 s" : m->unavailable_;
    return nullptr;
}

DeadMount::~DeadMount() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    // Only the server's namespace ever had anything mounted here.
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::filesystem::path DeadMount::path() const {
    // The folder's leading slash must go, because joining an absolute path would replace the /proc
    // prefix: /tmp/x becomes /proc/42/root/tmp/x.
    return std::filesystem::path("/proc/" + std::to_string(pid_) + "/root") /
           folder_.relative_path();
}

std::size_t DeadMount::lookups() {
    take_lines(0);
    return lookups_;
}

std::size_t DeadMount::hung_reads() {
    take_lines(0);
    return hung_reads_;
}

void DeadMount::take_lines(int wait_ms) {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || ::poll(&p, 1, wait_ms) <= 0) return;
    char buf[4096];
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        if (unavailable_.empty() && !ready_) unavailable_ = "the server ended";
        ::close(out_);
        out_ = -1;
        return;
    }
    // A read may end in the middle of a line. "look" stays pending until "up" and its newline
    // arrive, and then counts once.
    pending_.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        auto line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line == "ready")
            ready_ = true;
        else if (line == "lookup")
            ++lookups_;
        else if (line == "hung")
            ++hung_reads_;
        else if (line.rfind("unavailable: ", 0) == 0)
            unavailable_ = line.substr(13);
    }
}

}  // namespace testsupport
