// A file system that stops answering, as a network share does when its
// server goes away: mounted over MOUNTPOINT in a mount namespace of its own,
// it answers the kernel's INIT and never anything else, so every look-up in
// it hangs until this process ends (then they fail with ENOTCONN).
//
//   dead_mount_server MOUNTPOINT
//
// Prints "ready" once mounted and "lookup" for each look-up the kernel hands
// it. Where FUSE or mounting is not available it prints "unavailable: WHY"
// and exits 77. Others reach the mount through /proc/PID/root/MOUNTPOINT;
// the mount goes with the namespace when this process ends.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int unavailable(const char* what) {
    std::printf("unavailable: %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 77;
}

void say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

// Big enough for any request the kernel sends with a max_write of 4 KiB.
alignas(8) char buf[FUSE_MIN_READ_BUFFER + 128 * 1024];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dead_mount_server MOUNTPOINT\n");
        return 2;
    }
    // It ends with the thread that started it, even one killed outright, so
    // no mount is left hanging behind a test that died.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    if (::unshare(CLONE_NEWNS) != 0) return unavailable("unshare");
    // Nothing mounted here reaches the namespace this came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return unavailable("private mounts");
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return unavailable("/dev/fuse");
    char opts[128];
    std::snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=0,group_id=0", fd);
    if (::mount("dead", argv[1], "fuse", MS_NOSUID | MS_NODEV, opts) != 0)
        return unavailable("mount");

    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
            return errno == ENODEV ? 0 : 1;  // unmounted, or gone wrong
        }
        if (static_cast<std::size_t>(n) < sizeof(fuse_in_header)) continue;
        fuse_in_header in;
        std::memcpy(&in, buf, sizeof in);
        if (in.opcode == FUSE_INIT) {
            fuse_init_in asked{};
            std::memcpy(&asked, buf + sizeof in,
                        std::min(sizeof asked, std::size_t(n) - sizeof in));
            // Version 7.25, the first with look-ups in one folder at once (as
            // a network share has them), when the kernel offers them.
            struct {
                fuse_out_header head;
                fuse_init_out init;
            } reply{};
            static_assert(sizeof reply.init == 64, "the reply of version 7.23 and later");
            reply.init.major = FUSE_KERNEL_VERSION;
            reply.init.minor = 25;
            reply.init.flags = asked.flags & FUSE_PARALLEL_DIROPS;
            reply.init.max_write = 4096;
            reply.head.len = sizeof reply;
            reply.head.unique = in.unique;
            if (::write(fd, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                return unavailable("FUSE INIT");
            say("ready");
        } else if (in.opcode == FUSE_LOOKUP) {
            say("lookup");
        }
        // Everything else goes unanswered.
    }
}
