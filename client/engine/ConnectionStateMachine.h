#pragma once
// The connection state machine: the Connect/Stop command, connection attempts and their results,
// the automatic retry and the reconnect after a lost tunnel, the route calls, the monitor, the
// dial watchdog and the engine's part of shutting down. It knows no widget: what it shows goes
// through IConnectionView, what it starts and calls below goes through IConnectionWorkers.
// Everything here runs on the thread that owns the object (a Qt event loop thread: the GUI
// thread or quillnet-cli's main thread); workers reach it only through queued calls.

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/WorkerThread.h"
#include "engine/DialWatchdog.h"
#include "engine/EngineTypes.h"
#include "engine/RateMeter.h"

// The connection state; the first three numbers are the ones the desktop client has always
// stored. After a lost tunnel the client keeps trying: Waiting is the pause before the next try
// (a failed reconnect backs off), Sleeping the time between the system's announcement of sleep and
// its resume (disconnected, reconnecting on resume). In both the button offers Stop.
enum class ConnectionState : int {
    Idle = 0,
    Connected = 1,
    Connecting = 2,
    Waiting = 3,
    Sleeping = 4
};

// The looks of the Connect/Stop button:
//   Idle        text "Connect", white text on panel green (109,188,101), enabled
//   Connecting  text "Cancel", colours unchanged, enabled: pressing it cancels the attempt
//   Connected   text "Stop", body text (52,58,64) on light grey (235,243,249), enabled
// Both coloured looks have the grey border (178,184,187) and use their own text colour.
enum class ConnectButtonLook { Idle, Connecting, Connected };

// What became of the split-tunnel routes of the current connection:
//   None       no connection, or the route policy asks for no routes
//   Installing the route service failed and the call will be tried again shortly
//   Installed  the route service installed them
//   Missing    every try failed: the tunnel is up without its split-tunnel routes
//   Restoring  the route service went away (and with it the routes and the IPv6 block); they
//              are being installed again
enum class RouteState { None, Installing, Installed, Missing, Restoring };

// How far a connection attempt has come: the session is being asked for, the gateway is being
// asked whether it is ready, the tunnel is being dialled.
enum class ConnectStep { AskingForSession, WaitingForGateway, Dialing };

// Notice-bar styles: Error stays until hidden; Warning, Information and Success hide
// themselves after 4 s.
enum class NoticeStyle : int { Error = 0, Warning = 1, Information = 2, Success = 3 };

// What the state machine shows. Implemented by the main window and by quillnet-cli. Every call
// arrives on the state machine's thread; none may call back into the state machine.
class IConnectionView {
public:
    virtual ~IConnectionView() = default;

    // The Connect/Stop button takes `look` (colours and whether it is enabled) and `text`.
    virtual void SetConnectButtonLook(ConnectButtonLook look, const QString& text) = 0;
    // Only the button's text changes (the dots of "Connecting", every 400 ms).
    virtual void SetConnectButtonText(const QString& text) = 0;

    // Shows `text` in the notice bar in `style`; HideNotice hides the bar.
    virtual void ShowNotice(const QString& text, NoticeStyle style) = 0;
    virtual void HideNotice() = 0;

    // The connection-duration clock: StartClock restarts it at 00:00:00, ticking every second,
    // and shows it and its icon (a window not showing its home page hides both again at once);
    // StopClock hides clock and icon and stops the tick.
    virtual void StartClock() = 0;
    virtual void StopClock() = 0;

    // The four rate labels (send number and unit, receive number and unit).
    virtual void ShowRates(const RateDisplay& rates) = 0;

    // The state after each change, for front ends that report states. The default ignores it.
    virtual void ConnectionStateChanged(ConnectionState state) { (void)state; }

    // The routes' state after each change, before any notice about it is shown. The default
    // ignores it.
    virtual void RouteStateChanged(RouteState state) { (void)state; }

    // The step the current attempt has reached; every attempt starts with AskingForSession.
    // The default ignores it.
    virtual void ConnectStepChanged(ConnectStep step) { (void)step; }
};

// Receives the HRESULT of one route-service call.
using RouteCallDone = std::function<void(int32_t hr)>;

// What the state machine drives below it. EngineWorkers is the real one; tests use fakes.
class IConnectionWorkers {
public:
    virtual ~IConnectionWorkers() = default;

    // Starts one connection attempt (ConnectThread) for `request` on a worker thread. The
    // attempt dials into `attempt`'s handle, reports WM_CONNECT_RESULT with its outcome through
    // `post` from its own thread and arms and disarms `watchdog` around the dial; all of them
    // stay safe to use after the state machine is gone. Returns an invalid handle when the
    // thread cannot be started.
    virtual WorkerHandle StartConnect(const ConnectRequest& request,
                                      std::shared_ptr<Attempt> attempt,
                                      std::shared_ptr<IWatchdog> watchdog,
                                      AttemptResultSink post) = 0;

    // Sets `attempt`'s monitor run flag and starts MonitorThread on its connection, which
    // reports WM_MONITOR_EVENT through `post` from its own thread. An invalid handle when it
    // cannot be started.
    virtual WorkerHandle StartMonitor(std::shared_ptr<Attempt> attempt, MonitorEventSink post) = 0;

    // Empties `attempt`'s connection handle and has a connection it held hung up; the caller
    // does not wait for the dialer to end it.
    virtual void HangUp(Attempt& attempt) = 0;

    // Asks for one call of the route service (kRouteHelperAdd or kRouteHelperRemove) with
    // `policy` and returns without waiting for it. The calls are made one at a time, in the order
    // they were asked for, so a remove never overtakes the add before it. Every outcome is logged
    // by the callee; `done` (may be empty) then receives the call's HRESULT (negative: failed;
    // RouteHelperClient.h names the failures of the bus itself), on any thread.
    virtual void CallRouteHelper(int selector, const RoutePolicy& policy, RouteCallDone done) = 0;

    // Waits at most `timeoutMs` in all for the hang-ups and route calls asked for so far to end;
    // true when they have. For shutting down: the tunnel is down and the routes removed before
    // the program ends, unless a helper hangs (then the route service removes the routes of a
    // caller that left the bus itself).
    virtual bool WaitForPendingCalls(int timeoutMs) = 0;
};

// Intervals of the state machine's timers and its bounded waits, in milliseconds.
struct ConnectionTimings {
    int dotsMs = 400;             // timer 1001: one dot of "Connecting"
    int dialWatchdogMs = 120000;  // timer 1003: the dial watchdog
    int shutdownWaitMs = 1500;    // each wait for a worker when shutting down
    // The pauses before the second, third, ... try of a failed AddRoute call; after the last
    // one the routes count as missing. A refusal (not authorised) is not tried again.
    std::vector<int> routeRetryMs = {1000, 2000, 4000};
    // The pauses between reconnects after a lost tunnel while the network stays unreachable;
    // the last one repeats. A default route appearing ends a pause at once.
    std::vector<int> reconnectBackoffMs = {1000, 2000, 4000, 8000, 16000, 32000, 60000};
};

// What `quillnet-cli status` reports about the running client.
struct ConnectionStatus {
    ConnectionState state = ConnectionState::Idle;
    QString gateway;               // the gateway of the current connection; empty when idle
    QString link;                  // the tunnel link's name; empty when idle
    int64_t connectedSinceMs = 0;  // when the state became connected (epoch ms); 0 otherwise
    RateDisplay rates;             // as the rate labels show them
    RouteState routes = RouteState::None;
    QString routeProblem;      // the notice about the routes while they are not installed
    RoutePolicy policy;        // the policy the routes come from
    bool ipv6Blocked = false;  // IPv6 held off while the tunnel carries the default route
};

class ConnectionStateMachine : public QObject {
    Q_OBJECT
public:
    // `view` and `workers` must outlive the state machine.
    ConnectionStateMachine(IConnectionView& view, IConnectionWorkers& workers,
                           const ConnectionTimings& timings = {}, QObject* parent = nullptr);
    ~ConnectionStateMachine() override;

    ConnectionState State() const { return m_state; }
    RouteState Routes() const { return m_routeState; }
    // The current state, connection and routes, for a status query.
    ConnectionStatus Status() const;

    // The Connect/Stop command (also the automatic one when the main window opens). Idle:
    // starts an attempt with a fresh retry allowance. Connected: stops, removing the bypass
    // routes. Connecting: cancels the attempt (its polling and dial end at once, nothing it
    // added stays) and goes idle.
    void OnConnectCommand();

    // Stops the monitor, cancels an attempt being made, hangs up, cancels a pending reconnect,
    // goes idle and, when asked, removes the bypass routes.
    void Disconnect(bool removeRoutes);

    // Disconnect(true), then waits at most shutdownWaitMs for the hang-ups and route calls asked
    // for so far together (the removal of the routes), then at most shutdownWaitMs for the latest
    // connect worker and then for the latest monitor worker. For closing the window, sign-out, tray Exit and the
    // installation of a new version. Results that arrive after this are ignored.
    void Shutdown();

    // Takes commands again after a Shutdown whose reason went away (a new version's installer
    // that did not start): the machine stays idle until Connect, and results of the attempts
    // from before the shutdown stay ignored.
    void Resume();

    // WM_CONNECT_RESULT: 0 connected, 111 the orchestrator's notice (the attempt goes on),
    // anything else a failure; `text` is the orchestrator's message text or empty; `outcome`
    // the route policy, gateway and handle the attempt arrived at. Results of an attempt that
    // a later one replaced never get here: a connection such an attempt still made is hung up.
    void OnConnectResult(int code, const QString& text, const AttemptOutcome& outcome = {});

    // The route service left the bus (stopped, restarted, crashed or upgraded): the routes and
    // the IPv6 block it held for this connection went with it. While connected with routes they
    // are installed again at once (the call starts the service again if nobody else does), the
    // routes' state Restoring until the service confirms them.
    void OnRouteServiceLost();

    // A default route appeared in the main table: while reconnecting after a loss, the pause
    // ends and the next try starts at once (or, during a try, right after it if it fails).
    void OnNetworkReturned();

    // The system is about to sleep (true) or has resumed (false). Before sleep a connection
    // that is up, being made or waiting to be made again is taken down, routes removed, and
    // the state becomes Sleeping; on resume it is made again.
    void OnPrepareForSleep(bool sleeping);

    // The end of a pause between reconnects. Called by its timer; public for tests.
    void OnReconnectTimer();
    // The pause now running before the next reconnect, in ms; -1 when none runs.
    int ReconnectPauseMs() const { return m_reconnectTimer.isActive() ? m_reconnectPauseMs : -1; }

    // WM_MONITOR_EVENT: kMonitorReading with "sent,received", anything else the tunnel is lost.
    // Events of the monitor of an attempt that a later one replaced never get here.
    void OnMonitorEvent(int kind, const QString& reading, int errorCode);

    // Timer 1001 (one dot more, or back to none after three) and timer 1003 (the dial watchdog
    // fired: the current attempt's dial is hung up and will report 800). Called by the timers;
    // public for tests.
    void OnDotsTimer();
    void OnDialWatchdogExpired();

    // Arms (or disarms) timer 1003; the connect worker's watchdog queues these calls.
    void ArmDialWatchdog(bool arm);

    // Whether `attempt` (an attempt's number) is the latest attempt and results from before a
    // shutdown are not being ignored.
    bool IsLatestAttempt(uint64_t attempt) const { return attempt == m_attemptCount; }

    bool DotsTimerActive() const { return m_dotsTimer.isActive(); }
    bool DialWatchdogArmed() const { return m_watchdogTimer.isActive(); }
    // 1 once the automatic retry after a network-class failure has been spent.
    int RetryAllowance() const { return m_retryAllowance; }

    // The notice for a failed AddRoute call with HRESULT `hr`: the route service cannot be
    // reached, refused (not authorised), or failed.
    static QString RouteFailureNotice(int32_t hr);

    // Replaces the steady clock the rate arithmetic reads (milliseconds from any fixed start;
    // it never goes back when the wall clock is set).
    void SetRateClock(std::function<int64_t()> nowMs) { m_rateClock = std::move(nowMs); }
    // Replaces the wall clock of the connection's start time (milliseconds since the epoch).
    void SetWallClock(std::function<int64_t()> nowMs) { m_wallClock = std::move(nowMs); }

    // The message for a failure code and the text that came with it, as logged and shown.
    static QString FailureMessage(int code, const QString& text);
    // Whether a failure code may be retried once automatically: 100, 12002, 12007, 12029, 12030.
    static bool IsNetworkClass(int code);
    // Whether a failed reconnect after a lost tunnel is tried again after a pause: the network
    // class and the dial failures an unreachable network causes (619, 800, 868).
    static bool IsRetriedAfterLoss(int code);

signals:
    // The state after each change, for watchers below the view (the sleep inhibitor).
    void StateChanged(ConnectionState state);

private:
    struct Mailbox;

    void SetConnectionState(ConnectionState target);
    void SetConnectButtonLook(ConnectButtonLook look);
    void StartAttempt();
    void CancelAttempt();
    void OnStaleResult(int code, Attempt& attempt);
    void ScheduleReconnect();
    void Reconnect();
    void StopMonitorAndHangUp();
    void AddRoutes();
    void TryAddRoutes();
    void OnAddRoutesAnswer(uint64_t round, int32_t hr);
    void SetRouteState(RouteState state, const QString& problem = QString());
    void RemoveRoutes();
    void ShowRestingRates();

    IConnectionView& m_view;
    IConnectionWorkers& m_workers;
    ConnectionTimings m_timings;
    std::shared_ptr<Mailbox> m_mailbox;

    ConnectionState m_state = ConnectionState::Idle;
    int m_retryAllowance = 0;
    bool m_shutDown = false;
    QString m_buttonText;
    QTimer m_dotsTimer;
    QTimer m_watchdogTimer;
    QTimer m_routeRetryTimer;
    RouteState m_routeState = RouteState::None;
    // Why the connection's route information could not be fetched; empty when it was.
    QString m_routeInfoProblem;
    QString m_routeProblem;
    size_t m_routeTries = 0;
    // The routes of the current connection; answers of calls made for an earlier one are dropped.
    uint64_t m_routeRound = 0;
    int64_t m_connectedSinceMs = 0;
    RateDisplay m_shownRates;
    QString m_connectedGateway;  // handed over with the result that brought the tunnel up
    // The policy of the result that brought the tunnel up, handed over by its attempt; the
    // routes come from it.
    RoutePolicy m_policy;
    // The policy the latest attempt arrived at, whether it connected or not: the next attempt
    // starts from it and keeps it when fetching route information fails.
    RoutePolicy m_previousPolicy;
    RateMeter m_rates;
    uint64_t m_readingsApplied = 0;  // the present monitor's readings applied to m_rates
    std::function<int64_t()> m_rateClock;
    std::function<int64_t()> m_wallClock;
    // Reconnecting after a loss (or a resume): failures back off instead of ending it.
    bool m_recovering = false;
    bool m_networkReturned = false;  // a default route appeared during the running try
    size_t m_backoffStep = 0;
    int m_reconnectPauseMs = 0;
    QTimer m_reconnectTimer;
    uint64_t m_attemptCount = 0;  // attempts started; results of earlier ones are dropped
    // The latest attempt: its handle, dial-timeout flag and monitor run flag.
    std::shared_ptr<Attempt> m_attempt;
    WorkerHandle m_connectWorker;
    WorkerHandle m_monitorWorker;
};
