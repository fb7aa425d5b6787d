/*
 * Drives the sign-in dialog end to end against a simulated orchestrator process, checking field
 * validation, failure texts, the SMS second factor, privacy consent, automatic sign-in from a
 * stored account, the saved window position, installing an upgrade through a fake pkexec, and a
 * keyring whose unlock prompt waits. Most tests start an orchestrator, optionally with a JSON
 * scenario of canned answers, build a CLoginDlg, fill and click it through the small helpers
 * below, and poll with waitUntil until the dialog is idle, shows a notice or closes. The
 * observable results are the orchestrator's request log (method plus path, and raw bodies) and the
 * values the dialog wrote through Stored. Child dialogs are answered from Driver callbacks, which
 * return false to be called again and true once finished.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>

#include <memory>

#include "FakePkexec.h"
#include "SignInTestSupport.h"
#include "account/UpgradeCheck.h"
#include "common/Palette.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/DlgPhoneAuth.h"
#include "ui/LoginDlg.h"
#include "ui/PrivacyPolicyDlg.h"
#include "ui/QuillnetApp.h"

using namespace signin_test;

namespace {

// Path of the authentication POST. It is matched against the request log and joined to the
// orchestrator base to form the stored AuthUrl.
const QString kAuthPath = QStringLiteral("/api/mobile/v2/auth");

struct Account {
    QString customerId, user, password;
};

// Sets all three fields every time, so each case starts from its own values whatever the previous
// attempt left behind.
void Fill(CLoginDlg& dlg, const Account& a) {
    dlg.CustomerIdEdit()->SetValue(a.customerId);
    dlg.UserNameEdit()->SetValue(a.user);
    dlg.PasswordEdit()->SetValue(a.password);
}

void ClickLogin(CLoginDlg& dlg) {
    QTest::mouseClick(dlg.LoginButton(), Qt::LeftButton);
}

// Idle means all three of these: no sign-in in flight, Login enabled, and the label back to
// "Login". A click switches the label to "Login..." and disables the button.
bool Ready(const CLoginDlg& dlg) {
    return !dlg.SigningIn() && dlg.LoginButton()->isEnabled() &&
           dlg.LoginButton()->text() == QStringLiteral("Login");
}

// A hidden bar reads as empty, so an old text left on a hidden bar never counts as a notice. The
// waits below look for a non-empty result.
QString NoticeText(const CLoginDlg& dlg) {
    return dlg.NoticeBar()->isVisible() ? dlg.NoticeBar()->text() : QString();
}

// A port on the loopback interface that nothing listens on.
int ClosedPort() {
    // Port 0 lets the system pick a free port. The server is destroyed on return, which closes the
    // listener and leaves a port that refuses connections.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}  // namespace

using SignInDialog = SignInWorld;

// Invalid input must be rejected locally with no request. Valid input must reach the orchestrator,
// where the demo account rejects these user name and password pairs with the 2001 text.
TEST_F(SignInDialog, FieldChecksInOrderAndWhatGoesOut) {
    StartOrchestrator();
    CLoginDlg dlg(false);
    dlg.show();
    const QString wrong = QStringLiteral("2001 Wrong username or password");
    struct Case {
        const char* name;
        Account account;
        QString notice;     // what the bar shows afterwards
        bool sent;          // whether the attempt reached the orchestrator
        QByteArray inBody;  // a part of the authentication body
    };
    // Limits shown by the cases: a customer ID of 65 characters or none fails; a user name of
    // blanks only or of 31 characters fails, while 30 characters plus trailing blanks passes once
    // trimmed; a password passes at 6 and 16 characters and fails at 5 and 17. The customer ID is
    // checked before the password. " 1001 " is sent trimmed as the number 1001. The password is
    // not trimmed: its leading blank goes out as %20.
    const Case cases[] = {
        {"customer ID of 65 characters",
         {QString(65, '1'), "demo", "demo1234"},
         "Invalid customer ID",
         false,
         {}},
        {"empty customer ID", {"", "demo", "demo1234"}, "Invalid customer ID", false, {}},
        {"user name of blanks only", {"1001", "    ", "demo1234"}, "Invalid username", false, {}},
        {"user name of 31 characters",
         {"1001", QString(31, 'u'), "demo1234"},
         "Invalid username",
         false,
         {}},
        {"password of 5 characters", {"1001", "demo", "12345"}, "Invalid password", false, {}},
        {"password of 17 characters",
         {"1001", "demo", QString(17, 'p')},
         "Invalid password",
         false,
         {}},
        {"customer ID checked before a bad password",
         {QString(65, '1'), "demo", "1"},
         "Invalid customer ID",
         false,
         {}},
        {"password of 6 characters",
         {"1001", "demo", "abcdef"},
         wrong,
         true,
         "\"password\":\"abcdef\""},
        {"password of 16 characters",
         {"1001", "demo", QString(16, 'p')},
         wrong,
         true,
         "\"password\":\"pppppppppppppppp\""},
        {"user name of 30 characters, trimmed",
         {" 1001 ", QString(30, 'u') + "  ", "abcdef"},
         wrong,
         true,
         "\"customerId\":1001,\"accountName\":\"" + QByteArray(30, 'u') + "\""},
        {"leading blank kept in the password",
         {"1001", "demo", " demo123"},
         wrong,
         true,
         "\"password\":\"%20demo123\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The orchestrator log grows across cases, so "sent" is judged by whether the list grew
        // past this count.
        const qsizetype before = m_orch->Requests().size();
        Fill(dlg, c.account);
        ClickLogin(dlg);
        ASSERT_TRUE(waitUntil([&] { return Ready(dlg) && !NoticeText(dlg).isEmpty(); }));
        EXPECT_EQ(NoticeText(dlg), c.notice);
        // Local validation failures and server rejections both use the Error style.
        EXPECT_EQ(dlg.NoticeBar()->NoticeStyle(), CImageButtonAutoOffStyles::Error);
        const QList<QJsonObject> requests = m_orch->Requests();
        EXPECT_EQ(requests.size() > before, c.sent);
        if (c.sent) {
            ASSERT_EQ(requests.last().value("path").toString(), kAuthPath);
            EXPECT_TRUE(OrchSimProcess::Body(requests.last()).contains(c.inBody))
                << OrchSimProcess::Body(requests.last()).toStdString();
        }
        // The typed values stay for another attempt.
        EXPECT_EQ(dlg.PasswordEdit()->text(), c.account.password);
    }
    // No attempt here succeeded, so no user name may have been written.
    EXPECT_EQ(Stored("Username"), QString());
}

// A plain sign-in makes exactly two requests: discovery, then the authentication POST. On success
// the dialog closes with IDOK and stores the three typed values, the AuthUrl built from the
// discovered base, and a token.
TEST_F(SignInDialog, PlainSignInStoresTheAccountAndEndsWithOk) {
    StartOrchestrator();
    CLoginDlg dlg(false);
    dlg.show();
    Fill(dlg, {"1001", "demo", "demo1234"});
    ClickLogin(dlg);
    // The busy state is set synchronously by the click, before any answer arrives.
    EXPECT_FALSE(dlg.LoginButton()->isEnabled());
    EXPECT_EQ(dlg.LoginButton()->text(), QStringLiteral("Login..."));
    shot(&dlg, QStringLiteral("login-busy"));
    ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
    EXPECT_EQ(Requests(), (QStringList{"GET /api/mobile/v1/orchinfo", "POST " + kAuthPath}));
    EXPECT_EQ(Stored("Username"), QStringLiteral("demo"));
    EXPECT_EQ(Stored("Password"), QStringLiteral("demo1234"));
    EXPECT_EQ(Stored("CustomerId"), QStringLiteral("1001"));
    EXPECT_EQ(Stored("AuthUrl"), m_orch->Base() + kAuthPath);
    EXPECT_FALSE(Stored("AuthToken").isEmpty());
}

// Maps each failure to its notice. A 403 with code 2001 and message "bad" shows "2001 bad"; a 403
// with an empty body falls back to the 2001 default; a 500 shows 2009 with code=500; a 200 answer
// with no token and no phone number shows 2009 with code=501; a refused discovery connection shows
// the 2002 timeout; a discovery 500 shows "Authentication failed code=500 " with a trailing blank.
TEST_F(SignInDialog, FailureTexts) {
    struct Case {
        const char* name;
        QByteArray scenario;  // empty: the demo world
        bool closedDiscovery;
        Account account;
        QString notice;
    };
    // Scenario fragment shared by most cases: one demo account. Each case appends an "answers"
    // list that overrides one method and path with a status and body.
    const QByteArray account =
        R"("orchDomain":"{self}","accounts":[{"customerId":"1001","accountName":"demo","password":"demo1234"}])";
    const Case cases[] = {
        {"unknown customer at discovery",
         {},
         false,
         {"999", "demo", "demo1234"},
         "Wrong customer ID!"},
        {"403 with the server's text",
         "{" + account +
             R"(,"answers":[{"method":"POST","path":"/api/mobile/v2/auth","status":403,"body":{"code":2001,"message":"bad"}}]})",
         false,
         {"1001", "demo", "demo1234"},
         "2001 bad"},
        {"403 without a server text",
         "{" + account +
             R"(,"answers":[{"method":"POST","path":"/api/mobile/v2/auth","status":403,"body":""}]})",
         false,
         {"1001", "demo", "demo1234"},
         "2001 Wrong username or password!"},
        {"500 without a text",
         "{" + account +
             R"(,"answers":[{"method":"POST","path":"/api/mobile/v2/auth","status":500,"body":""}]})",
         false,
         {"1001", "demo", "demo1234"},
         "2009 Unknown error code=500"},
        {"answer without token or phone number",
         "{" + account +
             R"(,"answers":[{"method":"POST","path":"/api/mobile/v2/auth","status":200,"body":{"message":"hello"}}]})",
         false,
         {"1001", "demo", "demo1234"},
         "2009 Unknown error code=501"},
        {"discovery host unreachable",
         {},
         true,
         {"1001", "demo", "demo1234"},
         "2002 Request time out. The network might be unavailable"},
        {"discovery answering 500",
         "{" + account +
             R"(,"answers":[{"path":"/api/mobile/v1/orchinfo","status":500,"body":""}]})",
         false,
         {"1001", "demo", "demo1234"},
         "Authentication failed code=500 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's orchestrator. In the closed-discovery case no orchestrator
        // runs at all, and discovery points at the port from ClosedPort.
        m_orch.reset();
        if (c.closedDiscovery) {
            UseDiscovery(
                QStringLiteral("http://127.0.0.1:%1/api/mobile/v1/orchinfo").arg(ClosedPort()));
        } else {
            StartOrchestrator(c.scenario);
        }
        CLoginDlg dlg(false);
        dlg.show();
        Fill(dlg, c.account);
        ClickLogin(dlg);
        ASSERT_TRUE(waitUntil([&] { return Ready(dlg) && !NoticeText(dlg).isEmpty(); }));
        EXPECT_EQ(NoticeText(dlg), c.notice);
        // Every failure leaves the dialog open for another attempt.
        EXPECT_TRUE(dlg.isVisible());
        if (QString(c.name) == QStringLiteral("403 with the server's text")) {
            shot(&dlg, QStringLiteral("login-error"));
        }
    }
}

// The "sms" account asks for a second factor. Stage 0 reads the masked phone number and clicks
// Send. Stage 1 waits until Send is disabled, the countdown runs and the send request is logged,
// then enters the code and confirms. The final authentication POST must carry that code.
TEST_F(SignInDialog, SecondFactorThroughTheSmsDialog) {
    StartOrchestrator();
    CLoginDlg dlg(false);
    dlg.show();
    Fill(dlg, {"1001", "sms", "sms12345"});
    int stage = 0;
    QString phone;
    bool sendCounting = false;
    Driver driver([&] {
        CDlgPhoneAuth* sms = visibleTopLevel<CDlgPhoneAuth>();
        if (!sms) {
            return false;
        }
        if (stage == 0) {
            phone = sms->PhoneLabel()->text();
            shot(sms, QStringLiteral("sms"));
            QTest::mouseClick(sms->SendButton(), Qt::LeftButton);
            stage = 1;
        } else if (stage == 1 && !sms->SendButton()->isEnabled() && sms->CountdownRunning() &&
                   Requests().contains("POST /api/mobile/v2/verification/send")) {
            sendCounting = true;
            sms->CodeEdit()->SetValue(QStringLiteral("246810"));
            QTest::mouseClick(sms->OkButton(), Qt::LeftButton);
            return true;
        }
        return false;
    });
    ClickLogin(dlg);
    ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
    EXPECT_EQ(phone, QStringLiteral("138****8000"));
    EXPECT_TRUE(sendCounting);
    const QStringList requests = Requests();
    // At least discovery, the first authentication, the verification send and the second
    // authentication.
    ASSERT_GE(requests.size(), 4);
    EXPECT_EQ(requests.last(), "POST " + kAuthPath);
    EXPECT_TRUE(
        OrchSimProcess::Body(m_orch->Requests().last()).contains("\"verification\":\"246810\""));
    EXPECT_EQ(Stored("Username"), QStringLiteral("sms"));
    EXPECT_FALSE(Stored("AuthToken").isEmpty());
}

// Closing the SMS dialog through title button 0 cancels the attempt. The sign-in dialog stays
// open, becomes idle again, shows no notice and stores nothing.
TEST_F(SignInDialog, CancellingTheSmsDialogLeavesAReadyLoginAndNoNotice) {
    StartOrchestrator();
    CLoginDlg dlg(false);
    dlg.show();
    Fill(dlg, {"1001", "sms", "sms12345"});
    bool cancelled = false;
    Driver driver([&] {
        CDlgPhoneAuth* sms = visibleTopLevel<CDlgPhoneAuth>();
        if (!sms) {
            return false;
        }
        // The Login button stays disabled while the SMS dialog is open.
        EXPECT_FALSE(dlg.LoginButton()->isEnabled());  // still busy under the SMS dialog
        QTest::mouseClick(sms->TitleButton(0), Qt::LeftButton);
        cancelled = true;
        return true;
    });
    ClickLogin(dlg);
    ASSERT_TRUE(waitUntil([&] { return cancelled && Ready(dlg); }));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(NoticeText(dlg), QString());
    EXPECT_EQ(Stored("Username"), QString());
}

// With all four values stored, showing the dialog starts a sign-in at once and skips discovery, so
// the first logged request is the authentication POST. The user-name edit shows the stored value,
// not its cue.
TEST_F(SignInDialog, StoredAccountSignsInAtOnceWithTheAuthenticationPost) {
    StartOrchestrator();
    Store("Username", "demo");
    Store("Password", "demo1234");
    Store("CustomerId", "1001");
    Store("AuthUrl", m_orch->Base() + kAuthPath);
    CLoginDlg dlg(false);
    dlg.show();
    EXPECT_FALSE(dlg.LoginButton()->isEnabled());
    EXPECT_EQ(dlg.LoginButton()->text(), QStringLiteral("Login..."));
    EXPECT_EQ(dlg.CustomerIdEdit()->text(), QStringLiteral("1001"));
    EXPECT_FALSE(dlg.UserNameEdit()->ShowingCue());
    ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
    ASSERT_FALSE(Requests().isEmpty());
    EXPECT_EQ(Requests().first(), "POST " + kAuthPath);
    EXPECT_FALSE(Requests().contains("GET /api/mobile/v1/orchinfo"));
}

// With an empty stored password there is no automatic sign-in, so the dialog is idle on show and
// no authentication POST is ever sent. Only a plain start begins the update check; a logout start
// (constructor argument true) does not.
TEST_F(SignInDialog, UpdateCheckWhenOnlyCustomerAndServiceUrlAreStored) {
    for (bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "logout start" : "plain start");
        m_orch.reset();
        StartOrchestrator();
        Store("CustomerId", "1001");
        Store("AuthUrl", m_orch->Base() + kAuthPath);
        Store("Username", "demo");
        Store("Password", "");
        // A deployment that installs updates itself (one with an update key) checks for them.
        DeploymentConfig deployment = Deployment();
        deployment.updatePublicKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
        SetDeployment(deployment);
        CLoginDlg dlg(logout);
        dlg.show();
        EXPECT_TRUE(Ready(dlg));
        EXPECT_EQ(dlg.UpdateCheckStarted(), !logout);
        if (!logout) {
            EXPECT_TRUE(waitUntil([&] { return Requests().contains("GET /s/mobile/v1/upgrade"); }));
        }
        // Closes the dialog so the next loop pass starts fresh.
        dlg.reject();
        EXPECT_FALSE(Requests().contains("POST " + kAuthPath));
    }
}

// With AgreePrivacyPolicy at 0, the consent question comes before any request, even with a full
// stored account. Accepting writes 1 and lets the automatic sign-in finish with IDOK. Declining
// through title button 0 ends the sign-in dialog with IDCANCEL and sends nothing.
TEST_F(SignInDialog, ConsentIsAskedBeforeAnyRequest) {
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "declined");
        m_orch.reset();
        StartOrchestrator();
        WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 0);
        Store("Username", "demo");
        Store("Password", "demo1234");
        Store("CustomerId", "1001");
        Store("AuthUrl", m_orch->Base() + kAuthPath);
        // Starts as a non-empty marker, so the empty-list check fails if the question never
        // appeared.
        QStringList requestsWhileAsking{"not asked"};
        Driver driver([&] {
            CPrivacyPolicyDlg* consent = visibleTopLevel<CPrivacyPolicyDlg>();
            if (!consent) {
                return false;
            }
            requestsWhileAsking = Requests();
            if (accept) {
                shot(consent, QStringLiteral("consent"));
                QTest::mouseClick(consent->AcceptButton(), Qt::LeftButton);
            } else {
                QTest::mouseClick(consent->TitleButton(0), Qt::LeftButton);
            }
            return true;
        });
        CLoginDlg dlg(false);
        dlg.show();
        ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
        EXPECT_EQ(requestsWhileAsking, QStringList());
        EXPECT_EQ(GetProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 0),
                  accept ? 1 : 0);
        EXPECT_EQ(dlg.result(), accept ? CSkinDialog::IDOK : CSkinDialog::IDCANCEL);
        EXPECT_EQ(Requests().contains("POST " + kAuthPath), accept);
    }
}

// A second start while the privacy question is open brings the question forward, owned by the
// sign-in dialog, rather than the dialog it blocks; the question still answers clicks.
TEST_F(SignInDialog, ASecondStartBringsTheOpenConsentQuestionForward) {
    StartOrchestrator();
    WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 0);
    Store("Username", "demo");
    Store("Password", "demo1234");
    Store("CustomerId", "1001");
    Store("AuthUrl", m_orch->Base() + kAuthPath);
    CLoginDlg* owner = nullptr;
    QWidget* parentOfQuestion = nullptr;
    bool questionActive = false;  // after the second start
    int phase = 0;
    // Phase 0 records the question's parent and activates the sign-in dialog. Phase 1 emits the
    // activation request a second start sends. Phases 2 and 3 let the window system's events
    // arrive. The next call records whether the question became the active window, then accepts.
    Driver driver([&] {
        CPrivacyPolicyDlg* consent = visibleTopLevel<CPrivacyPolicyDlg>();
        if (!consent) {
            return false;
        }
        switch (phase++) {
            case 0:
                parentOfQuestion = consent->parentWidget();
                owner->activateWindow();  // the user clicked the sign-in dialog meanwhile
                return false;
            case 1:
                emit CActivation::Instance().ActivationRequested();
                return false;
            case 2:
            case 3:
                return false;  // the window system's answers arrive
            default:
                questionActive = QApplication::activeWindow() == consent;
                QTest::mouseClick(consent->AcceptButton(), Qt::LeftButton);
                return true;
        }
    });
    CLoginDlg dlg(false);
    // Must be set before show, because the question appears during show and phase 0 uses owner.
    owner = &dlg;
    dlg.show();
    ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(parentOfQuestion, &dlg);
    EXPECT_TRUE(questionActive);
    EXPECT_EQ(GetProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 0), 1);
    EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
}

// The authentication answer is held back 800 ms so the dialog can be closed and destroyed while
// the request is in flight. The request object must still be freed, and the late token must not
// lead to any stored user name.
TEST_F(SignInDialog, ClosingWhileSigningInDropsTheResultAndFreesTheRequest) {
    StartOrchestrator(
        R"({"orchDomain":"{self}","accounts":[{"customerId":"1001","accountName":"demo","password":"demo1234"}],
            "answers":[{"method":"POST","path":"/api/mobile/v2/auth","delayMs":800,"status":200,
                        "body":{"X-LW-AUTH-HEADER":"late-token"}}]})");
    auto dlg = std::make_unique<CLoginDlg>(false);
    dlg->show();
    Fill(*dlg, {"1001", "demo", "demo1234"});
    ClickLogin(*dlg);
    ASSERT_TRUE(waitUntil([&] { return Requests().contains("POST " + kAuthPath); }));
    ASSERT_TRUE(dlg->SigningIn());
    // A weak reference observes the request's lifetime without keeping it alive.
    std::weak_ptr<const SignInRequest> request = dlg->CurrentRequest();
    dlg->reject();
    EXPECT_EQ(dlg->result(), CSkinDialog::IDCANCEL);
    dlg.reset();
    // The worker finishes with its own reference and then lets the request go.
    EXPECT_TRUE(waitUntil([&] { return request.expired(); }));
    EXPECT_EQ(Stored("Username"), QString());
}

// The saved position is used only when the stored monitor count equals the current screen count
// and both X and Y are above 0: X of 0 and Y of -3 fall back to the default place. Showing
// rewrites Monitor to the current count. Closing writes the frame's top-left corner into X and Y.
TEST_F(SignInDialog, SavedPositionRules) {
    const int monitors = static_cast<int>(QGuiApplication::screens().size());
    QPoint defaultPlace;
    {
        CLoginDlg plain(false);
        plain.show();
        defaultPlace = plain.pos();
        plain.reject();
    }
    struct Case {
        const char* name;
        int monitor, x, y;
        bool moved;
    };
    const Case cases[] = {
        {"same monitors, both positive", monitors, 37, 41, true},
        {"other monitor count", monitors + 1, 37, 41, false},
        {"X of 0", monitors, 0, 41, false},
        {"negative Y", monitors, 37, -3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProfileInt(kSettingsSection, QStringLiteral("Monitor"), c.monitor);
        WriteProfileInt(kSettingsSection, QStringLiteral("X"), c.x);
        WriteProfileInt(kSettingsSection, QStringLiteral("Y"), c.y);
        CLoginDlg dlg(false);
        dlg.show();
        EXPECT_EQ(dlg.pos(), c.moved ? QPoint(c.x, c.y) : defaultPlace);
        EXPECT_EQ(GetProfileInt(kSettingsSection, QStringLiteral("Monitor"), -1), monitors);
        // Closing stores where the dialog is now.
        dlg.move(dlg.pos() + QPoint(5, 7));
        const QPoint at = dlg.frameGeometry().topLeft();
        dlg.reject();
        EXPECT_EQ(GetProfileInt(kSettingsSection, QStringLiteral("X"), -1), at.x());
        EXPECT_EQ(GetProfileInt(kSettingsSection, QStringLiteral("Y"), -1), at.y());
    }
}

TEST_F(SignInDialog, AcceptedUpgradeEndsTheDialogOnlyOnceTheInstallerStarted) {
    // The offer at sign-in is accepted; the dialog's own pkexec launcher runs a pkexec of the
    // test's own. A dismissed or unobtainable authorisation is explained and the dialog goes on
    // (Login signs in); only a started installer ends it, as cancelled.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_config.filePath("data")));
    StartOrchestrator();
    const struct {
        const char* what;
        FakePkexec::Answer answer;
        const char* notice;  // nullptr: the installer starts
    } cases[] = {
        {"dismissed", FakePkexec::Answer::Refused,
         "The new version was not installed: authorisation refused"},
        {"no authorisation", FakePkexec::Answer::NoAuthority,
         "The new version was not installed: no authorisation"},
        {"authorised", FakePkexec::Answer::Authorised, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared on every pass so no case signs in automatically, since the final case of the
        // loop stores a password.
        Store("Password", "");  // no automatic sign-in
        FakePkexec pkexec(c.answer);
        PrivilegedSide privileged(QN_INSTALL_HELPER_BUILT);
        CLoginDlg dlg(true);  // a logout start runs no update check of its own
        dlg.show();
        ASSERT_TRUE(waitUntil([&] { return Ready(dlg); }));
        // Writes the installer script and signs it with a fresh key. The same key goes to the
        // privileged side and to the deployment, so the signature checks pass on both.
        ASSERT_TRUE(QDir().mkpath(DataFolder()));
        {
            QFile f(InstallerPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(pkexec.InstallerScript(600));
        }
        const QString key = SignWithNewKey(m_config.path(), InstallerPath());
        ASSERT_FALSE(key.isEmpty());
        ASSERT_TRUE(privileged.SetKey(key));
        DeploymentConfig deployment = Deployment();
        deployment.updatePublicKey = key;
        SetDeployment(deployment);

        UpgradeInfo info;
        info.newVersion = QStringLiteral("9.1.0");
        info.newer = true;
        info.downloadUrl = QStringLiteral("http://127.0.0.1:9/setup");
        bool offered = false;
        // OnUpgradeResult shows the offer and does not return while it is open, so a 20 ms timer
        // clicks Upgrade from inside that wait. The flag keeps it to one click.
        QTimer accept;
        QObject::connect(&accept, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* offer = qobject_cast<CCheckUpgradeDlg*>(w);
                if (offer != nullptr && offer->isVisible() && !offered) {
                    offered = true;
                    QTest::mouseClick(offer->UpgradeButton(), Qt::LeftButton);
                }
            }
        });
        accept.start(20);
        dlg.OnUpgradeResult(info);
        accept.stop();
        ASSERT_TRUE(offered);
        if (c.notice) {
            ASSERT_TRUE(waitUntil([&] { return NoticeText(dlg) == QString::fromUtf8(c.notice); }))
                << NoticeText(dlg).toStdString();
            shot(&dlg, QStringLiteral("login-upgrade-not-started"));
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_TRUE(pkexec.InstallerArguments().isEmpty());
            // The dialog goes on: Login signs in.
            Fill(dlg, {"1001", "demo", "demo1234"});
            ClickLogin(dlg);
            ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
            EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
        } else {
            ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
            EXPECT_EQ(dlg.result(), CSkinDialog::IDCANCEL);
            // A started installer receives the no-restart argument and is still running when the
            // dialog has closed.
            EXPECT_EQ(pkexec.InstallerArguments(), "/NORESTART");
            EXPECT_TRUE(pkexec.InstallerRunning());
        }
    }
}

namespace {

// A Secret Service on this test's session bus whose collection is locked and whose unlock
// prompt stays open until Unlock() (tests/fakes/slow_secret_service.py).
class SlowKeyring {
public:
    // Runs the service script on a temporary directory. The directory's files carry the signals:
    // the service creates "ready" and "prompting"; the test creates "unlock" and "relock";
    // items.json lists the stored items.
    SlowKeyring() {
        const QStringList args{SLOW_SECRET_SERVICE, m_dir.path()};
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3", args);
    }
    // Kills the service and waits up to 5 seconds for it to exit.
    ~SlowKeyring() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool Ready() const {
        // Blocks until the service has created its ready marker, or the wait gives up.
        return waitUntil([&] { return QFile::exists(m_dir.filePath("ready")); });
    }
    bool Prompting() const { return QFile::exists(m_dir.filePath("prompting")); }
    void Unlock() {
        // Creates an empty file; the file is closed when f goes out of scope.
        QFile f(m_dir.filePath("unlock"));
        f.open(QIODevice::WriteOnly);
    }
    // Locks the collection again; true once the service took it in.
    bool Relock() {
        QFile f(m_dir.filePath("relock"));
        f.open(QIODevice::WriteOnly);
        f.close();
        // The service deletes the file once it has relocked the collection, so waiting for the
        // file to disappear confirms the relock.
        return waitUntil([&] { return !f.exists(); });
    }
    // The secret stored under the client's name `setting`, empty when none.
    QString Stored(const QString& setting) const {
        // A missing or unreadable file means nothing stored. Otherwise it returns the secret of
        // the first item whose "setting" attribute matches.
        QFile f(m_dir.filePath("items.json"));
        if (!f.open(QIODevice::ReadOnly)) {
            return QString();
        }
        for (const QJsonValue& item : QJsonDocument::fromJson(f.readAll()).array()) {
            const QJsonObject attributes = item.toObject().value("attributes").toObject();
            if (attributes.value("setting").toString() == setting) {
                return item.toObject().value("secret").toString();
            }
        }
        return QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

}  // namespace

// Part 1 signs in while the collection is locked. The dialog closes at once, the vault already
// knows the password for this run, and the keyring write waits on the unlock prompt. After the
// unlock the item appears, and Flush followed by UsingMemory false shows the keyring, not memory,
// holds it. Part 2 builds a fresh vault over the relocked keyring and checks that the dialog takes
// input while the prompt is open. Warnings are collected from the vault callback and must stay
// empty.
TEST_F(SignInDialog, KeyringOnAnUnlockPromptKeepsTheDialogResponsiveAndStoresThePassword) {
    // A keyring whose unlock prompt waits for the user (one for the whole run: libsecret keeps
    // its connection to the service for the process).
    StartOrchestrator();
    SlowKeyring keyring;
    ASSERT_TRUE(keyring.Ready());
    QStringList warnings;
    SetProcessSecretVault(
        std::make_unique<SecretVault>(CreatePlatformSecretStore(kKeyringWaitMs),
                                      [&warnings](const QString& w) { warnings << w; }));

    // 1. A sign-in while the keyring is locked: the dialog ends at once; the password waits
    //    for the unlock and is then stored in the keyring, not kept in memory for the run.
    {
        CLoginDlg dlg(false);
        dlg.show();
        // Nothing stored yet: the keyring answers "none" without a prompt.
        ASSERT_TRUE(waitUntil([&] { return Ready(dlg); }));
        Fill(dlg, {"1001", "demo", "demo1234"});
        ClickLogin(dlg);
        ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
        EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
    }
    // Read through the vault, which already has the password before the keyring receives it.
    EXPECT_EQ(Stored("Password"), QStringLiteral("demo1234"));  // this run knows it at once
    ASSERT_TRUE(waitUntil([&] { return keyring.Prompting(); }))
        << warnings.join('\n').toStdString();
    EXPECT_TRUE(keyring.Stored("Password").isEmpty());
    keyring.Unlock();
    ASSERT_TRUE(waitUntil([&] { return keyring.Stored("Password") == "demo1234"; }));
    ASSERT_TRUE(ProcessSecretVault().Flush(SecretVault::kCloseWaitMs));
    EXPECT_FALSE(ProcessSecretVault().UsingMemory());

    // 2. The next start, the keyring locked again: the dialog opens and takes input while the
    //    unlock prompt waits; once unlocked, the stored password arrives and signs in.
    ASSERT_TRUE(keyring.Relock());
    // A fresh vault, as the next start would have, so the password must come from the keyring
    // rather than this run's memory.
    SetProcessSecretVault(
        std::make_unique<SecretVault>(CreatePlatformSecretStore(kKeyringWaitMs),
                                      [&warnings](const QString& w) { warnings << w; }));
    const qsizetype requests = Requests().size();
    CLoginDlg dlg(false);
    dlg.show();
    ASSERT_TRUE(waitUntil([&] { return keyring.Prompting(); }));
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.SigningIn());
    EXPECT_TRUE(dlg.PasswordEdit()->text().isEmpty());
    // The customer ID is already filled with 1001, so typing "7" gives 10017, which shows the
    // field takes input while the prompt waits. It is put back before the stored password arrives.
    QTest::keyClicks(dlg.CustomerIdEdit(), "7");
    EXPECT_EQ(dlg.CustomerIdEdit()->text(), QStringLiteral("10017"));
    dlg.CustomerIdEdit()->SetValue(QStringLiteral("1001"));
    // Nothing may be sent before the keyring is unlocked.
    EXPECT_EQ(Requests().size(), requests);
    keyring.Unlock();
    ASSERT_TRUE(waitUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), CSkinDialog::IDOK);
    // After the unlock the only new request is the authentication POST; discovery is skipped, as
    // for any stored account.
    EXPECT_EQ(Requests().mid(requests), (QStringList{"POST " + kAuthPath}));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    FlushProcessSecretVault();
}
