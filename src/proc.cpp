#include "proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace proc {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd != -1) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == -1) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool is_executable_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Writes to the child's stdin without letting a closed pipe raise SIGPIPE
// on the whole process: the signal is blocked on this thread and any pending
// one is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t rc = ::write(fd, data, n);
    int err = errno;
    if (rc == -1 && err == EPIPE) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return rc;
}

// The child gets C strings: a NUL would silently end a text early, and a
// shortened argument may say something else entirely.
Result<> refuse_nul(const std::string& program, const std::vector<std::string>& args) {
    if (program.find('\0') != std::string::npos) return fail("the program path holds a NUL byte");
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].find('\0') != std::string::npos)
            return fail("argument " + std::to_string(i + 1) + " holds a NUL byte");
    return {};
}

void kill_child(pid_t pid) {
    // The child leads its own process group, so its helpers die with it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

std::optional<std::string> which(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate;
        if (end == start)
            candidate = ".";
        else
            candidate.assign(path, start, end - start);
        candidate.push_back('/');
        candidate.append(name);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

Result<> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    if (auto r = refuse_nul(program, args); !r) return r;
    auto path = which(program);
    if (!path) return fail(errno_text(ENOENT));
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls may run.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return fail(errno_text(errno));
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    // The middle child starts the program and ends at once, so the program
    // is handed to init and the caller reaps only the middle child.
    pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(path->c_str(), argv.data(), environ);
            int err = errno;
            [[maybe_unused]] auto n = ::write(report_w.fd, &err, sizeof err);
            ::_exit(127);
        }
        ::_exit(0);
    }
    int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (middle == -1) return fail(errno_text(fork_err));
    int status = 0;
    while (::waitpid(middle, &status, 0) == -1 && errno == EINTR) {
    }
    report_w.reset();
    // The pipe closes on a successful exec; otherwise it carries the error.
    int err = 0;
    ssize_t got;
    while ((got = ::read(report_r.fd, &err, sizeof err)) == -1 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) return fail(errno_text(err));
    return {};
}

Result<Output> run(const Command& cmd, std::stop_token st) {
    if (auto r = refuse_nul(cmd.program, cmd.args); !r) return fail(r.error());
    auto program = which(cmd.program);
    if (!program) return fail(errno_text(ENOENT));

    Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(wake_r, wake_w))
        return fail(errno_text(errno));
    const bool feed = cmd.stdin_data.has_value();
    if (feed && !make_pipe(in_r, in_w)) return fail(errno_text(errno));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed)
        posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors opened elsewhere without close-on-exec must not leak.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(errno_text(rc));

    in_r.reset();
    out_w.reset();
    err_w.reset();

    std::stop_callback on_stop(st, [&wake_w] {
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_w.fd, &b, 1);
    });

    Output result;
    const std::string empty;
    const std::string& input = feed ? *cmd.stdin_data : empty;
    std::size_t written = 0;
    if (feed) {
        set_nonblocking(in_w.fd);
        if (input.empty()) in_w.reset();
    }
    set_nonblocking(out_r.fd);
    set_nonblocking(err_r.fd);

    const auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
    bool killed = false;
    int status = 0;
    bool reaped = false;

    auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
    auto end_it = [&](bool by_stop) {
        kill_child(pid);
        killed = true;
        result.timed_out = !by_stop;
    };

    char buf[65536];
    while (!killed && (out_r.fd != -1 || err_r.fd != -1 || in_w.fd != -1)) {
        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_r.fd != -1) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd != -1) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
        if (in_w.fd != -1) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
        fds[n++] = {wake_r.fd, POLLIN, 0};

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end_it(false);
            break;
        }
        int pr = ::poll(fds, static_cast<nfds_t>(n),
                        static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (pr == -1 && errno != EINTR) {
            end_it(false);
            break;
        }
        if (st.stop_requested()) {
            end_it(true);
            break;
        }
        if (pr <= 0) continue;

        auto drain = [&](Fd& fd, int idx, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            for (;;) {
                ssize_t r = ::read(fd.fd, buf, sizeof buf);
                if (r > 0) {
                    into.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == -1 && (errno == EAGAIN || errno == EINTR)) return;
                fd.reset();  // end of file or a read error
                return;
            }
        };
        drain(out_r, i_out, result.out);
        drain(err_r, i_err, result.err);

        if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_no_sigpipe(in_w.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if ((w == -1 && errno != EAGAIN && errno != EINTR) || written == input.size())
                in_w.reset();  // all sent, or the child stopped reading
        }
    }

    // The pipes are closed; wait for the child itself, still within the limit.
    while (!reaped) {
        pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (w == pid) {
            reaped = true;
            break;
        }
        if (w == -1 && errno != EINTR) break;
        if (killed) continue;
        if (st.stop_requested()) {
            end_it(true);
        } else if (expired()) {
            end_it(false);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whatever is left of the group goes too, so nothing outlives the call.
    if (killed) ::kill(-pid, SIGKILL);

    if (reaped) {
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.exit_code = -1;
            result.signal = WTERMSIG(status);
        }
    }
    return result;
}

}  // namespace proc
