// Qt's own messages on standard error: warnings and above, one line each.
#pragma once

#include <QString>
#include <QtGlobal>

namespace gui {

// For the process: Qt's debug and info messages are off, unless
// QT_LOGGING_RULES turns some on (a developer's choice); they are Qt's notes
// for its own developers (QtWebEngine's dump of its GL set-up at every
// start, for one), nothing a user can act on, and would fill the journal at
// every start. What is left goes through forward_qt_message.
void forward_qt_messages();

// Writes one message as one line through diag::line, formatted as Qt
// formats it ("category: text" unless QT_MESSAGE_PATTERN says otherwise),
// the blank lines around the text dropped and its own line breaks shown as
// "\n".
void forward_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text);

}  // namespace gui
