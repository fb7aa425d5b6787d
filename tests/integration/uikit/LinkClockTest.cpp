/*
 * Runs integration tests for the CHyperlink and CChronometer widgets, driving them with real Qt
 * events and checking their state and rendered pixels. LinkFixture builds a parent window with a
 * known font and a link whose URL opener is a lambda that records each URL, so tests can count
 * opens without launching anything. The chronometer tests inject a fake clock through SetClock, so
 * Tick, StartClock and visibility changes show predictable elapsed times. Helpers such as
 * showActive, render, shot, px, near and waitUntil come from WidgetTestSupport.h.
 */
#include <gtest/gtest.h>

#include <QAccessible>

#include "WidgetTestSupport.h"
#include "common/Chronometer.h"
#include "common/Hyperlink.h"

using namespace uikit_test;

namespace {

// Each test builds its own fixture, so the visited state and the opened list never carry over. The
// link is a Qt child of window and is deleted with it.
struct LinkFixture {
    QWidget window;
    CHyperlink* link;
    QList<QUrl> opened;
    LinkFixture() {
        window.resize(300, 80);
        // This 21-pixel DemiBold serif is the parent font that ParentFontAtTheFirstDraw expects
        // the link to take at its first draw.
        QFont parentFont(QStringLiteral("DejaVu Serif"));
        parentFont.setPixelSize(21);
        parentFont.setWeight(QFont::DemiBold);
        window.setFont(parentFont);
        link = new CHyperlink(&window);
        link->setText(QStringLiteral("Privacy Policy"));
        link->setGeometry(10, 10, 200, 30);
        link->SetURL(QUrl(QStringLiteral("http://www.example/privacy/policy.html")));
        // The lambda captures this, so the fixture must stay where it was built, and it is never
        // copied. Returning true reports a successful open; the second fixture in
        // MouseClickOpensAndAFailedOpenIsNotVisited replaces this opener with one that returns
        // false.
        link->SetUrlOpener([this](const QUrl& u) {
            opened.append(u);
            return true;
        });
        // The normal and visited colours are equal and the hover colour differs, so a row of
        // hover-coloured pixels can only come from the hover state.
        link->m_normalColor = QColor(109, 188, 101);
        link->m_hoverColor = QColor(10, 20, 30);
        link->m_visitedColor = QColor(109, 188, 101);
    }
};

}  // namespace

// Space, Return and Enter must each open the link once, and an ordinary letter must open nothing.
TEST(Hyperlink, KeysThatOpenTheLink) {
    struct Case {
        Qt::Key key;
        int opens;
    };
    const Case cases[] = {
        {Qt::Key_Space, 1}, {Qt::Key_Return, 1}, {Qt::Key_Enter, 1}, {Qt::Key_A, 0}};
    for (const Case& c : cases) {
        LinkFixture f;
        showActive(&f.window);
        f.link->setFocus(Qt::TabFocusReason);
        QTest::keyClick(f.link, c.key);
        // ASSERT rather than EXPECT, so opened[0] is never read when the count is wrong.
        ASSERT_EQ(f.opened.size(), c.opens) << c.key;
        if (c.opens) {
            EXPECT_EQ(f.opened[0], f.link->Url());
            EXPECT_TRUE(f.link->IsVisited());
        }
    }
}

// Without an opener that reports success, the link must not mark itself visited.
TEST(Hyperlink, MouseClickOpensAndAFailedOpenIsNotVisited) {
    LinkFixture f;
    f.window.show();
    QTest::mouseClick(f.link, Qt::LeftButton);
    EXPECT_EQ(f.opened.size(), 1);
    LinkFixture g;
    g.link->SetUrlOpener([](const QUrl&) { return false; });
    g.window.show();
    QTest::mouseClick(g.link, Qt::LeftButton);
    EXPECT_FALSE(g.link->IsVisited());
}

TEST(Hyperlink, UnderlinedInTheHoverColourOnlyWhileTheMouseIsOver) {
    LinkFixture f;
    f.window.show();
    const QImage idle = render(f.link);
    EXPECT_FALSE(f.link->CurrentFont().underline());
    // The enter event is sent directly because no real pointer moves during the test.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), f.link->mapToGlobal(QPointF(1, 1)));
    QApplication::sendEvent(f.link, &enter);
    EXPECT_TRUE(f.link->CurrentFont().underline());
    EXPECT_EQ(f.link->CurrentColor(), QColor(10, 20, 30));
    const QImage over = render(f.link);
    shot(over, QStringLiteral("link-hover"));
    // The underline: a row below the text that is mostly the hover colour.
    int bestRow = 0;
    // bestRow keeps the highest per-row count of pixels within 40 of the hover colour, not a row
    // index.
    for (int y = 0; y < over.height(); ++y) {
        int n = 0;
        for (int x = 0; x < over.width(); ++x) {
            n += near(px(over, x, y), qRgb(10, 20, 30), 40);
        }
        bestRow = std::max(bestRow, n);
    }
    // The text advance is in logical pixels and is scaled to device pixels. For example, 150
    // logical pixels at a ratio of 2 gives 300.
    const int textWidth =
        qRound(QFontMetrics(f.link->CurrentFont()).horizontalAdvance(f.link->text()) *
               f.link->devicePixelRatioF());
    // The underline must span more than 80 % of the text. With 300 device pixels, that means more
    // than 240.
    EXPECT_GT(bestRow, textWidth * 8 / 10);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(f.link, &leave);
    EXPECT_FALSE(f.link->CurrentFont().underline());
    // After the leave event, the whole render must match the idle image pixel for pixel.
    EXPECT_EQ(render(f.link), idle);
}

TEST(Hyperlink, ParentFontAtTheFirstDraw) {
    LinkFixture f;
    f.link->SetLinkFace(QStringLiteral("DejaVu Sans Mono"));  // before the first draw: replaced
    f.window.show();
    render(f.link);
    EXPECT_EQ(f.link->NormalFont().family(), QStringLiteral("DejaVu Serif"));
    EXPECT_EQ(f.link->NormalFont().pixelSize(), 21);
    EXPECT_EQ(f.link->NormalFont().weight(), QFont::Bold);    // heavier than normal
    f.link->SetLinkFace(QStringLiteral("DejaVu Sans Mono"));  // after it: kept
    render(f.link);
    EXPECT_EQ(f.link->NormalFont().family(), QStringLiteral("DejaVu Sans Mono"));
    // After SetLinkFace, the size is checked as point size 20, not as the inherited 21 pixels.
    EXPECT_EQ(f.link->NormalFont().pointSize(), 20);
}

TEST(Hyperlink, SizeToContentAndAccessibility) {
    LinkFixture f;
    f.window.show();
    render(f.link);
    const QRect old = f.link->geometry();
    const QFontMetrics fm(f.link->NormalFont());
    const QSize size = f.link->SizeToContent(true, true);
    // The expected size is the text advance and the font height, each plus 12, and the horizontal
    // centre must stay where it was.
    EXPECT_EQ(size, QSize(fm.horizontalAdvance(f.link->text()) + 12, fm.height() + 12));
    EXPECT_EQ(f.link->geometry().center().x(), old.center().x());
    // The accessibility interface must report the Link role, the text as its name and the URL as
    // its value.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(f.link);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Link);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Privacy Policy"));
    EXPECT_EQ(a->text(QAccessible::Value),
              QStringLiteral("http://www.example/privacy/policy.html"));
}

// The fake clock counts seconds, and the steps add up: 1, 3723 = 1 h 2 min 3 s, 86399 = 23:59:59,
// 86400 = 1 Day 00:00:00, and 93784 = 1 Day 02:03:04. Then 10 s, and finally −50 s, which shows as
// zero.
TEST(Chronometer, CountsFromZeroAcrossTheDayBoundaryAndFollowsTheWallClock) {
    QWidget window;
    auto* clock = new CChronometer(&window);
    qint64 now = 1'700'000'000;
    clock->SetClock([&now] { return now; });
    // The clock starts hidden; StartClock must make it visible, as the check below shows.
    clock->hide();
    window.show();
    clock->StartClock();
    EXPECT_TRUE(clock->isVisible());
    EXPECT_TRUE(clock->IsRunning());
    EXPECT_EQ(clock->text(), QStringLiteral("00:00:00"));
    struct Step {
        qint64 advance;
        const char* text;
    };
    const Step steps[] = {
        {1, "00:00:01"},           {3722, "01:02:03"},       {86399 - 3723, "23:59:59"},
        {1, "1 Day 00:00:00"},     {7384, "1 Day 02:03:04"},  // 93784 in all
        {-93784 + 10, "00:00:10"},                            // the wall clock was set back
        {-60, "00:00:00"},                                    // set back before the start
    };
    for (const Step& s : steps) {
        now += s.advance;
        clock->Tick();
        // Both sides are compared as std::string so a mismatch prints readably.
        EXPECT_EQ(clock->text().toStdString(), s.text);
    }
    // Time that passed before a restart must not count.
    now += 500;
    clock->StartClock();  // a restart counts from zero again
    EXPECT_EQ(clock->text(), QStringLiteral("00:00:00"));
    now += 2;
    clock->Tick();
    EXPECT_EQ(clock->text(), QStringLiteral("00:00:02"));
    clock->StopClock();
    EXPECT_FALSE(clock->IsRunning());
}

TEST(Chronometer, TicksEverySecondOnItsOwn) {
    QWidget window;
    auto* clock = new CChronometer(&window);
    qint64 now = 1000;
    clock->SetClock([&now] { return now; });
    window.show();
    clock->StartClock();
    // The fake clock moves ahead 5 s at once, so the first real tick must already show 5 s.
    now += 5;  // the next tick of the real timer shows the fake clock's value
    EXPECT_TRUE(waitUntil([&] { return clock->text() == QStringLiteral("00:00:05"); }, 10000));
}

// Off screen the clock sleeps: no timer while its window is minimised or it is hidden, and the
// time that passed shows the moment it is back.
TEST(Chronometer, SleepsWhileHiddenAndCatchesUpWhenShown) {
    QWidget window;
    auto* clock = new CChronometer(&window);
    qint64 now = 1000;
    clock->SetClock([&now] { return now; });
    window.show();
    clock->StartClock();
    EXPECT_TRUE(clock->IsTicking());

    window.showMinimized();
    EXPECT_TRUE(clock->IsRunning());
    EXPECT_FALSE(clock->IsTicking());
    // 3725 s is 1 h 2 min 5 s. It must show as soon as the window is restored, without waiting for
    // a tick.
    now += 3725;
    window.showNormal();
    EXPECT_TRUE(clock->IsTicking());
    EXPECT_EQ(clock->text(), QStringLiteral("01:02:05"));

    clock->hide();  // another page
    EXPECT_FALSE(clock->IsTicking());
    // One more second gives 01:02:06 on showing.
    now += 1;
    clock->show();
    EXPECT_TRUE(clock->IsTicking());
    EXPECT_EQ(clock->text(), QStringLiteral("01:02:06"));

    clock->StopClock();
    clock->hide();
    clock->show();  // a stopped clock stays stopped
    EXPECT_FALSE(clock->IsTicking());
}
