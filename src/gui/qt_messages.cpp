/*
 * Passes Qt's log messages to diag::line, once the process-wide handler is installed.
 */
#include "gui/qt_messages.h"

#include <QLoggingCategory>

#include "diag.h"

namespace gui {

void forward_qt_messages() {
    // Category rules drop these messages before the handler is called.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    qInstallMessageHandler(forward_qt_message);
}

void forward_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    diag::line(qFormatLogMessage(type, context, text.trimmed()).toStdString());
}

}  // namespace gui
