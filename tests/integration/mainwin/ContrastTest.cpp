// Contrast of the main window as rendered, measured from its pixels: every text of every page
// and Home state, the notices of each kind, the password fields' borders idle and focused, the
// keyboard focus frame, the Home page's state badge, and the new-version dialog over the window.

#include "ContrastCheck.h"
#include "MainWindowSupport.h"
#include "account/UpgradeOffer.h"
#include "common/ImageEdit.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/HomePage.h"
#include "ui/HomeStatus.h"

using namespace mainwin_test;
using widget_test::ContrastReading;

namespace {

std::string Check(const QString& step, QWidget* window) {
    return widget_test::ContrastProblems(step, window, render(window));
}

void Print(const QString& step, const ContrastReading& r) {
    QTextStream(stdout) << step << ": " << r.Describe() << '\n';
}

}  // namespace

TEST_F(MainWindowTest, EveryTextAndFieldBorderHasEnoughContrast) {
    env.autoStart = false;
    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://x/setup");
    UpgradeOffer().OnMainWindowResult(info);
    CMainDlg& w = open();
    using S = ConnectionState;
    const ConnectionFacts facts[] = {
        {},
        {S::Connecting, RouteState::None, ConnectStep::WaitingForGateway, false, {}},
        {S::Connected, RouteState::Installed, ConnectStep::Dialing, false, {}},
        {S::Connecting, RouteState::None, ConnectStep::Dialing, true, {}},
        {S::Connected, RouteState::Missing, ConnectStep::Dialing, false, {}},
        {S::Idle, RouteState::None, ConnectStep::Dialing, false, QStringLiteral("Wrong password")},
    };
    const ConnectButtonLook looks[] = {ConnectButtonLook::Idle, ConnectButtonLook::Connecting,
                                       ConnectButtonLook::Connected, ConnectButtonLook::Connecting,
                                       ConnectButtonLook::Connected, ConnectButtonLook::Idle};
    const char* lookTexts[] = {"Connect", "Connecting...", "Stop", "Connecting...", "Stop",
                               "Connect"};
    click("homeButton");
    for (size_t i = 0; i < std::size(facts); ++i) {
        const HomeStatus status = DescribeConnection(facts[i]);
        SCOPED_TRACE(status.line.toStdString());
        w.HomePage()->ShowStatus(status);
        w.SetConnectButtonLook(looks[i], QString::fromLatin1(lookTexts[i]));
        QApplication::processEvents();
        shot(&w, QStringLiteral("contrast-home-%1").arg(i));
        EXPECT_EQ(Check(status.line, &w), "");
        // The state badge: its white symbol against its shaded fill, as a graphical object.
        const ContrastReading badge = widget_test::SymbolOnFillContrast(
            render(&w), w.HomePage()->BadgeRect(), qRgb(255, 255, 255), QStringLiteral("badge"));
        Print(status.line, badge);
        EXPECT_TRUE(badge.Enough()) << badge.Describe().toStdString();
    }

    // The notices of every kind, on the Home page.
    const struct {
        NoticeStyle style;
        const char* name;
    } notices[] = {{NoticeStyle::Error, "error"},
                   {NoticeStyle::Warning, "warning"},
                   {NoticeStyle::Information, "information"},
                   {NoticeStyle::Success, "success"}};
    for (const auto& n : notices) {
        SCOPED_TRACE(n.name);
        w.ShowNotice(QStringLiteral("Connection lost, reconnecting"), n.style);
        QApplication::processEvents();
        shot(&w, QStringLiteral("contrast-notice-%1").arg(QLatin1String(n.name)));
        EXPECT_EQ(Check(QStringLiteral("notice %1").arg(QLatin1String(n.name)), &w)
, "");
        w.HideNotice();
    }

    // The Setting page: idle fields with their borders, then one focused (its border is the
    // focus indicator) and one holding text.
    click("settingButton");
    EXPECT_EQ(Check(QStringLiteral("setting"), &w), "");
    auto* first = control<CImageEdit>("oldPasswordEdit");
    first->setFocus(Qt::TabFocusReason);
    control<CImageEdit>("newPasswordEdit")->setText(QStringLiteral("typed"));
    QApplication::processEvents();
    shot(&w, QStringLiteral("contrast-setting-focused"));
    ASSERT_TRUE(first->IsActiveLook());
    EXPECT_EQ(Check(QStringLiteral("setting focused"), &w), "");
    control<CImageEdit>("newPasswordEdit")->clear();

    // The Save button reached by the keyboard: its focus frame shows on its face.
    auto* save = control<CImageButton>("saveButton");
    save->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(save->ShowsFocusRect());
    const ContrastReading frame = widget_test::FocusFrameContrast(&w, render(&w), save);
    Print(QStringLiteral("setting"), frame);
    EXPECT_TRUE(frame.Enough()) << frame.Describe().toStdString();

    // A navigation button reached by the keyboard, on the panel.
    auto* home = control<CImageButton>("homeButton");
    home->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(home->ShowsFocusRect());
    const ContrastReading navFrame = widget_test::FocusFrameContrast(&w, render(&w), home);
    Print(QStringLiteral("navigation"), navFrame);
    EXPECT_TRUE(navFrame.Enough()) << navFrame.Describe().toStdString();

    click("logButton");
    for (int i = 0; i < 5; ++i) {
        WriteLogAndNotify(QStringLiteral("contrast line %1").arg(i));
    }
    ASSERT_TRUE(waitUntil([&] { return logList()->Count() >= 5; }));
    EXPECT_EQ(Check(QStringLiteral("log"), &w), "");

    control<CImageButton>("newVersionButton")
        ->setText(QStringLiteral("Discover A New Version V9.2.0"));
    w.OnCommand(CSkinDialog::ID_SKIN_ABOUT);
    QApplication::processEvents();
    shot(&w, QStringLiteral("contrast-about"));
    EXPECT_EQ(Check(QStringLiteral("about"), &w), "");
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});

    // The new-version dialog, normal and forced.
    for (bool forced : {false, true}) {
        UpgradeInfo offer = info;
        offer.releaseNote = QStringLiteral("Faster sign-in\nFewer reconnects");
        offer.forced = forced;
        CCheckUpgradeDlg dlg(offer, &w);
        dlg.show();
        (void)QTest::qWaitForWindowExposed(&dlg);
        const QString step = forced ? QStringLiteral("upgrade forced") : QStringLiteral("upgrade");
        shot(&dlg, QStringLiteral("contrast-%1").arg(forced ? "upgrade-forced" : "upgrade"));
        EXPECT_EQ(Check(step, &dlg), "");
        dlg.reject();
    }
}
