#include "proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace proc {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// The descriptor limit the process was started with, read before main. The
// bridge raises its own soft limit to hold many connections; the programs
// started here (the opener and the browser it starts, installers, the
// update helper) get the one the process was given.
const rlimit kStartLimit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    return r;
}();

// In a child, before exec: only system calls.
void restore_start_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == kStartLimit.rlim_cur) return;
    now.rlim_cur = std::min(kStartLimit.rlim_cur, now.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &now);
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

// The program's argv: pointers into `program` and `args`, which must outlive it.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In a child: errno goes to the parent through `report`, and the child ends.
[[noreturn]] void report_and_exit(int report) {
    int err = errno;
    [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// In a child, once its standard streams are in place: closes what else it
// inherited, sets every signal back to its default with none blocked and
// the descriptor limit back to the one the process started with, whatever
// this process set up, and runs the program. Only system calls.
[[noreturn]] void exec_child(const std::string& path, std::vector<char*>& argv, int report) {
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    restore_start_limit();
    ::execve(path.c_str(), argv.data(), environ);
    report_and_exit(report);
}

// The parent's side of report_and_exit: the pipe closes on a successful
// exec, otherwise it carries the error.
std::optional<int> exec_error(Fd& report_r, Fd& report_w) {
    report_w.reset();
    int err = 0;
    ssize_t got;
    while ((got = ::read(report_r.fd, &err, sizeof err)) == -1 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) return err;
    return std::nullopt;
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
    auto argv = argv_of(program, args);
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
        if (::fork() == 0) exec_child(*path, argv, report_w.fd);
        ::_exit(0);
    }
    int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (middle == -1) return fail(errno_text(fork_err));
    int status = 0;
    while (::waitpid(middle, &status, 0) == -1 && errno == EINTR) {
    }
    if (auto err = exec_error(report_r, report_w)) return fail(errno_text(*err));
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

    auto argv = argv_of(cmd.program, cmd.args);
    // Made before the fork: after it the child makes only system calls.
    Fd null_in(feed ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!feed && null_in.fd == -1) return fail(errno_text(errno));
    Fd report_r, report_w;
    if (!make_pipe(report_r, report_w)) return fail(errno_text(errno));
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    // A fork rather than posix_spawn: the child's descriptor limit must be
    // set back before it runs the program, which posix_spawn cannot do.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so that a kill takes its helpers too.
        ::setpgid(0, 0);
        if (::dup2(feed ? in_r.fd : null_in.fd, 0) == -1 || ::dup2(out_w.fd, 1) == -1 ||
            ::dup2(err_w.fd, 2) == -1)
            report_and_exit(report_w.fd);
        exec_child(*program, argv, report_w.fd);
    }
    int fork_err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid == -1) return fail(errno_text(fork_err));
    null_in.reset();
    if (auto err = exec_error(report_r, report_w)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        return fail(errno_text(*err));
    }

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
