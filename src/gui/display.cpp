#include "gui/display.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

// After our own headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace gui {

namespace {

void trim(std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

XDisplayProbe probe_x_display() {
    XDisplayProbe out;
    // The attempt runs on a thread with a file table of its own, whose
    // standard error is a memory file: what the libraries write there is
    // kept as the reason, and no other thread's line is caught or lost. The
    // table's copies of the process's descriptors are closed at once, so
    // that a pipe or socket another thread closes meanwhile really closes
    // (a remote display can take long to answer); the rest goes when the
    // thread ends. Where the system refuses a table of its own, the attempt
    // is made as it is, and the libraries' words go where they always went.
    std::thread([&] {
        int err = -1;
        if (::unshare(CLONE_FILES) == 0) {
            ::close_range(3, ~0U, 0);
            err = ::memfd_create("x-display-probe", MFD_CLOEXEC);
            if (err >= 0 && ::dup2(err, STDERR_FILENO) < 0) err = -1;
        }
        if (Display* d = XOpenDisplay(nullptr)) {
            out.opens = true;
            XCloseDisplay(d);
        }
        if (err < 0) return;
        char buf[512];
        const ssize_t n = ::pread(err, buf, sizeof buf, 0);
        if (n > 0) out.why.assign(buf, std::size_t(n));
        trim(out.why);
        for (char& c : out.why)
            if (c == '\n' || c == '\r') c = ' ';
    }).join();
    return out;
}

}  // namespace gui
