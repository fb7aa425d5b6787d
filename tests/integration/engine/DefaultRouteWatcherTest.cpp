// The default-route watcher against the kernel's real routing table, in a network namespace of
// its own (the test program is started under `unshare -rn`): v0 (192.168.50.1/24) is an
// ordinary link, w0 (192.168.60.1/24) plays the tunnel's link.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include "EngineTestSupport.h"
#include "engine/linux/DefaultRouteWatcher.h"

namespace {

bool Ip(const QString& arguments) {
    return QProcess::execute(QStringLiteral("ip"), arguments.split(u' ')) == 0;
}

// Runs `ip -batch -` on `lines`; with `events` the event loop runs meanwhile.
bool IpBatch(const QStringList& lines, bool events) {
    QProcess ip;
    QEventLoop loop;
    QObject::connect(&ip, &QProcess::finished, &loop, &QEventLoop::quit);
    ip.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    if (!ip.waitForStarted()) {
        return false;
    }
    ip.write(lines.join(u'\n').toUtf8() + '\n');
    ip.closeWriteChannel();
    if (events) {
        loop.exec();
    } else {
        ip.waitForFinished(-1);
    }
    return ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Dispatches what is pending, the watcher's socket included.
void Drain() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
    }
}

// Lets the event loop run until `done` holds (bounded, so a failure ends the test).
template <typename Done>
bool RunUntil(Done done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

// The log file's lines written since it was made.
class LogFileTail {
public:
    LogFileTail() : m_start(QFile(LogFilePath()).size()) {}
    bool Contains(const QString& text) const {
        QFile file(LogFilePath());
        if (!file.open(QIODevice::ReadOnly) || !file.seek(m_start)) {
            return false;
        }
        const QString lines = QString::fromUtf8(file.readAll());
        return lines.contains(u' ' + text + u'\n');
    }

private:
    qint64 m_start;
};

// A watcher with counters of its socket's wake-ups and of its reports.
struct Watched {
    DefaultRouteWatcher watcher{QStringLiteral("w0")};
    QSocketNotifier* notifier = watcher.findChild<QSocketNotifier*>();
    int wakeups = 0;
    int added = 0;

    Watched() {
        if (notifier != nullptr) {
            QObject::connect(notifier, &QSocketNotifier::activated, [this] { ++wakeups; });
        }
        QObject::connect(&watcher, &DefaultRouteWatcher::DefaultRouteAdded, [this] { ++added; });
    }
};

class DefaultRouteWatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Ip(QStringLiteral("link show dev v0"))) {
            return;  // made for an earlier suite
        }
        for (const char* step :
             {"link set lo up", "link add v0 type veth peer name v1",
              "link add w0 type veth peer name w1", "addr add 192.168.50.1/24 dev v0",
              "addr add 192.168.60.1/24 dev w0", "link set v0 up", "link set v1 up",
              "link set w0 up", "link set w1 up"}) {
            ASSERT_TRUE(Ip(QString::fromLatin1(step))) << step;
        }
    }
    void SetUp() override {
        Ip(QStringLiteral("-4 route flush exact 0.0.0.0/0"));
        Ip(QStringLiteral("-4 route flush root 10.0.0.0/8"));
        ASSERT_TRUE(Ip(QStringLiteral("route add default via 192.168.50.2 metric 10")));
    }
};

TEST_F(DefaultRouteWatcherTest, OtherRoutesNeverWakeItAndADefaultRouteDoes) {
    Watched watched;
    ASSERT_TRUE(watched.watcher.Valid());
    ASSERT_NE(watched.notifier, nullptr);
    LogFileTail log;

    // 100 000 routes other than default routes, added while the event loop runs.
    QStringList adds;
    for (int i = 0; i < 100000; ++i) {
        adds << QStringLiteral("route add 10.%1.%2.%3/32 via 192.168.50.2")
                    .arg(i >> 16)
                    .arg((i >> 8) & 0xff)
                    .arg(i & 0xff);
    }
    ASSERT_TRUE(IpBatch(adds, true));
    // The tunnel's own default route and a route of another table pass unreported.
    ASSERT_TRUE(Ip(QStringLiteral("route add default via 192.168.60.2 dev w0 metric 5")));
    ASSERT_TRUE(Ip(QStringLiteral("route add default via 192.168.50.2 table 100")));
    Drain();
    EXPECT_EQ(watched.added, 0);
    EXPECT_FALSE(log.Contains(QStringLiteral("A default route appeared")));
    const int tunnelWakeups = watched.wakeups;
    EXPECT_LE(tunnelWakeups, 1);  // the tunnel's default route reaches the watcher, no other

    ASSERT_TRUE(Ip(QStringLiteral("route add default via 192.168.50.2 metric 20")));
    ASSERT_TRUE(RunUntil([&] { return watched.added > 0; }));
    EXPECT_EQ(watched.added, 1);
    EXPECT_TRUE(log.Contains(QStringLiteral("A default route appeared")));
}

// Announcements lost to a full socket: the watcher lists the default routes again and reports
// only a route it did not know.
struct OverflowCase {
    const char* name;
    bool linkBouncesFirst;  // v0 goes down (its routes go, unannounced) and up again
    const char* lostAdd;    // a default route added while the socket is full ("" for none)
    bool reported;
};

void PrintTo(const OverflowCase& c, std::ostream* out) {
    *out << c.name;
}

class DefaultRouteWatcherOverflow : public DefaultRouteWatcherTest,
                                    public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(DefaultRouteWatcherOverflow, ReportsOnlyARealChange) {
    const OverflowCase& c = GetParam();
    Watched watched;
    ASSERT_NE(watched.notifier, nullptr);
    LogFileTail log;
    if (c.linkBouncesFirst) {
        ASSERT_TRUE(Ip(QStringLiteral("link set v0 down")));
        ASSERT_TRUE(RunUntil([&] { return watched.wakeups > 0; }));
        ASSERT_TRUE(Ip(QStringLiteral("link set v0 up")));
        Drain();
    }
    const int tiny = 1;  // the kernel's minimum: a few announcements fill it
    ASSERT_EQ(::setsockopt(int(watched.notifier->socket()), SOL_SOCKET, SO_RCVBUF, &tiny,
                           sizeof tiny),
              0);

    // A burst of the tunnel's default routes, read by nobody meanwhile.
    QStringList burst;
    for (int metric = 100; metric < 400; ++metric) {
        burst << QStringLiteral("route add default via 192.168.60.2 dev w0 metric %1").arg(metric);
    }
    if (*c.lostAdd != '\0') {
        burst << QString::fromLatin1(c.lostAdd);
    }
    for (int metric = 100; metric < 400; ++metric) {
        burst << QStringLiteral("route del default via 192.168.60.2 dev w0 metric %1").arg(metric);
    }
    const int wakeups = watched.wakeups;
    ASSERT_TRUE(IpBatch(burst, false));
    ASSERT_TRUE(RunUntil([&] { return watched.wakeups > wakeups; }));
    Drain();
    EXPECT_EQ(watched.added, c.reported ? 1 : 0);
    EXPECT_EQ(log.Contains(QStringLiteral("A default route appeared")), c.reported);
    // The socket did overflow.
    EXPECT_TRUE(log.Contains(
        QStringLiteral("Route announcements were lost; reading the default routes again")));

    // A default route added afterwards is reported as ever.
    const int before = watched.added;
    ASSERT_TRUE(Ip(QStringLiteral("route add default via 192.168.50.2 metric 30")));
    ASSERT_TRUE(RunUntil([&] { return watched.added > before; }));
    EXPECT_EQ(watched.added, before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultRouteWatcherOverflow,
    ::testing::Values(
        OverflowCase{"NothingNew", false, "", false},
        OverflowCase{"NewRouteLost", false, "route add default via 192.168.50.2 metric 20", true},
        OverflowCase{"RouteBackAfterLinkBounce", true,
                     "route add default via 192.168.50.2 metric 10", true}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

}  // namespace
