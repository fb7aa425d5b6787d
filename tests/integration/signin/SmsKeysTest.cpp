// The SMS dialog driven from the keyboard alone, against orchsim: what Enter does with and
// without a typed code, where the focus goes after sending and verifying (never onto a button
// that would cancel on Space), and where the dialog opens.

#include <QKeyEvent>
#include <QScreen>

#include "SignInTestSupport.h"
#include "ui/DlgPhoneAuth.h"
#include "ui/LoginDlg.h"

using namespace signin_test;

namespace {

const char kScenario[] =
    R"({"orchDomain":"{self}","accounts":[{"customerId":"1001","accountName":"sms","password":"sms12345","phoneNumber":"13800138000","verificationCode":"246810"}],"answers":[]})";
const QString kSendRequest = QStringLiteral("POST /api/mobile/v2/verification/send");
const QString kVerifyRequest = QStringLiteral("POST /api/mobile/v2/auth");

void ShowActive(QWidget* w) {
    w->show();
    QApplication::setActiveWindow(w);
    w->activateWindow();
    (void)QTest::qWaitForWindowExposed(w);
    (void)QTest::qWaitForWindowActive(w);
}

// A widget that Space would turn into a cancel: a title-bar button (close).
bool CancelsOnSpace(const CDlgPhoneAuth& dlg, const QWidget* w) {
    for (int i = 0; i < dlg.TitleButtonCount(); ++i) {
        if (w == dlg.TitleButton(i)) {
            return true;
        }
    }
    return false;
}

std::string Name(const QWidget* w) {
    return w ? w->objectName().toStdString() : std::string("(none)");
}

}  // namespace

class SmsKeys : public SignInWorld {
protected:
    void SetUp() override {
        SignInWorld::SetUp();
        StartOrchestrator(kScenario);
        Store("AuthUrl", m_orch->Base() + "/api/mobile/v2/auth");
    }
    int Count(const QString& request) const { return static_cast<int>(Requests().count(request)); }
};

// Enter does what the field's content asks for: with a code typed it verifies, with the field
// empty it sends a code while sending is possible, and otherwise asks for the code.
TEST_F(SmsKeys, EnterVerifiesATypedCodeAndSendsOnlyFromAnEmptyField) {
    struct Case {
        const char* name;
        bool sendFirst;     // a code was sent before (Send is counting down)
        const char* typed;  // typed into the code field before Enter
        int sends;          // send requests after Enter
        int verifies;       // verification requests after Enter
        const char* notice;  // the notice bar after Enter, empty: hidden
        int result;         // the dialog's end, 0: still open
    };
    const Case cases[] = {
        {"empty field sends a code", false, "", 1, 0, "", 0},
        {"a typed code verifies", false, "246810", 0, 1, "", CSkinDialog::IDOK},
        {"a typed code verifies while Send counts", true, "246810", 1, 1, "", CSkinDialog::IDOK},
        {"a wrong code is refused", true, "000000", 1, 1, "2010 Wrong verification code", 0},
        {"empty field while Send counts asks for the code", true, "", 1, 0,
         "Please input verification code", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_orch.reset();
        StartOrchestrator(kScenario);
        Store("AuthUrl", m_orch->Base() + "/api/mobile/v2/auth");
        SmsStep step("13800138000", "sms", "1001", "sms12345");
        CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
        ShowActive(&dlg);
        // The dialog opens ready for the code.
        EXPECT_EQ(QApplication::focusWidget(), dlg.CodeEdit())
            << Name(QApplication::focusWidget());
        if (c.sendFirst) {
            QTest::mouseClick(dlg.SendButton(), Qt::LeftButton);
            ASSERT_TRUE(
                waitUntil([&] { return Count(kSendRequest) == 1 && dlg.CountdownRunning(); }));
            dlg.CodeEdit()->setFocus(Qt::TabFocusReason);
        }
        QTest::keyClicks(dlg.CodeEdit(), QString::fromLatin1(c.typed));
        QTest::keyClick(dlg.CodeEdit(), Qt::Key_Return);
        if (c.result != 0) {
            ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
            EXPECT_EQ(dlg.result(), c.result);
        } else if (*c.notice != '\0') {
            ASSERT_TRUE(waitUntil([&] { return dlg.NoticeBar()->isVisible(); }));
            EXPECT_EQ(dlg.NoticeBar()->text(), QString::fromLatin1(c.notice));
            EXPECT_TRUE(dlg.OkButton()->isEnabled());
        } else {
            ASSERT_TRUE(waitUntil([&] { return Count(kSendRequest) == c.sends; }));
            ASSERT_TRUE(waitUntil([&] { return dlg.CountdownRunning(); }));
        }
        EXPECT_EQ(Count(kSendRequest), c.sends);
        EXPECT_EQ(Count(kVerifyRequest), c.verifies);
        if (c.result == 0) {
            EXPECT_TRUE(dlg.isVisible());
            if (*c.notice == '\0') {
                EXPECT_FALSE(dlg.NoticeBar()->isVisible()) << dlg.NoticeBar()->text().toStdString();
            }
        }
    }
}

// Sending and verifying disable the pressed button for a while; the focus it had goes to the
// code field, never on to the close button, so a following Space types instead of cancelling.
TEST_F(SmsKeys, FocusAfterSendAndOkStaysOffButtonsThatCancel) {
    SmsStep step("13800138000", "sms", "1001", "sms12345");
    CDlgPhoneAuth dlg(step.machine(), step.maskedPhone());
    ShowActive(&dlg);

    // Send, pressed with Space from the keyboard.
    dlg.SendButton()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), dlg.SendButton());
    QTest::keyClick(dlg.SendButton(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return Count(kSendRequest) == 1 && dlg.CountdownRunning(); }));
    EXPECT_FALSE(dlg.SendButton()->isEnabled());
    QWidget* focused = QApplication::focusWidget();
    EXPECT_EQ(focused, dlg.CodeEdit()) << Name(focused);
    ASSERT_NE(focused, nullptr);
    EXPECT_FALSE(CancelsOnSpace(dlg, focused)) << Name(focused);
    QTest::keyClick(focused, Qt::Key_Space);
    EXPECT_TRUE(dlg.isVisible());

    // O K, pressed with Space, with a wrong code: busy, then refused.
    dlg.CodeEdit()->clear();
    dlg.CodeEdit()->SetValue(QStringLiteral("000000"));
    dlg.OkButton()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), dlg.OkButton());
    QTest::keyClick(dlg.OkButton(), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return dlg.NoticeBar()->isVisible(); }));
    EXPECT_EQ(dlg.NoticeBar()->text(), QStringLiteral("2010 Wrong verification code"));
    EXPECT_EQ(Count(kVerifyRequest), 1);
    focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_FALSE(CancelsOnSpace(dlg, focused)) << Name(focused);
    QTest::keyClick(focused, Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), 0);
}

// In the sign-in, the SMS dialog opens centred on the sign-in dialog, wherever that stands.
TEST_F(SmsKeys, OpensCentredOnTheSignInDialog) {
    CLoginDlg login(false);
    login.show();
    login.move(40, 30);
    (void)QTest::qWaitForWindowExposed(&login);
    login.CustomerIdEdit()->SetValue(QStringLiteral("1001"));
    login.UserNameEdit()->SetValue(QStringLiteral("sms"));
    login.PasswordEdit()->SetValue(QStringLiteral("sms12345"));
    QPoint smsCentre, loginCentre;
    QRect smsRect;
    Driver driver([&] {
        CDlgPhoneAuth* sms = visibleTopLevel<CDlgPhoneAuth>();
        if (!sms) {
            return false;
        }
        QApplication::processEvents();
        smsCentre = sms->frameGeometry().center();
        smsRect = sms->frameGeometry();
        loginCentre = login.frameGeometry().center();
        sms->done(CSkinDialog::IDCANCEL);
        return true;
    });
    QTest::mouseClick(login.LoginButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return driver.done(); }));
    const QRect screen = login.screen()->availableGeometry();
    QRect centred = smsRect;
    centred.moveCenter(loginCentre);
    if (!screen.contains(centred)) {
        // Centred it would leave the screen (a small screen at a large scale): it stays on it.
        EXPECT_TRUE(screen.contains(smsRect));
        return;
    }
    // Within a pixel each way: the two sizes may differ by an odd number of pixels.
    EXPECT_LE(std::abs(smsCentre.x() - loginCentre.x()), 1)
        << smsCentre.x() << " vs " << loginCentre.x();
    EXPECT_LE(std::abs(smsCentre.y() - loginCentre.y()), 1)
        << smsCentre.y() << " vs " << loginCentre.y();
}
