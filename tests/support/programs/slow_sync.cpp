// A data folder whose syncs are slow, as on a busy disk or a network share
// that answers late: preloaded into a program (LD_PRELOAD), it holds every
// fsync and fdatasync of the folder, and of the files in it, and records
// what the program does there.
//
//   SLOW_SYNC_DIR   the folder
//   SLOW_SYNC_MS    each such sync takes at least this long (default 0)
//   SLOW_SYNC_HOLD  a path: while a file is there, such syncs wait for it
//                   to go (after SLOW_SYNC_MS), so a test says when they
//                   answer
//   SLOW_SYNC_LOG   a file that gets one line per step in the folder, in
//                   order: "sync NAME MS", "rename FROM TO", "unlink NAME"
//                   (NAME "." is the folder), each line after its step
//                   ended, MS the time the sync took
//
// Everything else, and everything outside the folder, goes through as it is.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const std::string& folder() {
    static const std::string f = [] {
        const char* d = std::getenv("SLOW_SYNC_DIR");
        if (!d) return std::string();
        char real[PATH_MAX];
        return std::string(::realpath(d, real) ? real : d);
    }();
    return f;
}

// The name in the folder of `path` (the folder itself is "."), or empty
// when it is elsewhere.
std::string name_in_folder(const std::string& path) {
    const auto& f = folder();
    if (f.empty() || path.empty()) return {};
    if (path == f) return ".";
    std::string dir = path.substr(0, path.rfind('/'));
    std::string base = path.substr(path.rfind('/') + 1);
    char real[PATH_MAX];
    if (dir.empty()) dir = "/";
    if (!::realpath(dir.c_str(), real) || f != real) return {};
    return base;
}

std::string name_of_fd(int fd) {
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const auto n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = '\0';
    return name_in_folder(path);
}

std::string name_of_path(const char* path) {
    if (!path) return {};
    std::string p = path;
    if (p.empty()) return {};
    if (p[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return {};
        p = std::string(cwd) + "/" + p;
    }
    return name_in_folder(p);
}

void log_line(const std::string& line) {
    const char* log = std::getenv("SLOW_SYNC_LOG");
    if (!log) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Holds a sync of the folder, then makes it; the error of the real one.
template <typename F>
int held_sync(const char* what, F real, int fd) {
    const auto name = name_of_fd(fd);
    if (name.empty()) return real(fd);
    const int saved = errno;
    const auto start = std::chrono::steady_clock::now();
    if (const char* ms = std::getenv("SLOW_SYNC_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
    if (const char* hold = std::getenv("SLOW_SYNC_HOLD")) {
        struct stat st;
        while (::stat(hold, &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    errno = saved;
    const int rc = real(fd);
    const int err = errno;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    log_line(std::string(what) + " " + name + " " + std::to_string(took));
    errno = err;
    return rc;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return held_sync("sync", real, fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return held_sync("sync", real, fd);
}

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const auto a = name_of_path(from);
    const auto b = name_of_path(to);
    const int rc = real(from, to);
    const int err = errno;
    if (rc == 0 && (!a.empty() || !b.empty())) log_line("rename " + a + " " + b);
    errno = err;
    return rc;
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    const auto name = name_of_path(path);
    const int rc = real(path);
    const int err = errno;
    if (rc == 0 && !name.empty()) log_line("unlink " + name);
    errno = err;
    return rc;
}

}  // extern "C"
