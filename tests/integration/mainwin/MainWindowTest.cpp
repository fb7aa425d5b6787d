/*
 * Integration tests of the main window against the fixture's fake engine workers, a local
 * orchestrator simulator and a test pkexec. Each test sets env fields before open(). It drives the
 * window by clicks, commands and calls into the sinks the workers kept. It then checks page state,
 * texts, engine state, log lines and painted pixels, and many save screenshots. A modal prompt or
 * dialog is answered from a QTimer::singleShot lambda queued before the click that opens it. Tests
 * that set the upgrade offer's shared state reset it with an empty UpgradeInfo before they end.
 */
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QProcess>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <string>

#include "FakePkexec.h"
#include "MainWindowSupport.h"
#include "OrchsimFixture.h"
#include "account/UpdateInstaller.h"
#include "account/UpgradeCheck.h"
#include "account/UpgradeOffer.h"
#include "account/Worker.h"
#include "common/Chronometer.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/LayerDlg.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/HomePage.h"
#include "ui/LogListBox.h"
#include "ui/MainPage.h"
#include "ui/QuillnetApp.h"
#include "ui/TrayIcon.h"

using namespace mainwin_test;

namespace {
using Names = std::vector<std::string>;
// Object names each page must show. The page test also uses these lists to skip a page's own
// controls when it checks that other pages' controls are hidden.
const Names kHome = {"homeLogo", "receiveRate", "receiveArrow", "receiveUnit",
                     "sendRate", "sendArrow",   "sendUnit",     "connectButton"};
const Names kSetting = {
    "pageTitle",       "oldPasswordCaption", "newPasswordCaption",  "confirmPasswordCaption",
    "oldPasswordEdit", "newPasswordEdit",    "confirmPasswordEdit", "saveButton",
    "autostartCheck"};
const Names kAbout = {"pageTitle", "aboutLogo", "versionLabel", "makerLabel", "copyrightLabel"};
// Order matters: a case's highlighted index refers to this array, so index 1 is the Setting
// button.
const char* const kNav[] = {"homeButton", "settingButton", "logButton", "signOutButton"};
// Same order as the old, new and confirm values of each password case.
const char* const kFields[] = {"oldPasswordEdit", "newPasswordEdit", "confirmPasswordEdit"};
}  // namespace

// The pages are visited in the table's order, starting from Home as the window opens. The last
// case returns to Home, so Home's own highlight and hidden title are checked after a real switch.
TEST_F(MainWindowTest, PagesShowTheirGroupsTitleAndHighlight) {
    env.autoStart = false;
    CMainDlg& w = open();
    struct Case {
        const char* name;
        const char* button;  // nullptr: the title bar's About button
        int page;
        const char* title;  // nullptr: title hidden
        Names shown;
        int highlighted;  // index into kNav, -1 none
    };
    const Case cases[] = {
        {"Setting", "settingButton", 1, "Change Password", kSetting, 1},
        {"Log", "logButton", 2, "Log", {"pageTitle", "logList"}, 2},
        {"About", nullptr, CMainDlg::PageAbout, "About", kAbout, -1},
        {"Home", "homeButton", 0, nullptr, kHome, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null button stands for About. The title bar's buttons are searched for the one whose
        // control id is 46024; if several match the last one wins, and the test stops if none
        // matches.
        if (!c.button) {
            CImageButton* about = nullptr;
            for (int i = 0; i < w.TitleButtonCount(); ++i) {
                if (w.TitleButton(i)->ControlId() == 46024) {
                    about = w.TitleButton(i);
                }
            }
            ASSERT_NE(about, nullptr);
            QTest::mouseClick(about, Qt::LeftButton);
        } else {
            click(c.button);
        }
        EXPECT_EQ(w.CurrentPage(), c.page);
        if (c.title) {
            EXPECT_TRUE(visible("pageTitle"));
            EXPECT_EQ(text("pageTitle"), QString::fromUtf8(c.title));
        } else {
            EXPECT_FALSE(visible("pageTitle"));
        }
        for (const std::string& name : c.shown) {
            EXPECT_TRUE(visible(name.c_str())) << name;
        }
        // Controls of the other pages are hidden.
        for (const char* name :
             {"connectButton", "oldPasswordEdit", "autostartCheck", "logList", "versionLabel",
              "clockIcon", "clock",
              "homeAnimation", "homeBanner", "privacyLink", "linkIcon"}) {
            // A control listed for the current page is skipped, so on Home connectButton must be
            // visible while the other names in this list must be hidden.
            const bool own = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
            if (!own) {
                EXPECT_FALSE(visible(name)) << name;
            }
        }
        // Exactly the highlighted button is forced pressed. For About the index is -1, so all four
        // must be unpressed.
        for (int i = 0; i < 4; ++i) {
            auto* b = control<CImageButton>(kNav[i]);
            EXPECT_EQ(b->m_forcedPressed, i == c.highlighted) << kNav[i];
        }
        // Panel controls stay on every page.
        for (const char* name : {"userName", "userPicture", "homeButton", "settingButton",
                                 "logButton", "signOutButton"}) {
            EXPECT_TRUE(visible(name)) << name;
        }
    }
}

TEST_F(MainWindowTest, EnterAndEscapeDoNothing) {
    env.autoStart = false;
    CMainDlg& w = open();
    click("settingButton");
    auto* field = control<CImageEdit>("oldPasswordEdit");
    field->setFocus();
    // Text is typed first, so the check after the key presses can see that nothing cleared or
    // submitted the field.
    QTest::keyClicks(field, "abc");
    // The keys go to the window, a field and the save button in turn. A QDialog by default closes
    // on Escape and triggers its default button on Enter, and each of these could pass the key on.
    for (QWidget* target :
         {static_cast<QWidget*>(&w), static_cast<QWidget*>(field), control("saveButton")}) {
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(target, key);
            QApplication::processEvents();
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(w.CurrentPage(), 1);
            // Enter did not press "Save Changes": no check ran, so no notice.
            EXPECT_FALSE(notice()->isVisible());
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
        // open() builds a new window in every round, so each window starts after its own stored
        // name has been written.
        CMainDlg& w = open();
        EXPECT_EQ(text("userName"), QString::fromUtf8(c.shown));
        ASSERT_TRUE(
            waitUntil([&] { return logPageHas(QStringLiteral("User %1 login").arg(c.shown)); }));
        // Centred in the panel.
        const UiScale s = w.DialogScale();
        const QRect r = s.ToDevice(control("userName")->geometry());
        // The centre is compared in device pixels with half of Dx(171), allowing 2 pixels of
        // difference.
        EXPECT_NEAR(r.center().x(), s.Dx(171) / 2, 2);
        window.reset();
    }
}

TEST_F(MainWindowTest, HomePictureFromTheClientFolderOrNoPngLoaded) {
    env.autoStart = false;
    // The log file holds lines from earlier tests, so the test compares counts of the message
    // instead of looking for its presence.
    const qsizetype missingBefore = logText().count(QStringLiteral("No png loaded"));
    CMainDlg& w = open();
    const QImage img = render(&w);
    // Painted with the picture: nothing was reported missing.
    EXPECT_EQ(logText().count(QStringLiteral("No png loaded")), missingBefore);
    const UiScale s = w.DialogScale();
    // The picture's green hills lie in the bottom band; the rule at y = 120 across the content.
    const char* file = s.CurrentSizeClass() == SizeClass::Standard       ? "anim.png"
                       : s.CurrentSizeClass() == SizeClass::Intermediate ? "anim15.png"
                                                                  : "anim2x.png";
    const QImage picture(QCoreApplication::applicationDirPath() + "/res/" + file);
    ASSERT_FALSE(picture.isNull());
    // The probe row is 65% down the window plus the picture's height less 6. For example, a
    // 400-pixel window and a 100-pixel picture give 260 + 94 = 354.
    const int y = static_cast<int>(img.height() * 0.65) + picture.height() - 6;
    // The mask drops alpha so only the colour channels are compared.
    const QRgb bottom = img.pixel(img.width() / 2, y) & 0xFFFFFF;
    // The probe is taken as green when its green exceeds its red by more than 30.
    EXPECT_GT(qGreen(bottom), qRed(bottom) + 30);
    // The hills reach the window's bottom edge: no strip of the page's colour under them.
    const QRgb lowest = img.pixel(img.width() / 2, img.height() - 2) & 0xFFFFFF;
    EXPECT_GT(qGreen(lowest), qRed(lowest) + 30) << std::hex << lowest;
    // The pixel just right of Dx(171), at Dy(120), must have the exact colour of the rule.
    EXPECT_EQ(img.pixel(s.Dx(171) + 4, s.Dy(120)) & 0xFFFFFF, 0xD4DFEBu);
    window.reset();

    QTemporaryDir empty;
    // The empty client folder has no res pictures. The window then paints the page colour at the
    // bottom and logs the missing picture, so the count of the message rises.
    env.clientFolder = empty.path();
    CMainDlg& w2 = open();
    const QImage img2 = render(&w2);
    EXPECT_EQ(img2.pixel(img2.width() / 2, img2.height() - 6) & 0xFFFFFF, 0xF5FAFFu);
    EXPECT_GT(logText().count(QStringLiteral("No png loaded")), missingBefore);
}

// A client folder of the test's own with the home pictures in "res".
static void CopyHomePictures(const QTemporaryDir& folder) {
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("res")));
    for (const char* file : {"anim.png", "anim15.png", "anim2x.png"}) {
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationDirPath() + "/res/" + file,
                                folder.path() + "/res/" + file));
    }
}

// The picture is read once and kept; a file changed on disk shows on the next paint.
TEST_F(MainWindowTest, HomePictureIsKeptUntilItsFileChanges) {
    env.autoStart = false;
    QTemporaryDir folder;
    CopyHomePictures(folder);
    env.clientFolder = folder.path();
    CMainDlg& w = open();
    CHomePage* home = w.HomePage();
    ASSERT_NE(home, nullptr);
    const QImage first = render(&w);
    // PictureReads counts loads from disk. At least one is needed to paint the first time.
    const int readsAfterFirst = home->PictureReads();
    EXPECT_GE(readsAfterFirst, 1);
    const QImage second = render(&w);
    EXPECT_EQ(home->PictureReads(), readsAfterFirst);  // painted again from the kept picture
    // In the picture's bottom band, where its green hills lie.
    const UiScale s = w.DialogScale();
    const char* file = s.CurrentSizeClass() == SizeClass::Standard       ? "anim.png"
                       : s.CurrentSizeClass() == SizeClass::Intermediate ? "anim15.png"
                                                                  : "anim2x.png";
    const int pictureHeight = QImage(folder.path() + "/res/" + file).height();
    ASSERT_GT(pictureHeight, 6);
    const QPoint probe(first.width() / 2,
                       static_cast<int>(first.height() * 0.65) + pictureHeight - 6);
    EXPECT_EQ(second.pixel(probe), first.pixel(probe));
    EXPECT_GT(qGreen(first.pixel(probe)), qRed(first.pixel(probe)) + 30);  // the green hills

    // Every size class's file is replaced by a plain red picture of the same dimensions.
    for (const char* file : {"anim.png", "anim15.png", "anim2x.png"}) {
        const QString path = folder.path() + "/res/" + file;
        QImage red(QImage(path).size(), QImage::Format_RGB32);
        red.fill(QColor(220, 0, 0));
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(red.save(path, "PNG"));
    }
    const QImage changed = render(&w);
    // Exactly one more read: the change on disk is picked up at the next paint and not earlier.
    EXPECT_EQ(home->PictureReads(), readsAfterFirst + 1);
    const QRgb now = changed.pixel(probe);
    // The probe now shows the red fill (220, 0, 0), so the new file's contents are the ones
    // painted.
    EXPECT_GT(qRed(now), 200);
    EXPECT_LT(qGreen(now), 40);
    shot(&w, QStringLiteral("home-picture-changed"));
}

// While connected the clock ticks every second and the rates change every two: only their own
// labels are painted again, and the picture below is not looked at (its files are even gone).
TEST_F(MainWindowTest, ClockAndRatesRepaintOnlyTheirLabels) {
    QTemporaryDir folder;
    CopyHomePictures(folder);
    env.clientFolder = folder.path();
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    // The success result makes the engine Connected, which starts the clock and the rate display
    // this test watches.
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    render(&w);
    // Waits until no update is pending on the window, so the recorder does not count the repaint
    // from connecting.
    ASSERT_TRUE(waitUntil([&] { return !w.testAttribute(Qt::WA_PendingUpdate); }));
    QApplication::processEvents();

    // Adds the region of each paint event that reaches the window itself. Returning false lets the
    // event reach the window as usual.
    struct PaintRecorder : QObject {
        QRegion painted;
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) {
                painted += static_cast<QPaintEvent*>(e)->region();
                ++paints;
            }
            return false;
        }
    } recorder;
    w.installEventFilter(&recorder);
    const int readsBefore = w.HomePage()->PictureReads();
    const qsizetype missingBefore = logText().count(QStringLiteral("No png loaded"));
    // With res renamed away, any new read of the picture would fail and log "No png loaded". The
    // last checks expect neither to happen.
    ASSERT_TRUE(QDir(folder.path()).rename(QStringLiteral("res"), QStringLiteral("gone")));
    // Gives the control's rectangle in window coordinates, the space the recorded paint regions
    // use.
    const auto labelRect = [&](const char* name) {
        QWidget* c = control(name);
        return QRect(c->mapTo(&w, QPoint(0, 0)), c->size());
    };

    // One tick of the clock, a second later.
    auto* clock = control<CChronometer>("clock");
    // Fixed clock source. The tick below adds one second, so the clock text must read 00:00:01.
    qint64 seconds = 1'700'000'000;
    clock->SetClock([&seconds] { return seconds; });
    clock->StartClock();
    QApplication::processEvents();
    // Reset after StartClock, so the paint caused by starting the clock is not counted.
    recorder.painted = QRegion();
    recorder.paints = 0;
    seconds += 1;
    clock->Tick();
    ASSERT_EQ(clock->text(), QStringLiteral("00:00:01"));
    ASSERT_TRUE(waitUntil([&] { return recorder.paints > 0; }));
    QApplication::processEvents();
    // Subtracting the label leaves nothing, so no pixel outside the clock label was painted.
    EXPECT_EQ(recorder.painted.subtracted(labelRect("clock")), QRegion())
        << "painted " << recorder.painted.boundingRect().width() << "x"
        << recorder.painted.boundingRect().height();

    // A new reading of the rates.
    recorder.painted = QRegion();
    recorder.paints = 0;
    RateDisplay rates;
    rates.receive = {QStringLiteral("12.5"), QStringLiteral("Mbps")};
    rates.send = {QStringLiteral("3.2"), QStringLiteral("Mbps")};
    // New values for all four rate labels. The check below expects the union of those labels to
    // cover every painted pixel.
    w.ShowRates(rates);
    ASSERT_TRUE(waitUntil([&] { return recorder.paints > 0; }));
    QApplication::processEvents();
    QRegion rateLabels;
    for (const char* name : {"receiveRate", "receiveUnit", "sendRate", "sendUnit"}) {
        rateLabels += labelRect(name);
    }
    EXPECT_EQ(recorder.painted.subtracted(rateLabels), QRegion())
        << "painted " << recorder.painted.boundingRect().width() << "x"
        << recorder.painted.boundingRect().height();
    EXPECT_EQ(w.HomePage()->PictureReads(), readsBefore);
    EXPECT_EQ(logText().count(QStringLiteral("No png loaded")), missingBefore);
    w.removeEventFilter(&recorder);
}

TEST_F(MainWindowTest, AboutLayoutWithAndWithoutANewerVersion) {
    env.autoStart = false;
    for (bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "newer" : "none");
        UpgradeInfo info;
        info.newVersion = QStringLiteral("9.0.0");
        info.newer = newer;
        info.downloadUrl = QStringLiteral("http://x/setup");
        // The shared offer state is set before the window opens. Only the newer case should show
        // the new-version button.
        UpgradeOffer().OnMainWindowResult(info);
        CMainDlg& w = open();
        click("homeButton");
        w.OnCommand(CSkinDialog::ID_SKIN_ABOUT);
        const UiScale s = w.DialogScale();
        // Positions are measured from Y = Dy(180). Without a newer version the version label is 30
        // units above Y and the logo 70. With one they move up to 55 and 90, and the button sits
        // 35 above. Each is allowed 1 pixel of difference.
        const int Y = s.Dy(180);
        auto top = [&](const char* name) { return s.ToDevice(control(name)->geometry()).top(); };
        EXPECT_NEAR(top("versionLabel"), newer ? Y - s.Dy(55) : Y - s.Dy(30), 1);
        EXPECT_NEAR(top("aboutLogo"), newer ? Y - s.Dy(90) : Y - s.Dy(70), 1);
        EXPECT_NEAR(top("makerLabel"), Y + s.Dy(15), 1);
        EXPECT_NEAR(top("copyrightLabel"), Y + s.Dy(40), 1);
        EXPECT_EQ(visible("newVersionButton"), newer);
        if (newer) {
            EXPECT_NEAR(top("newVersionButton"), Y - s.Dy(35), 1);
        }
        EXPECT_FALSE(visible("privacyLink"));
        EXPECT_FALSE(visible("linkIcon"));
        EXPECT_EQ(text("makerLabel"), QStringLiteral("Tavix Networks"));
        EXPECT_EQ(text("versionLabel"),
                  QStringLiteral("Version %1").arg(QStringLiteral(QN_VERSION)));
        shot(&w, newer ? QStringLiteral("about-newer") : QStringLiteral("about"));
        // Leaving the page hides the new-version button again.
        click("homeButton");
        EXPECT_FALSE(visible("newVersionButton"));
        window.reset();
    }
    // An empty UpgradeInfo resets the shared offer state so later tests start without an offer.
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

// While connecting the button says Cancel and cancels; so does the notification area's menu,
// which offers it only then. Cancelled, the window is idle and Connect starts anew.
TEST_F(MainWindowTest, ConnectingIsCancelledFromTheButtonAndTheTray) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->State(), ConnectionState::Connecting);
    // The tray's cancel action is found under the window, so it is a descendant of it.
    QAction* cancel = w.findChild<QAction*>(QStringLiteral("cancelAction"));
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isVisible());

    // While Connecting the button reads Cancel, and the click cancels synchronously, so the state
    // is Idle right after it.
    QTest::mouseClick(control("connectButton"), Qt::LeftButton);
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_TRUE(workers->attempts[0]->cancelled.load());
    EXPECT_EQ(text("connectButton"), QStringLiteral("Connect"));
    // The tray follows at the end of the event loop's turn.
    QCoreApplication::processEvents();
    EXPECT_FALSE(cancel->isVisible());
    // The cancelled attempt's late result changes nothing.
    workers->connectPosts[0](0, QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(engine->State(), ConnectionState::Idle);

    QTest::mouseClick(control("connectButton"), Qt::LeftButton);
    ASSERT_EQ(engine->State(), ConnectionState::Connecting);
    QCoreApplication::processEvents();
    EXPECT_TRUE(cancel->isVisible());
    cancel->trigger();
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    // The second Connect made a second attempt, and the tray's cancel marks that one.
    EXPECT_TRUE(workers->attempts[1]->cancelled.load());
    // No route helper call was made in either attempt, since neither reached Connected.
    EXPECT_TRUE(workers->routeCalls.empty());
}

TEST_F(MainWindowTest, ConnectsByItselfShowsTheConnectionAndStops) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    EXPECT_EQ(engine->State(), ConnectionState::Connecting);
    EXPECT_EQ(text("connectButton"), QStringLiteral("Cancel"));
    EXPECT_TRUE(control("connectButton")->isEnabled());
    shot(&w, QStringLiteral("home-connecting"));

    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    EXPECT_EQ(text("connectButton"), QStringLiteral("Stop"));
    EXPECT_TRUE(control("connectButton")->isEnabled());
    EXPECT_TRUE(notice()->isVisible());
    EXPECT_EQ(notice()->text(), QStringLiteral("QuillNET is connected"));
    EXPECT_EQ(notice()->NoticeStyle(), CImageButtonAutoOffStyles::Success);
    EXPECT_TRUE(visible("clockIcon"));
    EXPECT_TRUE(visible("clock"));
    EXPECT_EQ(text("clock"), QStringLiteral("00:00:00"));

    // Rates: two readings a few seconds apart by the rate clock.
    int64_t now = 1'700'000'000'000;
    // The rate clock counts in milliseconds. Two monitor readings 2000 ms apart, whose two
    // counters grow by 800000 and 4000000, make both rate labels leave 0.
    engine->SetRateClock([&now] { return now; });
    ASSERT_EQ(workers->monitorPosts.size(), 1u);
    // The first reading gives the base that the second is compared with.
    workers->monitorPosts[0](kMonitorReading, QStringLiteral("1000,2000"), 0);
    QApplication::processEvents();
    now += 2000;
    workers->monitorPosts[0](kMonitorReading, QStringLiteral("801000,4002000"), 0);
    ASSERT_TRUE(waitUntil([&] { return text("receiveRate") != QStringLiteral("0"); }));
    EXPECT_NE(text("sendRate"), QStringLiteral("0"));
    shot(&w, QStringLiteral("home-connected"));

    // The clock and its icon only on Home.
    for (const char* page : {"settingButton", "logButton"}) {
        click(page);
        EXPECT_FALSE(visible("clockIcon"));
        EXPECT_FALSE(visible("clock"));
        shot(&w, page == std::string("settingButton") ? QStringLiteral("setting-connected")
                                                      : QStringLiteral("log-connected"));
        click("homeButton");
        EXPECT_TRUE(visible("clockIcon"));
        EXPECT_TRUE(visible("clock"));
    }

    // Stop hangs up and returns the window to Idle. The clock is hidden and the rates go back to 0
    // in Kbps.
    click("connectButton");
    EXPECT_EQ(engine->State(), ConnectionState::Idle);
    EXPECT_EQ(text("connectButton"), QStringLiteral("Connect"));
    EXPECT_FALSE(visible("clock"));
    EXPECT_FALSE(visible("clockIcon"));
    EXPECT_EQ(text("receiveRate"), QStringLiteral("0"));
    EXPECT_EQ(text("sendRate"), QStringLiteral("0"));
    EXPECT_EQ(text("receiveUnit"), QStringLiteral("Kbps"));
    shot(&w, QStringLiteral("home-idle"));

    // The Log page carries this run's lines in order.
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("Disconnected")); }));
    // Each wanted line must come after the previous match, and other lines may lie between them.
    // at counts how far along the list the page got.
    QStringList wanted = {"Start connecting", "Connected", "Stop", "Disconnected"};
    int at = 0;
    for (const QString& line : logPage()) {
        if (at < wanted.size() && line.endsWith(QLatin1Char(' ') + wanted[at])) {
            ++at;
        }
    }
    EXPECT_EQ(at, wanted.size()) << logPage().join('\n').toStdString();
    click("logButton");
    shot(&w, QStringLiteral("log"));
}

TEST_F(MainWindowTest, TimeoutIsRetriedOnceSilentlyThenShown) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    // The first timeout, code 12002, is retried at once with no notice, which adds a second
    // attempt.
    workers->connectPosts[0](12002, QString());
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 2u; }));
    EXPECT_EQ(engine->State(), ConnectionState::Connecting);
    EXPECT_FALSE(notice()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("Reconnect")); }));

    // The second timeout is not retried. The attempt count stays at two and the error notice shows
    // 2002 with its text.
    workers->connectPosts[1](12002, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Idle; }));
    EXPECT_EQ(workers->connectPosts.size(), 2u);
    EXPECT_TRUE(notice()->isVisible());
    EXPECT_EQ(notice()->text(),
              QStringLiteral("2002 Request time out. The network might be unavailable"));
    EXPECT_EQ(notice()->NoticeStyle(), CImageButtonAutoOffStyles::Error);
    EXPECT_EQ(text("connectButton"), QStringLiteral("Connect"));
    shot(&w, QStringLiteral("home-failed"));
}

TEST_F(MainWindowTest, LogListKeepsItsExtentAtTheWidestLine) {
    env.autoStart = false;
    open();
    click("logButton");
    CLogListBox* list = logList();
    // A line of 405 characters, far wider than the list's viewport.
    const QString wide = QStringLiteral("wide ") + QString(400, QLatin1Char('x'));
    WriteLogAndNotify(QStringLiteral("short"));
    WriteLogAndNotify(wide);
    WriteLogAndNotify(QStringLiteral("short again"));
    ASSERT_TRUE(waitUntil([&] { return logPageHas(QStringLiteral("short again")); }));
    int widest = 0;
    for (const QString& l : logPage()) {
        widest = std::max(widest, list->TextWidth(l));
    }
    // The horizontal extent equals the width of the widest row, whichever order the lines came in.
    EXPECT_EQ(list->HorizontalExtent(), widest);
    // The scroll range is large enough to reach the end of the widest line.
    EXPECT_GE(list->horizontalScrollBar()->maximum(), widest - list->viewport()->width());
    EXPECT_GT(list->horizontalScrollBar()->maximum(), 0);
    // Lines are shown without their line feed and nothing is dropped.
    for (const QString& l : logPage()) {
        EXPECT_FALSE(l.endsWith(QLatin1Char('\n')));
    }
}

TEST_F(MainWindowTest, LogListExtentFollowsLinesThatArriveWhileHidden) {
    env.autoStart = false;
    open();
    click("logButton");
    click("homeButton");
    CLogListBox* list = logList();
    ASSERT_FALSE(list->isVisible());
    // Wider and narrower lines in turn, the widest neither first nor last.
    const QList<int> lengths = {10, 120, 30, 300, 5, 250, 60};
    for (int i = 0; i < lengths.size(); ++i) {
        WriteLogAndNotify(QStringLiteral("hidden %1 ").arg(i) +
                          QString(lengths[i], QLatin1Char(i % 2 ? 'W' : 'i')));
    }
    const QString last = QStringLiteral("hidden %1 ").arg(lengths.size() - 1);
    // Waits until the last line has arrived, while the list is still hidden.
    ASSERT_TRUE(
        waitUntil([&] { return !logPage().isEmpty() && logPage().constLast().contains(last); }));
    click("logButton");
    ASSERT_TRUE(list->isVisible());
    int widest = 0;
    for (const QString& l : logPage()) {
        widest = std::max(widest, list->TextWidth(l));
    }
    EXPECT_EQ(list->HorizontalExtent(), widest);
    // The scroll bar's range may only be set after the list is laid out once it is shown, so the
    // test waits for it.
    ASSERT_TRUE(waitUntil([&] {
        return list->horizontalScrollBar()->maximum() >= widest - list->viewport()->width();
    }));
    EXPECT_GT(list->horizontalScrollBar()->maximum(), 0);
    // Every row is as wide as the widest line and one line high.
    const QSize row = list->RowSize();
    EXPECT_GE(row.width(), widest);
    // The first, middle and last rows must each have the row size: as wide as the widest line and
    // one line high.
    for (int i : {0, list->Count() / 2, list->Count() - 1}) {
        EXPECT_EQ(list->visualRect(list->model()->index(i, 0)).size(), row) << "row " << i;
    }
}

TEST_F(MainWindowTest, SignOutCancelReturnsAndConfirmRestarts) {
    CMainDlg& w = open();
    click("logButton");
    // Cancel: back to the Log page and its highlight; a second Sign out meanwhile does nothing.
    bool promptSeen = false, secondIgnored = false, sheetSeen = false;
    // Queued before the click. The prompt is modal, so the lambda runs while it is open, and
    // click() returns only after the lambda has cancelled it.
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return openPrompt() && openPrompt()->isVisible(); }));
        promptSeen = true;
        // A layer dialog must exist while the prompt is shown.
        sheetSeen = !w.findChildren<CLayerDlg*>().isEmpty();
        EXPECT_TRUE(w.SigningOut());
        EXPECT_EQ(w.CurrentPage(), CMainDlg::PageLog);
        EXPECT_TRUE(control<CImageButton>("signOutButton")->m_forcedPressed);
        EXPECT_FALSE(control<CImageButton>("logButton")->m_forcedPressed);
        CPromptDlg* before = openPrompt();
        // A second Sign out while the prompt is open must leave the same prompt in place.
        w.OnCommand(IDC_NAV_SIGNOUT);
        secondIgnored = openPrompt() == before;
        QTest::mouseClick(openPrompt()->CancelButton(), Qt::LeftButton);
    });
    click("signOutButton");
    EXPECT_TRUE(promptSeen);
    EXPECT_TRUE(sheetSeen);
    EXPECT_TRUE(secondIgnored);
    EXPECT_FALSE(w.SigningOut());
    EXPECT_EQ(w.CurrentPage(), CMainDlg::PageLog);
    EXPECT_TRUE(control<CImageButton>("logButton")->m_forcedPressed);
    EXPECT_FALSE(control<CImageButton>("signOutButton")->m_forcedPressed);
    EXPECT_TRUE(visible("logList"));
    EXPECT_TRUE(w.findChildren<CLayerDlg*>().isEmpty());
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(GetProfileString(kSettingsSection, QStringLiteral("Password")),
              QStringLiteral("secret-pw"));

    // Confirm: disconnected, password emptied, the client started again with -logout.
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return w.Engine()->State() == ConnectionState::Connected; }));
    int result = -1;
    // Records the code the window finishes with. It stays -1 if the window does not finish.
    QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return openPrompt() && openPrompt()->isVisible(); }));
        shot(&w, QStringLiteral("signout-sheet"));
        // Connected: the question says what signing out does to the connection.
        EXPECT_EQ(openPrompt()->QuestionLabel()->text(),
                  QStringLiteral("The VPN will disconnect. Sign out?"));
        QTest::mouseClick(openPrompt()->OkButton(), Qt::LeftButton);
    });
    click("signOutButton");
    EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
    EXPECT_GE(workers->hangUps, 1);
    EXPECT_EQ(GetProfileString(kSettingsSection, QStringLiteral("Password")), QString());
    // The restart runs this same program with -logout as its only argument.
    EXPECT_EQ(started, (QStringList{QCoreApplication::applicationFilePath(), "-logout"}));
    EXPECT_EQ(result, CSkinDialog::IDOK);
    // After confirming, the tray icon is removed.
    EXPECT_FALSE(tray()->IsAdded());
}

TEST_F(MainWindowTest, SignOutWhoseRestartFailsStaysOpen) {
    // The recorded restart reports failure.
    restartSucceeds = false;
    env.autoStart = false;
    CMainDlg& w = open();
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return openPrompt() && openPrompt()->isVisible(); }));
        // Not connected: the plain question, nothing about a connection.
        EXPECT_EQ(openPrompt()->QuestionLabel()->text(), QStringLiteral("Do you want to sign out ?"));
        QTest::mouseClick(openPrompt()->OkButton(), Qt::LeftButton);
    });
    click("signOutButton");
    // Program and one argument were recorded, so a restart was tried.
    EXPECT_EQ(started.size(), 2);
    EXPECT_TRUE(w.isVisible());
    // A failed restart leaves the window open and still signing out.
    EXPECT_TRUE(w.SigningOut());
    EXPECT_FALSE(tray()->IsAdded());
    // Without a tray icon the close button must not hide the window out of reach.
    EXPECT_FALSE(tray()->IsShown());
    // Close command, the same command the window's close button sends.
    w.OnCommand(CSkinDialog::IDCANCEL);
    EXPECT_TRUE(w.isVisible() || w.isMinimized());
}

TEST_F(MainWindowTest, ExitAndCloseEndTheWindowAfterShuttingTheEngineDown) {
    for (bool viaTray : {true, false}) {
        SCOPED_TRACE(viaTray ? "tray Exit" : "close message");
        // New workers in every round, so hangUps and connectPosts count only this round.
        workers = std::make_shared<FakeWorkers>();
        env.makeWorkers = [w = workers] { return w; };
        CMainDlg& w = open();
        workers->connectPosts[0](0, QString());
        ASSERT_TRUE(waitUntil([&] { return w.Engine()->State() == ConnectionState::Connected; }));
        int result = -1;
        QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
        if (viaTray) {
            trayAction("exitAction")->trigger();
        } else {
            w.close();
        }
        QApplication::processEvents();
        // Exit from the tray finishes with IDOK and closing the window with IDCANCEL. Both shut
        // the engine down first.
        EXPECT_EQ(result, viaTray ? CSkinDialog::IDOK : CSkinDialog::IDCANCEL);
        EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
        EXPECT_GE(workers->hangUps, 1);
        EXPECT_FALSE(tray()->IsAdded());
        // The tooltip and the open action show the idle state after shutdown.
        EXPECT_EQ(tray()->findChild<QSystemTrayIcon*>("notificationIcon")->toolTip(),
                  QStringLiteral("QuillNET: Not connected"));
        EXPECT_EQ(trayAction("openAction")->text(), QStringLiteral("Open QuillNET"));
        window.reset();
    }
}

TEST_F(MainWindowTest, HiddenWindowComesBackOnActivationAndTrayOpen) {
    env.autoStart = false;
    CMainDlg& w = open();
    w.hide();
    // The activation signal brings the hidden window back without any tray interaction.
    emit CActivation::Instance().ActivationRequested();
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    w.hide();
    trayAction("openAction")->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(w.isVisible());
    // Offscreen there is no notification area: the close button minimises instead of hiding.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        w.OnCommand(CSkinDialog::IDCANCEL);
        EXPECT_TRUE(w.isVisible());
    }
}

TEST_F(MainWindowTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    env.autoStart = false;
    // The autostart entry is written under XDG_CONFIG_HOME, which the test run must set.
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.isEmpty());
    const QString path = config + QStringLiteral("/autostart/quillnet.desktop");
    // Any entry left by an earlier run is removed, so the box starts unchecked.
    QFile::remove(path);
    open();
    click("settingButton");
    auto* box = control<QCheckBox>("autostartCheck");
    ASSERT_TRUE(box->isVisible());
    EXPECT_FALSE(box->isChecked());
    shot(window.get(), QStringLiteral("setting-autostart-off"));

    // On: the entry starts this very program, and the desktop's own checker finds nothing.
    click("autostartCheck");
    EXPECT_TRUE(box->isChecked());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString entry = QString::fromUtf8(file.readAll());
    file.close();
    // The entry must contain an Exec line that names this program's own path exactly.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=") +
                               QCoreApplication::applicationFilePath() + QLatin1Char('\n')))
        << entry.toStdString();
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    // desktop-file-validate exits with 0 and prints nothing when the entry has no errors or
    // warnings. It is given 30 seconds.
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(validate.readAll()).trimmed(), QString());
    EXPECT_FALSE(notice()->isVisible());
    shot(window.get(), QStringLiteral("setting-autostart-on"));

    // Off: the entry is gone.
    click("autostartCheck");
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(QFile::exists(path));

    // The page shows the file as it is whenever it opens.
    struct Case {
        const char* name;
        QByteArray content;  // empty: no file
        bool checked;
    };
    // A valid entry without a Hidden key, as the desktop would write one.
    const QByteArray head = "[Desktop Entry]\nType=Application\nName=QuillNET\nExec=quillnet\n";
    const Case cases[] = {
        {"written elsewhere", head, true},
        {"hidden by the desktop's settings", head + "Hidden=true\n", false},
        {"removed elsewhere", QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaving the page and opening it again makes the page read the file again. An entry with
        // Hidden=true counts as off.
        click("homeButton");
        QFile::remove(path);
        if (!c.content.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        click("settingButton");
        EXPECT_EQ(box->isChecked(), c.checked);
    }

    // A folder that cannot be made: the reason in the notice bar, the box stays off.
    const QString folder = config + QStringLiteral("/autostart");
    // A plain file put where the folder should be makes creating the folder fail.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // The notice names the home folder "~"; the log keeps the whole path.
    const QByteArray home = qgetenv("HOME");
    // HOME points at g_home only for this click, so the notice shortens the path under it to "~".
    // The log keeps the full path.
    qputenv("HOME", g_home.toUtf8());
    click("autostartCheck");
    qputenv("HOME", home);
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(notice()->isVisible());
    EXPECT_EQ(notice()->text(),
              QStringLiteral("Cannot turn on start at login: ~/config/autostart (or a folder "
                             "above it) is not a folder"));
    EXPECT_TRUE(logText().contains(QStringLiteral("Cannot turn on start at login: ") + folder +
                                   QStringLiteral(" (or a folder above it) is not a folder")));
    shot(window.get(), QStringLiteral("setting-autostart-failed"));
    // Removes the blocking file so later runs can create the folder.
    QFile::remove(folder);
}

TEST_F(MainWindowTest, PasswordChangeAgainstTheOrchestrator) {
    env.autoStart = false;
    QTemporaryDir dir;
    // The simulator keeps the account's password; first one scripted failure without a key,
    // then one whose "i18nKey" is empty.
    const Json scenario = {
        {"accounts", Json::array({{{"customerId", "cust1"},
                                   {"accountName", "alice@example.com"},
                                   {"password", "oldpw"}}})},
        {"answers",
         Json::array(
             {{{"path", "/api/mobile/v1/setpassword"}, {"times", 1}, {"status", 500}, {"body", ""}},
              {{"path", "/api/mobile/v1/setpassword"},
               {"times", 1},
               {"status", 400},
               {"body", {{"i18nKey", ""}}}}})}};
    // Starts the orchestrator simulator with the scenario. The test stops and prints its output if
    // the simulator is not running.
    COrchsim sim(dir, QStringLiteral("pw"), scenario);
    ASSERT_TRUE(sim.Running()) << sim.Output().toStdString();
    // Sign-in and password requests go to the simulator, whose account has the password oldpw.
    WriteProfileString(kSettingsSection, QStringLiteral("AuthUrl"),
                       sim.Url() + QStringLiteral("/api/mobile/v2/auth"));
    CMainDlg& w = open();
    click("settingButton");
    struct Case {
        const char* name;
        const char* oldPw;
        const char* newPw;
        const char* confirm;
        const char* notice;
        int style;
        bool sent;
        const char* stored;  // the stored password afterwards
    };
    // "12345" (5 characters) and the 17-character password fail the length rule locally. The case
    // mismatch is found locally too, so none of the three is sent. " newpas" is 7 characters with
    // its blank. Failures use style 0 and the change uses style 3.
    const Case cases[] = {
        {"short", "old", "12345", "12345", "Invalid new password", 0, false, "secret-pw"},
        {"case differs", "old", "Abcdef", "abcdef", "The passwords entered don't match", 0, false,
         "secret-pw"},
        {"17 long", "old", "12345678901234567", "12345678901234567", "Invalid new password", 0,
         false, "secret-pw"},
        {"500 empty", "oldpw", "newpass1", "newpass1", "2003 Can not resolve server address", 0,
         true, "secret-pw"},
        // An empty key says nothing: the general text, never an empty red bar.
        {"empty i18nKey", "oldpw", "newpass1", "newpass1", "2003 Can not resolve server address", 0,
         true, "secret-pw"},
        {"i18nKey", "wrong", "newpass1", "newpass1", "password.wrong", 0, true, "secret-pw"},
        // The next automatic sign-in uses the new password, as it was sent.
        {"changed, leading blank counted", "oldpw", " newpas", " newpas", "Password changed", 3,
         true, "newpas"},
    };
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Field values in the order of kFields: old, new, confirm.
        const char* values[3] = {c.oldPw, c.newPw, c.confirm};
        for (int i = 0; i < 3; ++i) {
            auto* e = control<CImageEdit>(kFields[i]);
            e->SetValue(QString::fromUtf8(values[i]));
        }
        // The notice is hidden first, so the wait below sees the notice brought by this request.
        notice()->hide();
        click("saveButton");
        // A sent request is answered by the simulator asynchronously, so the test waits for the
        // notice.
        if (c.sent) {
            ASSERT_TRUE(waitUntil([&] { return notice()->isVisible(); }));
        }
        EXPECT_TRUE(notice()->isVisible());
        EXPECT_EQ(notice()->text(), QString::fromUtf8(c.notice));
        EXPECT_EQ(notice()->NoticeStyle(), c.style);
        if (c.sent) {
            ++requests;
        }
        // The simulator's request count rises by one for each sent case and not for local
        // failures.
        EXPECT_EQ(sim.Requests().size(), requests);
        // The fields keep their contents.
        EXPECT_EQ(control<CImageEdit>("newPasswordEdit")->text(), QString::fromUtf8(c.newPw));
        EXPECT_EQ(GetProfileString(kSettingsSection, QStringLiteral("Password")),
                  QString::fromUtf8(c.stored));
    }
    // The blank counted for the length rule and was not sent.
    ASSERT_EQ(sim.Requests().size(), 4u);
    // The body ends with the password without its leading blank, the same value that was stored.
    EXPECT_TRUE(RecordedBody(sim.Requests().back()).endsWith("&newPassword=newpas"))
        << RecordedBody(sim.Requests().back()).toStdString();
    shot(&w, QStringLiteral("setting-changed"));
    // Going Home empties the fields.
    click("homeButton");
    // After going Home the old-password field is empty, or shows its cue.
    EXPECT_TRUE(control<CImageEdit>("oldPasswordEdit")->text().isEmpty() ||
                control<CImageEdit>("oldPasswordEdit")->ShowingCue());
}

namespace {

void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // Truncates so a shorter signature or script fully replaces the earlier file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

}  // namespace

TEST_F(MainWindowTest, AcceptedUpgradeDisconnectsOnlyForAStartedInstaller) {
    // The check reports a newer version; the offer comes 1 s later and is accepted. A refused
    // installer, or one whose authorisation was dismissed or could not be had, is explained and
    // leaves the client connected in the tray with Connect working; only a verified installer
    // that pkexec started takes the tunnel down and ends the window. The window's own pkexec
    // launcher runs a pkexec of the test's own.
    const struct {
        const char* name;
        bool key;
        bool goodSignature;
        FakePkexec::Answer pkexec;
        const char* notice;  // nullptr: the installer starts
    } cases[] = {
        {"no update key", false, true, FakePkexec::Answer::Authorised,
         "The new version was not installed: no update key is configured"},
        {"bad signature", true, false, FakePkexec::Answer::Authorised,
         "The new version was not installed: its signature does not match"},
        {"authorisation dismissed", true, true, FakePkexec::Answer::Refused,
         "The new version was not installed: authorisation refused"},
        {"no authorisation", true, true, FakePkexec::Answer::NoAuthority,
         "The new version was not installed: no authorisation"},
        {"verified and authorised", true, true, FakePkexec::Answer::Authorised, nullptr},
    };
    // The deployment is saved here so the test can restore it after changing the update key.
    const DeploymentConfig deployment = Deployment();
    UpgradeInfo info;
    info.currentVersion = QStringLiteral(QN_VERSION);
    info.newVersion = QStringLiteral("9.1.0");
    info.releaseNote = QStringLiteral("Faster\nSafer");
    info.checkPeriod = 30;
    info.downloadUrl = QStringLiteral("http://127.0.0.1:9/setup");
    info.newer = true;
    // The upgrade check is a worker that at once sends a result announcing a newer version 9.1.0.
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
    // Runs the real upgrade dialog and clicks its upgrade button from a queued lambda. Only the
    // first offer of the window is saved as a picture.
    env.runUpgradeDialog = [&](const UpgradeInfo& shown, QWidget* owner) {
        offered.push_back(shown);
        CCheckUpgradeDlg dlg(shown, owner);
        QTimer::singleShot(0, &dlg, [&] {
            waitUntil([&] { return dlg.isVisible(); });
            if (window && offered.size() == 1) {
                shot(window.get(), QStringLiteral("upgrade-sheet"));
            }
            QTest::mouseClick(dlg.UpgradeButton(), Qt::LeftButton);
        });
        return dlg.exec() == CSkinDialog::IDOK;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A test pkexec that gives this case's answer to the window's launcher.
        FakePkexec pkexec(c.pkexec);
        PrivilegedSide privileged(QN_INSTALL_HELPER_BUILT);
        ASSERT_TRUE(QDir().mkpath(DataFolder()));
        // The installer keeps running for a while: the window must not wait for it.
        WriteBytes(InstallerPath(), pkexec.InstallerScript(600));
        const QString key = SignWithNewKey(DataFolder(), InstallerPath());
        ASSERT_FALSE(key.isEmpty());
        ASSERT_TRUE(privileged.SetKey(key));
        if (!c.goodSignature) {
            // The signature file is overwritten, so it no longer belongs to the installer.
            WriteBytes(InstallerSignaturePath(), QByteArray(64, '\0'));
        }
        DeploymentConfig withKey = deployment;
        // An empty public key stands for the case with no update key configured.
        withKey.updatePublicKey = c.key ? key : QString();
        SetDeployment(withKey);
        env.installerLauncher = std::make_shared<CPkexecLauncher>();
        workers = std::make_shared<FakeWorkers>();
        env.makeWorkers = [w = workers] { return w; };
        // Clears offers left from earlier rounds, so this window's own check makes the offer.
        UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
        offered.clear();

        CMainDlg& w = open();
        int result = -1;
        QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
        // The offer timer must be running before the connection succeeds. The offer then comes
        // once connected.
        ASSERT_TRUE(waitUntil([&] { return timerActive("upgradeOfferTimer"); }));
        workers->connectPosts[0](0, QString());
        ASSERT_TRUE(waitUntil([&] { return !offered.empty(); }));
        EXPECT_EQ(offered[0].newVersion, QStringLiteral("9.1.0"));
        EXPECT_EQ(text("newVersionButton"), QStringLiteral("Discover A New Version V9.1.0"));
        EXPECT_TRUE(waitUntil([&] {
            return logPageHas(QStringLiteral("The path of new version is ") + DataFolder());
        }));
        if (c.notice) {
            ASSERT_TRUE(waitUntil([&] { return notice()->text() == QString::fromUtf8(c.notice); }));
            EXPECT_TRUE(notice()->isVisible());
            EXPECT_EQ(notice()->NoticeStyle(), CImageButtonAutoOffStyles::Error);
            shot(&w, QStringLiteral("upgrade-not-started"));
            EXPECT_TRUE(pkexec.InstallerArguments().isEmpty());
            EXPECT_EQ(w.Engine()->State(), ConnectionState::Connected);
            EXPECT_EQ(workers->hangUps, 0);
            EXPECT_TRUE(tray()->IsAdded());
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(timerActive("upgradeCheckTimer"));
            // Connect/Stop goes on working.
            click("connectButton");
            EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
            click("connectButton");
            EXPECT_EQ(w.Engine()->State(), ConnectionState::Connecting);
            // Connect after Stop made the second attempt in this round's workers.
            EXPECT_EQ(workers->connectPosts.size(), 2u);
        } else {
            ASSERT_TRUE(waitUntil([&] { return result != -1; }));
            EXPECT_EQ(result, CSkinDialog::IDOK);
            // Root's verified copy runs, with its argument, and still runs.
            EXPECT_EQ(pkexec.InstallerArguments(), "/NORESTART");
            EXPECT_TRUE(pkexec.InstallerRunning());
            EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
            EXPECT_GE(workers->hangUps, 1);
            EXPECT_FALSE(tray()->IsAdded());
        }
        // Cleanup for the next round: the window, the launcher, the installer and its signature.
        window.reset();
        env.installerLauncher.reset();
        QFile::remove(InstallerPath());
        QFile::remove(InstallerSignaturePath());
    }
    SetDeployment(deployment);
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

TEST_F(MainWindowTest, OfferShownAtSignInWaitsForTheAboutButton) {
    UpgradeInfo info;
    info.newVersion = QStringLiteral("9.2.0");
    info.newer = true;
    info.downloadUrl = QStringLiteral("http://127.0.0.1:9/setup");
    // The same version was already offered and declined at sign-in.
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
    // Counts the dialog's runs and declines every offer.
    env.runUpgradeDialog = [&](const UpgradeInfo&, QWidget*) {
        ++runs;
        return false;
    };
    CMainDlg& w = open();
    // The main window's own check brings the same result: no automatic offer, but the About
    // page's button names it and offers it on demand.
    ASSERT_TRUE(waitUntil([&] { return timerActive("upgradeOfferTimer"); }));
    ASSERT_TRUE(waitUntil([&] { return timerActive("upgradeCheckTimer"); }));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(text("newVersionButton"), QStringLiteral("Discover A New Version V9.2.0"));
    // Opens the About page by the same id the page test finds on the title bar's About button.
    w.OnCommand(46024);
    ASSERT_TRUE(visible("newVersionButton"));
    shot(&w, QStringLiteral("about-offer"));
    // The button offers the version on demand, and the dialog runs once.
    click("newVersionButton");
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(timerActive("upgradeCheckTimer"));
    UpgradeOffer().OnMainWindowResult(UpgradeInfo{});
}

TEST_F(MainWindowTest, RateReadingsShowWhole) {
    env.autoStart = false;
    CMainDlg& w = open();
    // Font of the design's height 30, the size rate labels should keep for usual readings.
    const QFont design = MainFonts::OfHeight(w.font(), w.DialogScale(), 30);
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
        for (const char* id : {"receiveRate", "sendRate"}) {
            auto* l = control<QLabel>(id);
            // The text's advance must fit the label's content width, so no digit is cut off.
            EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()),
                      l->contentsRect().width())
                << id;
            // Usual readings keep (nearly) the design's size.
            if (l->text().size() <= 5) {
                EXPECT_GE(l->font().pixelSize(), design.pixelSize() * 4 / 5) << id;
            }
        }
        EXPECT_EQ(text("receiveUnit"), QString::fromUtf8(c.unit));
        // Only the first case renders the label alone. A pixel in column 0 whose green is below
        // 230 counts as ink at the left edge.
        if (QString::fromUtf8(c.receive) == QStringLiteral("400.0")) {
            // Nothing of the number touches the label's left edge: no digit is cut there.
            const QImage img = render(control("receiveRate"));
            bool inkAtLeft = false;
            for (int y = 0; y < img.height(); ++y) {
                inkAtLeft |= qGreen(img.pixel(0, y)) < 230;
            }
            EXPECT_FALSE(inkAtLeft);
            shot(&w, QStringLiteral("rates-wide"));
        }
    }
}

TEST_F(MainWindowTest, NavigationTextSitsBelowItsIcon) {
    env.autoStart = false;
    CMainDlg& w = open();
    const UiScale s = w.DialogScale();
    for (const char* id : kNav) {
        SCOPED_TRACE(id);
        auto* b = control<CImageButton>(id);
        const QImage img = render(b);
        // White text on green: the rows holding text ink.
        int first = -1, last = -1;
        // Scans rows top to bottom. A row counts as soon as one pixel has red, green and blue
        // above 200, which covers the text and the icon's white strokes.
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) {
                    if (first < 0) {
                        first = y;
                    }
                    last = y;
                    break;
                }
            }
        }
        ASSERT_GE(first, 0);
        // Bottom of the icon in the button's own pixels.
        const int iconBottom = b->ImageOffset().y() + b->ImageSize().height();
        // The icon's own white strokes are above its bottom; the text starts below it and is
        // centred in the button below the 20-unit offset.
        int textTop = -1;
        // The text's top is the first row from the icon's bottom downward that holds near-white
        // ink.
        for (int y = iconBottom; y <= last && textTop < 0; ++y) {
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) {
                    textTop = y;
                    break;
                }
            }
        }
        ASSERT_GE(textTop, 0);
        EXPECT_GE(textTop, iconBottom);
        EXPECT_LE(last, img.height() - 1);
        const double centre = (textTop + last) / 2.0;
        // The text's middle should lie halfway between Dy(20) and the button's height, within 3
        // device pixels per dpr. For example, a height of 60 with Dy(20) = 20 gives 40.
        const double wanted = (s.Dy(20) + img.height()) / 2.0;
        EXPECT_NEAR(centre, wanted, 3 * s.dpr) << textTop << ".." << last;
        EXPECT_EQ(b->m_textOffset, QPoint(0, s.Dy(20)));
    }
    shot(&w, QStringLiteral("navigation"));
}
