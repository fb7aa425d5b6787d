/*
 * Runs integration tests for CSkinDialog, the skinned dialog, and CLayerDlg, a dark sheet laid
 * over it. Each test builds a 400 × 231 dialog-unit window with a layout and flags from kLayouts
 * or its own table, shows it, renders it and compares pixels with the palette constants at
 * computed device coordinates. Positions are exact at 100 % and 200 % and within a pixel
 * otherwise. The tests cover scaling, per-layout panels, title buttons and their commands,
 * background caching by size, dragging, the layer sheet, and how the mask and frame agree at the
 * corners.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSignalSpy>

#include "WidgetTestSupport.h"
#include "common/ImageButton.h"
#include "common/LayerDlg.h"
#include "common/Palette.h"
#include "common/SkinDialog.h"

using namespace uikit_test;

namespace {

// These are the palette colours the rendered pixels are compared against.
constexpr QRgb kGreen = 0x3F8138, kContent = 0xF5FAFF, kWhite = 0xFFFFFF, kBand = 0xF5F6F7,
               kFrame = 0xD4DFEB;

// The main window's size (400 × 231 dialog units) and flags, per layout.
struct LayoutCase {
    int layout;
    quint32 flags;
    const char* name;
};
const LayoutCase kLayouts[] = {
    {0, 27, "sidebar"}, {1, 272, "banner"}, {2, 17, "titled"}, {3, 0, "plain3"}, {4, 17, "plain4"}};

}  // namespace

// One dialog unit is 1.5 pixels across and 1.625 down at factor 1. So 400 units give 600 pixels,
// and 231 units give about 375.4.
TEST(SkinDialog, ScaleFollowsTheDisplay) {
    CSkinDialog dlg(QSize(400, 231), 0, 27);
    dlg.EnsureInitialized();
    EXPECT_DOUBLE_EQ(dlg.ScaleX(), g_factor);
    EXPECT_DOUBLE_EQ(dlg.ScaleY(), g_factor);
    // 400 × 231 dialog units; whole widget pixels allow one of them of rounding.
    EXPECT_NEAR(dlg.DeviceSize().width(), 600 * g_factor, g_factor);
    EXPECT_NEAR(dlg.DeviceSize().height(), 231 * 1.625 * g_factor, g_factor);
}

TEST(SkinDialog, LayoutColoursAndPanelEdges) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        CSkinDialog dlg(QSize(400, 231), c.layout, c.flags);
        dlg.setWindowTitle(QStringLiteral("Sign out"));
        dlg.show();
        const QImage img = render(&dlg);
        shot(img, QStringLiteral("skin-layout-%1").arg(c.layout));
        const int w = img.width(), h = img.height();
        const int mid = h / 2;
        const double s = dlg.ScaleX();
        switch (c.layout) {
            case 0: {
                // At 100 % the side panel's last green column is x 170 and the content starts at
                // 171.
                const int edge = static_cast<int>(171 * s);
                EXPECT_EQ(rgb(px(img, edge - 1, mid)), rgb(kGreen));
                EXPECT_EQ(rgb(px(img, edge, mid)), rgb(kContent));
                EXPECT_EQ(rgb(px(img, 0, mid)), rgb(kGreen));  // the panel lies over the frame
                EXPECT_EQ(rgb(px(img, w - 1, mid)), rgb(kFrame));
                EXPECT_EQ(rgb(px(img, w / 2 + 100, h - 1)), rgb(kFrame));
                break;
            }
            case 1: {
                // The banner is 101 design pixels high; the content starts right below it.
                const int edge = static_cast<int>(101 * s);
                EXPECT_EQ(rgb(px(img, w / 2, edge - 1)), rgb(kGreen));
                EXPECT_EQ(rgb(px(img, w / 2, edge)), rgb(kContent));
                EXPECT_EQ(rgb(px(img, w / 2, h - 1)), rgb(kFrame));
                break;
            }
            case 2: {
                // The title band is 40 design pixels high, with white content below.
                const int edge = static_cast<int>(40 * s);
                EXPECT_EQ(rgb(px(img, w / 2, edge - 1)), rgb(kBand));
                EXPECT_EQ(rgb(px(img, w / 2, edge)), rgb(kWhite));
                EXPECT_EQ(rgb(px(img, w / 2, h - 1)), rgb(kFrame));
                // The caption is drawn in the band in the title colour (dark pixels left of
                // centre).
                bool dark = false;
                for (int x = 20; x < w / 2 && !dark; ++x) {
                    for (int y = 0; y < edge && !dark; ++y) {
                        // A grey level under 100 counts as a caption pixel.
                        dark = qGray(px(img, x, y)) < 100;
                    }
                }
                EXPECT_TRUE(dark);
                break;
            }
            default:
                EXPECT_EQ(rgb(px(img, w / 2, mid)), rgb(kWhite));
                EXPECT_EQ(rgb(px(img, w / 2, 2)), rgb(kWhite));
                EXPECT_EQ(rgb(px(img, 0, mid)), rgb(kFrame));
                break;
        }
        // The rounded outline: the corner pixel lies outside the window, its neighbour inside.
        EXPECT_FALSE(dlg.mask().contains(QPoint(0, 0)));
        EXPECT_TRUE(dlg.mask().contains(QPoint(3, 3)));
        EXPECT_TRUE(dlg.mask().contains(QPoint(dlg.width() / 2, 0)));
    }
}

TEST(SkinDialog, TitleButtonsAndSeparatorOfTheMainWindow) {
    CSkinDialog dlg(QSize(400, 231), 0, 27);
    dlg.show();
    const QImage img = render(&dlg);
    const int w = img.width();
    ASSERT_EQ(dlg.TitleButtonCount(), 3);
    const UiScale s = dlg.DialogScale();
    auto deviceRect = [&](int i) { return s.ToDevice(dlg.TitleButton(i)->geometry()); };
    EXPECT_EQ(dlg.TitleButton(0)->ControlId(), CSkinDialog::IDCANCEL);
    EXPECT_EQ(dlg.TitleButton(1)->ControlId(), CSkinDialog::ID_SKIN_MINIMIZE);
    EXPECT_EQ(dlg.TitleButton(2)->ControlId(), CSkinDialog::ID_SKIN_ABOUT);

    // The button side is 16 design pixels times ButtonFactor: 16 at 100 % and 24 at 200 %.
    const double f = s.ButtonFactor();
    const int size = static_cast<int>(16 * f);
    // At 100 % close is w − 24; one step gives w − 49, and the wider step past the separator gives
    // w − 89. At 200 % the same formulas give w − 40, w − 90 and w − 170.
    const int close = w - static_cast<int>(8 * s.x + 16 * f);
    const int step = static_cast<int>(-25 * s.x), wide = static_cast<int>(-25 * s.x - 15 * s.x);
    const int top = static_cast<int>(8 * s.y);
    if (is100()) {
        EXPECT_EQ(deviceRect(0), QRect(w - 24, 8, 16, 16));
        EXPECT_EQ(deviceRect(1), QRect(w - 49, 8, 16, 16));
        EXPECT_EQ(deviceRect(2), QRect(w - 89, 8, 16, 16));
    } else if (is200()) {
        EXPECT_EQ(deviceRect(0), QRect(w - 40, 16, 24, 24));
        EXPECT_EQ(deviceRect(1), QRect(w - 90, 16, 24, 24));
        EXPECT_EQ(deviceRect(2), QRect(w - 170, 16, 24, 24));
    } else {
        // Widget coordinates are whole logical pixels; at 150 % a pixel of rounding is allowed.
        const QRect expected[3] = {QRect(close, top, size, size),
                                   QRect(close + step, top, size, size),
                                   QRect(close + step + wide, top, size, size)};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(deviceRect(i).x(), expected[i].x(), 1) << i;
            EXPECT_NEAR(deviceRect(i).width(), size, 1) << i;
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dlg.TitleButton(i)->ImageSize(), QSize(size, size));
        // Each title button must have three images.
        EXPECT_EQ(dlg.TitleButton(i)->ImageCount(), 3);
    }
    shot(img.copy(w - static_cast<int>(110 * s.x), 0, static_cast<int>(110 * s.x),
                  static_cast<int>(40 * s.y)),
         QStringLiteral("title-buttons"));

    // One separator line, between about and minimise: at right − 64 at 100 %.
    const int sepX = static_cast<int>(w - 74 * s.x + 10 * s.x);
    if (is100()) {
        EXPECT_EQ(sepX, w - 64);
    }
    const int sepY = static_cast<int>(2 * s.y);
    EXPECT_TRUE(near(px(img, sepX, sepY), kFrame, 3)) << rgb(px(img, sepX, sepY));
    // The pixel just past the line's width must already be content colour, so the line is at most
    // one design pixel wide.
    EXPECT_EQ(rgb(px(img, sepX + static_cast<int>(s.x) + 1, sepY)), rgb(kContent));
    EXPECT_EQ(rgb(px(img, sepX, static_cast<int>(26 * s.y))), rgb(kContent));  // 25 high
}

TEST(SkinDialog, FlagsDecideTheButtonsAndSeparators) {
    struct Case {
        int layout;
        quint32 flags;
        int buttons;
    };
    // The flags alone decide how many title buttons each case gets.
    const Case cases[] = {{0, 0, 0}, {0, 16, 0}, {1, 272, 1}, {2, 17, 1}, {4, 1 | 2 | 8 | 256, 4}};
    for (const Case& c : cases) {
        CSkinDialog dlg(QSize(400, 231), c.layout, c.flags);
        dlg.show();
        EXPECT_EQ(dlg.TitleButtonCount(), c.buttons) << c.flags;
        if (c.buttons == 0) {
            // No buttons: nothing at the place of the main window's separator line.
            const QImage img = render(&dlg);
            const UiScale s = dlg.DialogScale();
            // With no buttons, the spot where the main window's separator would be must show
            // content colour.
            const int sepX = static_cast<int>(img.width() - 64 * s.x);
            EXPECT_EQ(rgb(px(img, sepX, static_cast<int>(2 * s.y))), rgb(kContent));
        }
    }
}

TEST(SkinDialog, TitleButtonCommands) {
    {
        CSkinDialog dlg(QSize(400, 231), 0, 27);
        QSignalSpy commands(&dlg, &CSkinDialog::CommandIssued);
        // open() returns at once, unlike exec, so the test can click while the dialog is shown.
        dlg.open();
        QTest::mouseClick(dlg.TitleButton(2), Qt::LeftButton);
        ASSERT_EQ(commands.count(), 1);
        // About only emits CommandIssued; the dialog stays open.
        EXPECT_EQ(commands[0][0].toInt(), CSkinDialog::ID_SKIN_ABOUT);
        EXPECT_TRUE(dlg.isVisible());  // about is the owner's business
        QTest::mouseClick(dlg.TitleButton(0), Qt::LeftButton);
        EXPECT_FALSE(dlg.isVisible());
        // The close button ends the dialog with IDCANCEL as its result.
        EXPECT_EQ(dlg.result(), CSkinDialog::IDCANCEL);
    }
    {
        CSkinDialog dlg(QSize(400, 231), 1, 272);
        dlg.open();
        // In the banner layout the single title button also closes with IDCANCEL.
        QTest::mouseClick(dlg.TitleButton(0), Qt::LeftButton);  // the alternative close
        EXPECT_EQ(dlg.result(), CSkinDialog::IDCANCEL);
    }
}

TEST(SkinDialog, BackgroundIsRenderedOncePerSize) {
    CSkinDialog dlg(QSize(400, 231), 1, 272);
    dlg.show();
    render(&dlg);
    // A repaint at the same size must reuse the cached background.
    const int first = dlg.BackgroundRenderCount();
    EXPECT_GE(first, 1);
    dlg.repaint();
    render(&dlg);
    EXPECT_EQ(dlg.BackgroundRenderCount(), first);
    // The dialog keeps a fixed size; its owner may still give it another one.
    dlg.setFixedSize(dlg.width() + 20, dlg.height());
    const QImage img = render(&dlg);
    EXPECT_EQ(dlg.BackgroundRenderCount(), first + 1);
    EXPECT_EQ(rgb(px(img, img.width() - 1, img.height() / 2)), rgb(kFrame));  // the new edge
}

TEST(SkinDialog, DragFromAFreePartOfTheSurface) {
    CSkinDialog dlg(QSize(400, 231), 0, 27);
    dlg.move(100, 100);
    showActive(&dlg);
    const QPoint start = dlg.pos();
    const QPoint local(dlg.width() / 2, dlg.height() / 2);
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // The events go straight to the dialog, whose own handlers move it.
        QMouseEvent e(type, at, dlg.mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&dlg, &e);
    };
    send(QEvent::MouseButtonPress, local, Qt::LeftButton);
    // The manual move (no window manager here) follows the pointer in global coordinates.
    QMouseEvent move(QEvent::MouseMove, local + QPoint(30, 20),
                     dlg.mapToGlobal(local) + QPoint(30, 20), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(&dlg, &move);
    send(QEvent::MouseButtonRelease, local + QPoint(30, 20), Qt::NoButton);
    // The window must move by exactly the pointer's offset.
    EXPECT_EQ(dlg.pos(), start + QPoint(30, 20));
}

// Black at alpha 114 keeps 141/255 of each channel. For example, a channel of 0xF5 (245) becomes
// 245 × 141 / 255 = 135 in integer arithmetic.
TEST(LayerDlg, BlackSheetAtAlpha114OverTheWindow) {
    CSkinDialog window(QSize(400, 231), 0, 27);
    window.show();
    const QImage before = render(&window);
    CLayerDlg sheet(&window);
    const QImage after = render(&window);
    shot(after, QStringLiteral("layer-over-main"));
    // The sheet must cover the whole client rectangle of its owner.
    EXPECT_EQ(sheet.geometry(), window.rect());
    // Every pixel is the one below darkened by 114/255 of black.
    const QPoint samples[] = {{after.width() / 8, after.height() / 2},
                              {after.width() * 3 / 4, after.height() / 2},
                              {after.width() / 2, after.height() - 1}};
    for (const QPoint& p : samples) {
        const QRgb b = px(before, p.x(), p.y());
        const QRgb expected =
            qRgb(qRed(b) * 141 / 255, qGreen(b) * 141 / 255, qBlue(b) * 141 / 255);
        EXPECT_TRUE(near(px(after, p.x(), p.y()), expected, 2))
            << rgb(px(after, p.x(), p.y())) << " vs " << rgb(expected);
    }
    // It follows the window's size, rendering its sheet again only then.
    const int renders = sheet.RenderCount();
    window.setFixedSize(window.width() + 10, window.height() + 10);
    render(&window);
    EXPECT_EQ(sheet.geometry(), window.rect());
    EXPECT_EQ(sheet.RenderCount(), renders + 1);
}

// The frame follows the window's mask exactly: every shown pixel at the rounded outline is a
// frame pixel, at every scale, and the corner is 3 design pixels of radius.
TEST(SkinDialog, FrameAndMaskAgreeAtTheCorners) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        CSkinDialog dlg(QSize(400, 231), c.layout, c.flags);
        dlg.show();
        const QImage img = render(&dlg);
        const UiScale s = UiScale::Of(&dlg);
        // The mask as the window system shows it, in device pixels.
        QRegion shown;
        for (const QRect& r : dlg.mask()) {
            // Each mask rectangle is scaled to device pixels with its edges rounded separately, so
            // neighbouring rectangles still touch. For example, at 1.5, x 1 and width 1 become 2
            // and 1.
            const int l = static_cast<int>(std::lround(r.x() * s.dpr));
            const int t = static_cast<int>(std::lround(r.y() * s.dpr));
            shown += QRect(l, t, static_cast<int>(std::lround((r.x() + r.width()) * s.dpr)) - l,
                           static_cast<int>(std::lround((r.y() + r.height()) * s.dpr)) - t);
        }
        const int w = img.width(), h = img.height();
        // Pixels outside the image count as not shown, so shown pixels at the image edge count as
        // outline.
        auto isShown = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h && shown.contains(QPoint(x, y));
        };
        const int radius = static_cast<int>(3 * s.x);
        // The bottom right corner: every layout shows its frame there.
        const int zone = radius + 3;
        int outline = 0;
        for (int y = h - zone; y < h; ++y) {
            for (int x = w - zone; x < w; ++x) {
                // An outline pixel is a shown pixel with at least one unshown four-neighbour.
                if (isShown(x, y) && (!isShown(x + 1, y) || !isShown(x, y + 1) ||
                                      !isShown(x - 1, y) || !isShown(x, y - 1))) {
                    ++outline;
                    EXPECT_EQ(rgb(px(img, x, y)), rgb(kFrame)) << x << "," << y;
                }
            }
        }
        // At least 2 × zone − 2 outline pixels are needed, so 10 at 100 %.
        EXPECT_GE(outline, 2 * zone - 2);
        // The corner is cut by about the radius, in the last row and the last column.
        int cutRow = 0, cutColumn = 0;
        // This counts hidden pixels from the right along the bottom row, and from the bottom up
        // the last column.
        while (cutRow < w && !isShown(w - 1 - cutRow, h - 1)) {
            ++cutRow;
        }
        while (cutColumn < h && !isShown(w - 1, h - 1 - cutColumn)) {
            ++cutColumn;
        }
        EXPECT_GE(cutRow, 1);
        // The cut must be at least one pixel and no longer than the radius.
        EXPECT_LE(cutRow, radius);
        EXPECT_GE(cutColumn, 1);
        EXPECT_LE(cutColumn, radius);
        // The saved crop is a 4 × zone square at the bottom-right corner.
        shot(img.copy(w - 4 * zone, h - 4 * zone, 4 * zone, 4 * zone),
             QStringLiteral("skin-corner-%1").arg(c.layout));
    }
}
