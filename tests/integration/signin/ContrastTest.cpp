// Contrast of the sign-in windows as rendered, measured from their pixels: the sign-in dialog
// empty (with its cues), focused and with an error, the SMS code dialog, the privacy consent
// and the new-version dialog.

#include <QTcpServer>

#include "ContrastCheck.h"
#include "SignInTestSupport.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/DlgPhoneAuth.h"
#include "ui/LoginDlg.h"
#include "ui/PrivacyPolicyDlg.h"

using namespace signin_test;

namespace {

// Returns the contrast problems found in the rendered pixels; an empty string means the step
// passed, which is why each result is compared with "".
std::string Check(const QString& step, QWidget* window) {
    return widget_test::ContrastProblems(step, window, render(window));
}

// Waits until the dialog is exposed and active, so focus-dependent drawing is in place before
// rendering; the wait results are discarded, so a window that never becomes active does not stop
// the test.
void ShowActive(QWidget* w) {
    w->show();
    QApplication::setActiveWindow(w);
    w->activateWindow();
    (void)QTest::qWaitForWindowExposed(w);
    (void)QTest::qWaitForWindowActive(w);
}

}  // namespace

using Contrast = SignInWorld;

TEST_F(Contrast, SignInDialogTextsCuesAndBorders) {
    CLoginDlg dlg(false);
    ShowActive(&dlg);
    shot(&dlg, QStringLiteral("contrast-login"));
    ASSERT_TRUE(dlg.UserNameEdit()->ShowingCue());
    EXPECT_EQ(Check(QStringLiteral("sign-in"), &dlg), "");

    // Gives one field a value and focuses another, so the check covers a filled field and a
    // focused field together.
    dlg.CustomerIdEdit()->SetValue(QStringLiteral("1001"));
    dlg.UserNameEdit()->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(Check(QStringLiteral("sign-in focused"), &dlg), "");

    // A sign-in whose server never answers, then its failure: the error bar shows.
    QTcpServer silent;
    // Port 0 lets the system choose a free port; the server accepts connections but never replies,
    // so the sign-in stays pending.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    UseDiscovery(
        QStringLiteral("http://127.0.0.1:%1/api/mobile/v1/orchinfo").arg(silent.serverPort()));
    dlg.UserNameEdit()->SetValue(QStringLiteral("demo"));
    dlg.PasswordEdit()->SetValue(QStringLiteral("demo1234"));
    QTest::mouseClick(dlg.LoginButton(), Qt::LeftButton);
    ASSERT_TRUE(dlg.SigningIn());
    // The failure is delivered by calling the handler directly, so no server answer is needed for
    // the error bar to appear.
    dlg.OnUserAuthResult(403, QStringLiteral("2001 Wrong username or password"));
    ASSERT_TRUE(dlg.NoticeBar()->isVisible());
    shot(&dlg, QStringLiteral("contrast-login-error"));
    EXPECT_EQ(Check(QStringLiteral("sign-in error"), &dlg), "");
    dlg.reject();
}

TEST_F(Contrast, SmsPrivacyAndNewVersionDialogs) {
    StartOrchestrator();
    Store("AuthUrl", m_orch->Base() + "/api/mobile/v2/auth");
    {
        SmsStep step("13800138000", "sms", "1001", "sms12345");
        CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
        ShowActive(&dlg);
        shot(&dlg, QStringLiteral("contrast-sms"));
        EXPECT_EQ(Check(QStringLiteral("sms"), &dlg), "");
        dlg.reject();
    }
    {
        CPrivacyPolicyDlg dlg;
        ShowActive(&dlg);
        shot(&dlg, QStringLiteral("contrast-privacy"));
        EXPECT_EQ(Check(QStringLiteral("privacy"), &dlg), "");
        dlg.reject();
    }
    // The normal and forced upgrade dialogs show different buttons, so both layouts are checked.
    for (bool forced : {false, true}) {
        UpgradeInfo info;
        info.currentVersion = QStringLiteral("1.0.0");
        info.newVersion = QStringLiteral("1.2.4");
        info.releaseNote = QStringLiteral("Faster sign-in\nFewer reconnects");
        info.newer = true;
        info.forced = forced;
        CCheckUpgradeDlg dlg(info);
        ShowActive(&dlg);
        const QString step = forced ? QStringLiteral("upgrade forced") : QStringLiteral("upgrade");
        EXPECT_EQ(Check(step, &dlg), "");
        dlg.reject();
    }
}
