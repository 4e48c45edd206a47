// Qt's own messages as the program writes them: its debug and info notes
// (QtWebEngine's several-line dump of its GL set-up at every start) not at
// all, warnings and above one line each.
#include "gui/qt_messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLoggingCategory>

#include "support/paths.h"

namespace {

TEST(QtMessages, WarningsAndAboveOneLineEachNotesOfQtsOwnNone) {
    testsupport::TempDir t;
    gui::forward_qt_messages();
    QLoggingCategory context("qt.webenginecontext");
    QLoggingCategory page("js");
    {
        std::fflush(stderr);
        const int saved = ::dup(STDERR_FILENO);
        const int fd = ::open((t / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
        qCInfo(context, "\n\nGL Type: desktop\nSurface Type: OpenGL\nSurface Profile: NoProfile\n");
        qCDebug(context, "Init Parameters:\n  *  application-name sabrook\n");
        qInfo("a note");
        qDebug("a developer's note");
        qWarning("No suitable graphics backend found\n");
        qCWarning(page, "\n\nUncaught TypeError: x is undefined\n  at page.js:3\n\n");
        qCCritical(page, "a failure");
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
    EXPECT_EQ(testsupport::read_file(t / "stderr"),
              "No suitable graphics backend found\n"
              "js: Uncaught TypeError: x is undefined\\n  at page.js:3\n"
              "js: a failure\n");
}

}  // namespace
