// Whether the X display can be opened, asked before Qt, which aborts when
// it cannot.
#pragma once

namespace gui {

// Opens and closes the display that $DISPLAY names.
bool x_display_opens();

}  // namespace gui
