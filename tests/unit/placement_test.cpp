#include "app/placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace app {
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}
std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << p.x << "," << p.y;
}
std::ostream& operator<<(std::ostream& out, const Start& s) {
    return out << s.size.width << "x" << s.size.height << (s.maximized ? " maximized" : "");
}
}  // namespace app

namespace {

using app::Margins;
using app::Rect;
using app::Size;

// Openbox's stock theme: a title bar and thin borders.
constexpr Margins kFrame{1, 23, 1, 5};

TEST(Placement, FirstPlacementFitsTheWorkArea) {
    struct Case {
        std::string what;
        Size wanted;
        Rect area;
        Margins frame;
        Rect inner;
    };
    const Case cases[] = {
        {"fits: the wanted size, centred",
         {1280, 860},
         {0, 0, 1920, 1080},
         kFrame,
         {320, 119, 1280, 860}},
        {"1280x800 with a 40 px panel below: shrunk to the work area",
         {1280, 860},
         {0, 0, 1280, 760},
         kFrame,
         {1, 23, 1278, 732}},
        {"1366x768 with a panel above",
         {1280, 860},
         {0, 30, 1366, 738},
         kFrame,
         {43, 53, 1280, 710}},
        {"a settings window on a 768 px screen",
         {560, 720},
         {0, 0, 1366, 768},
         kFrame,
         {403, 33, 560, 720}},
        {"no frame known yet", {1280, 860}, {0, 0, 1280, 800}, {}, {0, 0, 1280, 800}},
        {"a second screen to the right",
         {560, 720},
         {1920, 0, 1280, 1024},
         {},
         {2280, 152, 560, 720}},
        {"a work area smaller than the frame keeps a window",
         {560, 720},
         {0, 0, 10, 10},
         kFrame,
         {1, 23, 8, 1}},
    };
    for (const auto& c : cases) {
        Rect got = app::first_placement(c.wanted, c.area, c.frame);
        EXPECT_EQ(got, c.inner) << c.what;
    }
}

TEST(Placement, FitIntoMovesBeforeItShrinks) {
    const Rect area{0, 0, 1280, 760};
    struct Case {
        std::string what;
        Rect inner;
        Rect fitted;
    };
    const Case cases[] = {
        {"inside: untouched", {100, 100, 560, 600}, {100, 100, 560, 600}},
        {"its frame's title bar above the top: moved down",
         {100, 10, 560, 600},
         {100, 23, 560, 600}},
        {"under the panel: moved up, same size", {100, 400, 560, 600}, {100, 155, 560, 600}},
        {"off the right edge: moved left", {1000, 100, 560, 600}, {719, 100, 560, 600}},
        {"taller than the area: shrunk and put at its top", {0, 0, 1280, 860}, {1, 23, 1278, 732}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::fit_into(c.inner, area, kFrame), c.fitted) << c.what;
}

// On Wayland only the output's size is known: a window leaves room for a
// panel and a title bar, and one that does not fit so opens maximized.
TEST(Placement, WaylandWindowsLeaveRoomOrOpenMaximized) {
    struct Case {
        std::string what;
        Size wanted;
        Size output;
        app::Start start;
    };
    const Case cases[] = {
        {"the hub window on weston's 1280x800: maximized, restored within the room",
         {1280, 860},
         {1280, 800},
         {{1248, 720}, true}},
        {"the hub window on 1920x1080: as wanted", {1280, 860}, {1920, 1080}, {{1280, 860}, false}},
        {"the hub window on 1366x768: maximized", {1280, 860}, {1366, 768}, {{1280, 688}, true}},
        {"the settings window on 1280x800: just fits",
         {560, 720},
         {1280, 800},
         {{560, 720}, false}},
        {"the settings window on 1366x768: maximized", {560, 720}, {1366, 768}, {{560, 688}, true}},
        {"as wide as the output: maximized", {1280, 600}, {1280, 800}, {{1248, 600}, true}},
        {"a tiny output keeps a window", {560, 720}, {20, 50}, {{1, 1}, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::wayland_start(c.wanted, c.output), c.start) << c.what;
}

// A status-notifier host gives the point of a click in device pixels; the
// program places its menu in logical ones, scaled about the origin of the
// screen the point lies on.
TEST(Placement, DevicePixelsBecomeLogicalOnTheScreenThatHoldsThem) {
    using app::Point;
    using app::Screen;
    // 2560x1440 at 2x on the left, 1920x1080 at 1x to its right.
    const std::vector<Screen> mixed{{{0, 0, 1280, 720}, 2}, {{2560, 0, 1920, 1080}, 1}};
    // 1920x1080 at 1x on the left, 2560x1440 at 2x to its right.
    const std::vector<Screen> mixed_right{{{0, 0, 1920, 1080}, 1}, {{1920, 0, 1280, 720}, 2}};
    struct Case {
        std::string what;
        std::vector<Screen> screens;
        Point device, logical;
    };
    const Case cases[] = {
        {"one screen at 1x: as it is", {{{0, 0, 2560, 1600}, 1}}, {1738, 1516}, {1738, 1516}},
        {"one screen at 2x: halved", {{{0, 0, 1280, 800}, 2}}, {1738, 1516}, {869, 758}},
        {"one screen at 1.5x", {{{0, 0, 1280, 720}, 1.5}}, {1500, 900}, {1000, 600}},
        {"the 2x screen of two", mixed, {2000, 1400}, {1000, 700}},
        {"the 1x screen right of a 2x one", mixed, {3000, 500}, {3000, 500}},
        {"the 2x screen right of a 1x one: about its own corner",
         mixed_right,
         {2560, 1400},
         {2240, 700}},
        {"on no screen: by the first one", {{{0, 0, 1280, 800}, 2}}, {-40, 3000}, {-20, 1500}},
        {"no screens: as it is", {}, {10, 20}, {10, 20}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::from_device_pixels(c.device, c.screens), c.logical) << c.what;
}

// On GNOME the program leaves maximizing to mutter; sessions name it alone
// or after a flavour of their own.
TEST(Placement, TheCurrentDesktopsAreNamesSeparatedByColons) {
    struct Case {
        const char* desktops;
        bool gnome;
    };
    const Case cases[] = {{"GNOME", true},
                          {"ubuntu:GNOME", true},
                          {"GNOME-Classic:GNOME", true},
                          {"GNOME-Flashback", false},
                          {"KDE", false},
                          {"", false},
                          {"XGNOME:GNOMEX", false}};
    for (const auto& c : cases)
        EXPECT_EQ(app::names_desktop(c.desktops, "GNOME"), c.gnome) << c.desktops;
}

// A menu the program pops up itself stays in the work area: above a point
// near a bottom panel, left of one near the right edge, never on the panel.
TEST(Placement, MenusOpenInsideTheWorkArea) {
    const Rect area{0, 0, 1366, 724};  // a 44 px panel below
    const Size menu{220, 300};
    struct Case {
        std::string what;
        int x, y;
        Rect placed;
    };
    const Case cases[] = {
        {"room below and to the right", 100, 100, {100, 100, 220, 300}},
        {"at an icon of the bottom panel: above the panel", 1300, 750, {1080, 424, 220, 300}},
        {"at the work area's lower edge: above it", 500, 700, {500, 400, 220, 300}},
        {"near the right edge: to its left", 1300, 100, {1080, 100, 220, 300}},
        {"room neither above nor below: moved inside", 10, 200, {10, 200, 220, 300}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::menu_placement(c.x, c.y, menu, area), c.placed) << c.what;
    // Taller than the area: as much as fits, from its top.
    EXPECT_EQ(app::menu_placement(10, 500, {220, 900}, area), (Rect{10, 0, 220, 724}));
}

}  // namespace
