#include "gui/ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "diag.h"
#include "result.h"
#include "runner.h"

namespace app {

namespace {

// The write end of the pipe the handler wakes the event loop through: a
// signal handler may only write to a descriptor.
int g_term_pipe = -1;

void on_sigterm(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_term_pipe, &byte, 1);
    errno = saved;
}

}  // namespace

void quit_on_sigterm() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        diag::line("sabrook: SIGTERM will end the program without saving: no pipe");
        return;
    }
    g_term_pipe = fds[1];
    // Lives as long as the application; it reads the pipe on the main thread.
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [fd = fds[0]] {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

void write_queue_before_exit(const std::shared_ptr<runner::Runner>& runner) {
    if (!runner) return;
    // On a thread of its own, so that a disk that stopped answering cannot
    // keep the program from ending; the thread keeps the worker alive.
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<>> written;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([runner, outcome] {
        auto written = runner->flush();
        std::lock_guard lock(outcome->m);
        outcome->written = std::move(written);
        outcome->cv.notify_all();
    }).detach();
    std::unique_lock lock(outcome->m);
    if (!outcome->cv.wait_for(lock, kLastWriteLimit, [&] { return outcome->written.has_value(); }))
        diag::line("upload queue not saved at exit: the write did not end within " +
                   std::to_string(kLastWriteLimit.count()) + " s");
    else if (!*outcome->written)
        diag::line("upload queue not saved at exit: " + outcome->written->error());
}

}  // namespace app
