/*
 * Tests CPromptDlg, a modal sign-out confirmation, by running it through exec and checking its
 * result codes and its rendered look. Each way out runs inside a zero-delay single-shot timer, so
 * it acts once exec's event loop is running. Confirm and Enter give 1, and every other way out
 * gives 2.
 */
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTimer>

#include "WidgetTestSupport.h"
#include "common/PromptDlg.h"

using namespace uikit_test;

TEST(PromptDlg, ResultsOfEachWayOut) {
    struct Case {
        const char* name;
        std::function<void(CPromptDlg&)> act;
        int result;
    };
    const Case cases[] = {
        {"Confirm", [](CPromptDlg& d) { QTest::mouseClick(d.OkButton(), Qt::LeftButton); }, 1},
        {"Cancel", [](CPromptDlg& d) { QTest::mouseClick(d.CancelButton(), Qt::LeftButton); }, 2},
        {"title close", [](CPromptDlg& d) { QTest::mouseClick(d.TitleButton(0), Qt::LeftButton); },
         2},
        {"Escape", [](CPromptDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 2},
        {"Enter on Confirm", [](CPromptDlg& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
        {"window closed", [](CPromptDlg& d) { d.close(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPromptDlg dlg;
        int result = -1;
        // A zero-delay single shot fires only inside exec's loop. Acting before exec would leave
        // exec waiting for input that never comes.
        QTimer::singleShot(0, &dlg, [&] {
            showActive(&dlg);
            c.act(dlg);
            // Anything left open ends here with a result no way out produces.
            if (dlg.isVisible()) {
                dlg.done(77);
            }
        });
        // Any result other than 1 or 2, such as the 77 fallback, fails the check below.
        result = dlg.exec();
        EXPECT_EQ(result, c.result);
    }
}

TEST(PromptDlg, LookAndSeparatorLine) {
    CPromptDlg dlg;
    dlg.show();
    const QImage img = render(&dlg);
    shot(img, QStringLiteral("prompt"));
    const UiScale s = dlg.DialogScale();
    ASSERT_EQ(dlg.TitleButtonCount(), 1);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Sign out"));
    EXPECT_EQ(dlg.OkButton()->text(), QStringLiteral("Confirm"));
    EXPECT_EQ(dlg.CancelButton()->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(dlg.QuestionLabel()->text(), QStringLiteral("Do you want to sign out ?"));
    // The separator lies at 96 device pixels at 100 % and 192 at 200 %.
    const int lineY = dlg.SeparatorY();
    if (is100()) {
        EXPECT_EQ(lineY, 96);
    }
    if (is200()) {
        EXPECT_EQ(lineY, 192);
    }
    const int x = 4;  // left of the question and the buttons
    // The line is exactly one device pixel thick: white above and below it, and it runs out to
    // three pixels from the right edge.
    EXPECT_EQ(rgb(px(img, x, lineY)), rgb(0xEBF3F9));
    EXPECT_EQ(rgb(px(img, img.width() - 3, lineY)), rgb(0xEBF3F9));
    EXPECT_EQ(rgb(px(img, x, lineY - 1)), rgb(0xFFFFFF));
    EXPECT_EQ(rgb(px(img, x, lineY + 1)), rgb(0xFFFFFF));
    // Buttons: the green Confirm and the light grey Cancel, below the line.
    const QRect ok = s.ToDevice(dlg.OkButton()->geometry());
    const QRect cancel = s.ToDevice(dlg.CancelButton()->geometry());
    EXPECT_GT(ok.top(), lineY);
    EXPECT_EQ(rgb(px(img, ok.left() + 4, ok.center().y())), rgb(0x3F8138));
    EXPECT_EQ(rgb(px(img, cancel.left() + 4, cancel.center().y())), rgb(0xF5F6F7));
    // The grey border along the top (a widget pixel is 1.5 device pixels at 150 %).
    EXPECT_TRUE(px(img, cancel.center().x(), cancel.top()) == 0xB2B8BB ||
                px(img, cancel.center().x(), cancel.top() + 1) == 0xB2B8BB);
    // The question in the title colour.
    const QRect q = s.ToDevice(dlg.QuestionLabel()->geometry());
    bool dark = false;
    // The scan stops at the first pixel within 30 of the title colour.
    for (int y = q.top(); y < q.bottom() && !dark; ++y) {
        for (int xx = q.left(); xx < q.right() && !dark; ++xx) {
            dark = near(px(img, xx, y), 0x1F252E, 30);
        }
    }
    EXPECT_TRUE(dark);
}
