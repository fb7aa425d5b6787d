#include <QKeyEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include "MainWindowSupport.h"
#include "OrchsimFixture.h"
#include "account/UpgradeOffer.h"
#include "account/Worker.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/LayerDlg.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/LogListBox.h"
#include "ui/QuillnetApp.h"
#include "ui/TrayIcon.h"

using namespace mainwin_test;

namespace {
const int kHome[] = {1000, 1008, 1013, 1009, 1011, 1014, 1012, 1010};
const int kSetting[] = {1016, 1019, 1020, 1021, 1022, 1023, 1024, 1025};
const int kAbout[] = {1016, 1026, 1027, 1028, 1029};
const int kNav[] = {1003, 1005, 1006, 1007};
}  // namespace

TEST_F(MainWindowTest, PagesShowTheirGroupsTitleAndHighlight) {
    env.autoStart = false;
    CMainDlg& w = open();
    struct Case {
        const char* name;
        int command;
        int page;
        const char* title;  // nullptr: title hidden
        std::vector<int> shown;
        int highlighted;  // index into kNav, -1 none
    };
    const Case cases[] = {
        {"Setting", 1005, 1, "Change Password", {std::begin(kSetting), std::end(kSetting)}, 1},
        {"Log", 1006, 2, "Log", {1016, 1040}, 2},
        {"About", 46024, 4, "About", {std::begin(kAbout), std::end(kAbout)}, -1},
        {"Home", 1003, 0, nullptr, {std::begin(kHome), std::end(kHome)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command == 46024) {
            CImageButton* about = nullptr;
            for (int i = 0; i < w.titleButtonCount(); ++i)
                if (w.titleButton(i)->controlId() == 46024)
                    about = w.titleButton(i);
            ASSERT_NE(about, nullptr);
            QTest::mouseClick(about, Qt::LeftButton);
        } else {
            click(c.command);
        }
        EXPECT_EQ(w.page(), c.page);
        if (c.title) {
            EXPECT_TRUE(visible(1016));
            EXPECT_EQ(text(1016), QString::fromUtf8(c.title));
        } else {
            EXPECT_FALSE(visible(1016));
        }
        for (int id : c.shown)
            EXPECT_TRUE(visible(id)) << id;
        // Controls of the other pages are hidden.
        for (int id : {1010, 1022, 1040, 1027, 1045, 1046, 1047, 1015, 1060, 1062}) {
            const bool own = std::find(c.shown.begin(), c.shown.end(), id) != c.shown.end();
            if (!own) {
                EXPECT_FALSE(visible(id)) << id;
            }
        }
        for (int i = 0; i < 4; ++i) {
            auto* b = w.controlAs<CImageButton>(kNav[i]);
            EXPECT_EQ(b->m_forcedPressed, i == c.highlighted) << kNav[i];
        }
        // Panel controls stay on every page.
        for (int id : {1001, 1002, 1003, 1005, 1006, 1007})
            EXPECT_TRUE(visible(id)) << id;
    }
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothing) {
    env.autoStart = false;
    CMainDlg& w = open();
    click(1005);
    auto* field = w.controlAs<CImageEdit>(1022);
    field->setFocus();
    QTest::keyClicks(field, "abc");
    for (QWidget* target :
         {static_cast<QWidget*>(&w), static_cast<QWidget*>(field), w.control(1025)}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
            QApplication::processEvents();
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(w.page(), 1);
            // Enter did not press "Save Changes": no check ran, so no notice.
            EXPECT_FALSE(w.notice()->isVisible());
        }
    }
    EXPECT_EQ(field->text(), QStringLiteral("abc"));
}

TEST_F(MainWindowTest, UserNameIsShownUpToItsFirstAt) {
    env.autoStart = false;
    const struct {
        const char* stored;
        const char* shown;
    } cases[] = {{"alice@example.com", "alice"}, {"bob", "bob"}, {"a@b@c", "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        WriteProfileString(kSettingsSection, QStringLiteral("Username"),
                           QString::fromUtf8(c.stored));
        CMainDlg& w = open();
        EXPECT_EQ(text(1001), QString::fromUtf8(c.shown));
        ASSERT_TRUE(
            waitUntil([&] { return logPageHas(QStringLiteral("User %1 login").arg(c.shown)); }));
        // Centred in the panel.
        const UiScale s = w.uiScale();
        const QRect r = s.toDevice(w.control(1001)->geometry());
        EXPECT_NEAR(r.center().x(), s.dx(171) / 2, 2);
        window.reset();
    }
}

TEST_F(MainWindowTest, HomePictureFromTheClientFolderOrNoPngLoaded) {
    env.autoStart = false;
    CMainDlg& w = open();
    const QImage img = render(&w);
    EXPECT_TRUE(w.homePictureLoaded());
    const UiScale s = w.uiScale();
    // The picture's green hills lie in the bottom band; the rule at y = 120 across the content.
    const char* file = s.sizeClass() == SizeClass::Standard       ? "anim.png"
                       : s.sizeClass() == SizeClass::Intermediate ? "anim15.png"
                                                                  : "anim2x.png";
    const QImage picture(QCoreApplication::applicationDirPath() + "/res/" + file);
    ASSERT_FALSE(picture.isNull());
    const int y = static_cast<int>(img.height() * 0.65) + picture.height() - 6;
    const QRgb bottom = img.pixel(img.width() / 2, y) & 0xFFFFFF;
    EXPECT_GT(qGreen(bottom), qRed(bottom) + 30);
    EXPECT_EQ(img.pixel(s.dx(171) + 4, s.dy(120)) & 0xFFFFFF, 0xD4DFEBu);
    window.reset();

    QTemporaryDir empty;
    env.clientFolder = empty.path();
    CMainDlg& w2 = open();
    const QImage img2 = render(&w2);
    EXPECT_FALSE(w2.homePictureLoaded());
    EXPECT_EQ(img2.pixel(img2.width() / 2, img2.height() - 6) & 0xFFFFFF, 0xF5FAFFu);
    EXPECT_TRUE(logText().contains(QStringLiteral("No png loaded")));
}

TEST_F(MainWindowTest, AboutLayoutWithAndWithoutANewerVersion) {
    env.autoStart = false;
    for (bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "newer" : "none");
        UpgradeInfo info;
        info.newVersion = QStringLiteral("9.0.0");
        info.newer = newer;
        info.downloadUrl = QStringLiteral("http://x/setup");
        UpgradeOffer().OnMainWindowResult(info);
        CMainDlg& w = open();
        click(1003);
        w.OnCommand(46024);
        const UiScale s = w.uiScale();
        const int Y = s.dy(180);
        auto top = [&](int id) { return s.toDevice(w.control(id)->geometry()).top(); };
        EXPECT_NEAR(top(1027), newer ? Y - s.dy(55) : Y - s.dy(30), 1);
        EXPECT_NEAR(top(1026), newer ? Y - s.dy(90) : Y - s.dy(70), 1);
        EXPECT_NEAR(top(1028), Y + s.dy(15), 1);
        EXPECT_NEAR(top(1029), Y + s.dy(40), 1);
        EXPECT_EQ(visible(1055), newer);
        if (newer) {
            EXPECT_NEAR(top(1055), Y - s.dy(35), 1);
        }
        EXPECT_FALSE(visible(1060));
        EXPECT_FALSE(visible(1062));
        EXPECT_EQ(text(1028), QStringLiteral("Tavix Networks"));
        EXPECT_EQ(text(1027), QStringLiteral("Version %1").arg(QStringLiteral(QN_VERSION)));
        shot(&w, newer ? QStringLiteral("about-newer") : QStringLiteral("about"));
        // Leaving the page hides the new-version button again.
        click(1003);
        EXPECT_FALSE(visible(1055));
        window.reset();
    }
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

TEST_F(MainWindowTest, ConnectsByItselfShowsTheConnectionAndStops) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    EXPECT_EQ(engine->State(), ConnectionState::Connecting);
    EXPECT_EQ(text(1010), QStringLiteral("Connecting"));
    EXPECT_FALSE(w.control(1010)->isEnabled());
    EXPECT_TRUE(w.isTimerActive(CMainDlg::kDotsTimer));
    const QStringList dots = {"Connecting.", "Connecting..", "Connecting...", "Connecting"};
    for (const QString& expected : dots) {
        engine->OnDotsTimer();
        EXPECT_EQ(text(1010), expected);
    }
    shot(&w, QStringLiteral("home-connecting"));

    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    EXPECT_EQ(text(1010), QStringLiteral("Stop"));
    EXPECT_TRUE(w.control(1010)->isEnabled());
    EXPECT_TRUE(w.notice()->isVisible());
    EXPECT_EQ(w.notice()->text(), QStringLiteral("QuillNET is connected"));
    EXPECT_EQ(w.notice()->noticeStyle(), CImageButtonAutoOffStyles::Success);
    EXPECT_TRUE(visible(1045));
    EXPECT_TRUE(visible(1046));
    EXPECT_EQ(text(1046), QStringLiteral("00:00:00"));

    // Rates: two readings a few seconds apart by the rate clock.
    int64_t now = 1'700'000'000'000;
    engine->SetRateClock([&now] { return now; });
    ASSERT_EQ(workers->monitorPosts.size(), 1u);
    workers->monitorPosts[0](kMonitorReading, QStringLiteral("1000,2000"), 0);
    QApplication::processEvents();
    now += 2000;
    workers->monitorPosts[0](kMonitorReading, QStringLiteral("801000,4002000"), 0);
    ASSERT_TRUE(waitUntil([&] { return text(1008) != QStringLiteral("0"); }));
    EXPECT_NE(text(1011), QStringLiteral("0"));
    shot(&w, QStringLiteral("home-connected"));

    // The clock and its icon only on Home.
    for (int page : {1005, 1006}) {
        click(page);
        EXPECT_FALSE(visible(1045));
        EXPECT_FALSE(visible(1046));
        shot(&w,
             page == 1005 ? QStringLiteral("setting-connected") : QStringLiteral("log-connected"));
        click(1003);
        EXPECT_TRUE(visible(1045));
        EXPECT_TRUE(visible(1046));
    }

    click(1010);
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_EQ(text(1010), QStringLiteral("Connect"));
    EXPECT_FALSE(visible(1046));
    EXPECT_FALSE(visible(1045));
    EXPECT_EQ(text(1008), QStringLiteral("0"));
    EXPECT_EQ(text(1011), QStringLiteral("0"));
    EXPECT_EQ(text(1009), QStringLiteral("Kbps"));
    shot(&w, QStringLiteral("home-idle"));

    // The Log page carries this run's lines in order.
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("Disconnected")); }));
    QStringList wanted = {"Start connecting", "Connected", "Stop", "Disconnected"};
    int at = 0;
    for (const QString& line : logPage())
        if (at < wanted.size() && line.endsWith(QLatin1Char(' ') + wanted[at]))
            ++at;
    EXPECT_EQ(at, wanted.size()) << logPage().join('\n').toStdString();
    click(1006);
    shot(&w, QStringLiteral("log"));
}

TEST_F(MainWindowTest, TimeoutIsRetriedOnceSilentlyThenShown) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.engine();
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    workers->connectPosts[0](12002, QString());
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 2u; }));
    EXPECT_EQ(engine->State(), ConnectionState::Connecting);
    EXPECT_FALSE(w.notice()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("Reconnect")); }));

    workers->connectPosts[1](12002, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Idle; }));
    EXPECT_EQ(workers->connectPosts.size(), 2u);
    EXPECT_TRUE(w.notice()->isVisible());
    EXPECT_EQ(w.notice()->text(),
              QStringLiteral("2002 Request time out. The network might be unavailable"));
    EXPECT_EQ(w.notice()->noticeStyle(), CImageButtonAutoOffStyles::Error);
    EXPECT_EQ(text(1010), QStringLiteral("Connect"));
    shot(&w, QStringLiteral("home-failed"));
}

TEST_F(MainWindowTest, LogListKeepsItsExtentAtTheWidestLine) {
    env.autoStart = false;
    CMainDlg& w = open();
    click(1006);
    CLogListBox* list = w.logList();
    const QString wide = QStringLiteral("wide ") + QString(400, QLatin1Char('x'));
    WriteLogAndNotify(QStringLiteral("short"));
    WriteLogAndNotify(wide);
    WriteLogAndNotify(QStringLiteral("short again"));
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("short again")); }));
    int widest = 0;
    for (const QString& l : logPage())
        widest = std::max(widest, list->textWidth(l));
    EXPECT_EQ(list->horizontalExtent(), widest);
    EXPECT_GE(list->horizontalScrollBar()->maximum(), widest - list->viewport()->width());
    EXPECT_GT(list->horizontalScrollBar()->maximum(), 0);
    // Lines are shown without their line feed and nothing is dropped.
    for (const QString& l : logPage())
        EXPECT_FALSE(l.endsWith(QLatin1Char('\n')));
}

TEST_F(MainWindowTest, SignOutCancelReturnsAndConfirmRestarts) {
    CMainDlg& w = open();
    click(1006);
    // Cancel: back to the Log page and its highlight; a second Sign out meanwhile does nothing.
    bool promptSeen = false, secondIgnored = false, sheetSeen = false;
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return w.openPrompt() && w.openPrompt()->isVisible(); }));
        promptSeen = true;
        sheetSeen = !w.findChildren<CLayerDlg*>().isEmpty();
        EXPECT_EQ(w.page(), CMainDlg::PageSigningOut);
        CPromptDlg* before = w.openPrompt();
        w.OnCommand(1007);
        secondIgnored = w.openPrompt() == before;
        QTest::mouseClick(w.openPrompt()->cancelButton(), Qt::LeftButton);
    });
    click(1007);
    EXPECT_TRUE(promptSeen);
    EXPECT_TRUE(sheetSeen);
    EXPECT_TRUE(secondIgnored);
    EXPECT_EQ(w.page(), CMainDlg::PageLog);
    EXPECT_TRUE(w.controlAs<CImageButton>(1006)->m_forcedPressed);
    EXPECT_TRUE(visible(1040));
    EXPECT_TRUE(w.findChildren<CLayerDlg*>().isEmpty());
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(GetProfileString(kSettingsSection, QStringLiteral("Password")),
              QStringLiteral("secret-pw"));

    // Confirm: disconnected, password emptied, the client started again with -logout.
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return w.engine()->State() == ConnectionState::Connected; }));
    int result = -1;
    QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return w.openPrompt() && w.openPrompt()->isVisible(); }));
        shot(&w, QStringLiteral("signout-sheet"));
        QTest::mouseClick(w.openPrompt()->okButton(), Qt::LeftButton);
    });
    click(1007);
    EXPECT_EQ(w.engine()->State(), ConnectionState::Idle);
    EXPECT_GE(workers->hangUps, 1);
    EXPECT_EQ(GetProfileString(kSettingsSection, QStringLiteral("Password")), QString());
    EXPECT_EQ(started, (QStringList{QCoreApplication::applicationFilePath(), "-logout"}));
    EXPECT_EQ(result, CSkinDialog::IDOK);
    EXPECT_FALSE(w.trayIcon()->isAdded());
}

TEST_F(MainWindowTest, SignOutWhoseRestartFailsStaysOpen) {
    restartSucceeds = false;
    env.autoStart = false;
    CMainDlg& w = open();
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return w.openPrompt() && w.openPrompt()->isVisible(); }));
        QTest::mouseClick(w.openPrompt()->okButton(), Qt::LeftButton);
    });
    click(1007);
    EXPECT_EQ(started.size(), 2);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.page(), CMainDlg::PageSigningOut);
    EXPECT_FALSE(w.trayIcon()->isAdded());
    // Without a tray icon the close button must not hide the window out of reach.
    EXPECT_FALSE(w.closeButtonHides());
    w.OnCommand(CSkinDialog::IDCANCEL);
    EXPECT_TRUE(w.isVisible() || w.isMinimized());
}

TEST_F(MainWindowTest, ExitAndCloseEndTheWindowAfterShuttingTheEngineDown) {
    for (bool viaTray : {true, false}) {
        SCOPED_TRACE(viaTray ? "tray Exit" : "close message");
        workers = std::make_shared<FakeWorkers>();
        env.makeWorkers = [w = workers] { return w; };
        CMainDlg& w = open();
        workers->connectPosts[0](0, QString());
        ASSERT_TRUE(waitUntil([&] { return w.engine()->State() == ConnectionState::Connected; }));
        int result = -1;
        QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
        if (viaTray)
            w.trayIcon()->exitAction()->trigger();
        else
            w.close();
        QApplication::processEvents();
        EXPECT_EQ(result, viaTray ? CSkinDialog::IDOK : CSkinDialog::IDCANCEL);
        EXPECT_EQ(w.engine()->State(), ConnectionState::Idle);
        EXPECT_GE(workers->hangUps, 1);
        EXPECT_FALSE(w.trayIcon()->isAdded());
        EXPECT_EQ(w.trayIcon()->toolTip(), QStringLiteral("QuillNET"));
        EXPECT_EQ(w.trayIcon()->openAction()->text(), QStringLiteral("Open QuillNET"));
        window.reset();
    }
}

TEST_F(MainWindowTest, HiddenWindowComesBackOnActivationAndTrayOpen) {
    env.autoStart = false;
    CMainDlg& w = open();
    w.hide();
    emit CActivation::instance().activationRequested();
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    w.hide();
    w.trayIcon()->openAction()->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    // Offscreen there is no notification area: the close button minimises instead of hiding.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        w.OnCommand(CSkinDialog::IDCANCEL);
        EXPECT_TRUE(w.isVisible());
    }
}

TEST_F(MainWindowTest, PasswordChangeAgainstTheOrchestrator) {
    env.autoStart = false;
    QTemporaryDir dir;
    // The simulator keeps the account's password; one scripted failure without a key first.
    const Json scenario = {{"accounts", Json::array({{{"customerId", "cust1"},
                                                      {"accountName", "alice@example.com"},
                                                      {"password", "oldpw"}}})},
                           {"answers", Json::array({{{"path", "/api/mobile/v1/setpassword"},
                                                     {"times", 1},
                                                     {"status", 500},
                                                     {"body", ""}}})}};
    COrchsim sim(dir, QStringLiteral("pw"), scenario);
    ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
    WriteProfileString(kSettingsSection, QStringLiteral("AuthUrl"),
                       sim.Url() + QStringLiteral("/api/mobile/v2/auth"));
    CMainDlg& w = open();
    click(1005);
    struct Case {
        const char* name;
        const char* oldPw;
        const char* newPw;
        const char* confirm;
        const char* notice;
        int style;
        bool sent;
    };
    const Case cases[] = {
        {"short", "old", "12345", "12345", "Invalid new password", 0, false},
        {"case differs", "old", "Abcdef", "abcdef", "The passwords entered don't match", 0, false},
        {"17 long", "old", "12345678901234567", "12345678901234567", "Invalid new password", 0,
         false},
        {"500 empty", "oldpw", "newpass1", "newpass1", "2003 Can not resolve server address", 0,
         true},
        {"i18nKey", "wrong", "newpass1", "newpass1", "password.wrong", 0, true},
        {"changed, leading blank counted", "oldpw", " newpas", " newpas", "Password changed", 3,
         true},
    };
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* values[3] = {c.oldPw, c.newPw, c.confirm};
        for (int i = 0; i < 3; ++i) {
            auto* e = w.controlAs<CImageEdit>(1022 + i);
            e->setValue(QString::fromUtf8(values[i]));
        }
        w.notice()->hide();
        click(1025);
        if (c.sent) {
            ASSERT_TRUE(waitUntil([&] { return w.notice()->isVisible(); }));
        }
        EXPECT_TRUE(w.notice()->isVisible());
        EXPECT_EQ(w.notice()->text(), QString::fromUtf8(c.notice));
        EXPECT_EQ(w.notice()->noticeStyle(), c.style);
        if (c.sent)
            ++requests;
        EXPECT_EQ(sim.Requests().size(), requests);
        // The fields keep their contents.
        EXPECT_EQ(w.controlAs<CImageEdit>(1023)->text(), QString::fromUtf8(c.newPw));
    }
    // The blank counted for the length rule and was not sent.
    ASSERT_EQ(sim.Requests().size(), 3u);
    EXPECT_TRUE(RecordedBody(sim.Requests().back()).endsWith("&newPassword=newpas"))
        << RecordedBody(sim.Requests().back()).toStdString();
    shot(&w, QStringLiteral("setting-changed"));
    // Going Home empties the fields.
    click(1003);
    EXPECT_TRUE(w.controlAs<CImageEdit>(1022)->text().isEmpty() ||
                w.controlAs<CImageEdit>(1022)->showingCue());
}

TEST_F(MainWindowTest, NewVersionOfferedAndAcceptedDisconnects) {
    // The check reports a newer version; the offer comes 1 s later, the dialog is accepted, the
    // engine shuts down, and an installer without a deployment key is refused and explained.
    UpgradeInfo info;
    info.currentVersion = QStringLiteral(QN_VERSION);
    info.newVersion = QStringLiteral("9.1.0");
    info.releaseNote = QStringLiteral("Faster\nSafer");
    info.checkPeriod = 30;
    info.downloadUrl = QStringLiteral("http://127.0.0.1:9/setup");
    info.newer = true;
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
    env.startUpgradeCheck = [info](UpgradeCheckRequest, MessageSink sink) {
        return std::make_unique<CWorker>(
            [info](const MessageSink& send) {
                WorkerMessage m;
                m.message = AccountMessage::WM_UPGRADE_RESULT;
                m.upgrade = info;
                send(m);
            },
            std::move(sink));
    };
    std::vector<UpgradeInfo> offered;
    bool accept = true;
    env.runUpgradeDialog = [&](const UpgradeInfo& shown, QWidget* owner) {
        offered.push_back(shown);
        CCheckUpgradeDlg dlg(shown, owner);
        QTimer::singleShot(0, &dlg, [&] {
            waitUntil([&] { return dlg.isVisible(); });
            if (window)
                shot(window.get(), QStringLiteral("upgrade-sheet"));
            QTest::mouseClick(accept ? dlg.upgradeButton() : dlg.laterButton(), Qt::LeftButton);
        });
        return dlg.exec() == CSkinDialog::IDOK;
    };
    CMainDlg& w = open();
    ASSERT_TRUE(waitUntil([&] { return w.isTimerActive(CMainDlg::kUpgradeOfferTimer); }));
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return !offered.empty(); }));
    EXPECT_EQ(offered[0].newVersion, QStringLiteral("9.1.0"));
    EXPECT_EQ(text(1055), QStringLiteral("Discover A New Version V9.1.0"));
    ASSERT_TRUE(waitUntil([&] { return w.notice()->isVisible(); }));
    EXPECT_EQ(w.engine()->State(), ConnectionState::Idle);
    EXPECT_EQ(w.notice()->noticeStyle(), CImageButtonAutoOffStyles::Error);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isTimerActive(CMainDlg::kUpgradeCheckTimer));
    EXPECT_TRUE(waitUntil(
        [&] { return logPageHas(QStringLiteral("The path of new version is ") + DataFolder()); }));
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

TEST_F(MainWindowTest, OfferShownAtSignInWaitsForTheAboutButton) {
    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://127.0.0.1:9/setup");
    UpgradeOffer().OnSignInResult(info);  // offered and declined at sign-in
    env.startUpgradeCheck = [info](UpgradeCheckRequest, MessageSink sink) {
        return std::make_unique<CWorker>(
            [info](const MessageSink& send) {
                WorkerMessage m;
                m.message = AccountMessage::WM_UPGRADE_RESULT;
                m.upgrade = info;
                send(m);
            },
            std::move(sink));
    };
    int runs = 0;
    env.runUpgradeDialog = [&](const UpgradeInfo&, QWidget*) {
        ++runs;
        return false;
    };
    CMainDlg& w = open();
    // The main window's own check brings the same result: no automatic offer, but the About
    // page's button names it and offers it on demand.
    ASSERT_TRUE(waitUntil([&] { return w.isTimerActive(CMainDlg::kUpgradeOfferTimer); }));
    ASSERT_TRUE(waitUntil([&] { return w.isTimerActive(CMainDlg::kUpgradeCheckTimer); }));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(text(1055), QStringLiteral("Discover A New Version V9.2.0"));
    w.OnCommand(46024);
    ASSERT_TRUE(visible(1055));
    shot(&w, QStringLiteral("about-offer"));
    click(1055);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(w.isTimerActive(CMainDlg::kUpgradeCheckTimer));
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

TEST_F(MainWindowTest, RateReadingsShowWhole) {
    env.autoStart = false;
    CMainDlg& w = open();
    const QFont design = w.fontOfHeight(30);
    const struct {
        const char* receive;
        const char* send;
        const char* unit;
    } cases[] = {
        {"400.0", "400.0", "Kbps"},  // the wide reading that lost its first digit
        {"999.9", "888.8", "Kbps"},
        {"1000.0", "0.1", "Kbps"},  // just below the switch to Mbps
        {"123456.7", "5.5", "Gbps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receive);
        RateDisplay rates;
        rates.receive = {QString::fromUtf8(c.receive), QString::fromUtf8(c.unit)};
        rates.send = {QString::fromUtf8(c.send), QString::fromUtf8(c.unit)};
        w.ShowRates(rates);
        for (int id : {1008, 1011}) {
            auto* l = w.controlAs<QLabel>(id);
            EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()),
                      l->contentsRect().width())
                << id;
            // Usual readings keep (nearly) the design's size.
            if (l->text().size() <= 5) {
                EXPECT_GE(l->font().pixelSize(), design.pixelSize() * 4 / 5) << id;
            }
        }
        EXPECT_EQ(text(1009), QString::fromUtf8(c.unit));
        if (QString::fromUtf8(c.receive) == QStringLiteral("400.0")) {
            // Nothing of the number touches the label's left edge: no digit is cut there.
            const QImage img = render(w.control(1008));
            bool inkAtLeft = false;
            for (int y = 0; y < img.height(); ++y)
                inkAtLeft |= qGreen(img.pixel(0, y)) < 230;
            EXPECT_FALSE(inkAtLeft);
            shot(&w, QStringLiteral("rates-wide"));
        }
    }
}

TEST_F(MainWindowTest, NavigationTextSitsBelowItsIcon) {
    env.autoStart = false;
    CMainDlg& w = open();
    const UiScale s = w.uiScale();
    for (int id : kNav) {
        SCOPED_TRACE(id);
        auto* b = w.controlAs<CImageButton>(id);
        const QImage img = render(b);
        // White text on green: the rows holding text ink.
        int first = -1, last = -1;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) {
                    if (first < 0)
                        first = y;
                    last = y;
                    break;
                }
            }
        }
        ASSERT_GE(first, 0);
        const int iconBottom = b->imageOffset().y() + b->imageSize().height();
        // The icon's own white strokes are above its bottom; the text starts below it and is
        // centred in the button below the 20-unit offset.
        int textTop = -1;
        for (int y = iconBottom; y <= last && textTop < 0; ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) {
                    textTop = y;
                    break;
                }
            }
        ASSERT_GE(textTop, 0);
        EXPECT_GE(textTop, iconBottom);
        EXPECT_LE(last, img.height() - 1);
        const double centre = (textTop + last) / 2.0;
        const double wanted = (s.dy(20) + img.height()) / 2.0;
        EXPECT_NEAR(centre, wanted, 3 * s.dpr) << textTop << ".." << last;
        EXPECT_EQ(b->m_textOffset, QPoint(0, s.dy(20)));
    }
    shot(&w, QStringLiteral("navigation"));
}
