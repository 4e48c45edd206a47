// Where a window first shows. X11 window managers leave a window where the
// program puts it, even when part of it is off the screen or under a panel,
// so the program sizes and places its windows to fit the work area itself.
// Pure arithmetic on rectangles, so the Qt layer only asks and obeys.
#pragma once

#include <string_view>
#include <vector>

namespace app {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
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

// On Wayland the compositor places a window, and Qt reports the whole
// output as the area to fit (no panels) and learns the title bar's height
// only from the compositor, if at all. So a new window keeps `room` free of
// the output for a panel and a title bar; one that does not fit so opens
// maximized, which the compositor fits to its own work area, at the size
// that fits as its size when it is restored (a tiling compositor sizes it
// anyway).
struct Start {
    Size size;
    bool maximized = false;
    bool operator==(const Start&) const = default;
};
// A 32 px panel (weston, GNOME's top bar) and a title bar.
inline constexpr Size kWaylandRoom{32, 80};
Start wayland_start(Size wanted, Size output, Size room = kWaylandRoom);

// Whether `desktops` (XDG_CURRENT_DESKTOP: names separated by ":", such as
// "ubuntu:GNOME") names `desktop`.
bool names_desktop(std::string_view desktops, std::string_view desktop);

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// A screen as Qt reports it: its area in the program's logical pixels, and
// how many device pixels make one (2 at 2x). Qt keeps a screen's top-left
// corner where it is in device pixels and scales the rest about it.
struct Screen {
    Rect logical;
    double ratio = 1;
};

// A point given in device pixels (a status-notifier host's Activate) in
// logical pixels, by the ratio of the screen whose device-pixel area holds
// it, else of the first screen (the primary one).
Point from_device_pixels(Point device, const std::vector<Screen>& screens);

// Where a menu the program pops up at `at` goes: down and to the right of
// the point where it fits the work area `area`, else above it or to its
// left (as a menu of a panel at the bottom or right edge opens), and moved
// inside the area as a last resort.
Rect menu_placement(int x, int y, Size menu, Rect area);

}  // namespace app
