#include "engine/ConnectionStateMachine.h"

#include <algorithm>
#include <mutex>

#include <QThread>

#include "core/Log.h"
#include "engine/RouteHelperClient.h"
#include "net/HttpClient.h"
#include "text/Texts.h"

namespace {

const QString kProductName = QStringLiteral("QuillNET");

}  // namespace

// The way back from the workers: queued calls to the state machine while it exists, nothing
// once it is gone. Workers may outlive it (a shutdown waits only 1500 ms), so they hold this
// rather than the state machine itself.
struct ConnectionStateMachine::Mailbox {
    std::mutex mutex;
    ConnectionStateMachine* receiver = nullptr;

    template <class Call>
    void Post(Call call) {
        std::lock_guard lock(mutex);
        if (receiver != nullptr) {
            ConnectionStateMachine* target = receiver;
            QMetaObject::invokeMethod(
                target, [target, call = std::move(call)] { call(*target); }, Qt::QueuedConnection);
        }
    }

    // Runs `call` at once when already on the receiver's thread, otherwise queues it there.
    template <class Call>
    void Deliver(Call call) {
        {
            std::lock_guard lock(mutex);
            if (receiver == nullptr) {
                return;
            }
            if (QThread::currentThread() != receiver->thread()) {
                ConnectionStateMachine* target = receiver;
                QMetaObject::invokeMethod(
                    target, [target, call = std::move(call)] { call(*target); },
                    Qt::QueuedConnection);
                return;
            }
        }
        // The receiver is closed only on its own thread, which is this one.
        call(*receiver);
    }

    void Close() {
        std::lock_guard lock(mutex);
        receiver = nullptr;
    }
};

namespace {

// One attempt's view of timer 1003: arming and disarming are queued to the state machine's
// thread, where the timer lives, and count only while the attempt is the latest one.
template <class MailboxT>
class QueuedWatchdog : public IWatchdog {
public:
    QueuedWatchdog(std::shared_ptr<MailboxT> mailbox, uint64_t attempt)
        : m_mailbox(std::move(mailbox)), m_attempt(attempt) {}
    void Arm() override { Post(true); }
    void Disarm() override { Post(false); }

private:
    void Post(bool arm) {
        m_mailbox->Post([arm, attempt = m_attempt](ConnectionStateMachine& sm) {
            if (sm.IsLatestAttempt(attempt)) {
                sm.ArmDialWatchdog(arm);
            }
        });
    }

    std::shared_ptr<MailboxT> m_mailbox;
    uint64_t m_attempt;
};

}  // namespace

ConnectionStateMachine::ConnectionStateMachine(IConnectionView& view, IConnectionWorkers& workers,
                                               const ConnectionTimings& timings, QObject* parent)
    : QObject(parent),
      m_view(view),
      m_workers(workers),
      m_timings(timings),
      m_mailbox(std::make_shared<Mailbox>()),
      m_dotsTimer(this),
      m_watchdogTimer(this),
      m_routeRetryTimer(this),
      m_shownRates{RestingRate(), RestingRate()},
      m_rateClock(RateClockNowMs),
      m_wallClock(WallClockNowMs),
      m_reconnectTimer(this),
      m_attempt(std::make_shared<Attempt>()) {
    m_mailbox->receiver = this;
    m_dotsTimer.setInterval(m_timings.dotsMs);
    connect(&m_dotsTimer, &QTimer::timeout, this, &ConnectionStateMachine::OnDotsTimer);
    m_watchdogTimer.setSingleShot(true);
    m_watchdogTimer.setInterval(m_timings.dialWatchdogMs);
    connect(&m_watchdogTimer, &QTimer::timeout, this,
            &ConnectionStateMachine::OnDialWatchdogExpired);
    m_routeRetryTimer.setSingleShot(true);
    connect(&m_routeRetryTimer, &QTimer::timeout, this, &ConnectionStateMachine::TryAddRoutes);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &ConnectionStateMachine::OnReconnectTimer);
}

ConnectionStateMachine::~ConnectionStateMachine() {
    m_mailbox->Close();
}

void ConnectionStateMachine::ArmDialWatchdog(bool arm) {
    if (arm) {
        m_watchdogTimer.start();
    } else {
        m_watchdogTimer.stop();
    }
}

void ConnectionStateMachine::OnConnectCommand() {
    if (m_shutDown) {
        return;
    }
    switch (m_state) {
        case ConnectionState::Idle:
            WriteLogAndNotify(QStringLiteral("Start connecting"));
            m_view.HideNotice();
            SetConnectionState(ConnectionState::Connecting);
            m_retryAllowance = 0;
            m_recovering = false;
            StartAttempt();
            break;
        case ConnectionState::Connected:
            WriteLogAndNotify(QStringLiteral("Stop"));
            Disconnect(true);
            WriteLogAndNotify(QStringLiteral("Disconnected"));
            break;
        case ConnectionState::Waiting:
        case ConnectionState::Sleeping:
            // The routes went with the tunnel; only the pending reconnect is cancelled.
            WriteLogAndNotify(QStringLiteral("Stop"));
            m_view.HideNotice();
            Disconnect(false);
            WriteLogAndNotify(QStringLiteral("Disconnected"));
            break;
        case ConnectionState::Connecting:
            WriteLogAndNotify(QStringLiteral("Cancel connecting"));
            m_view.HideNotice();
            Disconnect(false);
            WriteLogAndNotify(QStringLiteral("Disconnected"));
            break;
    }
}

void ConnectionStateMachine::CancelAttempt() {
    // Its result, whatever it is, is no longer wanted; a tunnel it brings up is hung up by the
    // attempt itself. The hang-up that follows ends a dial in progress.
    ++m_attemptCount;
    m_attempt->cancelled.store(true);
    m_watchdogTimer.stop();
}

void ConnectionStateMachine::Disconnect(bool removeRoutes) {
    m_reconnectTimer.stop();
    m_recovering = false;
    if (m_state == ConnectionState::Connecting) {
        CancelAttempt();
    }
    StopMonitorAndHangUp();
    SetConnectionState(ConnectionState::Idle);
    if (removeRoutes) {
        RemoveRoutes();
    }
}

void ConnectionStateMachine::Shutdown() {
    if (m_shutDown) {
        return;
    }
    Disconnect(true);
    m_shutDown = true;
    m_watchdogTimer.stop();
    if (!m_workers.WaitForPendingCalls(m_timings.shutdownWaitMs)) {
        WriteLog(QStringLiteral("Shutting down without waiting longer for the dialer and the "
                                "route service"));
    }
    m_connectWorker.Wait(m_timings.shutdownWaitMs);
    m_monitorWorker.Wait(m_timings.shutdownWaitMs);
    m_connectWorker = WorkerHandle();
    m_monitorWorker = WorkerHandle();
}

void ConnectionStateMachine::Resume() {
    if (!m_shutDown) {
        return;
    }
    ++m_attemptCount;
    m_shutDown = false;
}

void ConnectionStateMachine::OnConnectResult(int code, const QString& text,
                                             const AttemptOutcome& outcome) {
    if (m_shutDown) {
        return;
    }
    if (m_state == ConnectionState::Sleeping) {
        // The attempt hung up for sleep finished anyway; the resume makes a fresh one.
        if (code == 0) {
            m_workers.HangUp(*m_attempt);
        }
        return;
    }
    m_previousPolicy = outcome.policy;
    if (code == 0) {
        m_connectedGateway = outcome.gateway;
        m_policy = outcome.policy;
        m_routeInfoProblem = outcome.routeInfoProblem;
        SetConnectionState(ConnectionState::Connected);
        WriteLogAndNotify(QStringLiteral("Connected"));
        m_retryAllowance = 0;
        m_recovering = false;
        m_networkReturned = false;
        m_backoffStep = 0;
        AddRoutes();
        const std::shared_ptr<Mailbox> mailbox = m_mailbox;
        const uint64_t attempt = m_attempt->number;
        m_readingsApplied = 0;
        m_attempt->ratesAtZeroAfter.store(0);
        m_monitorWorker = m_workers.StartMonitor(
            m_attempt, [mailbox, attempt](int kind, const QString& reading, int errorCode) {
                mailbox->Post([kind, reading, errorCode, attempt](ConnectionStateMachine& sm) {
                    if (sm.IsLatestAttempt(attempt)) {
                        sm.OnMonitorEvent(kind, reading, errorCode);
                    }
                });
            });
        if (!m_monitorWorker.Valid()) {
            m_view.ShowNotice(Text(kTextCannotStartThread), NoticeStyle::Error);
        }
        return;
    }
    if (code == ConnectResult::kSessionNotice) {
        m_view.ShowNotice(Text(kTextJustDisconnected), NoticeStyle::Warning);
        return;
    }
    if (code == ConnectResult::kWaitingForGateway || code == ConnectResult::kDialing) {
        if (m_state == ConnectionState::Connecting) {
            m_view.ConnectStepChanged(code == ConnectResult::kDialing
                                          ? ConnectStep::Dialing
                                          : ConnectStep::WaitingForGateway);
        }
        return;
    }

    StopMonitorAndHangUp();
    if (m_recovering && IsRetriedAfterLoss(code)) {
        // The network may stay away for a while after a loss: keep trying, further apart each
        // time, until it is back or the user stops.
        WriteLogAndNotify(FailureMessage(code, text));
        if (m_networkReturned && m_state == ConnectionState::Connecting) {
            m_networkReturned = false;
            m_backoffStep = 0;
            WriteLogAndNotify(QStringLiteral("Reconnect"));
            StartAttempt();
            return;
        }
        ScheduleReconnect();
        return;
    }
    m_recovering = false;
    SetConnectionState(ConnectionState::Idle);
    if (code == RasError::kAlreadyDialing) {
        const QString message = Text(kTextAlreadyDialing);
        WriteLogAndNotify(message);
        m_view.ShowNotice(message, NoticeStyle::Error);
        return;
    }
    const QString message = FailureMessage(code, text);
    WriteLogAndNotify(message);
    if (IsNetworkClass(code) && m_retryAllowance == 0) {
        m_retryAllowance = 1;
        WriteLogAndNotify(QStringLiteral("Reconnect"));
        SetConnectionState(ConnectionState::Connecting);
        StartAttempt();
        return;
    }
    m_view.ShowNotice(message, NoticeStyle::Error);
}

void ConnectionStateMachine::OnMonitorEvent(int kind, const QString& reading, int errorCode) {
    if (m_shutDown) {
        return;
    }
    if (kind == kMonitorReading && !reading.isNull()) {
        // For a reading the code is how long the counters had read the same before it (readings
        // the monitor kept back while the rates rested at zero).
        RateDisplay display;
        if (m_rates.OnReading(reading, m_rateClock(), &display, errorCode)) {
            m_shownRates = display;
            m_view.ShowRates(display);
        }
        ++m_readingsApplied;
        m_attempt->ratesAtZeroAfter.store(m_rates.AtZero() ? m_readingsApplied : 0);
        return;
    }

    m_rates.Reset();
    ShowRestingRates();
    if (m_state != ConnectionState::Connected) {
        return;
    }
    StopMonitorAndHangUp();
    SetConnectionState(ConnectionState::Idle);
    RemoveRoutes();
    WriteLogAndNotify(QStringLiteral("Reconnect"));
    m_recovering = true;
    m_networkReturned = false;
    m_backoffStep = 0;
    SetConnectionState(ConnectionState::Connecting);
    StartAttempt();
}


void ConnectionStateMachine::OnNetworkReturned() {
    if (m_shutDown || !m_recovering) {
        return;
    }
    if (m_state == ConnectionState::Waiting) {
        WriteLogAndNotify(QStringLiteral("The network is back: reconnecting now"));
        m_reconnectTimer.stop();
        m_backoffStep = 0;
        Reconnect();
    } else if (m_state == ConnectionState::Connecting) {
        // The running try may have started before the network came back; if it fails, the
        // next one starts without a pause.
        WriteLogAndNotify(QStringLiteral("The network is back"));
        m_networkReturned = true;
    }
}

void ConnectionStateMachine::OnPrepareForSleep(bool sleeping) {
    if (m_shutDown) {
        return;
    }
    if (sleeping) {
        if (m_state == ConnectionState::Idle || m_state == ConnectionState::Sleeping) {
            return;
        }
        const bool wasConnected = m_state == ConnectionState::Connected;
        WriteLogAndNotify(QStringLiteral("Disconnecting for sleep"));
        m_reconnectTimer.stop();
        m_rates.Reset();
        StopMonitorAndHangUp();
        SetConnectionState(ConnectionState::Sleeping);
        if (wasConnected) {
            RemoveRoutes();
        }
        WriteLogAndNotify(QStringLiteral("Disconnected"));
        return;
    }
    if (m_state != ConnectionState::Sleeping) {
        return;
    }
    WriteLogAndNotify(QStringLiteral("Resumed"));
    m_recovering = true;
    m_networkReturned = false;
    m_backoffStep = 0;
    Reconnect();
}

void ConnectionStateMachine::OnReconnectTimer() {
    if (m_shutDown || m_state != ConnectionState::Waiting) {
        return;
    }
    Reconnect();
}

void ConnectionStateMachine::Reconnect() {
    WriteLogAndNotify(QStringLiteral("Reconnect"));
    m_view.HideNotice();
    SetConnectionState(ConnectionState::Connecting);
    StartAttempt();
}

void ConnectionStateMachine::ScheduleReconnect() {
    const std::vector<int>& pauses = m_timings.reconnectBackoffMs;
    m_reconnectPauseMs = pauses.empty() ? 0 : pauses[std::min(m_backoffStep, pauses.size() - 1)];
    ++m_backoffStep;
    SetConnectionState(ConnectionState::Waiting);
    const QString notice = Text(kTextReconnectingIn, (m_reconnectPauseMs + 999) / 1000);
    WriteLogAndNotify(notice);
    m_view.ShowNotice(notice, NoticeStyle::Information);
    m_reconnectTimer.start(m_reconnectPauseMs);
}

void ConnectionStateMachine::OnDotsTimer() {
    if (m_buttonText.contains(QLatin1String("..."))) {
        m_buttonText = Text(kTextConnecting);
    } else {
        m_buttonText += QLatin1Char('.');
    }
    m_view.SetConnectButtonText(m_buttonText);
}

void ConnectionStateMachine::OnDialWatchdogExpired() {
    if (m_state == ConnectionState::Sleeping || m_state == ConnectionState::Waiting) {
        // The dial was hung up already; its 800 is dropped or was handled.
        m_watchdogTimer.stop();
        return;
    }
    m_watchdogTimer.stop();
    m_attempt->dialTimedOut.store(true);
    StopMonitorAndHangUp();
    SetConnectionState(ConnectionState::Idle);
}

QString ConnectionStateMachine::FailureMessage(int code, const QString& text) {
    switch (code) {
        case ConnectResult::kNoToken:
            return Text(kTextTokenLost);
        case ConnectResult::kGatewayNotReady:
            return Text(kTextGatewayUnreachable);
        case HttpResult::kTimeout:
        case HttpResult::kCannotConnect:
            return Text(kTextRequestTimeout);
        case HttpResult::kNameNotResolved:
            return Text(kTextCannotResolve);
        // A dialer that can name the Linux cause sends "<the text below>: <cause>" with these.
        case RasError::kVpnFailed:
            return text.isEmpty() ? Text(kTextDialTimeout) : text;
        case RasError::kPortDisconnected:
            return text.isEmpty() ? QStringLiteral("Request time out") : text;
        case RasError::kServerNotResolved:
            return Text(kTextServerNameUnresolved);
        case RasError::kAccessDenied:
            return Text(kTextMayNotActivateVpn);
        case RasError::kCannotWriteEntry:
            return Text(kTextMayNotAddVpn);
        case RasError::kAuthenticationFailure:
            return text.isEmpty() ? Text(kTextCredentialsRefused) : text;
        case RasError::kIpsecFailed:
            return text.isEmpty() ? Text(kTextIpsecFailed) : text;
        case RasError::kPppEnded:
            return text.isEmpty() ? Text(kTextPppEnded) : text;
        case 403:
        case 405:
            return text.isEmpty() ? Text(kTextWrongCredentials) : text;
        default:
            return text.isEmpty() ? Text(kTextUnknownError, code) : text;
    }
}


ConnectionStatus ConnectionStateMachine::Status() const {
    ConnectionStatus status;
    status.state = m_state;
    status.rates = m_shownRates;
    status.routes = m_routeState;
    status.routeProblem = m_routeProblem;
    if (m_state == ConnectionState::Connected) {
        status.gateway = m_connectedGateway;
        // The kernel's name of the link once the monitor found it (NetworkManager's ppp link
        // carries neither the entry's name nor an alias), the entry's name until then.
        status.link = m_attempt != nullptr ? m_attempt->tunnelLink.Get() : QString();
        if (status.link.isEmpty()) {
            status.link = kEntryName;
        }
        status.connectedSinceMs = m_connectedSinceMs;
        status.policy = m_policy;
        status.ipv6Blocked = Ipv6LeakBlocked();
    }
    return status;
}

bool ConnectionStateMachine::IsRetriedAfterLoss(int code) {
    switch (code) {
        case RasError::kPortDisconnected:
        case RasError::kVpnFailed:
        case RasError::kServerNotResolved:
        // A server on its way back may refuse IPsec or end the PPP session for a while.
        case RasError::kIpsecFailed:
        case RasError::kPppEnded:
            return true;
        default:
            return IsNetworkClass(code);
    }
}

bool ConnectionStateMachine::IsNetworkClass(int code) {
    switch (code) {
        case ConnectResult::kGatewayNotReady:
        case HttpResult::kTimeout:
        case HttpResult::kNameNotResolved:
        case HttpResult::kCannotConnect:
        case HttpResult::kConnectionAborted:
            return true;
        default:
            return false;
    }
}

void ConnectionStateMachine::SetConnectionState(ConnectionState target) {
    using S = ConnectionState;
    const S current = m_state;
    const bool waitingOrSleeping = target == S::Waiting || target == S::Sleeping;
    if ((current == S::Idle || current == S::Waiting || current == S::Sleeping) &&
        target == S::Connecting) {
        SetConnectButtonLook(ConnectButtonLook::Connecting);
    } else if (current == S::Connecting && target == S::Connected) {
        m_view.ShowNotice(Text(kTextConnectedNotice, kProductName), NoticeStyle::Success);
        SetConnectButtonLook(ConnectButtonLook::Connected);
        m_view.StartClock();
        m_connectedSinceMs = m_wallClock();
    } else if (current == S::Connecting && (target == S::Idle || waitingOrSleeping)) {
        // Waiting and Sleeping offer Stop, which cancels the reconnect to come.
        SetConnectButtonLook(target == S::Idle ? ConnectButtonLook::Idle
                                               : ConnectButtonLook::Connected);
        m_view.StopClock();
    } else if (current == S::Connected && (target == S::Idle || target == S::Sleeping)) {
        if (target == S::Idle) {
            SetConnectButtonLook(ConnectButtonLook::Idle);
        }
        m_view.StopClock();
        ShowRestingRates();
    } else if ((current == S::Waiting || current == S::Sleeping) && target == S::Idle) {
        SetConnectButtonLook(ConnectButtonLook::Idle);
    } else if ((current == S::Idle && target == S::Waiting) ||
               (current == S::Waiting && target == S::Sleeping)) {
        SetConnectButtonLook(ConnectButtonLook::Connected);
    } else {
        return;
    }
    m_state = target;
    if (target != S::Connected) {
        m_connectedSinceMs = 0;
    }
    m_view.ConnectionStateChanged(target);
    emit StateChanged(target);
    if (target != S::Connected && target != S::Connecting) {
        SetRouteState(RouteState::None);
    }
}

void ConnectionStateMachine::SetConnectButtonLook(ConnectButtonLook look) {
    switch (look) {
        case ConnectButtonLook::Connecting:
            // The button cancels the attempt while it runs.
            m_buttonText = Text(kTextCancel);
            m_dotsTimer.stop();
            break;
        case ConnectButtonLook::Connected:
            m_buttonText = Text(kTextStop);
            m_dotsTimer.stop();
            break;
        case ConnectButtonLook::Idle:
            m_buttonText = Text(kTextConnect);
            m_dotsTimer.stop();
            break;
    }
    m_view.SetConnectButtonLook(look, m_buttonText);
}

void ConnectionStateMachine::StartAttempt() {
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    m_attempt = std::make_shared<Attempt>();
    m_attempt->number = ++m_attemptCount;
    m_view.ConnectStepChanged(ConnectStep::AskingForSession);
    // The result's outcome is a value built on the attempt's thread; the attempt itself travels
    // along so a connection that a replaced attempt still made can be hung up.
    m_connectWorker = m_workers.StartConnect(
        ConnectRequest{m_previousPolicy}, m_attempt,
        std::make_shared<QueuedWatchdog<Mailbox>>(mailbox, m_attempt->number),
        [mailbox, attempt = m_attempt](int code, const QString& text,
                                       const AttemptOutcome& outcome) {
            mailbox->Post([code, text, attempt, outcome](ConnectionStateMachine& sm) {
                if (sm.IsLatestAttempt(attempt->number)) {
                    sm.OnConnectResult(code, text, outcome);
                } else {
                    sm.OnStaleResult(code, *attempt);
                }
            });
        });
    if (!m_connectWorker.Valid()) {
        // Without a worker no result will ever come; staying in "connecting" would leave the
        // button disabled for good.
        SetConnectionState(ConnectionState::Idle);
        m_view.ShowNotice(Text(kTextCannotStartThread), NoticeStyle::Error);
    }
}

void ConnectionStateMachine::OnStaleResult(int code, Attempt& attempt) {
    // A replaced attempt changes nothing here; a tunnel it still brought up is not left behind.
    if (code == 0) {
        m_workers.HangUp(attempt);
    }
}

void ConnectionStateMachine::StopMonitorAndHangUp() {
    m_routeRetryTimer.stop();
    ++m_routeRound;
    m_attempt->monitorRun.store(false);
    m_rates.ForgetPreviousReading();
    m_workers.HangUp(*m_attempt);
}


// A tunnel without its split-tunnel routes sends traffic the wrong way round without a sign,
// so a failed call is tried again a few times and then reported rather than only logged.
void ConnectionStateMachine::TryAddRoutes() {
    if (m_shutDown) {
        return;
    }
    WriteLogAndNotify(QStringLiteral("Add Route"));
    // The call runs off this thread; the window and the command line keep answering meanwhile.
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    const uint64_t round = m_routeRound;
    m_workers.CallRouteHelper(kRouteHelperAdd, m_policy, [mailbox, round](int32_t hr) {
        mailbox->Deliver(
            [round, hr](ConnectionStateMachine& sm) { sm.OnAddRoutesAnswer(round, hr); });
    });
}




void ConnectionStateMachine::ShowRestingRates() {
    m_shownRates = RateDisplay{RestingRate(), RestingRate()};
    m_view.ShowRates(m_shownRates);
}
