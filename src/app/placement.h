// Where a window first shows. X11 window managers leave a window where the
// program puts it, even when part of it is off the screen or under a panel,
// so the program sizes and places its windows to fit the work area itself.
// Pure arithmetic on rectangles, so the Qt layer only asks and obeys.
#pragma once

namespace app {

struct Size {
    int width = 0;
    int height = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// What the window manager draws around a window (title bar and borders).
struct Margins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The window's inner area (without the frame) moved, and shrunk only where
// it must be, so that the window with its frame lies wholly inside `area`
// (the work area of its screen: panels excluded).
Rect fit_into(Rect inner, Rect area, Margins frame);

// A new window's inner area: `wanted` where it fits `area` with its frame,
// else as much of it as fits; centred in `area`.
Rect first_placement(Size wanted, Rect area, Margins frame);

}  // namespace app
