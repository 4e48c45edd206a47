// Whether the X display can be opened, asked before Qt, which aborts when
// it cannot, and before the idle-time source holds a connection.
#pragma once

#include <string>

namespace gui {

struct XDisplayProbe {
    bool opens = false;
    // What libX11 and libxcb said of a refusal (the server's reason, such as
    // "Authorization required, but no authorization protocol specified"),
    // on one line; empty when they said nothing.
    std::string why;
};

// Opens and closes the display that $DISPLAY names, without a word on
// standard error: libxcb writes a refusing server's reason (and libX11 a
// blank line) there itself, at every attempt.
XDisplayProbe probe_x_display();

}  // namespace gui
