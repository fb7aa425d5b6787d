// The connection state machine against a recording view and fake workers. Results are handed to
// it the way the workers do (through the sinks it gives them, queued to its thread) or, where
// the table of codes is the point, straight to its handler.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/RouteHelperClient.h"
#include "net/HttpClient.h"

namespace {

struct Notice {
    QString text;
    NoticeStyle style;
};

class RecordingView : public IConnectionView {
public:
    ConnectButtonLook look = ConnectButtonLook::Idle;
    QString buttonText = QStringLiteral("Connect");
    QStringList buttonTexts;  // every text the button took, in order
    QList<Notice> notices;
    int hides = 0;
    bool clockRunning = false;
    int clockStarts = 0;
    RateDisplay rates;
    int rateUpdates = 0;
    QList<ConnectionState> states;
    QList<RouteState> routeStates;
    QList<ConnectStep> steps;

    void SetConnectButtonLook(ConnectButtonLook l, const QString& text) override {
        look = l;
        buttonText = text;
        buttonTexts.append(text);
    }
    void SetConnectButtonText(const QString& text) override {
        buttonText = text;
        buttonTexts.append(text);
    }
    void ShowNotice(const QString& text, NoticeStyle style) override {
        notices.append({text, style});
    }
    void HideNotice() override { ++hides; }
    void StartClock() override {
        clockRunning = true;
        ++clockStarts;
    }
    void StopClock() override { clockRunning = false; }
    void ShowRates(const RateDisplay& r) override {
        rates = r;
        ++rateUpdates;
    }
    void ConnectionStateChanged(ConnectionState state) override { states.append(state); }
    void RouteStateChanged(RouteState state) override { routeStates.append(state); }
    void ConnectStepChanged(ConnectStep step) override { steps.append(step); }
};

// Workers that start nothing real: each start is recorded with the sinks the state machine
// handed over, so a test can answer as a worker would, from another thread if it likes.
class FakeWorkers : public IConnectionWorkers {
public:
    struct RouteCall {
        int selector;
        RoutePolicy policy;
    };

    int connectStarts = 0;
    int monitorStarts = 0;
    int hangUps = 0;
    bool failConnectStart = false;
    bool connectNeverEnds = false;
    QList<RouteCall> routeCalls;
    QList<int32_t> routeAnswers;  // what the next route calls return; S_OK once used up
    bool holdAnswers = false;
    std::vector<std::function<void()>> heldAnswers;
    int routeWaits = 0;
    int routeWaitMs = -1;
    std::shared_ptr<IWatchdog> watchdog;
    // The latest attempt's sink, posting `outcome` as that attempt's outcome.
    ConnectResultSink post;
    AttemptOutcome outcome;
    std::function<void()> attemptBody;  // run on the attempt's thread before it waits
    MonitorEventSink monitorPost;
    std::shared_ptr<Attempt> attempt;  // the latest attempt
    std::vector<std::shared_ptr<Attempt>> attempts;
    std::vector<ConnectRequest> requests;
    std::vector<AttemptResultSink> attemptPosts;
    std::vector<std::shared_ptr<IWatchdog>> watchdogs;
    std::vector<MonitorEventSink> monitorPosts;
    QList<uint64_t> hungUp;  // the connection handles hung up, in order

    ~FakeWorkers() override { Release(); }

    WorkerHandle StartConnect(const ConnectRequest& r, std::shared_ptr<Attempt> a,
                              std::shared_ptr<IWatchdog> w, AttemptResultSink p) override {
        if (failConnectStart) {
            return WorkerHandle();
        }
        ++connectStarts;
        requests.push_back(r);
        attempt = std::move(a);
        attempts.push_back(attempt);
        watchdog = std::move(w);
        watchdogs.push_back(watchdog);
        attemptPosts.push_back(p);
        post = [this, p](int code, const QString& text) { p(code, text, outcome); };
        if (!connectNeverEnds) {
            return StartWorker([] {});
        }
        return StartWorker([this, body = attemptBody] {
            if (body) {
                body();
            }
            std::unique_lock lock(m_mutex);
            m_released.wait(lock, [this] { return m_release; });
        });
    }
    WorkerHandle StartMonitor(std::shared_ptr<Attempt> a, MonitorEventSink p) override {
        ++monitorStarts;
        a->monitorRun.store(true);
        monitorPost = p;
        monitorPosts.push_back(std::move(p));
        return StartWorker([] {});
    }
    void HangUp(Attempt& a) override {
        ++hangUps;
        if (const uint64_t handle = a.connection.Take()) {
            hungUp.append(handle);
        }
    }
    // Answers at once, unless the answers are held: then `heldAnswers` keeps them for the test.
    void CallRouteHelper(int selector, const RoutePolicy& policy, RouteCallDone done) override {
        routeCalls.append({selector, policy});
        const int32_t hr = routeAnswers.isEmpty() ? 0 : routeAnswers.takeFirst();
        if (holdAnswers) {
            heldAnswers.push_back([hr, done] {
                if (done) {
                    done(hr);
                }
            });
        } else if (done) {
            done(hr);
        }
    }
    bool WaitForPendingCalls(int timeoutMs) override {
        ++routeWaits;
        routeWaitMs = timeoutMs;
        return true;
    }

    void Release() {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_released.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
};

// Runs the event loop until `done` holds; fails the test if it never does.
void SpinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(done());
}

class StateMachineTest : public ::testing::Test {
protected:
    void MakeMachine(const ConnectionTimings& timings = {}) {
        machine = std::make_unique<ConnectionStateMachine>(view, workers, timings);
        machine->SetRateClock([this] { return nowMs; });
        machine->SetWallClock([this] { return wallMs; });
    }
    void SetUp() override { MakeMachine(); }

    // Connect pressed and the attempt succeeded.
    void Connected() {
        machine->OnConnectCommand();
        Succeed();
        ASSERT_EQ(machine->State(), ConnectionState::Connected);
    }

    // The running attempt succeeds with the policy and gateway it wrote.
    void Succeed() { machine->OnConnectResult(0, {}, Outcome()); }
    AttemptOutcome Outcome() const { return workers.outcome; }

    RecordingView view;
    FakeWorkers workers;
    std::unique_ptr<ConnectionStateMachine> machine;
    int64_t nowMs = 86'400'000;          // the steady clock
    int64_t wallMs = 1'700'000'000'000;  // the wall clock
    LogCapture log;
};

// --- Failure results -------------------------------------------------------------------------

struct FailureCase {
    int code;
    QString text;      // the text that came with the result
    QString message;   // what is logged and shown
    bool retriedOnce;  // a network-class code: the first failure starts a new attempt silently
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.code;
}

class FailureResultTest : public StateMachineTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureResultTest, MessageAndRetry) {
    const FailureCase& c = GetParam();
    machine->OnConnectCommand();
    ASSERT_EQ(workers.connectStarts, 1);
    workers.attempt->connection.Set(7);

    machine->OnConnectResult(c.code, c.text);
    EXPECT_GE(workers.hangUps, 1);
    if (c.retriedOnce) {
        EXPECT_EQ(machine->State(), ConnectionState::Connecting);
        EXPECT_EQ(workers.connectStarts, 2);
        EXPECT_TRUE(view.notices.isEmpty());
        EXPECT_TRUE(log.Contains(QStringLiteral("Reconnect")));
        EXPECT_EQ(machine->RetryAllowance(), 1);
        // The retry fails the same way: now the message is shown and nothing more is tried.
        machine->OnConnectResult(c.code, c.text);
    }
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.connectStarts, c.retriedOnce ? 2 : 1);
    ASSERT_EQ(view.notices.size(), 1);
    EXPECT_EQ(view.notices[0].text, c.message);
    EXPECT_EQ(view.notices[0].style, NoticeStyle::Error);
    EXPECT_EQ(view.look, ConnectButtonLook::Idle);
    EXPECT_EQ(view.buttonText, QStringLiteral("Connect"));
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_TRUE(workers.attempt->connection.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FailureResultTest,
    ::testing::Values(
        FailureCase{112, {}, "2011 The token is lost, please sign out and log in again", false},
        FailureCase{100, {}, "2004 Server may be unreachable!", true},
        FailureCase{12002, {}, "2002 Request time out. The network might be unavailable", true},
        FailureCase{12029, {}, "2002 Request time out. The network might be unavailable", true},
        FailureCase{12007, {}, "2003 Can not resolve server address", true},
        FailureCase{12030, {}, "2009 Unknown error code=12030", true},
        FailureCase{800, {}, "2007 Server may be unreachable!", false},
        FailureCase{619, {}, "Request time out", false},
        FailureCase{868, {}, "2008 Can not resolve the VPN server name", false},
        FailureCase{5, {},
                    "2019 This user may not start VPN connections on this computer "
                    "(NetworkManager's policy). Ask your administrator to allow the polkit action "
                    "org.freedesktop.NetworkManager.network-control for you",
                    false},
        FailureCase{624, {},
                    "2020 This user may not add VPN connections on this computer "
                    "(NetworkManager's policy). Ask your administrator to allow the polkit action "
                    "org.freedesktop.NetworkManager.settings.modify.own for you",
                    false},
        FailureCase{403, "Account disabled", "Account disabled", false},
        FailureCase{403, {}, "2001 Wrong username or password!", false},
        FailureCase{405, {}, "2001 Wrong username or password!", false},
        FailureCase{401, "1001 token expired", "1001 token expired", false},
        FailureCase{500, {}, "2009 Unknown error code=500", false},
        FailureCase{502, {}, "2009 Unknown error code=502", false},
        FailureCase{691, {}, "2021 The VPN server refused the user name or password", false},
        FailureCase{756, {}, "2005 The connection is already being dialed!", false},
        // 756 with a text of its own still shows the fixed text.
        FailureCase{756, "busy", "2005 The connection is already being dialed!", false}));

TEST_F(StateMachineTest, ConnectCommandGrantsAFreshRetry) {
    machine->OnConnectCommand();
    machine->OnConnectResult(12002, {});
    machine->OnConnectResult(12002, {});
    ASSERT_EQ(machine->State(), ConnectionState::Idle);
    ASSERT_EQ(workers.connectStarts, 2);

    machine->OnConnectCommand();
    EXPECT_EQ(view.hides, 2);  // each Connect hides the notice bar
    machine->OnConnectResult(12029, {});
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 4);
}

TEST_F(StateMachineTest, SuccessResetsTheRetryAllowance) {
    machine->OnConnectCommand();
    machine->OnConnectResult(12002, {});  // retried
    machine->OnConnectResult(0, {});
    EXPECT_EQ(machine->RetryAllowance(), 0);
}

TEST_F(StateMachineTest, SpecialCaseNoticeKeepsConnecting) {
    machine->OnConnectCommand();
    machine->OnConnectResult(111, {});
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    ASSERT_EQ(view.notices.size(), 1);
    EXPECT_EQ(view.notices[0].text,
              "Just disconnected, may need to wait a little longer for re-connection");
    EXPECT_EQ(view.notices[0].style, NoticeStyle::Warning);
    EXPECT_EQ(workers.hangUps, 0);
    EXPECT_EQ(view.buttonText, "Cancel");
}

// Each attempt starts by asking for a session; the attempt's progress reports move the step on
// without ending the attempt, and a report after a cancel changes nothing.
TEST_F(StateMachineTest, AttemptStepsReachTheViewAndKeepConnecting) {
    machine->OnConnectCommand();
    workers.post(ConnectResult::kWaitingForGateway, {});
    workers.post(ConnectResult::kDialing, {});
    SpinUntil([&] { return view.steps.size() == 3; });
    EXPECT_EQ(view.steps, (QList<ConnectStep>{ConnectStep::AskingForSession,
                                              ConnectStep::WaitingForGateway,
                                              ConnectStep::Dialing}));
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_TRUE(view.notices.isEmpty());
    EXPECT_EQ(workers.hangUps, 0);
    machine->OnConnectCommand();  // cancel
    ASSERT_EQ(machine->State(), ConnectionState::Idle);
    machine->OnConnectResult(ConnectResult::kDialing, {});
    EXPECT_EQ(view.steps.size(), 3);
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_TRUE(view.notices.isEmpty());
}

TEST_F(StateMachineTest, ThreadStartFailureShowsItsTextAndReturnsToIdle) {
    workers.failConnectStart = true;
    machine->OnConnectCommand();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    ASSERT_EQ(view.notices.size(), 1);
    EXPECT_EQ(view.notices[0].text, "Can not start thread");
    EXPECT_EQ(view.look, ConnectButtonLook::Idle);
}

// --- Connected, routes, monitor ----------------------------------------------------------------

TEST_F(StateMachineTest, ConnectedShowsNoticeStartsClockAndMonitor) {
    Connected();
    ASSERT_EQ(view.notices.size(), 1);
    EXPECT_EQ(view.notices[0].text, "QuillNET is connected");
    EXPECT_EQ(view.notices[0].style, NoticeStyle::Success);
    EXPECT_EQ(view.look, ConnectButtonLook::Connected);
    EXPECT_EQ(view.buttonText, "Stop");
    EXPECT_TRUE(view.clockRunning);
    EXPECT_FALSE(machine->DotsTimerActive());
    EXPECT_EQ(workers.monitorStarts, 1);
    EXPECT_TRUE(log.Contains("Connected"));
    EXPECT_EQ(view.states,
              (QList<ConnectionState>{ConnectionState::Connecting, ConnectionState::Connected}));
}

// Status names the kernel's link of the tunnel once the attempt's monitor found it, and the
// entry's name before that.
TEST_F(StateMachineTest, StatusNamesTheLinkTheMonitorFound) {
    Connected();
    EXPECT_EQ(machine->Status().link, kEntryName);
    workers.attempt->tunnelLink.Set("ppp0");
    EXPECT_EQ(machine->Status().link, "ppp0");
}

TEST_F(StateMachineTest, ConnectWhileConnectingStartsNothingAndCancels) {
    machine->OnConnectCommand();
    machine->OnConnectCommand();
    EXPECT_EQ(workers.connectStarts, 1);
    EXPECT_TRUE(workers.attempt->cancelled.load());
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
}

struct RouteCase {
    const char* name;
    RoutePolicy policy;
    bool adds;
    bool removes;
};

void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.name;
}

class RouteCallTest : public StateMachineTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteCallTest, AddOnConnectRemoveOnStop) {
    const RouteCase& c = GetParam();
    workers.outcome.policy = c.policy;
    Connected();
    ASSERT_EQ(workers.routeCalls.size(), c.adds ? 1 : 0);
    if (c.adds) {
        EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperAdd);
        EXPECT_EQ(workers.routeCalls[0].policy.whiteIpSet, c.policy.whiteIpSet);
        EXPECT_EQ(workers.routeCalls[0].policy.blackIpSet, c.policy.blackIpSet);
        EXPECT_EQ(workers.routeCalls[0].policy.ipSetMode, c.policy.ipSetMode);
        EXPECT_TRUE(log.Contains("Add Route"));
    }
    workers.routeCalls.clear();

    machine->OnConnectCommand();  // Stop
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    ASSERT_EQ(workers.routeCalls.size(), c.removes ? 1 : 0);
    if (c.removes) {
        EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperRemove);
        EXPECT_TRUE(log.Contains("Remove Route"));
    }
    EXPECT_TRUE(log.Contains("Stop"));
    EXPECT_TRUE(log.Contains("Disconnected"));
    EXPECT_FALSE(workers.attempt->monitorRun.load());
    EXPECT_FALSE(view.clockRunning);
}

const QString kFixed = QStringLiteral(", 203.0.113.10/32, 203.0.113.11/32");

INSTANTIATE_TEST_SUITE_P(
    Policies, RouteCallTest,
    ::testing::Values(
        RouteCase{"NeverFetched", RoutePolicy{}, false, false},
        RouteCase{"WhitelistOnly", RoutePolicy{1, "10.0.0.0/8" + kFixed, ""}, true, false},
        RouteCase{"WhitelistIgnoresBlacklist", RoutePolicy{1, kFixed, "192.0.2.0/24"}, true, false},
        RouteCase{"BlacklistEmpty", RoutePolicy{-1, "", ""}, false, false},
        RouteCase{"Blacklist", RoutePolicy{-1, "", "192.0.2.0/24"}, true, true},
        RouteCase{"BothWithEmptyBlacklist", RoutePolicy{0, kFixed, ""}, true, false},
        RouteCase{"Both", RoutePolicy{0, kFixed, "192.0.2.0/24"}, true, true},
        RouteCase{"UnknownMode", RoutePolicy{7, "10.0.0.0/8", "192.0.2.0/24"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Route-service failures ----------------------------------------------------------------------

struct RouteFailureCase {
    const char* name;
    QList<int32_t> answers;  // of the AddRoute calls, in order
    int calls;               // AddRoute calls made in all
    RouteState final;
    QString notice;  // the error notice shown at the end; empty for none
};

void PrintTo(const RouteFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class RouteFailureTest : public StateMachineTest,
                         public ::testing::WithParamInterface<RouteFailureCase> {
protected:
    void SetUp() override {
        ConnectionTimings timings;
        timings.routeRetryMs = {0, 0, 0};
        MakeMachine(timings);
    }
};

const QString kUnreachable = QStringLiteral(
    "2016 The route service (wayhelm) cannot be reached: the split-tunnel routes are not "
    "installed");
const QString kRefused = QStringLiteral(
    "2017 The route service (wayhelm) refused the split-tunnel routes: this user is not "
    "authorised (polkit)");

TEST_P(RouteFailureTest, RetriedThenReported) {
    const RouteFailureCase& c = GetParam();
    workers.outcome.policy = RoutePolicy{0, kFixed, "192.0.2.0/24"};
    workers.outcome.gateway = QStringLiteral("198.51.100.7");
    workers.routeAnswers = c.answers;
    Connected();
    SpinUntil([&] { return machine->Routes() != RouteState::Installing; });
    EXPECT_EQ(workers.routeCalls.size(), c.calls);
    for (const FakeWorkers::RouteCall& call : workers.routeCalls) {
        EXPECT_EQ(call.selector, kRouteHelperAdd);
    }
    EXPECT_EQ(machine->Routes(), c.final);
    // The tunnel stays up whatever became of the routes.
    EXPECT_EQ(machine->State(), ConnectionState::Connected);
    const ConnectionStatus status = machine->Status();
    EXPECT_EQ(status.routes, c.final);
    EXPECT_EQ(status.gateway, QStringLiteral("198.51.100.7"));
    EXPECT_EQ(status.link, QStringLiteral("QuillNET_L2TP"));
    EXPECT_EQ(status.connectedSinceMs, wallMs);
    ASSERT_FALSE(view.notices.isEmpty());
    const Notice& last = view.notices.last();
    if (c.notice.isEmpty()) {
        EXPECT_EQ(last.style, NoticeStyle::Success);
        EXPECT_TRUE(status.routeProblem.isEmpty());
    } else {
        EXPECT_EQ(last.text, c.notice);
        EXPECT_EQ(last.style, NoticeStyle::Error);
        EXPECT_EQ(status.routeProblem, c.notice);
        EXPECT_TRUE(log.Contains(c.notice));
        // Reported before the notice, for front ends that end on it.
        EXPECT_EQ(view.routeStates.last(), RouteState::Missing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RouteFailureTest,
    ::testing::Values(
        RouteFailureCase{"FirstTry", {}, 1, RouteState::Installed, {}},
        RouteFailureCase{"NoServiceThenService",
                         {hresult::kClassNotRegistered, hresult::kTimeout},
                         3,
                         RouteState::Installed,
                         {}},
        RouteFailureCase{"NoServiceEver",
                         {hresult::kClassNotRegistered, hresult::kClassNotRegistered,
                          hresult::kClassNotRegistered, hresult::kClassNotRegistered},
                         4,
                         RouteState::Missing,
                         kUnreachable},
        RouteFailureCase{"RefusedIsNotAskedAgain",
                         {hresult::kEAccessDenied},
                         1,
                         RouteState::Missing,
                         kRefused},
        RouteFailureCase{
            "ServiceFailsEveryTry",
            {hresult::kEFail, hresult::kEFail, hresult::kEFail, hresult::kEFail},
            4,
            RouteState::Missing,
            "2018 The route service (wayhelm) could not install the split-tunnel "
            "routes (0x80004005)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The route service went away while connected: its routes went with it, so they are asked for
// again at once, the state says so until the service confirms them, and a service that does not
// come back is retried as a first install is. Without routes or a connection nothing is asked.
TEST_F(StateMachineTest, RoutesAreRestoredWhenTheRouteServiceComesBack) {
    ConnectionTimings timings;
    timings.routeRetryMs = {0, 0, 0};
    MakeMachine(timings);
    workers.outcome.policy = RoutePolicy{0, "10.0.0.0/8", "192.0.2.0/24"};
    Connected();
    ASSERT_EQ(machine->Routes(), RouteState::Installed);
    ASSERT_EQ(workers.routeCalls.size(), 1);

    workers.holdAnswers = true;
    workers.routeAnswers = {hresult::kClassNotRegistered};
    machine->OnRouteServiceLost();
    EXPECT_EQ(machine->Routes(), RouteState::Restoring);
    EXPECT_EQ(machine->Status().routes, RouteState::Restoring);
    EXPECT_FALSE(machine->Status().ipv6Blocked);
    ASSERT_EQ(workers.routeCalls.size(), 2);
    EXPECT_EQ(workers.routeCalls[1].selector, kRouteHelperAdd);
    EXPECT_EQ(workers.routeCalls[1].policy.blackIpSet, QStringLiteral("192.0.2.0/24"));
    EXPECT_TRUE(log.Contains(QStringLiteral("The route service went away: restoring the routes")));

    // Not there yet: still being restored, tried again.
    workers.holdAnswers = false;
    workers.heldAnswers[0]();
    EXPECT_EQ(machine->Routes(), RouteState::Restoring);
    SpinUntil([&] { return machine->Routes() == RouteState::Installed; });
    EXPECT_EQ(workers.routeCalls.size(), 3);
    EXPECT_EQ(view.routeStates.last(), RouteState::Installed);
    EXPECT_EQ(machine->State(), ConnectionState::Connected);

    // Stopped, or connected without routes: nothing to restore.
    machine->OnConnectCommand();
    const qsizetype calls = workers.routeCalls.size();
    machine->OnRouteServiceLost();
    EXPECT_EQ(workers.routeCalls.size(), calls);
    EXPECT_EQ(machine->Routes(), RouteState::None);
    workers.outcome.policy = RoutePolicy{};
    Connected();
    machine->OnRouteServiceLost();
    EXPECT_EQ(workers.routeCalls.size(), calls);
    EXPECT_EQ(machine->Routes(), RouteState::None);
}

TEST_F(StateMachineTest, StopCancelsAPendingRouteRetry) {
    ConnectionTimings timings;
    timings.routeRetryMs = {0, 0, 0};
    MakeMachine(timings);
    workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
    workers.routeAnswers = {hresult::kClassNotRegistered};
    Connected();
    ASSERT_EQ(machine->Routes(), RouteState::Installing);
    machine->OnConnectCommand();  // Stop
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(machine->Routes(), RouteState::None);
    ASSERT_EQ(workers.routeCalls.size(), 2);
    EXPECT_EQ(workers.routeCalls[1].selector, kRouteHelperRemove);
    EXPECT_EQ(machine->Status().gateway, QString());
}

// The add call runs on while the machine goes on; an answer that comes after its connection
// ended changes nothing, whatever it says, and the removal was asked for behind the add.
TEST_F(StateMachineTest, AnAddAnswerAfterTheConnectionEndedIsDropped) {
    for (const int32_t answer : {hresult::kSOk, hresult::kClassNotRegistered}) {
        SCOPED_TRACE(answer);
        ConnectionTimings timings;
        timings.routeRetryMs = {0, 0, 0};
        MakeMachine(timings);
        workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
        workers.routeCalls.clear();
        workers.heldAnswers.clear();
        workers.holdAnswers = true;
        workers.routeAnswers = {answer};
        Connected();
        EXPECT_EQ(machine->Routes(), RouteState::None);  // asked for, not answered yet
        machine->OnConnectCommand();                     // Stop
        ASSERT_EQ(workers.routeCalls.size(), 2);
        EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperAdd);
        EXPECT_EQ(workers.routeCalls[1].selector, kRouteHelperRemove);
        ASSERT_EQ(workers.heldAnswers.size(), 2u);
        const qsizetype noticesBeforeAnswers = view.notices.size();
        for (const std::function<void()>& deliver : workers.heldAnswers) {
            deliver();
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(machine->Routes(), RouteState::None);
        EXPECT_EQ(workers.routeCalls.size(), 2);  // no retry of the ended connection's add
        EXPECT_EQ(view.notices.size(), noticesBeforeAnswers);
    }
}

// An answer from another thread is handled on the machine's own thread.
TEST_F(StateMachineTest, AnAddAnswerFromAWorkerThreadArrivesOnTheMachinesThread) {
    workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
    workers.holdAnswers = true;
    Connected();
    ASSERT_EQ(workers.heldAnswers.size(), 1u);
    StartWorker(workers.heldAnswers[0]).Wait(5000);
    EXPECT_EQ(machine->Routes(), RouteState::None);  // queued, not run on the worker
    SpinUntil([this] { return machine->Routes() == RouteState::Installed; });
}

// --- Monitor events and reconnect ---------------------------------------------------------------

TEST_F(StateMachineTest, EveryTunnelLossReconnectsWithAFreshAttempt) {
    workers.outcome.policy = RoutePolicy{0, kFixed, "192.0.2.0/24"};
    Connected();
    for (int loss = 1; loss <= 3; ++loss) {
        SCOPED_TRACE(loss);
        workers.attempt->connection.Set(99);
        workers.routeCalls.clear();
        machine->OnMonitorEvent(kMonitorTunnelLost, {}, 0);
        EXPECT_EQ(machine->State(), ConnectionState::Connecting);
        EXPECT_FALSE(workers.attempt->monitorRun.load());
        EXPECT_TRUE(workers.attempt->connection.Empty());
        ASSERT_EQ(workers.routeCalls.size(), 1);
        EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperRemove);
        EXPECT_EQ(workers.connectStarts, 1 + loss);
        EXPECT_EQ(view.rates.send, RestingRate());
        EXPECT_EQ(view.rates.receive, RestingRate());
        Succeed();
        ASSERT_EQ(machine->State(), ConnectionState::Connected);
    }
    EXPECT_EQ(log.Texts().count("Reconnect"), 3);
}

TEST_F(StateMachineTest, TunnelLossWhenNotConnectedOnlyResetsRates) {
    machine->OnConnectCommand();
    machine->OnMonitorEvent(kMonitorTunnelLost, {}, 122);
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 1);
    EXPECT_EQ(workers.hangUps, 0);
    EXPECT_EQ(view.rates.send, RestingRate());
}

TEST_F(StateMachineTest, ReadingsBecomeRatesAndStopShowsRest) {
    Connected();
    machine->OnMonitorEvent(kMonitorReading, "0,0", 0);
    EXPECT_EQ(view.rates.send, RestingRate());
    nowMs += 2000;
    machine->OnMonitorEvent(kMonitorReading, "125000,250000", 0);
    EXPECT_EQ(view.rates.send, (RateText{"62.5", "Kbps"}));
    EXPECT_EQ(view.rates.receive, (RateText{"125.0", "Kbps"}));
    const int updates = view.rateUpdates;
    machine->OnMonitorEvent(kMonitorReading, "no comma", 0);
    EXPECT_EQ(view.rateUpdates, updates);

    machine->OnConnectCommand();  // Stop
    EXPECT_EQ(view.rates.send, RestingRate());
    EXPECT_EQ(view.rates.receive, RestingRate());
}

// --- Timers --------------------------------------------------------------------------------------

void LoseTunnel(StateMachineTest* test, ConnectionStateMachine& machine);

// While an attempt runs the button offers to cancel it: the same command then cancels the
// attempt (its polling and dial end, its result is dropped) and the machine is idle again, ready
// for the next Connect. The same holds for a disconnect and a shutdown while connecting, and for
// a reconnect after a lost tunnel.
TEST_F(StateMachineTest, ConnectingOffersCancelAndCancelEndsTheAttempt) {
    const struct {
        const char* what;
        bool afterLoss;
        std::function<void(ConnectionStateMachine&)> cancel;
    } cases[] = {
        {"button", false, [](ConnectionStateMachine& m) { m.OnConnectCommand(); }},
        {"button while reconnecting", true, [](ConnectionStateMachine& m) { m.OnConnectCommand(); }},
        {"disconnect", false, [](ConnectionStateMachine& m) { m.Disconnect(true); }},
        {"shutdown", false, [](ConnectionStateMachine& m) { m.Shutdown(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MakeMachine();
        workers.hangUps = 0;
        workers.routeCalls.clear();
        view.notices.clear();
        if (c.afterLoss) {
            workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
            Connected();
            LoseTunnel(this, *machine);
            workers.routeCalls.clear();
        } else {
            workers.outcome.policy = RoutePolicy{};
            machine->OnConnectCommand();
        }
        ASSERT_EQ(machine->State(), ConnectionState::Connecting);
        EXPECT_EQ(view.look, ConnectButtonLook::Connecting);
        EXPECT_EQ(view.buttonText, "Cancel");
        view.notices.clear();
        const ConnectResultSink late = workers.post;
        const std::shared_ptr<Attempt> attempt = workers.attempt;
        attempt->connection.Set(11);  // the dial is under way

        c.cancel(*machine);
        EXPECT_EQ(machine->State(), ConnectionState::Idle);
        EXPECT_TRUE(attempt->cancelled.load());
        EXPECT_GE(workers.hangUps, 1);
        EXPECT_TRUE(attempt->connection.Empty());
        EXPECT_FALSE(machine->DialWatchdogArmed());
        EXPECT_TRUE(workers.routeCalls.isEmpty());  // nothing was added, nothing to remove
        EXPECT_TRUE(view.notices.isEmpty());

        // The cancelled attempt's result, late: dropped.
        late(0, QString());
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(machine->State(), ConnectionState::Idle);
        EXPECT_TRUE(workers.routeCalls.isEmpty());
        if (std::string(c.what) != "shutdown") {
            EXPECT_EQ(view.buttonText, "Connect");
            machine->OnConnectCommand();
            EXPECT_EQ(machine->State(), ConnectionState::Connecting);
        }
    }
    EXPECT_TRUE(log.Contains("Cancel connecting"));
}

// The dial arms the watchdog from its own thread; when it fires the machine sets the dial-timeout
// flag, hangs up and goes idle; the dial's 800 then shows text 298 and is not retried.
TEST(StateMachineTimers, DialWatchdogEndsTheAttempt) {
    RecordingView view;
    FakeWorkers workers;
    ConnectionTimings timings;
    timings.dialWatchdogMs = 20;
    ConnectionStateMachine machine(view, workers, timings);
    machine.OnConnectCommand();
    workers.attempt->connection.Set(5);
    std::thread([w = workers.watchdog] { w->Arm(); }).join();

    SpinUntil([&] { return machine.State() == ConnectionState::Idle; });
    EXPECT_TRUE(workers.attempt->dialTimedOut.load());
    EXPECT_TRUE(workers.attempt->connection.Empty());
    EXPECT_EQ(workers.hangUps, 1);
    EXPECT_TRUE(view.notices.isEmpty());

    std::thread([&workers] {
        workers.watchdog->Disarm();
        workers.post(800, {});
    }).join();
    SpinUntil([&] { return !view.notices.isEmpty(); });
    EXPECT_EQ(view.notices[0].text, "2007 Server may be unreachable!");
    EXPECT_EQ(workers.connectStarts, 1);
    EXPECT_FALSE(machine.DialWatchdogArmed());
}

TEST(StateMachineTimers, DisarmedWatchdogNeverFires) {
    RecordingView view;
    FakeWorkers workers;
    ConnectionTimings timings;
    timings.dialWatchdogMs = 60000;
    ConnectionStateMachine machine(view, workers, timings);
    machine.OnConnectCommand();
    std::thread([&workers] {
        workers.watchdog->Arm();
        workers.watchdog->Disarm();
        workers.post(0, {});
    }).join();
    SpinUntil([&] { return machine.State() == ConnectionState::Connected; });
    EXPECT_FALSE(machine.DialWatchdogArmed());
    EXPECT_FALSE(workers.attempt->dialTimedOut.load());
}

// --- Results through the sinks, and shutdown ----------------------------------------------------

TEST_F(StateMachineTest, WorkerResultsArriveOnTheMachinesThread) {
    machine->OnConnectCommand();
    std::thread([this] { workers.post(0, {}); }).join();
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);  // queued, not called across
    SpinUntil([&] { return machine->State() == ConnectionState::Connected; });

    std::thread([this] {
        workers.monitorPost(kMonitorReading, "10,10", 0);
        workers.monitorPost(kMonitorTunnelLost, {}, 0);
    }).join();
    SpinUntil([&] { return workers.connectStarts == 2; });
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
}

TEST_F(StateMachineTest, ShutdownRemovesRoutesWaitsBoundedAndIgnoresLateResults) {
    ConnectionTimings timings;
    timings.shutdownWaitMs = 50;
    MakeMachine(timings);
    workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
    workers.connectNeverEnds = true;
    Connected();
    workers.attempt->connection.Set(3);
    workers.routeCalls.clear();

    machine->Shutdown();  // returns although the connect worker never ends
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_TRUE(workers.attempt->connection.Empty());
    EXPECT_FALSE(workers.attempt->monitorRun.load());
    ASSERT_EQ(workers.routeCalls.size(), 1);
    EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperRemove);
    EXPECT_EQ(workers.routeWaits, 1);  // the removal ends before the program does
    EXPECT_EQ(workers.routeWaitMs, 50);  // ... or, after shutdownWaitMs, goes without it

    // A result that was on its way is not acted on: no new tunnel bookkeeping, no routes.
    machine->OnConnectResult(0, {});
    machine->OnMonitorEvent(kMonitorTunnelLost, {}, 0);
    machine->OnConnectCommand();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.monitorStarts, 1);
    EXPECT_EQ(workers.connectStarts, 1);
    EXPECT_EQ(workers.routeCalls.size(), 1);
    workers.Release();
}

// A new version's installer that did not start gives the client back: Connect works again, and
// the result of the attempt that was running at the shutdown stays dropped.
TEST_F(StateMachineTest, ResumeAfterShutdownLetsConnectWorkAgain) {
    ConnectionTimings timings;
    timings.shutdownWaitMs = 50;
    MakeMachine(timings);
    machine->OnConnectCommand();
    const ConnectResultSink late = workers.post;
    machine->Shutdown();
    machine->OnConnectCommand();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);  // shut down: no command taken

    machine->Resume();
    std::thread([&] { late(0, {}); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.monitorStarts, 0);

    machine->OnConnectCommand();
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 2);
    std::thread([this] { workers.post(0, {}); }).join();
    SpinUntil([&] { return machine->State() == ConnectionState::Connected; });
}

TEST_F(StateMachineTest, SinksOutliveTheMachine) {
    machine->OnConnectCommand();
    ConnectResultSink post = workers.post;
    std::shared_ptr<IWatchdog> watchdog = workers.watchdog;
    machine.reset();
    std::thread([&] {
        watchdog->Arm();
        post(0, {});
    }).join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.notices.isEmpty());
}

TEST_F(StateMachineTest, SuccessWhileIdleChangesNoState) {
    machine->OnConnectCommand();
    machine->OnDialWatchdogExpired();
    ASSERT_EQ(machine->State(), ConnectionState::Idle);
    workers.outcome.policy = RoutePolicy{1, "10.0.0.0/8" + kFixed, ""};
    Succeed();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(view.look, ConnectButtonLook::Idle);
    EXPECT_EQ(workers.monitorStarts, 1);
    EXPECT_EQ(workers.routeCalls.size(), 1);
}

// --- Reconnecting after a loss -----------------------------------------------------------------

// Connected, then the tunnel is lost: the fresh attempt is running.
void LoseTunnel(StateMachineTest* test, ConnectionStateMachine& machine) {
    (void)test;
    machine.OnMonitorEvent(kMonitorTunnelLost, {}, 0);
    ASSERT_EQ(machine.State(), ConnectionState::Connecting);
}

TEST_F(StateMachineTest, ReconnectsBackOffWhileTheNetworkStaysAway) {
    Connected();
    LoseTunnel(this, *machine);
    const QList<int> expectedPausesMs = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    for (int i = 0; i < expectedPausesMs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(workers.connectStarts, 2 + i);
        machine->OnConnectResult(HttpResult::kCannotConnect, {});
        EXPECT_EQ(machine->State(), ConnectionState::Waiting);
        EXPECT_EQ(machine->ReconnectPauseMs(), expectedPausesMs[i]);
        ASSERT_FALSE(view.notices.isEmpty());
        EXPECT_EQ(view.notices.last().text,
                  QStringLiteral("Reconnecting in %1 s").arg(expectedPausesMs[i] / 1000));
        EXPECT_EQ(view.notices.last().style, NoticeStyle::Information);
        EXPECT_EQ(view.look, ConnectButtonLook::Connected);  // Stop is offered
        machine->OnReconnectTimer();
        EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    }
    // A success starts the schedule over for the next loss.
    Succeed();
    LoseTunnel(this, *machine);
    machine->OnConnectResult(HttpResult::kTimeout, {});
    EXPECT_EQ(machine->ReconnectPauseMs(), 1000);
    for (const Notice& notice : view.notices) {
        EXPECT_NE(notice.style, NoticeStyle::Error) << notice.text.toStdString();
    }
}

TEST_F(StateMachineTest, PausesRunOnTheTimer) {
    ConnectionTimings timings;
    timings.reconnectBackoffMs = {0};
    MakeMachine(timings);
    Connected();
    LoseTunnel(this, *machine);
    machine->OnConnectResult(RasError::kVpnFailed, {});
    ASSERT_EQ(machine->State(), ConnectionState::Waiting);
    SpinUntil([&] { return workers.connectStarts == 3; });
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(view.states.mid(view.states.size() - 2),
              (QList<ConnectionState>{ConnectionState::Waiting, ConnectionState::Connecting}));
}

struct LossFailureCase {
    int code;
    QString text;
    bool keepsTrying;
    QString shown = {};  // the error notice when it ends; empty: FailureMessage's
};

void PrintTo(const LossFailureCase& c, std::ostream* out) {
    *out << c.code;
}

class ReconnectFailureTest : public StateMachineTest,
                             public ::testing::WithParamInterface<LossFailureCase> {};

TEST_P(ReconnectFailureTest, NetworkFailuresWaitOthersEnd) {
    const LossFailureCase& c = GetParam();
    Connected();
    LoseTunnel(this, *machine);
    view.notices.clear();
    machine->OnConnectResult(c.code, c.text);
    if (c.keepsTrying) {
        EXPECT_EQ(machine->State(), ConnectionState::Waiting);
        ASSERT_EQ(view.notices.size(), 1);
        EXPECT_EQ(view.notices[0].style, NoticeStyle::Information);
        EXPECT_TRUE(log.Contains(ConnectionStateMachine::FailureMessage(c.code, c.text)));
    } else {
        EXPECT_EQ(machine->State(), ConnectionState::Idle);
        EXPECT_EQ(machine->ReconnectPauseMs(), -1);
        ASSERT_EQ(view.notices.size(), 1);
        EXPECT_EQ(view.notices[0].text, c.shown.isEmpty()
                                            ? ConnectionStateMachine::FailureMessage(c.code, c.text)
                                            : c.shown);
        EXPECT_EQ(view.notices[0].style, NoticeStyle::Error);
    }
    EXPECT_EQ(workers.connectStarts, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReconnectFailureTest,
    ::testing::Values(LossFailureCase{100, {}, true}, LossFailureCase{12002, {}, true},
                      LossFailureCase{12007, {}, true}, LossFailureCase{12029, {}, true},
                      LossFailureCase{12030, {}, true}, LossFailureCase{619, {}, true},
                      LossFailureCase{800, {}, true}, LossFailureCase{868, {}, true},
                      LossFailureCase{734, {}, true}, LossFailureCase{788, {}, true},
                      LossFailureCase{112, {}, false},
                      LossFailureCase{403, "Account disabled", false},
                      LossFailureCase{502, {}, false}, LossFailureCase{691, {}, false},
                      LossFailureCase{756,
                                      {},
                                      false,
                                      "2005 The connection is already being "
                                      "dialed!"}));

TEST_F(StateMachineTest, StopCancelsThePause) {
    Connected();
    LoseTunnel(this, *machine);
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    ASSERT_EQ(machine->State(), ConnectionState::Waiting);
    workers.routeCalls.clear();

    machine->OnConnectCommand();  // Stop
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(machine->ReconnectPauseMs(), -1);
    EXPECT_EQ(view.look, ConnectButtonLook::Idle);
    EXPECT_TRUE(workers.routeCalls.isEmpty());  // the routes went with the tunnel
    machine->OnReconnectTimer();
    machine->OnNetworkReturned();
    EXPECT_EQ(workers.connectStarts, 2);
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    // Connect again: a first connect, with its one retry and no pauses.
    machine->OnConnectCommand();
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.connectStarts, 4);
}

TEST_F(StateMachineTest, TheNetworkComingBackEndsThePause) {
    Connected();
    LoseTunnel(this, *machine);
    for (int i = 0; i < 4; ++i) {
        machine->OnConnectResult(HttpResult::kCannotConnect, {});
        machine->OnReconnectTimer();
    }
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    ASSERT_EQ(machine->ReconnectPauseMs(), 16000);

    machine->OnNetworkReturned();
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 7);
    EXPECT_EQ(machine->ReconnectPauseMs(), -1);
    // The schedule starts over.
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    EXPECT_EQ(machine->ReconnectPauseMs(), 1000);

    // Back during a try: a failure of that try is followed by the next at once.
    machine->OnReconnectTimer();
    machine->OnNetworkReturned();
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 9);
    Succeed();
    EXPECT_EQ(machine->State(), ConnectionState::Connected);
}

TEST_F(StateMachineTest, TheNetworkComingBackMeansNothingOutsideAReconnect) {
    machine->OnNetworkReturned();
    EXPECT_EQ(workers.connectStarts, 0);
    Connected();
    machine->OnNetworkReturned();
    EXPECT_EQ(machine->State(), ConnectionState::Connected);
    machine->OnConnectCommand();  // Stop
    machine->OnConnectCommand();  // a first connect fails twice
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    machine->OnConnectResult(HttpResult::kCannotConnect, {});
    machine->OnNetworkReturned();
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.connectStarts, 3);
}

// --- Sleep and resume
// -----------------------------------------------------------------------------

// Sleep during "connecting" hangs the first attempt up while its worker still polls; the resume
// starts a second one. The first one's worker goes on to the end: its watchdog, its result and
// its outcome change nothing, and the tunnel it still made is hung up, not left behind.
TEST_F(StateMachineTest, AReplacedAttemptChangesNothing) {
    const RoutePolicy first{-1, "", "192.0.2.0/24"};
    const RoutePolicy second{1, "10.0.0.0/8" + kFixed, ""};
    machine->OnConnectCommand();
    machine->OnPrepareForSleep(true);
    machine->OnPrepareForSleep(false);
    ASSERT_EQ(workers.connectStarts, 2);
    ASSERT_EQ(machine->State(), ConnectionState::Connecting);
    const std::shared_ptr<Attempt> firstAttempt = workers.attempts[0];
    const std::shared_ptr<Attempt> secondAttempt = workers.attempts[1];
    ASSERT_NE(firstAttempt, secondAttempt);

    std::thread([&] {
        secondAttempt->connection.Set(22);  // the second attempt dials...
        // ...while the first one's dial still ends, arming its watchdog and succeeding.
        workers.watchdogs[0]->Arm();
        firstAttempt->connection.Set(11);
        workers.attemptPosts[0](0, {}, AttemptOutcome{first, QStringLiteral("198.51.100.1"), 11});
        workers.attemptPosts[1](0, {}, AttemptOutcome{second, QStringLiteral("198.51.100.2"), 22});
    }).join();
    SpinUntil([&] { return machine->State() == ConnectionState::Connected; });
    QCoreApplication::processEvents();

    EXPECT_FALSE(machine->DialWatchdogArmed());
    EXPECT_EQ(machine->Status().gateway, "198.51.100.2");
    ASSERT_EQ(workers.routeCalls.size(), 1);
    EXPECT_EQ(workers.routeCalls[0].policy.whiteIpSet, second.whiteIpSet);
    EXPECT_EQ(machine->Status().policy.ipSetMode, 1);
    EXPECT_EQ(workers.hungUp, QList<uint64_t>{11});
    EXPECT_EQ(secondAttempt->connection.Get(), 22u);
    // A later attempt starts from the policy the latest one arrived at.
    machine->OnConnectCommand();  // Stop
    EXPECT_EQ(workers.hungUp, (QList<uint64_t>{11, 22}));
    machine->OnConnectCommand();
    ASSERT_EQ(workers.requests.size(), 3u);
    EXPECT_EQ(workers.requests[2].previousPolicy.whiteIpSet, second.whiteIpSet);
}

// The monitor of a tunnel that is gone reports into nothing: only the latest attempt's monitor
// is heard.
TEST_F(StateMachineTest, AReplacedMonitorIsNotHeard) {
    Connected();
    machine->OnPrepareForSleep(true);
    machine->OnPrepareForSleep(false);
    workers.post(0, {});
    SpinUntil([&] { return machine->State() == ConnectionState::Connected; });
    ASSERT_EQ(workers.monitorPosts.size(), 2u);
    const int starts = workers.connectStarts;
    std::thread([&] { workers.monitorPosts[0](kMonitorTunnelLost, {}, 0); }).join();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(machine->State(), ConnectionState::Connected);
    EXPECT_EQ(workers.connectStarts, starts);
    std::thread([&] { workers.monitorPosts[1](kMonitorTunnelLost, {}, 0); }).join();
    SpinUntil([&] { return workers.connectStarts == starts + 1; });
}

TEST_F(StateMachineTest, SleepDisconnectsAndResumeReconnects) {
    workers.outcome.policy = RoutePolicy{0, kFixed, "192.0.2.0/24"};
    Connected();
    workers.attempt->connection.Set(42);
    workers.routeCalls.clear();

    machine->OnPrepareForSleep(true);
    EXPECT_EQ(machine->State(), ConnectionState::Sleeping);
    EXPECT_TRUE(workers.attempt->connection.Empty());
    EXPECT_FALSE(workers.attempt->monitorRun.load());
    ASSERT_EQ(workers.routeCalls.size(), 1);
    EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperRemove);
    EXPECT_EQ(workers.routeCalls[0].policy.blackIpSet, "192.0.2.0/24");
    EXPECT_EQ(machine->Routes(), RouteState::None);
    EXPECT_FALSE(view.clockRunning);
    EXPECT_EQ(view.rates.send, RestingRate());
    EXPECT_EQ(view.states.last(), ConnectionState::Sleeping);

    machine->OnPrepareForSleep(false);
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.connectStarts, 2);
    // Resumed before the network is back: the tries back off rather than end.
    machine->OnConnectResult(HttpResult::kNameNotResolved, {});
    EXPECT_EQ(machine->State(), ConnectionState::Waiting);
    machine->OnReconnectTimer();
    Succeed();
    EXPECT_EQ(machine->State(), ConnectionState::Connected);
}

struct SleepCase {
    const char* name;
    std::function<void()> before;
    ConnectionState asleep;  // the state while asleep
};

TEST_F(StateMachineTest, SleepInEveryState) {
    const QList<SleepCase> cases = {
        {"Idle", [] {}, ConnectionState::Idle},
        {"Connecting", [this] { machine->OnConnectCommand(); }, ConnectionState::Sleeping},
        {"Waiting",
         [this] {
             Connected();
             LoseTunnel(this, *machine);
             machine->OnConnectResult(HttpResult::kCannotConnect, {});
         },
         ConnectionState::Sleeping},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeMachine();
        workers.connectStarts = 0;
        c.before();
        const int starts = workers.connectStarts;
        machine->OnPrepareForSleep(true);
        EXPECT_EQ(machine->State(), c.asleep);
        EXPECT_EQ(machine->ReconnectPauseMs(), -1);
        machine->OnReconnectTimer();
        machine->OnNetworkReturned();
        EXPECT_EQ(workers.connectStarts, starts);
        machine->OnPrepareForSleep(false);
        EXPECT_EQ(workers.connectStarts, c.asleep == ConnectionState::Idle ? starts : starts + 1);
    }
}

// The attempt hung up for sleep may still report; after the resume only the fresh attempt counts.
TEST_F(StateMachineTest, ResultsOfAReplacedAttemptAreDropped) {
    machine->OnConnectCommand();
    const ConnectResultSink first = workers.post;
    machine->OnPrepareForSleep(true);
    machine->OnPrepareForSleep(false);
    ASSERT_EQ(workers.connectStarts, 2);
    std::thread([&] { first(0, {}); }).join();
    std::thread([&] { workers.post(111, {}); }).join();  // behind the first one in the queue
    SpinUntil([&] { return !view.notices.isEmpty(); });
    EXPECT_EQ(machine->State(), ConnectionState::Connecting);
    EXPECT_EQ(workers.monitorStarts, 0);
}

TEST_F(StateMachineTest, StopWhileAsleepCancelsTheReconnect) {
    Connected();
    machine->OnPrepareForSleep(true);
    machine->OnConnectCommand();  // Stop
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    machine->OnPrepareForSleep(false);
    EXPECT_EQ(machine->State(), ConnectionState::Idle);
    EXPECT_EQ(workers.connectStarts, 1);
}

// --- Clocks and the handed-over policy
// -------------------------------------------------------------

// The wall clock set back an hour between two readings: the rates come from the steady clock.
TEST_F(StateMachineTest, RatesIgnoreAWallClockSetBack) {
    Connected();
    machine->OnMonitorEvent(kMonitorReading, "0,0", 0);
    nowMs += 2000;
    wallMs -= 3'600'000;
    machine->OnMonitorEvent(kMonitorReading, "125000,250000", 0);
    EXPECT_EQ(view.rates.send, (RateText{"62.5", "Kbps"}));
    EXPECT_EQ(view.rates.receive, (RateText{"125.0", "Kbps"}));
    EXPECT_EQ(machine->Status().connectedSinceMs, 1'700'000'000'000);
}

// A shutdown while a reconnect attempt runs that has fetched another policy already: the bypass
// routes to remove are still the connected tunnel's.
TEST_F(StateMachineTest, ShutdownUsesThePolicyHandedOverNotTheRunningAttempts) {
    ConnectionTimings timings;
    timings.shutdownWaitMs = 50;
    MakeMachine(timings);
    workers.outcome.policy = RoutePolicy{-1, "", "192.0.2.0/24"};
    Connected();
    workers.routeCalls.clear();

    std::atomic<bool> written{false};
    workers.connectNeverEnds = true;
    workers.attemptBody = [this, &written] {
        workers.outcome.policy = RoutePolicy{-1, "", "198.18.0.0/15"};
        written.store(true);
    };
    machine->OnConnectCommand();  // Stop
    machine->OnConnectCommand();  // and connect again
    SpinUntil([&] { return written.load(); });
    workers.routeCalls.clear();

    machine->Shutdown();
    ASSERT_EQ(workers.routeCalls.size(), 1);
    EXPECT_EQ(workers.routeCalls[0].selector, kRouteHelperRemove);
    EXPECT_EQ(workers.routeCalls[0].policy.blackIpSet, "192.0.2.0/24");
    workers.Release();
}

// What the sink hands over is the outcome value the attempt posted.
TEST_F(StateMachineTest, TheAttemptHandsOverItsPolicyAndGateway) {
    workers.attemptBody = nullptr;
    machine->OnConnectCommand();
    std::thread([this] {
        AttemptOutcome outcome{RoutePolicy{1, "10.0.0.0/8" + kFixed, ""},
                               QStringLiteral("198.51.100.9"), 0};
        workers.attemptPosts[0](0, {}, outcome);
        outcome = AttemptOutcome{};  // the attempt's own copy changes afterwards
    }).join();
    SpinUntil([&] { return machine->State() == ConnectionState::Connected; });
    ASSERT_EQ(workers.routeCalls.size(), 1);
    EXPECT_EQ(workers.routeCalls[0].policy.whiteIpSet, "10.0.0.0/8" + kFixed);
    EXPECT_EQ(machine->Status().gateway, "198.51.100.9");
}

}  // namespace

// Route information the session named but the attempt could not fetch is no silent success:
// without an earlier list the routes are missing with the reason (an error, as a route-service
// failure); with one, that list is installed and the user warned.
TEST_F(StateMachineTest, UnfetchedRouteInformationIsShownToTheUser) {
    const QString problem = QStringLiteral("2023 the route list could not be fetched");
    const struct {
        const char* name;
        RoutePolicy policy;
        bool missing;
        qsizetype routeCalls;
        NoticeStyle style;
    } cases[] = {
        {"no earlier list", RoutePolicy{}, true, 0, NoticeStyle::Error},
        {"an earlier list", RoutePolicy{1, "10.0.0.0/8" + kFixed, ""}, false, 1,
         NoticeStyle::Warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeMachine();
        view.notices.clear();
        workers.routeCalls.clear();
        workers.outcome.policy = c.policy;
        workers.outcome.routeInfoProblem = problem;
        Connected();
        EXPECT_EQ(workers.routeCalls.size(), c.routeCalls);
        EXPECT_EQ(machine->Routes() == RouteState::Missing, c.missing);
        if (c.missing) {
            EXPECT_EQ(machine->Status().routeProblem, problem);
        }
        bool told = false;
        for (const auto& notice : view.notices) {
            told = told || (notice.text == problem && notice.style == c.style);
        }
        EXPECT_TRUE(told);
    }
}
