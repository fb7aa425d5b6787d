// The tray icon as a desktop sees it: a real X display (Xvfb) and a session bus on which a
// StatusNotifierWatcher stands in for the desktop's notification area. The icon is driven
// through the StatusNotifierItem and dbusmenu interfaces Qt exports for it, as a panel would.
// Run by mainwin-tray-test.sh: the first test with a watcher, the second without one.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QSystemTrayIcon>

#include "MainWindowSupport.h"
#include "ui/QuillnetApp.h"
#include "ui/DesktopNotifier.h"
#include "ui/TrayIcon.h"

using namespace mainwin_test;

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// A variant's content, whether or not the demarshalling left it wrapped.
QVariant unwrap(const QVariant& v) {
    return v.userType() == qMetaTypeId<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v;
}

// A connection of the test's own, apart from the one Qt exports the icon on.
QDBusConnection panel() {
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
}

// Calls and runs the event loop meanwhile: the icon's objects answer on this thread.
QDBusMessage call(const QDBusMessage& message) {
    QDBusPendingCall pending = panel().asyncCall(message, 10000);
    waitUntil([&] { return pending.isFinished(); }, 15000);
    return pending.reply();
}

QVariant property(const QString& service, const QString& path, const QString& interface,
                  const QString& name) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    m << interface << name;
    const QDBusMessage reply = call(m);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return unwrap(reply.arguments().first());
}

// The service names the watcher was asked to register.
QStringList registeredItems() {
    QDBusMessage m = QDBusMessage::createMethodCall(
        kWatcher, QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
    m << QStringLiteral("RegisterStatusNotifierItem");
    const QDBusMessage reply = call(m);
    QStringList names;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return names;
    }
    // a(tav): time stamp and arguments of each call.
    const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
    calls.beginArray();
    while (!calls.atEnd()) {
        quint64 stamp = 0;
        QVariantList args;
        calls.beginStructure();
        calls >> stamp >> args;
        calls.endStructure();
        if (!args.isEmpty()) {
            names << unwrap(args.first()).toString();
        }
    }
    calls.endArray();
    return names;
}

// The title of the icon's tooltip: ToolTip is (icon name, pixmaps a(iiay), title, text).
QString toolTipTitle(const QString& service) {
    const QVariant v = property(service, kItemPath, kItemInterface, QStringLiteral("ToolTip"));
    if (!v.canConvert<QDBusArgument>()) {
        return {};
    }
    const QDBusArgument arg = v.value<QDBusArgument>();
    QString iconName, title, text;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray data;
        arg.beginStructure();
        arg >> w >> h >> data;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> text;
    arg.endStructure();
    return title;
}

// Menu entries by label: a dbusmenu layout is (id, properties, children as variants).
void collectItems(const QDBusArgument& arg, QHash<QString, int>* items) {
    int id = 0;
    QVariantMap props;
    QVariantList children;
    arg.beginStructure();
    arg >> id >> props >> children;
    arg.endStructure();
    const QString label = props.value(QStringLiteral("label")).toString();
    if (!label.isEmpty()) {
        items->insert(label, id);
    }
    for (const QVariant& child : children) {
        const QVariant v = unwrap(child);
        if (v.canConvert<QDBusArgument>()) {
            collectItems(v.value<QDBusArgument>(), items);
        }
    }
}

QHash<QString, int> menuItems(const QString& service, const QString& menuPath) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, menuPath, kMenuInterface,
                                                    QStringLiteral("GetLayout"));
    m << 0 << -1 << QStringList();
    const QDBusMessage reply = call(m);
    QHash<QString, int> items;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
        collectItems(reply.arguments().at(1).value<QDBusArgument>(), &items);
    }
    return items;
}

void clickMenuItem(const QString& service, const QString& menuPath, int id) {
    QDBusMessage m =
        QDBusMessage::createMethodCall(service, menuPath, kMenuInterface, QStringLiteral("Event"));
    m << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    call(m);
}

class Tray : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(panel().isConnected())
            << "no session bus: run this through mainwin-tray-test.sh";
    }

    // Presses the skinned title bar's close button.
    void pressClose() {
        for (int i = 0; i < window->TitleButtonCount(); ++i) {
            if (window->TitleButton(i)->ControlId() == CSkinDialog::IDCANCEL) {
                QTest::mouseClick(window->TitleButton(i), Qt::LeftButton);
                QApplication::processEvents();
                return;
            }
        }
        ADD_FAILURE() << "no close button";
    }
};

}  // namespace

TEST_F(Tray, RegistersRestoresFromClickAndMenuAndExits) {
    ApplyDesktopIdentity();  // as quillnet does at start
    CMainDlg& w = open();
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    // The icon registers with the watcher under a service name of this process.
    QString item;
    ASSERT_TRUE(waitUntil([&] {
        const QStringList names = registeredItems();
        item = names.isEmpty() ? QString() : names.last();
        return !item.isEmpty();
    }));
    EXPECT_TRUE(panel().interface()->isServiceRegistered(item).value());
    // The notification area lists the entry under its title: the product's name.
    EXPECT_EQ(property(item, kItemPath, kItemInterface, QStringLiteral("Title")).toString().toStdString(),
              "QuillNET");
    EXPECT_TRUE(waitUntil([&] {
        return toolTipTitle(item) == QStringLiteral("QuillNET: Connecting: asking for a session");
    })) << toolTipTitle(item).toStdString();
    EXPECT_TRUE(tray()->IsShown());

    // The close button hides the window; a left click on the icon brings it back.
    pressClose();
    ASSERT_FALSE(w.isVisible());
    QDBusMessage activate =
        QDBusMessage::createMethodCall(item, kItemPath, kItemInterface, QStringLiteral("Activate"));
    activate << 10 << 10;
    call(activate);
    EXPECT_TRUE(waitUntil([&] { return w.isVisible() && !w.isMinimized(); }));

    // The menu: "Open QuillNET" restores, "Exit" shuts the engine down and ends the window.
    const QString menuPath = property(item, kItemPath, kItemInterface, QStringLiteral("Menu"))
                                 .value<QDBusObjectPath>()
                                 .path();
    ASSERT_FALSE(menuPath.isEmpty());
    const QHash<QString, int> items = menuItems(item, menuPath);
    ASSERT_TRUE(items.contains(QStringLiteral("Open QuillNET")))
        << items.keys().join(',').toStdString();
    ASSERT_TRUE(items.contains(QStringLiteral("Exit"))) << items.keys().join(',').toStdString();

    pressClose();
    ASSERT_FALSE(w.isVisible());
    clickMenuItem(item, menuPath, items.value(QStringLiteral("Open QuillNET")));
    EXPECT_TRUE(waitUntil([&] { return w.isVisible(); }));

    ASSERT_EQ(workers->connectPosts.size(), 1u);
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return w.Engine()->State() == ConnectionState::Connected; }));
    int result = -1;
    QObject::connect(&w, &QDialog::finished, [&](int r) { result = r; });
    clickMenuItem(item, menuPath, items.value(QStringLiteral("Exit")));
    ASSERT_TRUE(waitUntil([&] { return result != -1; }));
    EXPECT_EQ(result, CSkinDialog::IDOK);
    EXPECT_EQ(w.Engine()->State(), ConnectionState::Idle);
    EXPECT_GE(workers->hangUps, 1);
    EXPECT_FALSE(tray()->IsAdded());
}

TEST_F(Tray, WithoutANotificationAreaCloseMinimises) {
    env.autoStart = false;
    CMainDlg& w = open();
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(tray()->IsShown());
    pressClose();
    // Still reachable from the task bar: minimised, never hidden.
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.windowState() & Qt::WindowMinimized);
}

namespace {

// (replaces id, summary, body) of every Notify call the notification service double received.
struct Announcement {
    uint replaces = 0;
    QString summary, body;
};
std::vector<Announcement> announcements() {
    QDBusMessage m = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"));
    m << QStringLiteral("Notify");
    const QDBusMessage reply = call(m);
    std::vector<Announcement> out;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return out;
    }
    const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
    calls.beginArray();
    while (!calls.atEnd()) {
        quint64 stamp = 0;
        QVariantList args;
        calls.beginStructure();
        calls >> stamp >> args;
        calls.endStructure();
        if (args.size() >= 5) {
            out.push_back(
                {unwrap(args[1]).toUInt(), unwrap(args[3]).toString(), unwrap(args[4]).toString()});
        }
    }
    calls.endArray();
    return out;
}

}  // namespace

// While the window is hidden, a lost tunnel, the reconnect and a final failure are announced
// through the desktop's notification service, each replacing the one before; while it shows,
// nothing is announced.
TEST_F(Tray, AnnouncesWhileHiddenThroughTheNotificationService) {
    env.engineTimings.reconnectBackoffMs = {50};
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    ASSERT_EQ(workers->connectPosts.size(), 1u);
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    EXPECT_TRUE(waitUntil([&] {
        return tray()->ToolTip() == QStringLiteral("QuillNET: Connected");
    })) << tray()->ToolTip().toStdString();
    QApplication::processEvents();
    EXPECT_TRUE(announcements().empty());

    w.hide();
    ASSERT_EQ(workers->monitorPosts.size(), 1u);
    workers->monitorPosts[0](kMonitorTunnelLost, QString(), 0);
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connecting; }));
    EXPECT_TRUE(waitUntil([&] {
        return tray()->ToolTip() ==
               QStringLiteral("QuillNET: Connection lost, reconnecting: asking for a session");
    })) << tray()->ToolTip().toStdString();
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 2u; }));
    workers->connectPosts[1](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    ASSERT_TRUE(waitUntil([&] { return workers->monitorPosts.size() == 2u; }));
    workers->monitorPosts[1](kMonitorTunnelLost, QString(), 0);
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 3u; }));
    // A network failure is retried after a pause; a refused one ends the reconnecting.
    workers->connectPosts[2](12002, QString());
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 4u; }));
    workers->connectPosts[3](691, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Idle; }));
    EXPECT_TRUE(waitUntil([&] {
        return tray()->ToolTip().startsWith("QuillNET: Not connected: ");
    })) << tray()->ToolTip().toStdString();

    std::vector<Announcement> got;
    waitUntil([&] {
        got = announcements();
        return got.size() >= 5u;
    });
    QStringList summaries;
    for (const Announcement& a : got) {
        summaries << a.summary;
    }
    EXPECT_EQ(
        summaries.join(QLatin1Char('|')).toStdString(),
        "Connection lost|Reconnected|Connection lost|Reconnecting|QuillNET could not connect");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[3].body.startsWith(QStringLiteral("Reconnecting in ")))
        << got[3].body.toStdString();
    EXPECT_FALSE(got.back().body.isEmpty());
    EXPECT_EQ(got.back().body, notice()->text().toHtmlEscaped());
    // Each replaces the first one's bubble (the double numbers its first notification 1).
    EXPECT_EQ(got[0].replaces, 0u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_EQ(got[i].replaces, 1u) << i;
    }
}

// Announcements sent back to back, before the service has answered the first, still replace
// each other in order: one bubble, ending with the latest text.
TEST_F(Tray, AnnouncementsSentBackToBackReplaceEachOtherInOrder) {
    call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                        QStringLiteral("/org/freedesktop/Notifications"),
                                        QStringLiteral("org.freedesktop.DBus.Mock"),
                                        QStringLiteral("ClearCalls")));
    ASSERT_TRUE(announcements().empty());
    CDesktopNotifier notifier;
    notifier.Notify(QStringLiteral("Connection lost"), QStringLiteral("a"));
    notifier.Notify(QStringLiteral("Reconnecting"), QStringLiteral("b"));
    notifier.Notify(QStringLiteral("Reconnected"), QStringLiteral("c"));
    std::vector<Announcement> got;
    ASSERT_TRUE(waitUntil([&] {
        got = announcements();
        return !got.empty() && got.back().summary == QStringLiteral("Reconnected");
    }));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().summary, QStringLiteral("Connection lost"));
    EXPECT_EQ(got.front().replaces, 0u);
    for (size_t i = 1; i < got.size(); ++i) {
        EXPECT_NE(got[i].replaces, 0u) << got[i].summary.toStdString() << " opened a bubble";
    }
}

// Without a notification service on the bus the same events change nothing else: the window
// and the engine carry on.
TEST_F(Tray, AnnouncingWithoutANotificationServiceBreaksNothing) {
    CMainDlg& w = open();
    ConnectionStateMachine* engine = w.Engine();
    workers->connectPosts[0](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    w.hide();
    workers->monitorPosts[0](kMonitorTunnelLost, QString(), 0);
    ASSERT_TRUE(waitUntil([&] { return workers->connectPosts.size() == 2u; }));
    workers->connectPosts[1](0, QString());
    ASSERT_TRUE(waitUntil([&] { return engine->State() == ConnectionState::Connected; }));
    EXPECT_EQ(w.findChild<CDesktopNotifier*>()->Sent(), 2);
    EXPECT_TRUE(waitUntil([&] {
        return tray()->ToolTip() == QStringLiteral("QuillNET: Connected");
    })) << tray()->ToolTip().toStdString();
}
