// What a screen reader meets, read from the accessibility bus: an AT-SPI listener (run by
// a11y-session.sh) records every event the client sends, and the tests look at the recording.
// Password characters never travel (the main window's and the sign-in dialog's fields), state
// changes, notices and sign-in errors arrive as notifications in order (what a
// screen reader reads out when one appears), and the keyboard focus stays on Connect.

#include <algorithm>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>

#include "MainWindowSupport.h"
#include "common/Announcer.h"
#include "common/ImageEdit.h"
#include "core/SecretStore.h"
#include "engine/EngineTypes.h"
#include "ui/HomePage.h"
#include "ui/LoginDlg.h"

using namespace mainwin_test;

namespace {

struct AtspiEvent {
    QString type;
    int detail1 = 0;
    QString data;
    QString name;
    QString role;
};

QDebug operator<<(QDebug d, const AtspiEvent& e) {
    d.nospace() << e.type << " " << e.detail1 << " data=" << e.data << " name=" << e.name
                << " role=" << e.role;
    return d;
}

// The recording so far.
QList<AtspiEvent> ReadEvents() {
    QList<AtspiEvent> events;
    QFile file(qEnvironmentVariable("QN_ATSPI_EVENTS"));
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty()) {
            continue;
        }
        events.append({o.value("type").toString(), o.value("detail1").toInt(),
                       o.value("data").toString(), o.value("name").toString(),
                       o.value("role").toString()});
    }
    return events;
}

QString Dump(const QList<AtspiEvent>& events) {
    QString out;
    QDebug d(&out);
    for (const AtspiEvent& e : events) {
        d << e << "\n";
    }
    return out;
}

// The texts announced, in the order they were sent: the new names of notification objects, as
// each name change carries it (what a screen reader's cache holds when the object then shows),
// kept only when the object then shows before its name changes again (what makes a screen
// reader read it out).
QStringList Announced(const QList<AtspiEvent>& events) {
    QStringList out;
    QString pending;
    for (const AtspiEvent& e : events) {
        if (e.role != QLatin1String("notification")) {
            continue;
        }
        if (e.type == QLatin1String("object:property-change:accessible-name")) {
            pending = e.data;
        } else if (e.type == QLatin1String("object:state-changed:showing") && e.detail1 == 1 &&
                   !pending.isEmpty()) {
            out << pending;
            pending.clear();
        }
    }
    return out;
}

// True when `part` appears in `whole` in the same order (other texts may come between).
bool InOrder(const QStringList& part, const QStringList& whole) {
    qsizetype at = 0;
    for (const QString& text : whole) {
        if (at < part.size() && text == part.at(at)) {
            ++at;
        }
    }
    return at == part.size();
}

class Accessibility : public MainWindowTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QN_ATSPI_EVENTS")) {
            GTEST_SKIP() << "runs inside a11y-session.sh";
        }
        MainWindowTest::SetUp();
        WarmUp();
    }

    // The bridge learns which events a listener wants from the accessibility registry, after
    // the program started; until then events are dropped. Waits until a text change and a
    // notification of a window of its own arrive.
    static void WarmUp() {
        static bool warm = false;
        if (warm) {
            return;
        }
        QWidget window;
        auto* field = new QLineEdit(&window);
        auto* announcer = new CAnnouncer(&window);
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
        int round = 0;
        warm = waitUntil(
            [&] {
                const QString word = QStringLiteral("warm%1").arg(++round);
                field->setText(word);
                announcer->Announce(word);
                QDeadlineTimer pass(500);
                while (!pass.hasExpired()) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    bool text = false;
                    bool shown = false;
                    for (const AtspiEvent& e : ReadEvents()) {
                        text = text || (e.type.startsWith(QLatin1String("object:text-changed")) &&
                                        e.data.contains(word));
                        shown = shown || (e.type == QLatin1String("object:state-changed:showing") &&
                                          e.role == QLatin1String("notification"));
                    }
                    if (text && shown) {
                        return true;
                    }
                }
                return false;
            },
            60000);
        ASSERT_TRUE(warm) << "no events arrive from the accessibility bridge";
    }

    // Waits until every event sent so far has been recorded: a marker sent now arrives after
    // them. Returns the recording.
    QList<AtspiEvent> Settle(QWidget* window) {
        QList<AtspiEvent> events;
        // Two rounds: a marker shown after the first one arrived comes after everything sent
        // before it.
        for (int round = 0; round < 2; ++round) {
            const QString name = QStringLiteral("marker %1").arg(++s_markers);
            auto* marker = new QLabel(name, window);
            marker->setAccessibleName(name);
            marker->setGeometry(0, 0, 1, 1);
            marker->show();
            waitUntil([&] {
                events = ReadEvents();
                for (const AtspiEvent& e : events) {
                    if (e.name == name || e.data == name) {
                        return true;
                    }
                }
                return false;
            });
        }
        return events;
    }

    // Markers are numbered across the tests of a run: the recording holds every test's events.
    static inline int s_markers = 0;
};

// Types `secret` into the three password fields of the password change (every CImageEdit
// hiding its text goes through the same filter) and erases a character.
TEST_F(Accessibility, NoPasswordCharacterReachesTheAccessibilityBus) {
    const QString secret = QStringLiteral("Zq9Kx7Wv");
    env.autoStart = false;
    CMainDlg& w = open();
    click("settingButton");
    int fields = 0;
    for (CImageEdit* field : w.findChildren<CImageEdit*>()) {
        if (field->echoMode() != QLineEdit::Normal && field->isVisible()) {
            field->setFocus();
            QTest::keyClicks(field, secret);
            QTest::keyClick(field, Qt::Key_Backspace);
            ++fields;
        }
    }
    EXPECT_EQ(fields, 3);
    const QList<AtspiEvent> events = Settle(&w);

    // The recording holds what each event carried; the listener may look an object up only
    // after it went, so only the events' own data is judged.
    int typed = 0;
    const QString mask(1, QChar(0x25CF));
    for (const AtspiEvent& e : events) {
        for (qsizetype i = 0; i + 2 < secret.size(); ++i) {
            EXPECT_FALSE(e.data.contains(secret.mid(i, 3)) || e.name.contains(secret.mid(i, 3)))
                << qPrintable(Dump({e}));
        }
        if (e.type.startsWith(QLatin1String("object:text-changed"))) {
            for (QChar c : e.data) {
                EXPECT_FALSE(secret.contains(c)) << qPrintable(Dump({e}));
            }
            typed += e.data == mask ? 1 : 0;
        }
    }
    // The typing itself is heard (as mask characters).
    EXPECT_GE(typed, fields * secret.size()) << qPrintable(Dump(events));
}

// Every state the connection goes through is read out as the status line shows it, and so are
// the notices, in the order they came: connecting with each step, connected, the tunnel lost and
// reconnecting, and an attempt that failed. The bridge's name-change event names only the object,
// so a listener (a screen reader too) reads the text when the event reaches it: each step waits
// until the listener heard what the window shows before the next one changes it, as a user hears
// one change after the other. The announcements are compared with the texts the window showed.
TEST_F(Accessibility, StateChangesAndNoticesAreAnnouncedInOrder) {
    env.autoStart = false;
    env.engineTimings.routeRetryMs = {};
    CMainDlg& w = open();
    CHomePage* home = w.HomePage();
    const qsizetype start = Settle(&w).size();

    struct Step {
        const char* name;
        std::function<void()> go;
        const char* line;  // the status line starts with this
    };
    const std::vector<Step> steps = {
        {"connect", [&] { w.OnCommand(IDC_CONNECT); }, "Connecting: asking for a session"},
        {"gateway", [&] { workers->connectPosts.back()(ConnectResult::kWaitingForGateway, {}); },
         "Connecting: waiting for the gateway"},
        {"dialing", [&] { workers->connectPosts.back()(ConnectResult::kDialing, {}); },
         "Connecting: dialing"},
        {"connected", [&] { workers->connectPosts.back()(0, {}); }, "Connected"},
        {"lost", [&] { workers->monitorPosts.back()(kMonitorTunnelLost, {}, 0); },
         "Connection lost, reconnecting: asking for a session"},
        {"reconnected", [&] { workers->connectPosts.back()(0, {}); }, "Connected"},
        {"failed",
         [&] {
             w.OnCommand(IDC_CONNECT);  // stop
             w.OnCommand(IDC_CONNECT);  // connect again
             workers->connectPosts.back()(RasError::kAuthenticationFailure, {});
         },
         "Not connected: "},
    };
    QStringList shown;  // what the window showed, in order
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const qsizetype from = ReadEvents().size();
        const QString before = notice()->isVisible() ? notice()->text() : QString();
        step.go();
        ASSERT_TRUE(waitUntil([&] {
            return home->Status().line.startsWith(QLatin1String(step.line)) &&
                   text("statusLine") == home->Status().line;
        })) << qPrintable(home->Status().line);
        QStringList now;
        // A notice the step brought (the bar shows another text, or shows anew).
        if (notice()->isVisible() && notice()->text() != before) {
            now << notice()->text();
        }
        now << text("statusLine");
        shown << now;
        // Bounded: what is never heard fails below.
        waitUntil([&] {
            const QStringList heard = Announced(ReadEvents().mid(from));
            return std::all_of(now.begin(), now.end(),
                               [&](const QString& t) { return heard.contains(t); });
        }, 10000);
    }
    const QList<AtspiEvent> events = Settle(&w).mid(start);
    const QStringList heard = Announced(events);
    // The failure's reason is in both the last notice and the status line.
    ASSERT_TRUE(shown.last().startsWith(QLatin1String("Not connected: "))) << qPrintable(
        shown.join(" | "));
    EXPECT_GE(shown.size(), qsizetype(steps.size()));
    EXPECT_TRUE(InOrder(shown, heard)) << "shown: " << qPrintable(shown.join(" | "))
                                       << "\nheard: " << qPrintable(heard.join(" | "));
}

// A screen reader reads an announcement's text when the event reaches it, which may be after
// the next change (the name-change event names only the object). States that follow each other
// faster than that (the connecting steps on a quick network) are still heard each with its own
// text, once, in order: here the steps go on as soon as the window shows each one, and the
// status lines heard are compared with the ones shown.
TEST_F(Accessibility, QuickStateChangesAreHeardEachWithItsOwnText) {
    env.autoStart = false;
    CMainDlg& w = open();
    CHomePage* home = w.HomePage();
    const qsizetype start = Settle(&w).size();
    const std::vector<std::pair<std::function<void()>, const char*>> steps = {
        {[&] { w.OnCommand(IDC_CONNECT); }, "Connecting: asking for a session"},
        {[&] { workers->connectPosts.back()(ConnectResult::kWaitingForGateway, {}); },
         "Connecting: waiting for the gateway"},
        {[&] { workers->connectPosts.back()(ConnectResult::kDialing, {}); },
         "Connecting: dialing"},
        {[&] { workers->connectPosts.back()(0, {}); }, "Connected"},
        {[&] { w.OnCommand(IDC_CONNECT); }, "Not connected"},
    };
    QStringList shown;
    for (const auto& [go, line] : steps) {
        go();
        ASSERT_TRUE(waitUntil([&, line = line] {
            return home->Status().line == QLatin1String(line) &&
                   text("statusLine") == home->Status().line;
        })) << qPrintable(home->Status().line);
        shown << text("statusLine");
    }
    QStringList heard;
    for (const QString& t : Announced(Settle(&w).mid(start))) {
        if (shown.contains(t)) {  // the status lines, not the notices
            heard << t;
        }
    }
    EXPECT_EQ(heard.join(" | ").toStdString(), shown.join(" | ").toStdString());
}

// A sign-in error is read out as the dialog shows it, and the password typed into the sign-in
// dialog never travels: its characters arrive as mask characters only.
TEST_F(Accessibility, SignInErrorIsAnnouncedAndItsPasswordNeverTravels) {
    const QString secret = QStringLiteral("Zq9Kx7Wv");
    // A consented account and no keyring: the dialog opens without a question of its own.
    WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 1);
    WriteProfileString(kSettingsSection, QStringLiteral("Password"), QString());
    SetProcessSecretVault(std::make_unique<SecretVault>(nullptr, [](const QString&) {}));
    CLoginDlg dlg(false);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const qsizetype start = Settle(&dlg).size();

    CImageEdit* password = dlg.PasswordEdit();
    password->setFocus();
    password->selectAll();
    QTest::keyClicks(password, secret);
    QTest::keyClick(password, Qt::Key_Backspace);
    // A customer ID too long for the form: the dialog refuses it before anything is sent.
    dlg.CustomerIdEdit()->SetValue(QString(65, QLatin1Char('1')));
    QTest::mouseClick(dlg.LoginButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dlg.NoticeBar()->isVisible(); }));
    const QString error = dlg.NoticeBar()->text();
    EXPECT_EQ(error, QStringLiteral("Invalid customer ID"));

    const QList<AtspiEvent> events = Settle(&dlg).mid(start);
    EXPECT_TRUE(Announced(events).contains(error)) << qPrintable(Dump(events));
    int typed = 0;
    const QString mask(1, QChar(0x25CF));
    for (const AtspiEvent& e : events) {
        for (qsizetype i = 0; i + 2 < secret.size(); ++i) {
            EXPECT_FALSE(e.data.contains(secret.mid(i, 3)) || e.name.contains(secret.mid(i, 3)))
                << qPrintable(Dump({e}));
        }
        if (e.type.startsWith(QLatin1String("object:text-changed"))) {
            for (QChar c : e.data) {
                EXPECT_FALSE(secret.contains(c)) << qPrintable(Dump({e}));
            }
            typed += e.data == mask ? 1 : 0;
        }
    }
    // The typing itself is heard (as mask characters).
    EXPECT_GE(typed, secret.size()) << qPrintable(Dump(events));
}

// The window manager learns that the main window has one size: its size hints give equal
// minimum and maximum sizes, so it is never maximised or resized out of its layout.
TEST_F(Accessibility, MainWindowCarriesFixedSizeHints) {
    env.autoStart = false;
    CMainDlg& w = open();
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w.winId()),
                                          QStringLiteral("WM_NORMAL_HINTS")});
    ASSERT_TRUE(xprop.waitForFinished(20000));
    const QString hints = QString::fromUtf8(xprop.readAllStandardOutput());
    const QRegularExpression minimum(QStringLiteral("minimum size: (\\d+) by (\\d+)"));
    const QRegularExpression maximum(QStringLiteral("maximum size: (\\d+) by (\\d+)"));
    const QRegularExpressionMatch min = minimum.match(hints);
    const QRegularExpressionMatch max = maximum.match(hints);
    ASSERT_TRUE(min.hasMatch() && max.hasMatch()) << qPrintable(hints);
    EXPECT_EQ(min.captured(1), max.captured(1)) << qPrintable(hints);
    EXPECT_EQ(min.captured(2), max.captured(2)) << qPrintable(hints);
    EXPECT_GT(min.captured(1).toInt(), 0);
}

}  // namespace
