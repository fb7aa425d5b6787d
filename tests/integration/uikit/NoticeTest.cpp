/*
 * Runs integration tests for the notice bar, a CImageButtonAutoOffStyles placed in a sign-in-sized
 * CSkinDialog. kStyles gives, for each style number from 0 to 3, the expected background, border,
 * text and icon colours. Fixture prepares the bar with the dialog's scale and style 0; each test
 * then calls ShowNotice and checks the geometry, the rendered pixels or the auto-off timer.
 * Positions are exact at 100 % and 200 % (is100, is200), and close within tolerances at other
 * scales.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>

#include "WidgetTestSupport.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/SkinDialog.h"

using namespace uikit_test;

namespace {

struct Style {
    int style;
    QRgb background, border, text, icon;
    const char* name;
};
// Entries are in style order, so the style field equals the array index.
const Style kStyles[] = {
    {0, 0xF4E8EB, 0xF2A19A, 0xCE2310, 0xEF4836, "error"},
    {1, 0xF6F2E5, 0xFAD27F, 0x966400, 0xFFAA00, "warning"},
    {2, 0xDCEDFF, 0x7ABAFF, 0x0067D6, 0x007BFF, "information"},
    {3, 0xE7F4EF, 0x6DBC65, 0x3C7C36, 0x6DBC65, "success"},
};

// A sign-in-sized dialog with a prepared notice bar.
struct Fixture {
    CSkinDialog dlg{QSize(400, 231), 1, 272};
    CImageButtonAutoOffStyles* bar = nullptr;
    Fixture() {
        // The dialog is initialised before its DialogRect and scale factors are read for the bar.
        dlg.EnsureInitialized();
        bar = new CImageButtonAutoOffStyles(&dlg, 1042);
        bar->setGeometry(dlg.DialogRect(115, -8, 173, 23));
        bar->setEnabled(false);  // as in the sign-in template
        // The bar takes the dialog's horizontal and vertical scale, which ShowNotice later uses to
        // size the box, the icon and the font.
        bar->PrepareNotice(dlg.ScaleX(), dlg.ScaleY());
        bar->SetNoticeStyle(0);
        dlg.show();
    }
};

}  // namespace

// A prepared but never shown notice must be hidden and must have no pending auto-off timer.
TEST(Notice, PreparedBarIsHidden) {
    Fixture f;
    EXPECT_FALSE(f.bar->isVisible());
    EXPECT_FALSE(f.bar->AutoOffTimerActive());
}

// At 100 % the box is 30 high at y 8 with a 20-pixel icon at (10, 6). At 200 % every one of these
// numbers doubles.
TEST(Notice, BoxIconAndTextPlacement) {
    Fixture f;
    const UiScale s = f.dlg.DialogScale();
    f.bar->ShowNotice(QStringLiteral("Wrong customer ID!"), 0);
    ASSERT_TRUE(f.bar->isVisible());
    const QRect box = s.ToDevice(f.bar->geometry());
    const int k = static_cast<int>(20 * s.NoticeFactor());
    // k is the icon side in device pixels: 20 design pixels times NoticeFactor, so 20 at 100 % and
    // 40 at 200 %.
    if (is100()) {
        EXPECT_EQ(box.y(), 8);
        EXPECT_EQ(box.height(), 30);
        EXPECT_EQ(k, 20);
        EXPECT_EQ(f.bar->ImageOffset(), QPoint(10, 6));
    } else if (is200()) {
        EXPECT_EQ(box.y(), 16);
        EXPECT_EQ(box.height(), 60);
        EXPECT_EQ(k, 40);
        EXPECT_EQ(f.bar->ImageOffset(), QPoint(20, 12));
        // A 14-pixel font by cell height: its lines are at most 28 device pixels high.
        const int cell = qRound(QFontMetrics(f.bar->font()).height() * s.dpr);
        EXPECT_LE(cell, 28);
        EXPECT_GE(cell, 24);
    } else {
        EXPECT_NEAR(box.y(), static_cast<int>(8 * s.y), 1);
        EXPECT_NEAR(box.height(), static_cast<int>(30 * s.y), 1);
    }
    EXPECT_EQ(f.bar->ImageSize(), QSize(k, k));
    // Centred horizontally in the dialog, 55 design pixels wider than the text.
    const int dialogWidth = f.dlg.DeviceSize().width();
    EXPECT_NEAR(box.x() + box.width() / 2.0, dialogWidth / 2.0, 1.5);
    const double textWidth = QFontMetricsF(f.bar->font()).horizontalAdvance(f.bar->text()) * s.dpr;
    // For example, a 120-pixel text at 100 % must give a 175-pixel box, within 2 pixels.
    EXPECT_NEAR(box.width(), textWidth + 55 * s.x, 2);

    const QImage img = render(f.bar);
    shot(img, QStringLiteral("notice-error-box"));
    const QPoint icon = f.bar->ImageOffset();
    // The icon: its disc colour near its top, nothing left of it.
    EXPECT_TRUE(near(px(img, icon.x() + k / 5, icon.y() + k / 2), 0xEF4836, 24))
        << rgb(px(img, icon.x() + k / 5, icon.y() + k / 2));
    // Two pixels left of the icon must already be the error background.
    EXPECT_EQ(rgb(px(img, icon.x() - 2, icon.y() + k / 2)), rgb(0xF4E8EB));
    // The text starts 40 design pixels from the left edge: no text colour before it.
    const int textLeft = static_cast<int>(40 * s.x);
    // textBefore scans the gap between the icon and the text start. textAfter scans the first 20
    // design pixels from the text start. Any pixel near the error colour counts.
    bool textBefore = false, textAfter = false;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = icon.x() + k + 1; x < textLeft - 1; ++x) {
            textBefore |= near(px(img, x, y), 0xEF4836, 60);
        }
        for (int x = textLeft; x < textLeft + static_cast<int>(20 * s.x); ++x) {
            textAfter |= near(px(img, x, y), 0xEF4836, 60);
        }
    }
    EXPECT_FALSE(textBefore);
    EXPECT_TRUE(textAfter);
}

// For each style, this checks the one-pixel border at the left edge, the background just inside
// it, the icon colour and the text colour.
TEST(Notice, FourStylesTheirColoursAndIcons) {
    for (const Style& st : kStyles) {
        SCOPED_TRACE(st.name);
        Fixture f;
        f.bar->ShowNotice(QStringLiteral("Something to say"), st.style);
        EXPECT_EQ(f.bar->NoticeStyle(), st.style);
        const QImage img = render(f.bar);
        shot(img, QStringLiteral("notice-style-%1").arg(st.style));
        const int k = f.bar->ImageSize().width();
        const QPoint icon = f.bar->ImageOffset();
        EXPECT_EQ(rgb(px(img, 0, img.height() / 2)), rgb(st.border));
        EXPECT_EQ(rgb(px(img, 2, img.height() / 2)), rgb(st.background));
        EXPECT_TRUE(near(px(img, icon.x() + k / 5, icon.y() + k / 2), st.icon, 24))
            << rgb(px(img, icon.x() + k / 5, icon.y() + k / 2));
        EXPECT_EQ(f.bar->m_textColor, st.text);
    }
}

// Style numbers below 0 or above 3 must leave the style number and both colours as they were.
TEST(Notice, StyleOutsideTheRangeChangesNothing) {
    Fixture f;
    f.bar->SetNoticeStyle(2);
    const QRgb bg = f.bar->m_normalBg, border = f.bar->m_borderColor;
    for (int bad : {-1, 4, 99}) {
        f.bar->SetNoticeStyle(bad);
        EXPECT_EQ(f.bar->NoticeStyle(), 2);
        EXPECT_EQ(f.bar->m_normalBg, bg);
        EXPECT_EQ(f.bar->m_borderColor, border);
    }
}

// An error notice (style 0) never starts the timer, and styles 1 to 3 do. The last notice shown
// decides the outcome: an error after a success stops the timer, and information after an error
// starts it.
TEST(Notice, TimerRules) {
    struct Case {
        std::vector<int> styles;  // notices shown one after the other
        bool timerRunning;
    };
    const Case cases[] = {
        {{0}, false},   {{1}, true},    {{2}, true},
        {{3}, true},    {{3, 0}, false},  // an error stops the timer of an earlier notice
        {{0, 2}, true}, {{2, 0}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (int st : c.styles) {
            f.bar->ShowNotice(QStringLiteral("n"), st);
        }
        EXPECT_EQ(f.bar->AutoOffTimerActive(), c.timerRunning) << c.styles.back();
        if (c.timerRunning) {
            // The timeout handler is called directly instead of waiting. It must hide the bar and
            // leave no timer running.
            f.bar->OnAutoOffTimer();
            EXPECT_FALSE(f.bar->isVisible());
            EXPECT_FALSE(f.bar->AutoOffTimerActive());
        } else {
            EXPECT_TRUE(f.bar->isVisible());
        }
    }
}

TEST(Notice, SuccessNoticeHidesItselfAfterItsTimer) {
    Fixture f;
    f.bar->ShowNotice(QStringLiteral("QuillNET is connected"), 3);
    ASSERT_TRUE(f.bar->isVisible());
    // Waits for the real timer (4 s) to do its work; the bound only ends a hung run.
    EXPECT_TRUE(waitUntil([&] { return !f.bar->isVisible(); }, 15000));
    EXPECT_FALSE(f.bar->AutoOffTimerActive());
}
