/*
 * Fits window rectangles into a work area and maps device pixels to logical ones, in free
 * functions that keep no state. fit_into does the bounding through clamp_start. first_placement
 * and menu_placement work out a preferred spot and pass it through fit_into last, so a spot that
 * would stick out is moved back in. wayland_start settles only a size and whether to maximize.
 */
#include "app/placement.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace {

// The start of a span of `length` inside [`low`, `low` + `room`), as near
// `start` as it can be.
int clamp_start(int start, int length, int low, int room) {
    // std::clamp needs its lower bound not above its upper one, which the max with 0 ensures. A
    // span longer than the room starts at `low`: length 500 in room 300 from 10 gives 10.
    return std::clamp(start, low, low + std::max(0, room - length));
}

}  // namespace

Rect fit_into(Rect inner, Rect area, Margins frame) {
    const int frame_width = frame.left + frame.right;
    const int frame_height = frame.top + frame.bottom;
    // At least 1 pixel is kept even where the frame alone fills the area; such a window starts at
    // the area's corner and sticks out on the far side.
    inner.width = std::max(1, std::min(inner.width, area.width - frame_width));
    inner.height = std::max(1, std::min(inner.height, area.height - frame_height));
    // The clamp works on the outer rectangle, so the frame's left edge is taken off first and
    // added back after. With borders of 5 in an area 1000 wide from 0, an inner width of 400 at
    // 900 becomes outer 410 at 895, clamped to 590, so x is 595.
    inner.x = clamp_start(inner.x - frame.left, inner.width + frame_width, area.x, area.width) +
              frame.left;
    inner.y = clamp_start(inner.y - frame.top, inner.height + frame_height, area.y, area.height) +
              frame.top;
    return inner;
}

Rect first_placement(Size wanted, Rect area, Margins frame) {
    // This call settles the size; the centring below replaces its position.
    Rect inner = fit_into({area.x, area.y, wanted.width, wanted.height}, area, frame);
    inner.x = area.x + (area.width - (inner.width + frame.left + frame.right)) / 2 + frame.left;
    inner.y = area.y + (area.height - (inner.height + frame.top + frame.bottom)) / 2 + frame.top;
    // Where frame and window together exceed the area, the centring offset is negative; this moves
    // the window back to the area's corner.
    return fit_into(inner, area, frame);
}

Start wayland_start(Size wanted, Size output, Size room) {
    const Size fits{std::max(1, output.width - room.width),
                    std::max(1, output.height - room.height)};
    Start start;
    // Too large in one direction is enough. Wanting 1200x1040 on 1920x1080 with room 32x80 leaves
    // 1888x1000, so it opens maximized and restores to 1200x1000.
    start.maximized = wanted.width > fits.width || wanted.height > fits.height;
    start.size = {std::min(wanted.width, fits.width), std::min(wanted.height, fits.height)};
    return start;
}

bool names_desktop(std::string_view desktops, std::string_view desktop) {
    // Whole names are compared, never parts. `<=` lets the empty name after a trailing ":" (or of
    // an empty text) be looked at too; after the last name `at` is size + 1, which ends the loop.
    for (std::size_t at = 0; at <= desktops.size();) {
        const std::size_t end = std::min(desktops.find(':', at), desktops.size());
        if (desktops.substr(at, end - at) == desktop) return true;
        at = end + 1;
    }
    return false;
}

Point from_device_pixels(Point device, const std::vector<Screen>& screens) {
    if (screens.empty()) return device;
    // The origin is used unscaled, only the size is multiplied. Right and bottom edges are
    // excluded, so screens that touch do not both claim a point.
    const auto holds = [&](const Screen& s) {
        const double width = s.logical.width * s.ratio;
        const double height = s.logical.height * s.ratio;
        return device.x >= s.logical.x && device.y >= s.logical.y &&
               device.x < s.logical.x + width && device.y < s.logical.y + height;
    };
    auto screen = std::find_if(screens.begin(), screens.end(), holds);
    if (screen == screens.end()) screen = screens.begin();
    const double ratio = screen->ratio > 0 ? screen->ratio : 1;
    const auto scaled = [ratio](int at, int origin) {
        // floor, not truncation, keeps rounding in one direction for points left of or above the
        // origin: -3 from origin 0 at ratio 2 gives -2. On a screen at 1920, 2021 gives 1920 + 50
        // = 1970.
        return origin + static_cast<int>(std::floor((at - origin) / ratio));
    };
    return {scaled(device.x, screen->logical.x), scaled(device.y, screen->logical.y)};
}

Rect menu_placement(int x, int y, Size menu, Rect area) {
    Rect r{x, y, menu.width, menu.height};
    // The menu flips only if it fits on the other side; otherwise fit_into shifts it. In an area
    // 1000 wide from 0, a menu of 200 at x 900 flips to 700.
    if (x + menu.width > area.x + area.width && x - menu.width >= area.x) r.x = x - menu.width;
    if (y + menu.height > area.y + area.height && y - menu.height >= area.y) r.y = y - menu.height;
    return fit_into(r, area, {});
}

}  // namespace app
