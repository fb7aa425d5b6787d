// The main window under a real window manager (openbox on Xvfb, started by mainwin-wm-test.sh),
// looked at from outside with xprop and xwininfo: a second start of quillnet brings back a
// minimised window and puts it in front, and the window opens where the user left it, on a
// screen that is there.

#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include "MainWindowSupport.h"
#include "app/SingleInstance.h"
#include "ui/QuillnetApp.h"

using namespace mainwin_test;

namespace {

QString RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// "Normal" or "Iconic", as the window manager says in the window's WM_STATE.
QString WmState(WId id) {
    const QString out = RunTool("xprop", {"-id", QString::number(id), "WM_STATE"});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("window state: (\\w+)")).match(out);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The window ids a root-window property lists (the window manager keeps them).
QList<qulonglong> RootWindows(const char* property) {
    QList<qulonglong> ids;
    const QString out = RunTool("xprop", {"-root", QString::fromLatin1(property)});
    const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    for (auto it = hex.globalMatch(out); it.hasNext();) {
        ids << it.next().captured(0).toULongLong(nullptr, 16);
    }
    return ids;
}

qulonglong ActiveWindow() {
    const QList<qulonglong> ids = RootWindows("_NET_ACTIVE_WINDOW");
    return ids.isEmpty() ? 0 : ids.first();
}

// The client window at the top of the window manager's stacking order.
qulonglong TopWindow() {
    const QList<qulonglong> ids = RootWindows("_NET_CLIENT_LIST_STACKING");
    return ids.isEmpty() ? 0 : ids.last();
}

// The window's rectangle on the screen, as the X server has it.
QRect OnScreen(WId id) {
    const QString out = RunTool("xwininfo", {"-id", QString::number(id)});
    auto value = [&](const char* label) {
        const QRegularExpressionMatch m =
            QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(out);
        return m.hasMatch() ? m.captured(1).toInt() : INT_MIN;
    };
    return QRect(value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"),
                 value("Height"));
}

// Where the window asked the window manager to put it (its WM_NORMAL_HINTS), before the
// window manager applied rules of its own.
QPoint AskedPosition(WId id) {
    const QString out = RunTool("xprop", {"-id", QString::number(id), "WM_NORMAL_HINTS"});
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("specified location: (-?\\d+), (-?\\d+)")).match(out);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt())
                        : QPoint(INT_MIN, INT_MIN);
}

std::string Hex(qulonglong id) {
    return QString::number(id, 16).toStdString();
}

}  // namespace

class WindowManager : public MainWindowTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            RootWindows("_NET_SUPPORTING_WM_CHECK").isEmpty()) {
            GTEST_SKIP() << "runs inside mainwin-wm-test.sh (an X server with a window manager)";
        }
        MainWindowTest::SetUp();
        env.autoStart = false;
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        if (m_cover.state() != QProcess::NotRunning) {
            m_cover.kill();
            m_cover.waitForFinished(5000);
        }
    }

    // Opens the window and waits until the window manager has put it on the screen.
    CMainDlg& OpenManaged() {
        CMainDlg& w = open();
        EXPECT_TRUE(waitUntil([&] { return WmState(w.winId()) == QLatin1String("Normal"); }));
        return w;
    }

    // Another program's window, over the whole screen, in front and active.
    void Cover() {
        m_cover.start("xmessage", {"-name", "quillnet-cover", "-geometry", "1200x800+0+0",
                                   "cover"});
        ASSERT_TRUE(m_cover.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] {
            const qulonglong top = TopWindow();
            return top != 0 && top == ActiveWindow() && top != window->winId();
        }));
    }

    QProcess m_cover;
};

// The window minimised with its own button, then covered by another window: starting quillnet
// again brings it back from the task bar, in front and active, and the second start ends.
TEST_F(WindowManager, SecondStartRestoresAndRaisesAMinimisedWindow) {
    CSingleInstance endpoint;
    CActivation::AnswerOn(endpoint);
    ASSERT_TRUE(endpoint.Acquire(false));
    CMainDlg& w = OpenManaged();
    const WId id = w.winId();
    w.OnCommand(CSkinDialog::ID_SKIN_MINIMIZE);
    ASSERT_TRUE(waitUntil([&] { return WmState(id) == QLatin1String("Iconic"); }));
    Cover();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile deployment(dir.filePath("deployment.conf"));
    ASSERT_TRUE(deployment.open(QIODevice::WriteOnly));
    deployment.write(
        "[Deployment]\nDiscoveryUrl=http://127.0.0.1:9/a\nDiscoveryBackupUrl=http://127.0.0.1:9/b\n"
        "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n");
    deployment.close();
    QProcess second;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("QUILLNET_DEPLOYMENT", deployment.fileName());
    e.insert("XDG_DATA_HOME", dir.filePath("data"));
    e.insert("QT_QPA_PLATFORM", "xcb");
    second.setProcessEnvironment(e);
    second.start(QStringLiteral(QUILLNET_PATH), {});
    ASSERT_TRUE(second.waitForStarted(10000));
    // This process answers the second start from its event loop meanwhile.
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    EXPECT_TRUE(waitUntil([&] { return WmState(id) == QLatin1String("Normal"); }))
        << WmState(id).toStdString();
    EXPECT_TRUE(waitUntil([&] { return TopWindow() == id; }))
        << Hex(TopWindow()) << " is in front, not " << Hex(id);
    EXPECT_TRUE(waitUntil([&] { return ActiveWindow() == id; }))
        << Hex(ActiveWindow()) << " is active, not " << Hex(id);
    EXPECT_FALSE(w.isMinimized());
}

// Moved by the window manager (as a drag does), the window stores its place and the next
// window opens there.
TEST_F(WindowManager, OpensWhereTheUserLeftIt) {
    CMainDlg& w = OpenManaged();
    const QRect before = OnScreen(w.winId());
    const QPoint target = before.topLeft() + QPoint(before.x() > 300 ? -211 : 211, 97);
    RunTool("xdotool", {"windowmove", QString::number(w.winId()), QString::number(target.x()),
                    QString::number(target.y())});
    ASSERT_TRUE(waitUntil([&] { return OnScreen(w.winId()).topLeft() != before.topLeft(); }));
    const QRect moved = OnScreen(w.winId());
    // Stored once the window has come to rest, without closing it.
    ASSERT_TRUE(waitUntil([&] {
        return GetProfileInt(kSettingsSection, SettingKey::kX, INT_MIN) == w.frameGeometry().x() &&
               GetProfileInt(kSettingsSection, SettingKey::kY, INT_MIN) == w.frameGeometry().y();
    })) << GetProfileInt(kSettingsSection, SettingKey::kX, INT_MIN) << ","
        << GetProfileInt(kSettingsSection, SettingKey::kY, INT_MIN) << " stored, the window at "
        << w.frameGeometry().x() << "," << w.frameGeometry().y();
    window.reset();

    CMainDlg& again = OpenManaged();
    EXPECT_EQ(OnScreen(again.winId()), moved);
}

// A place saved on a screen that is no longer there (or only partly) is brought back whole
// onto the screen.
TEST_F(WindowManager, ASavedPlaceOffTheScreenIsBroughtBackOntoIt) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* name;
        QPoint saved;
    } cases[] = {
        {"far beyond the right and bottom edges", {screen.right() + 3000, screen.bottom() + 2000}},
        {"partly beyond the right edge", {screen.right() - 50, 120}},
        {"partly beyond the bottom edge", {140, screen.bottom() - 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProfileInt(kSettingsSection, SettingKey::kX, c.saved.x());
        WriteProfileInt(kSettingsSection, SettingKey::kY, c.saved.y());
        CMainDlg& w = OpenManaged();
        const QRect shown = OnScreen(w.winId());
        EXPECT_TRUE(screen.contains(shown))
            << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
        // The window asks for that place itself; a window manager may not put it right.
        const QPoint asked = AskedPosition(w.winId());
        EXPECT_TRUE(screen.contains(QRect(asked, shown.size())))
            << "asked for " << asked.x() << "," << asked.y();
        // Moved only as far as it must: the edge it stayed within keeps the saved value.
        if (c.saved.y() < screen.bottom() - shown.height()) {
            EXPECT_NEAR(shown.y(), c.saved.y(), 2);
        }
        if (c.saved.x() < screen.right() - shown.width()) {
            EXPECT_NEAR(shown.x(), c.saved.x(), 2);
        }
        window.reset();
    }
}
