#include "app/placement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace app {
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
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

}  // namespace
