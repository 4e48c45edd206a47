#include "gui/x11_launch.h"

#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <string>

// After Qt's headers: Xlib defines macros such as Status and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace gui {

std::optional<unsigned long> startup_id_time(std::string_view id) {
    const auto at = id.rfind("_TIME");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = id.substr(at + 5);
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long long value = std::stoull(std::string(digits));
    // X server times are 32 bits.
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<unsigned long>(value);
}

namespace {

// The startup notification message: the text in 20-byte pieces, the first
// of type _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO, each from a
// window of the sender's own, the last one ending with the text's NUL.
void send_startup_info(Display* display, const std::string& text) {
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window sender = XCreateWindow(display, root, -100, -100, 1, 1, 0, CopyFromParent,
                                        InputOnly, CopyFromParent, CWOverrideRedirect, &attributes);
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    const std::string bytes = text + '\0';
    for (std::size_t at = 0; at < bytes.size(); at += 20) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = sender;
        event.xclient.message_type = at == 0 ? begin : more;
        event.xclient.format = 8;
        std::memcpy(event.xclient.data.b, bytes.data() + at,
                    std::min<std::size_t>(20, bytes.size() - at));
        XSendEvent(display, root, False, PropertyChangeMask, &event);
    }
    XDestroyWindow(display, sender);
}

// A value of a startup notification message: quoted, with its quotes and
// backslashes escaped, when it holds a blank, a quote or a backslash.
std::string startup_value(const std::string& value) {
    if (value.find_first_of(" \"\\") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

bool activate_for_launch(QWidget* window, const std::string& startup_id) {
    if (startup_id.empty() || QGuiApplication::platformName() != QStringLiteral("xcb"))
        return false;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return false;
    // The launcher shows its startup feedback until the id is removed, with
    // or without a launch time in it.
    const auto time = startup_id_time(startup_id);
    if (!time) {
        send_startup_info(display, "remove: ID=" + startup_value(startup_id));
        XFlush(display);
        return false;
    }
    const Window id = static_cast<Window>(window->winId());
    const unsigned long user_time = *time;
    XChangeProperty(display, id, XInternAtom(display, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&user_time), 1);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = static_cast<long>(user_time);
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    send_startup_info(display, "remove: ID=" + startup_value(startup_id));
    XFlush(display);
    return true;
}

}  // namespace gui
