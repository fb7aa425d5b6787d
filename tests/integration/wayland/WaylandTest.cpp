// The windows as clients of a real Wayland compositor (weston, started by
// wayland-session.sh): each one is looked for in the compositor's own screenshot of its output,
// which holds what a user of a Wayland desktop sees, not what the program believes it drew.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "MainWindowSupport.h"
#include "common/PromptDlg.h"
#include "core/SecretStore.h"
#include "ui/LoginDlg.h"

using namespace mainwin_test;

namespace {

// The compositor's screenshot of its whole output, or a null image.
QImage Screen() {
    QTemporaryDir dir;
    QProcess shooter;
    shooter.setWorkingDirectory(dir.path());
    shooter.start(qEnvironmentVariable("QN_WAYLAND_SHOOT"), {});
    if (!shooter.waitForFinished(20000) || shooter.exitCode() != 0) {
        shooter.kill();
        return {};
    }
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.png")});
    if (files.size() != 1) {
        return {};
    }
    return QImage(dir.filePath(files.first())).convertToFormat(QImage::Format_ARGB32);
}

bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
           std::abs(qBlue(a) - qBlue(b)) <= 2;
}

// Where the widget's own rendering lies on the screen: the top-left corner of the place whose
// pixels agree with the rendering (all but a few, for a blinking caret), or an invalid rectangle.
// The outermost two pixels of the window are left out of the comparison (rounded corners show
// what lies behind the window).
QRect FindOnScreen(const QImage& screen, const QImage& window) {
    const int w = window.width();
    const int h = window.height();
    if (screen.isNull() || w < 8 || h < 8) {
        return {};
    }
    const int row = h / 2;
    const auto* probe = reinterpret_cast<const QRgb*>(window.constScanLine(row));
    for (int y = 0; y + h <= screen.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y + row));
        for (int x = 0; x + w <= screen.width(); ++x) {
            int i = 2;
            while (i < w - 2 && Near(line[x + i], probe[i])) {
                ++i;
            }
            if (i < w - 2) {
                continue;
            }
            // The middle row agrees; now the whole inside.
            qint64 differ = 0;
            for (int v = 2; v < h - 2; ++v) {
                const auto* s = reinterpret_cast<const QRgb*>(screen.constScanLine(y + v));
                const auto* p = reinterpret_cast<const QRgb*>(window.constScanLine(v));
                for (int u = 2; u < w - 2; ++u) {
                    differ += Near(s[x + u], p[u]) ? 0 : 1;
                }
            }
            if (differ * 100 <= qint64(w - 4) * (h - 4)) {
                return QRect(x, y, w, h);
            }
        }
    }
    return {};
}

// The requests of every client so far, as weston's protocol log writes them, without the time
// and client ("xdg_toplevel@21.set_title(\"QuillNET\")").
QStringList ProtocolRequests() {
    QStringList out;
    QFile file(qEnvironmentVariable("QN_WAYLAND_PROTOCOL"));
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    static const QRegularExpression request(QStringLiteral(" rq (.*)$"));
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QRegularExpressionMatch m = request.match(QString::fromUtf8(line));
        if (m.hasMatch()) {
            out << m.captured(1);
        }
    }
    return out;
}

// The last toplevel ("xdg_toplevel@N") given `title`, or empty.
QString Toplevel(const QStringList& requests, const QString& title) {
    const QString tail = QStringLiteral(".set_title(\"") + title + QStringLiteral("\")");
    for (qsizetype i = requests.size() - 1; i >= 0; --i) {
        if (requests.at(i).startsWith(QLatin1String("xdg_toplevel@")) &&
            requests.at(i).endsWith(tail)) {
            return requests.at(i).left(requests.at(i).indexOf(u'.'));
        }
    }
    return {};
}

class Wayland : public MainWindowTest {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("wayland") ||
            qEnvironmentVariableIsEmpty("QN_WAYLAND_SHOOT")) {
            GTEST_SKIP() << "runs inside wayland-session.sh";
        }
        MainWindowTest::SetUp();
    }

    // Waits until the widget, as it renders now, is on the compositor's screen; returns where.
    // The last screenshot is kept in m_screen and saved under `name` for looking at.
    QRect OnScreen(QWidget* w, const QString& name) {
        QRect where;
        waitUntil(
            [&] {
                m_screen = Screen();
                where = FindOnScreen(m_screen, render(w));
                return where.isValid();
            },
            30000);
        widget_test::saveShot(g_shotDir, m_screen, QStringLiteral("wayland-") + name);
        return where;
    }

    QImage m_screen;
};

TEST_F(Wayland, SignInDialogShowsOnTheCompositorsScreen) {
    // A consented account and no keyring: the dialog opens without a question of its own.
    WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 1);
    SetProcessSecretVault(std::make_unique<SecretVault>(nullptr, [](const QString&) {}));
    CLoginDlg dlg(false);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QRect where = OnScreen(&dlg, QStringLiteral("signin"));
    ASSERT_TRUE(where.isValid()) << "the sign-in dialog is not on the screen";
    EXPECT_TRUE(QRect(QPoint(), m_screen.size()).contains(where));
}

// The main window and each of its pages, switched with its navigation buttons.
TEST_F(Wayland, MainWindowAndItsPagesShowOnTheCompositorsScreen) {
    env.autoStart = false;
    CMainDlg& w = open();
    QRect first;
    for (const char* page : {"homeButton", "settingButton", "logButton", "homeButton"}) {
        SCOPED_TRACE(page);
        click(page);
        const QRect where = OnScreen(&w, QStringLiteral("main-") + QLatin1String(page));
        ASSERT_TRUE(where.isValid()) << "the main window is not on the screen";
        if (first.isNull()) {
            first = where;
        }
        // Switching pages never moves the window.
        EXPECT_EQ(where, first);
    }
}

// A question the main window asks (signing out) shows above the main window and is declared as
// its child (xdg_toplevel.set_parent in the compositor's protocol log): that is what lets the
// desktop place it on its window and keep it there. (Where a child goes is the compositor's
// choice on Wayland; weston puts it where it puts any new window, GNOME and KDE centre it.)
TEST_F(Wayland, SignOutQuestionIsAChildOfTheMainWindow) {
    env.autoStart = false;
    CMainDlg& w = open();
    const QRect main = OnScreen(&w, QStringLiteral("main"));
    ASSERT_TRUE(main.isValid());
    QRect question;
    QString title;
    QTimer::singleShot(0, &w, [&] {
        ASSERT_TRUE(waitUntil([&] { return openPrompt() && openPrompt()->isVisible(); }));
        (void)QTest::qWaitForWindowExposed(openPrompt());
        title = openPrompt()->windowTitle();
        question = OnScreen(openPrompt(), QStringLiteral("signout-question"));
        QTest::mouseClick(openPrompt()->CancelButton(), Qt::LeftButton);
    });
    click("signOutButton");
    ASSERT_TRUE(question.isValid()) << "the question is not on the screen";
    ASSERT_FALSE(title.isEmpty());
    const QStringList requests = ProtocolRequests();
    const QString child = Toplevel(requests, title);
    const QString parent = Toplevel(requests, w.windowTitle());
    ASSERT_FALSE(child.isEmpty()) << "no window titled " << qPrintable(title);
    ASSERT_FALSE(parent.isEmpty()) << "no window titled " << qPrintable(w.windowTitle());
    EXPECT_TRUE(requests.contains(child + QStringLiteral(".set_parent(") + parent + u')'))
        << qPrintable(child) << " is not declared a child of " << qPrintable(parent);
}

// A second start of the program under Wayland leaves one window: the running instance hears
// the request and answers (and survives bringing its window forward), the second start ends
// without opening a window of its own, and the running window stays on the screen.
TEST_F(Wayland, SecondStartLeavesTheRunningWindowAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString deployment = dir.filePath(QStringLiteral("deployment.conf"));
    QFile f(deployment);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Deployment]\nDiscoveryUrl=http://127.0.0.1:9/a\n"
            "DiscoveryBackupUrl=http://127.0.0.1:9/b\n"
            "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n");
    f.close();
    // A consented account: the sign-in dialog opens without a question of its own.
    WriteProfileInt(kSettingsSection, QStringLiteral("AgreePrivacyPolicy"), 1);
    const QString runtime = dir.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    std::vector<std::unique_ptr<QProcess>> processes;
    const auto start = [&](const QString& name) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        e.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data-") + name));
        e.insert(QStringLiteral("QUILLNET_DEPLOYMENT"), deployment);
        e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));  // no keyring: secrets in memory
        p->setProcessEnvironment(e);
        p->start(QStringLiteral(QUILLNET_PATH), {});
        EXPECT_TRUE(p->waitForStarted(10000));
        processes.push_back(std::move(p));
        return processes.back().get();
    };
    const auto logOf = [&](const QString& name) {
        QFile log(dir.filePath(QStringLiteral("data-") + name + QStringLiteral("/quillnet/log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    const auto toplevels = [] {
        return ProtocolRequests().filter(QStringLiteral(".get_toplevel(")).size();
    };

    const qsizetype earlier = toplevels();  // of this program's own windows
    QProcess* first = start(QStringLiteral("first"));
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo::exists(runtime + QStringLiteral("/Tavix_Quillnet")) &&
               toplevels() > earlier;
    }));
    const qsizetype before = toplevels();
    QProcess* second = start(QStringLiteral("second"));
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] {
        return logOf(QStringLiteral("first"))
            .contains(QLatin1String("A second start asked this instance to come forward"));
    })) << qPrintable(logOf(QStringLiteral("first")));
    // The running instance handled the request (its window shown, raised and activated) and
    // goes on; no other window appeared.
    const QImage screen = Screen();
    widget_test::saveShot(g_shotDir, screen, QStringLiteral("wayland-second-start"));
    EXPECT_EQ(first->state(), QProcess::Running) << qPrintable(first->readAllStandardError());
    EXPECT_EQ(toplevels(), before);
    // The sign-in dialog's green banner is on the screen.
    int green = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); x += 4) {
            const QColor c = QColor::fromRgb(screen.pixel(x, y));
            green += c.hsvHue() >= 85 && c.hsvHue() <= 135 && c.hsvSaturation() > 90 ? 1 : 0;
        }
    }
    EXPECT_GT(green, 1000);
    for (auto& p : processes) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
}

}  // namespace
