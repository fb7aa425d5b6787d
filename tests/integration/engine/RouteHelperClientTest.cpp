// The route-service client over a real bus: a stand-in service answers by its arguments.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include "EngineTestSupport.h"
#include "engine/EngineWorkers.h"
#include "engine/RouteHelperClient.h"
#include "text/HresultText.h"

namespace {

// Asks the route service on the system bus for the last call it recorded and returns the first
// reply argument as a string. Each call is one pipe-joined line, such as "RemoveRoute|before".
// QList::value(0) gives an empty string when the reply carries no arguments.
QString LastCall() {
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        kRouteServiceName, kRouteServicePath, "com.tavix.Wayhelm.Test", "LastCall"));
    return reply.arguments().value(0).toString();
}

// Builds the exact line the client logs when a step fails. For hr 0x80004005 the middle part is
// "(0x80004005)": eight hex digits, zero-padded. The text comes from HresultText applied to the
// same bits read as a signed 32-bit value.
QString FailureLine(const char* step, uint32_t hr) {
    return QStringLiteral("Failed to call %1 (0x%2): %3")
        .arg(QLatin1String(step))
        .arg(hr, 8, 16, QLatin1Char('0'))
        .arg(HresultText(int32_t(hr)));
}

struct CallCase {
    // Becomes the test's name through the generator lambda at the end of the suite, so it may hold
    // only letters, digits and underscores.
    const char* name;
    int selector;
    RoutePolicy policy;
    uint32_t result;
    QString call;  // what the service saw
    QString line;  // what was logged
};

class RouteHelperClientTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(RouteHelperClientTest, CallsTheServiceAndLogsTheOutcome) {
    const CallCase& c = GetParam();
    LogCapture log;
    // The cast compares the returned value as unsigned bits, so negative results match literals
    // such as 0x80004005.
    EXPECT_EQ(uint32_t(CallRouteHelper(c.selector, c.policy)), c.result);
    EXPECT_EQ(LastCall(), c.call);
    // Each call leaves exactly one log line: a success text or a FailureLine.
    EXPECT_EQ(log.Texts(), QStringList{c.line});
}

// Starts with ", " on purpose. The AddBothWithEmptyBlacklist case expects the string to reach the
// service unchanged between the pipes.
const QString kWhite = ", 203.0.113.10/32, 203.0.113.11/32";

INSTANTIATE_TEST_SUITE_P(Outcomes, RouteHelperClientTest,
                         ::testing::Values(CallCase{"AddBlacklist",
                                                    129,
                                                    {-1, "", "198.51.100.0/24,192.0.2.9"},
                                                    0,
                                                    "AddRoute|198.51.100.0/24,192.0.2.9||-1",
                                                    "Route added successfully"},
                                           CallCase{"AddBothWithEmptyBlacklist",
                                                    129,
                                                    {0, kWhite, ""},
                                                    0,
                                                    "AddRoute||" + kWhite + "|0",
                                                    "Route added successfully"},
                                           CallCase{"AddFails",
                                                    129,
                                                    {1, "fail", "x"},
                                                    0x80004005,
                                                    "AddRoute|x|fail|1",
                                                    FailureLine("AddRoute", 0x80004005)},
                                           CallCase{"RemoveBlacklist",
                                                    130,
                                                    {0, kWhite, "198.51.100.0/24"},
                                                    0,
                                                    "RemoveRoute|198.51.100.0/24",
                                                    "Route deleted successfully"},
                                           CallCase{"RemoveMissingRoute",
                                                    130,
                                                    {-1, "", "missing"},
                                                    0x80070002,
                                                    "RemoveRoute|missing",
                                                    FailureLine("RemoveRoute", 0x80070002)},
                                           CallCase{"Refused",
                                                    129,
                                                    {-1, "", "refuse"},
                                                    0x80070005,
                                                    "AddRoute|refuse||-1",
                                                    FailureLine("CoCreateInstance", 0x80070005)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The remove runs first so that LastCall has a known value. Selector 131 then returns 0 without
// reaching the service: LastCall still names the earlier remove, and the log holds only that
// remove's line.
TEST(RouteHelperClient, OtherSelectorsCallNothing) {
    LogCapture log;
    ASSERT_EQ(CallRouteHelper(kRouteHelperRemove, {-1, "", "before"}), 0);
    EXPECT_EQ(CallRouteHelper(131, {-1, "", "198.51.100.0/24"}), 0);
    EXPECT_EQ(LastCall(), "RemoveRoute|before");
    EXPECT_EQ(log.Texts(), QStringList{"Route deleted successfully"});
}

TEST(RouteHelperClient, NoAnswerInTimeIsAFailedCall) {
    LogCapture log;
    // The third argument shortens the wait for an answer. The service answers a "slow" blacklist
    // late, so the client gives up and reports 0x800705B4, logged under the AddRoute step.
    EXPECT_EQ(uint32_t(CallRouteHelper(kRouteHelperAdd, {-1, "", "slow"}, 300)), 0x800705B4);
    EXPECT_EQ(log.Texts(), QStringList{FailureLine("AddRoute", 0x800705B4)});
}

// Returns every call the service has recorded since the last ResetCalls, oldest first.
QStringList Calls() {
    const QDBusMessage reply = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        kRouteServiceName, kRouteServicePath, "com.tavix.Wayhelm.Test", "Calls"));
    return reply.arguments().value(0).toStringList();
}

void ResetCalls() {
    QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        kRouteServiceName, kRouteServicePath, "com.tavix.Wayhelm.Test", "ResetCalls"));
}

// The engine's route calls as the state machine makes them: asking returns at once, so the
// caller's event loop goes on while the service takes its time; a remove asked for after an add
// is made after the add was answered, though the service would answer it first.
TEST(EngineRouteCalls, TheCallersEventLoopRunsAndAddStaysBeforeRemove) {
    LogCapture log;
    // Empties the service's record so that Calls() later holds only this test's calls, plus at
    // most a late "slow" add left over from an earlier test.
    ResetCalls();
    EngineWorkersConfig config;
    config.connect.fixedHost1 = QStringLiteral("203.0.113.10");
    config.connect.fixedHost2 = QStringLiteral("203.0.113.11");
    EngineWorkers workers(config);
    // "slow" makes the service hold each answer. This keeps the add pending long enough for the
    // event loop to show it was not blocked.
    const RoutePolicy policy{0, kWhite, "slow"};  // the tunnel takes the default route

    QEventLoop loop;
    QStringList events;  // in the order the caller's thread saw them
    // Builds a completion callback for a named event. The callback may run on another thread, so
    // it posts its work to the loop's thread with a queued call. That keeps `events` touched by a
    // single thread. The "removed" answer quits the loop, which makes the remove's completion the
    // end of the test.
    const auto onCallersThread = [&](const QString& event) {
        return [&, event](int32_t hr) {
            QMetaObject::invokeMethod(
                &loop,
                [&, event, hr] {
                    events.append(QStringLiteral("%1 %2").arg(event).arg(hr));
                    if (event == QLatin1String("removed")) {
                        loop.quit();
                    }
                },
                Qt::QueuedConnection);
        };
    };
    workers.CallRouteHelper(kRouteHelperAdd, policy, onCallersThread("added"));
    workers.CallRouteHelper(kRouteHelperRemove, policy, onCallersThread("removed"));
    // Queued after both calls were asked for: runs while the service still holds the add.
    QMetaObject::invokeMethod(
        &loop, [&] { events.append(QStringLiteral("queued event")); }, Qt::QueuedConnection);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        // Records a tick only when the previous entry is not already one. A long wait then shows
        // as one "tick" between other events, and the expected indices stay fixed.
        if (events.isEmpty() || events.last() != QLatin1String("tick")) {
            events.append(QStringLiteral("tick"));
        }
    });
    tick.start(50);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);  // a guard, not a measurement
    loop.exec();
    tick.stop();

    // Ticks and the queued event came before the add's answer.
    ASSERT_GE(events.size(), 4) << events.join(QLatin1String(", ")).toStdString();
    // The queued event is first because it was posted before exec() started. A tick second proves
    // the loop kept turning while the add was held.
    EXPECT_EQ(events[0], QStringLiteral("queued event"));
    EXPECT_EQ(events[1], QStringLiteral("tick"));
    const QStringList answers =
        events.filter(QRegularExpression(QStringLiteral("^(added|removed)")));
    EXPECT_EQ(answers, (QStringList{"added 0", "removed 0"}));
    // The slow add of an earlier test may be answered meanwhile; it is not one of these calls.
    QStringList calls = Calls();
    calls.removeAll(QStringLiteral("AddRoute|slow||-1"));
    // The service saw the add with the whitelist, then the IPv6 block, then the remove, in the
    // order the engine made them.
    EXPECT_EQ(calls, (QStringList{"AddRoute|slow|" + kWhite + "|0", "SetIpv6Block|true",
                                  "RemoveRoute|slow"}));
    EXPECT_EQ(log.Texts(), (QStringList{"Route added successfully",
                                        "IPv6 blocked while the tunnel carries the default route",
                                        "Route deleted successfully"}));
    // Waits for any call still in flight before `workers` is destroyed at the end of the test.
    workers.WaitForPendingCalls(30000);
}

TEST(NoRouteService, IsAClassNotRegisteredFailure) {
    // This suite expects the route service not to be registered on the bus. Both add and remove
    // then fail with 0x80040154, each logged once under CoCreateInstance.
    LogCapture log;
    EXPECT_EQ(uint32_t(CallRouteHelper(kRouteHelperAdd, {-1, "", "198.51.100.0/24"})), 0x80040154);
    EXPECT_EQ(uint32_t(CallRouteHelper(kRouteHelperRemove, {-1, "", "198.51.100.0/24"})),
              0x80040154);
    EXPECT_EQ(log.Texts(), QStringList(2, FailureLine("CoCreateInstance", 0x80040154)));
}

}  // namespace
