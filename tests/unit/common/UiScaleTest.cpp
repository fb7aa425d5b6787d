/*
 * Checks the display-scale arithmetic of UiScale. A scale maps to a size class, and the class, not
 * the raw scale, picks the button, notice and icon factors. Design lengths scale by x and y and
 * truncate toward zero. Rectangles convert between device pixels and widget coordinates through
 * dpr, and dialog units convert to pixels.
 */
#include <gtest/gtest.h>

#include "common/UiScale.h"

TEST(SizeClass, ClassifiesDisplayScales) {
    struct Case {
        double scale;
        SizeClass expected;
    };
    const Case cases[] = {
        {1.0, SizeClass::Standard},      {1.09, SizeClass::Standard},
        {1.2, SizeClass::Standard},      {1.25, SizeClass::Standard},
        {1.34, SizeClass::Standard},     {1.36, SizeClass::Intermediate},
        {1.5, SizeClass::Intermediate},  {1.75, SizeClass::Intermediate},
        {1.91, SizeClass::Double},       {2.0, SizeClass::Double},
        {2.09, SizeClass::Double},       {2.5, SizeClass::Intermediate},
        {0.75, SizeClass::Intermediate}, {0.91, SizeClass::Standard},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeClassOf(c.scale), c.expected) << "scale " << c.scale;
    }
}

TEST(UiScale, SizeClassFactorsAndLengths) {
    struct Case {
        double scale;
        int buttonSize;   // trunc(16 · f)
        int noticeImage;  // trunc(20 · f)
        int icon;
    };
    const Case cases[] = {
        {1.0, 16, 20, 16}, {1.2, 16, 20, 16}, {1.5, 19, 30, 24}, {2.0, 24, 40, 32}};
    for (const Case& c : cases) {
        UiScale s;
        s.x = s.y = c.scale;
        EXPECT_EQ(static_cast<int>(16 * s.ButtonFactor()), c.buttonSize) << c.scale;
        EXPECT_EQ(static_cast<int>(20 * s.NoticeFactor()), c.noticeImage) << c.scale;
        EXPECT_EQ(s.IconSize(), c.icon) << c.scale;
    }
}

TEST(UiScale, DesignLengthsTruncate) {
    UiScale s;
    s.x = 1.5;
    s.y = 1.75;
    EXPECT_EQ(s.Dx(25), 37);    // 37.5
    EXPECT_EQ(s.Dy(101), 176);  // 176.75
    // Dx(25) at 1.5 gives 37.5 and keeps 37. Dy uses y, so 101 at 1.75 gives 176.75 and keeps 176.
    EXPECT_EQ(s.Dx(-25), -37);  // towards zero, as the offsets to the left are
}

TEST(UiScale, DeviceAndWidgetCoordinatesKeepEdgesTogether) {
    UiScale s;
    s.dpr = 1.5;
    // Two rectangles that touch in device pixels still touch in widget coordinates.
    const QRect a = s.ToWidget(QRect(0, 0, 37, 10));
    const QRect b = s.ToWidget(QRect(37, 0, 37, 10));
    // At dpr 1.5 the shared edge at 37 device pixels (24.67 widget units) must map to one widget x
    // for both rectangles, or a gap or overlap would appear.
    EXPECT_EQ(a.x() + a.width(), b.x());
    s.dpr = 2.0;
    EXPECT_EQ(s.ToWidget(QRect(16, 8, 48, 24)), QRect(8, 4, 24, 12));
    EXPECT_EQ(s.ToDevice(QRect(8, 4, 24, 12)), QRect(16, 8, 48, 24));
}

TEST(UiScale, DialogUnits) {
    UiScale s;
    // 400 × 231 units at 100 %: 600 × 375 pixels (1.5 across, 1.625 down).
    EXPECT_EQ(s.FromDialogUnits(0, 0, 400, 231), QRect(0, 0, 600, 375));
    s.x = s.y = 2.0;
    // At scale 2, across is 1.5 · 2 = 3 and down is 1.625 · 2 = 3.25. So 74 → 222 and 50 → 150,
    // while 65 → 211.25 and 19 → 61.75 land on 211 and 62.
    EXPECT_EQ(s.FromDialogUnits(74, 65, 50, 19), QRect(222, 211, 150, 62));
}
