#include <gtest/gtest.h>

#include "WidgetTestSupport.h"
#include "common/ImageEdit.h"
#include "common/Resources.h"

using namespace uikit_test;

namespace {

constexpr QRgb kCue = 0x666666, kText = 0x343A40, kIdleBorder = 0x7E8EA0, kFocusBorder = 0x3F8138,
               kGlow = 0xE8F4F0, kSeparator = 0xC8D4E1;

// A window with the field and a second control to move the focus to.
struct Fixture {
    QWidget window;
    CImageEdit* edit;
    QLineEdit* other;
    UiScale s;
    Fixture(bool icon = true) {
        window.resize(400, 120);
        edit = new CImageEdit(&window);
        other = new QLineEdit(&window);
        other->move(0, 80);
        s = UiScale::Of(&window);
        edit->m_hasIcon = icon;
        // A 32-design-pixel-high box, 200 wide.
        edit->setGeometry(s.ToWidget(QRect(s.Dx(10), s.Dy(10), s.Dx(200), s.Dy(32))));
        edit->SetScale(s.x);
        edit->SetIcons(ResourceId::kFieldUser[static_cast<int>(s.CurrentSizeClass())],
                       ResourceId::kFieldUser[static_cast<int>(s.CurrentSizeClass())]);
        edit->SetCue(QStringLiteral("Enter the username"));
        showActive(&window);
        other->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }
    QRgb textColour() const {
        return edit->palette().color(QPalette::Active, QPalette::Text).rgb() & 0xFFFFFF;
    }
    QRgb cueColour() const {
        return edit->palette().color(QPalette::Inactive, QPalette::PlaceholderText).rgb() &
               0xFFFFFF;
    }
    // Whether cue-grey ink shows in the text area of a rendering.
    bool cueInk(const QImage& img) const {
        const QRect a = edit->TextArea();
        for (int y = 3; y < img.height() - 3; ++y) {
            for (int x = a.left(); x < std::min(a.right(), img.width() - 3); ++x) {
                if (near(px(img, x, y), kCue, 12)) {
                    return true;
                }
            }
        }
        return false;
    }
};

}  // namespace

TEST(ImageEdit, CueTextCycle) {
    Fixture f;
    // 1. Start: cue shown, grey, idle look; the cue is painted, never the field's value.
    EXPECT_TRUE(f.edit->ShowingCue());
    EXPECT_TRUE(f.edit->text().isEmpty());
    EXPECT_EQ(f.edit->placeholderText(), QStringLiteral("Enter the username"));
    EXPECT_EQ(rgb(f.cueColour()), rgb(kCue));
    EXPECT_FALSE(f.edit->IsActiveLook());
    const QImage idle = render(f.edit);
    shot(idle, QStringLiteral("edit-idle-cue"));
    EXPECT_TRUE(f.cueInk(idle));

    // 2. Focus: empty, no cue painted, active look.
    f.edit->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_TRUE(f.edit->text().isEmpty());
    EXPECT_FALSE(f.edit->ShowingCue());
    EXPECT_TRUE(f.edit->IsActiveLook());
    const QImage focused = render(f.edit);
    shot(focused, QStringLiteral("edit-focused-empty"));
    EXPECT_FALSE(f.cueInk(focused));

    // 3. Typing gives real text in the text colour.
    QTest::keyClicks(f.edit, QStringLiteral("alice"));
    EXPECT_EQ(f.edit->text(), QStringLiteral("alice"));
    EXPECT_EQ(rgb(f.textColour()), rgb(kText));

    // 4. Leaving with text keeps it and the active look.
    f.other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(f.edit->text(), QStringLiteral("alice"));
    EXPECT_FALSE(f.edit->ShowingCue());
    EXPECT_TRUE(f.edit->IsActiveLook());
    shot(render(f.edit), QStringLiteral("edit-unfocused-text"));

    // Emptied and left: the cue comes back, grey, idle; the value stays empty.
    f.edit->setFocus(Qt::TabFocusReason);
    f.edit->clear();
    f.other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_TRUE(f.edit->ShowingCue());
    EXPECT_TRUE(f.edit->text().isEmpty());
    EXPECT_FALSE(f.edit->IsActiveLook());
    EXPECT_TRUE(f.cueInk(render(f.edit)));
}

TEST(ImageEdit, TypedTextEqualToTheCueIsAValue) {
    Fixture f;
    f.edit->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    f.edit->insert(QStringLiteral("Enter the username"));  // pasted at once
    f.other->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(f.edit->text(), QStringLiteral("Enter the username"));
    EXPECT_FALSE(f.edit->ShowingCue());
    EXPECT_TRUE(f.edit->IsActiveLook());
}

TEST(ImageEdit, EmptiedValueLooksIdleWithItsCue) {
    Fixture f;
    f.edit->SetValue(QStringLiteral("old"));
    f.edit->SetValue(QString());
    QApplication::processEvents();
    EXPECT_TRUE(f.edit->ShowingCue());
    EXPECT_FALSE(f.edit->IsActiveLook());
    const QImage img = render(f.edit);
    shot(img, QStringLiteral("edit-emptied"));
    EXPECT_EQ(rgb(px(img, img.width() / 2, 0)), rgb(kIdleBorder));
    EXPECT_TRUE(f.cueInk(img));
}

TEST(ImageEdit, LongCueShowsFromItsFirstCharacterAndIsElidedAtItsEnd) {
    Fixture f;
    const QString cue = QStringLiteral("Enter the customer ID given by your administrator");
    f.edit->SetCue(cue);
    QApplication::processEvents();
    const QImage img = render(f.edit);
    shot(img, QStringLiteral("edit-long-cue"));
    const QRect area(f.edit->TextArea().left(), 3, f.edit->TextArea().width(), img.height() - 6);
    EXPECT_EQ(
        widget_test::textShowsFromItsStart(img, area, cue, f.edit->font(), f.s.dpr, kCue, 0xF5FAFF),
        QString());
    // The end is elided: the ink stops inside the text area.
    const QRect ink = widget_test::inkBox(img, area, 0xF5FAFF);
    EXPECT_LT(ink.right(), area.right() - 1);
}

TEST(ImageEdit, SavedValueShowsTheActiveLookWithoutFocus) {
    Fixture f;
    f.edit->SetValue(QStringLiteral("1234"));
    EXPECT_FALSE(f.edit->ShowingCue());
    EXPECT_FALSE(f.edit->hasFocus());
    EXPECT_TRUE(f.edit->IsActiveLook());
    const QImage img = render(f.edit);
    EXPECT_EQ(rgb(px(img, img.width() / 2, 0)), rgb(kFocusBorder));
}

TEST(ImageEdit, BoxIconSeparatorAndGlow) {
    Fixture f;
    const QImage idle = render(f.edit);
    const int h = idle.height();
    const int icon = f.edit->IconSize();
    const int pad = (h - icon) / 2;
    if (is100()) {
        EXPECT_EQ(h, 32);
        EXPECT_EQ(icon, 16);
        EXPECT_EQ(pad, 8);
    }
    const int sepX = 2 * pad + icon;  // 32 at 100 %
    EXPECT_EQ(rgb(px(idle, idle.width() / 2, 0)), rgb(kIdleBorder));
    EXPECT_EQ(rgb(px(idle, sepX, h / 2)), rgb(kSeparator));
    EXPECT_EQ(rgb(px(idle, sepX, pad)), rgb(kSeparator));
    EXPECT_NE(rgb(px(idle, sepX, pad - 1)), rgb(kSeparator));  // idle line runs pad to pad
    // The icon sits in its cell at (pad, pad): some of its grey strokes, none left of it.
    int iconPixels = 0;
    for (int y = pad; y < pad + icon; ++y) {
        for (int x = pad; x < pad + icon; ++x) {
            iconPixels += qGray(px(idle, x, y)) < 200;
        }
    }
    EXPECT_GT(iconPixels, icon);
    EXPECT_EQ(rgb(px(idle, pad - 2, h / 2)), rgb(0xF5FAFF));

    f.edit->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    const QImage active = render(f.edit);
    shot(active, QStringLiteral("edit-active-glow"));
    EXPECT_EQ(rgb(px(active, active.width() / 2, 0)), rgb(kFocusBorder));
    EXPECT_EQ(rgb(px(active, active.width() / 2, 2)), rgb(kGlow));
    EXPECT_EQ(rgb(px(active, sepX, 5)), rgb(kSeparator));  // active line runs 5 to 5
    EXPECT_NE(rgb(px(active, sepX, 4)), rgb(kSeparator));

    // Text area: one icon pad right of the separator.
    EXPECT_EQ(f.edit->TextArea().left(), icon + 3 * pad);
}

TEST(ImageEdit, WithoutIconTheTextStartsAfterTheMargin) {
    Fixture f(false);
    const QImage img = render(f.edit);
    EXPECT_EQ(f.edit->TextArea().left(), f.edit->TextMargin());
    EXPECT_EQ(f.edit->TextMargin(), static_cast<int>(3 * f.s.x));
    // No separator line anywhere in the left part of the box.
    for (int x = 2; x < img.width() / 3; ++x) {
        EXPECT_NE(rgb(px(img, x, img.height() / 2)), rgb(kSeparator)) << x;
    }
    // The cue's first letters lie left of where an icon cell would end.
    int grey = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < 16 + 3 * 8; ++x) {
            grey += near(px(img, x, y), kCue, 30);
        }
    }
    EXPECT_GT(grey, 0);
}
