// What a screen reader meets, read from the accessibility bus: an AT-SPI listener (run by
// a11y-session.sh) records every event the client sends, and the tests look at the recording.
// Password characters never travel, state changes and notices arrive as notifications (what a
// screen reader reads out when one appears), and the keyboard focus stays on Connect.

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
#include "engine/EngineTypes.h"
#include "ui/HomePage.h"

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
            const QString name = QStringLiteral("marker %1").arg(++m_markers);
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

    int m_markers = 0;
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
