/*
 * Checks CImageButton by rendering it offscreen and reading pixels. Each test builds its own
 * parent widget, drives state through setters and member fields, sends synthetic enter and leave
 * events, then compares DrawState, ImageIndexFor, focus flags and sampled colours with expected
 * values. Colours are compared through rgb() and px(), and some renderings are saved with shot()
 * under a fixed name.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>

#include "WidgetTestSupport.h"
#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/SkinDialog.h"

using namespace uikit_test;

namespace {

// Sends the event straight to the widget with sendEvent, so hover changes at once without moving
// the real pointer. Entering uses local point (1,1); leaving sends a plain Leave event.
void hover(QWidget* w, bool inside) {
    if (inside) {
        QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

// Fills an 8x8 image with one colour. Callers encode the image's index in its red channel so a
// rendering shows which image was drawn.
QImage solidImage(QRgb c) {
    QImage img(8, 8, QImage::Format_ARGB32);
    img.fill(QColor::fromRgb(c));
    return img;
}

}  // namespace

// Each row gives an image count and flags, then the expected state and image index. With three
// images, a disabled button falls back to index 2. Forced pressed wins over disabled. With no
// images the index is -1.
TEST(ImageButton, StateAndImagePerCondition) {
    struct Case {
        const char* name;
        int images;
        bool forced, disabled, down, hovering;
        CImageButton::State state;
        int image;
    };
    const Case cases[] = {
        {"normal", 4, false, false, false, false, CImageButton::Normal, 0},
        {"hover", 4, false, false, false, true, CImageButton::Hover, 1},
        {"pressed", 4, false, false, true, true, CImageButton::Pressed, 2},
        {"disabled", 4, false, true, false, false, CImageButton::Disabled, 3},
        {"disabled, three images: the pressed one", 3, false, true, false, false,
         CImageButton::Disabled, 2},
        {"forced pressed beats disabled", 3, true, true, false, false, CImageButton::Pressed, 2},
        {"hover with one image", 1, false, false, false, true, CImageButton::Hover, 0},
        {"no images", 0, false, false, false, false, CImageButton::Normal, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        CImageButton b(&parent);
        b.SetRect(QRect(0, 0, 8, 8));
        for (int i = 0; i < c.images; ++i) {
            // Image i gets red i*60, so image 3 is red 180; the check further down expects red
            // equal to index*60.
            b.AddImage(solidImage(qRgb(i * 60, 0, 0)));
        }
        b.m_forcedPressed = c.forced;
        b.setEnabled(!c.disabled);
        b.setDown(c.down);
        parent.show();
        render(&parent);
        hover(&b, c.hovering);  // wherever the pointer happens to be
        EXPECT_EQ(b.DrawState(), c.state);
        EXPECT_EQ(b.ImageIndexFor(b.DrawState()), c.image);
        // A case with index -1 has no image to draw, so no pixel is checked.
        if (c.image >= 0) {
            const QImage img = render(&b);
            EXPECT_EQ(qRed(px(img, 1, 1)), c.image * 60);  // the chosen image is what is drawn
        }
    }
}

// Hovering shows m_hoverBg (green) only on rectangular buttons; rounded ones stay at the normal
// blue. Pressed red applies in both cases.
TEST(ImageButton, HoverColourOnlyForRectangularButtons) {
    struct Case {
        bool rounded;
        QRgb hovered;
    };
    const Case cases[] = {{false, 0x00FF00}, {true, 0x0000FF}};
    for (const Case& c : cases) {
        QWidget parent;
        parent.resize(200, 100);
        CImageButton b(&parent);
        b.setGeometry(10, 10, 120, 40);
        b.m_normalBg = 0x0000FF;
        b.m_hoverBg = 0x00FF00;
        b.m_pressedBg = 0xFF0000;
        b.m_rounded = c.rounded;
        parent.show();
        const QImage idle = render(&b);
        hover(&b, true);
        const QImage over = render(&b);
        // Samples are taken at the centre of the rendering, away from the edges.
        const int cx = idle.width() / 2, cy = idle.height() / 2;
        EXPECT_EQ(rgb(px(idle, cx, cy)), rgb(0x0000FF));
        EXPECT_EQ(rgb(px(over, cx, cy)), rgb(c.hovered)) << "rounded " << c.rounded;
        hover(&b, false);
        EXPECT_FALSE(b.IsHovering());
        EXPECT_EQ(rgb(px(render(&b), cx, cy)), rgb(0x0000FF));
        b.setDown(true);
        EXPECT_EQ(rgb(px(render(&b), cx, cy)), rgb(0xFF0000));
    }
}

// Only the normal background is set, so the disabled button must draw 0x123456 rather than an
// empty fill.
TEST(ImageButton, UnsetStateColoursKeepTheNormalBackground) {
    QWidget parent;
    CImageButton b(&parent);
    b.setGeometry(0, 0, 60, 30);
    b.m_normalBg = 0x123456;
    b.setEnabled(false);  // no disabled background set
    parent.show();
    const QImage img = render(&b);
    EXPECT_EQ(rgb(px(img, img.width() / 2, img.height() / 2)), rgb(0x123456));
}

TEST(ImageButton, TransparentButtonShowsTheSkinUnderIt) {
    CSkinDialog dlg(QSize(400, 231), 0, 27);
    dlg.EnsureInitialized();
    const UiScale s = dlg.DialogScale();
    // A button without a normal background straddling the panel edge, with text on it.
    auto* b = new CImageButton(&dlg);
    b->setText(QStringLiteral("Home"));
    b->setFocusPolicy(Qt::NoFocus);
    b->m_customTextColor = true;
    b->m_textColor = 0xFFFFFF;
    // The panel edge lies at 171 design pixels, scaled by s.x to device pixels; the button starts
    // 60 before it and is 120 wide, so it straddles the edge.
    const int edge = static_cast<int>(171 * s.x);
    b->setGeometry(s.ToWidget(QRect(edge - 60, 100, 120, 40)));
    dlg.show();
    const QImage img = render(&dlg).copy(s.ToDevice(b->geometry()));
    shot(img, QStringLiteral("button-transparent-over-panel-edge"));
    // Device x of the edge inside the cropped button image. At scale 1 the button starts at 111,
    // so the edge is column 60: column 59 must be 0x3F8138 and column 60 must be 0xF5FAFF.
    const int edgeInButton = edge - s.ToDevice(b->x());
    // Away from the centred text, the dialog's panel and content show through.
    EXPECT_EQ(rgb(px(img, edgeInButton - 1, 2)), rgb(0x3F8138));
    EXPECT_EQ(rgb(px(img, edgeInButton, 2)), rgb(0xF5FAFF));
    EXPECT_EQ(rgb(px(img, 2, img.height() - 3)), rgb(0x3F8138));
    EXPECT_EQ(rgb(px(img, img.width() - 3, img.height() - 3)), rgb(0xF5FAFF));
    // The text is still drawn on it.
    int white = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < edgeInButton; ++x) {
            // Only the part left of the edge is searched, counting pixels within 40 of white.
            white += near(px(img, x, y), 0xFFFFFF, 40);
        }
    }
    EXPECT_GT(white, 0);
}

// A window that opens with the focus on a button shows no focus rectangle until Tab.
TEST(ImageButton, NoFocusRectangleForTheFocusAWindowOpensWith) {
    QWidget window;
    window.resize(300, 100);
    auto* only = new CImageButton(&window);
    auto* other = new CImageButton(&window);
    only->setGeometry(10, 10, 100, 40);
    other->setGeometry(150, 10, 100, 40);
    for (CImageButton* b : {only, other}) {
        b->setText(QStringLiteral("Go"));
        b->TakeTabStopFromStyle();
    }
    showActive(&window);
    // The window opens with focus on the first button. Tab then Backtab brings it back by
    // keyboard, and only then may the rectangle show.
    ASSERT_EQ(QApplication::focusWidget(), only);
    EXPECT_FALSE(only->ShowsFocusRect());
    QTest::keyClick(&window, Qt::Key_Tab);
    QTest::keyClick(&window, Qt::Key_Backtab);
    ASSERT_TRUE(only->hasFocus());
    EXPECT_TRUE(only->ShowsFocusRect());
}

TEST(ImageButton, FocusRectangleOnlyAfterKeyboardFocus) {
    QWidget window;
    window.resize(300, 100);
    auto* first = new CImageButton(&window);
    auto* second = new CImageButton(&window);
    first->setGeometry(10, 10, 100, 40);
    second->setGeometry(150, 10, 100, 40);
    for (CImageButton* b : {first, second}) {
        b->m_normalBg = 0xFFFFFF;
        b->setText(QStringLiteral("Go"));
        b->TakeTabStopFromStyle();
    }
    showActive(&window);
    QWidget* initial = QApplication::focusWidget();
    if (initial) {
        // Whatever focus the window opened with is dropped, so plain is the rendering of an
        // unfocused button.
        initial->clearFocus();
    }
    const QImage plain = render(first);

    QTest::mouseClick(first, Qt::LeftButton);
    ASSERT_TRUE(first->hasFocus());
    EXPECT_FALSE(first->ShowsFocusRect());
    // Focus from a mouse click must draw exactly the unfocused image.
    EXPECT_EQ(render(first), plain);

    QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_FALSE(first->HasMouseFocus());
    QTest::keyClick(&window, Qt::Key_Backtab);
    ASSERT_TRUE(first->hasFocus());
    EXPECT_TRUE(first->ShowsFocusRect());
    const QImage focused = render(first);
    shot(focused, QStringLiteral("button-keyboard-focus"));
    EXPECT_NE(focused, plain);
    // The rectangle lies 2 pixels inside the edge.
    bool dotted = false;
    // Scans row 2 between columns 2 and width-3 for any dark pixel (grey below 128) that marks the
    // dotted rectangle.
    for (int x = 2; x < focused.width() - 2 && !dotted; ++x) {
        dotted = qGray(px(focused, x, 2)) < 128;
    }
    EXPECT_TRUE(dotted);
}

TEST(ImageButton, SizeOffsetAndKeepWindowSize) {
    QWidget parent;
    CImageButton b(&parent);
    const UiScale s = UiScale::Of(&b);
    // SetRect takes device pixels, while geometry() reports widget pixels.
    b.SetRect(QRect(s.ToDevice(10), s.ToDevice(20), s.ToDevice(40), s.ToDevice(30)));
    EXPECT_EQ(b.geometry(), QRect(10, 20, 40, 30));
    EXPECT_FALSE(b.SetImageOffset(1, 1));  // only with keep window size
    b.m_keepWindowSize = true;
    b.SetSize(s.ToDevice(10), s.ToDevice(10));
    EXPECT_EQ(b.geometry(), QRect(10, 20, 40, 30));  // the window keeps its size
    // With m_keepWindowSize the client area stays 40x30 device-scaled, so offset 39 is accepted
    // and 40 is rejected on either axis.
    EXPECT_TRUE(b.SetImageOffset(s.ToDevice(39), 0));
    EXPECT_FALSE(b.SetImageOffset(s.ToDevice(40), 0));  // outside the client area
    EXPECT_FALSE(b.SetImageOffset(0, s.ToDevice(30)));
    b.m_keepWindowSize = false;
    b.setGeometry(0, 0, 40, 40);
    // Centred inside a 40x40 button, a 20x10 size lands at ((40-20)/2, (40-10)/2) = (10, 15).
    b.SetSizeCentered(s.ToDevice(20), s.ToDevice(10));
    EXPECT_EQ(b.geometry(), QRect(10, 15, 20, 10));
    // An unknown icon id returns -1 and adds no image.
    EXPECT_EQ(b.AddIcon(99999), -1);
    EXPECT_EQ(b.ImageCount(), 0);
}
