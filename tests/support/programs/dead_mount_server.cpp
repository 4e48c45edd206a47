// A file system that stops answering, as a network share does when its
// server goes away: mounted over MOUNTPOINT in a mount namespace of its own,
// it answers the kernel's INIT and never anything else, so every look-up in
// it hangs until this process ends (then they fail with ENOTCONN).
//
//   dead_mount_server MOUNTPOINT [SIZE ANSWERED]
//
// With SIZE and ANSWERED it holds one file, "file", of SIZE bytes (byte i is
// i % 251) that it opens and measures, and whose first ANSWERED bytes it
// reads; a read from there on goes unanswered: a share that went away in the
// middle of a file.
//
// Prints "ready" once mounted, "lookup" for each look-up the kernel hands
// it and "hung" for each read it leaves unanswered. Where FUSE or mounting is not available it
// prints "unavailable: WHY" and exits 77. Others reach the mount through /proc/PID/root/MOUNTPOINT;
// the mount goes with the namespace when this process ends.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

constexpr std::uint64_t kFileNode = 2;

void reply(int fd, const fuse_in_header& in, int error, const void* body, std::size_t size) {
    static std::vector<char> out;
    fuse_out_header head{};
    head.len = static_cast<std::uint32_t>(sizeof head + size);
    head.error = -error;
    head.unique = in.unique;
    out.resize(sizeof head + size);
    std::memcpy(out.data(), &head, sizeof head);
    if (size) std::memcpy(out.data() + sizeof head, body, size);
    (void)!::write(fd, out.data(), out.size());
}

fuse_attr file_attr(std::uint64_t size) {
    fuse_attr a{};
    a.ino = kFileNode;
    a.size = size;
    a.blocks = (size + 511) / 512;
    a.mtime = 1'000'000'000;
    a.mode = S_IFREG | 0444;
    a.nlink = 1;
    a.blksize = 4096;
    return a;
}

// The file mode's answers; a read past `answered` gets none.
void answer_file(int fd, const fuse_in_header& in, const char* arg, std::uint64_t size,
                 std::uint64_t answered) {
    switch (in.opcode) {
        case FUSE_LOOKUP: {
            if (in.nodeid != FUSE_ROOT_ID || std::strcmp(arg, "file") != 0)
                return reply(fd, in, ENOENT, nullptr, 0);
            fuse_entry_out e{};
            e.nodeid = kFileNode;
            e.attr_valid = e.entry_valid = 3600;
            e.attr = file_attr(size);
            return reply(fd, in, 0, &e, sizeof e);
        }
        case FUSE_GETATTR: {
            fuse_attr_out a{};
            a.attr_valid = 3600;
            a.attr = in.nodeid == kFileNode ? file_attr(size) : fuse_attr{};
            if (in.nodeid != kFileNode) {
                a.attr.ino = FUSE_ROOT_ID;
                a.attr.mode = S_IFDIR | 0755;
                a.attr.nlink = 2;
            }
            return reply(fd, in, 0, &a, sizeof a);
        }
        case FUSE_OPEN: {
            fuse_open_out o{};
            // Every read reaches this server as the reader asked for it.
            o.open_flags = FOPEN_DIRECT_IO;
            return reply(fd, in, 0, &o, sizeof o);
        }
        case FUSE_READ: {
            fuse_read_in r{};
            std::memcpy(&r, arg, sizeof r);
            if (r.offset >= answered) return say("hung");
            const std::uint64_t end = std::min<std::uint64_t>(
                {r.offset + r.size, size, std::max<std::uint64_t>(answered, r.offset)});
            std::vector<char> data(end > r.offset ? end - r.offset : 0);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>((r.offset + i) % 251);
            return reply(fd, in, 0, data.data(), data.size());
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            return reply(fd, in, 0, nullptr, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;
        default:
            return reply(fd, in, ENOSYS, nullptr, 0);
    }
}

// Big enough for any request the kernel sends with a max_write of 4 KiB.
alignas(8) char buf[FUSE_MIN_READ_BUFFER + 128 * 1024];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: dead_mount_server MOUNTPOINT [SIZE ANSWERED]\n");
        return 2;
    }
    const bool serves_file = argc == 4;
    const std::uint64_t file_size = serves_file ? std::strtoull(argv[2], nullptr, 10) : 0;
    const std::uint64_t answered = serves_file ? std::strtoull(argv[3], nullptr, 10) : 0;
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
            if (serves_file) answer_file(fd, in, buf + sizeof in, file_size, answered);
        } else if (serves_file) {
            answer_file(fd, in, buf + sizeof in, file_size, answered);
        }
        // Everything else goes unanswered.
    }
}
