// The connection's split-tunnel routes: installing them once connected, installing them again
// after the route service came back, the route state the view shows, and removing them.
#include "engine/ConnectionStateMachine.h"

#include "core/Log.h"
#include "engine/RouteHelperClient.h"
#include "text/Texts.h"

void ConnectionStateMachine::OnRouteServiceLost() {
    // What the service held is gone whatever the state; only a connection with routes wants
    // them back.
    ForgetIpv6Block();
    if (m_shutDown || m_state != ConnectionState::Connected || !PolicyAddsRoutes(m_policy)) {
        return;
    }
    WriteLogAndNotify(QStringLiteral("The route service went away: restoring the routes"));
    m_routeRetryTimer.stop();
    m_routeTries = 0;
    ++m_routeRound;
    SetRouteState(RouteState::Restoring);
    TryAddRoutes();
}

QString ConnectionStateMachine::RouteFailureNotice(int32_t hr) {
    switch (hr) {
        case hresult::kClassNotRegistered:
        case hresult::kENoInterface:
        case hresult::kServerUnavailable:
        case hresult::kTimeout:
            return Text(kTextRouteServiceUnreachable);
        case hresult::kEAccessDenied:
            return Text(kTextRouteServiceRefused);
        default:
            return Text(kTextRouteServiceFailed,
                        QStringLiteral("0x%1").arg(uint32_t(hr), 8, 16, QLatin1Char('0')));
    }
}

void ConnectionStateMachine::AddRoutes() {
    m_routeRetryTimer.stop();
    m_routeTries = 0;
    ++m_routeRound;
    // Route information the session named but the attempt could not fetch is shown, not only
    // logged: with no earlier list the tunnel runs without its split-tunnel routes, as after a
    // route-service failure; with one, that list's routes are installed and the user warned.
    if (!m_routeInfoProblem.isEmpty()) {
        WriteLogAndNotify(m_routeInfoProblem);
    }
    if (PolicyAddsRoutes(m_policy)) {
        if (!m_routeInfoProblem.isEmpty()) {
            m_view.ShowNotice(m_routeInfoProblem, NoticeStyle::Warning);
        }
        TryAddRoutes();
    } else if (!m_routeInfoProblem.isEmpty()) {
        SetRouteState(RouteState::Missing, m_routeInfoProblem);
        m_view.ShowNotice(m_routeInfoProblem, NoticeStyle::Error);
    } else {
        SetRouteState(RouteState::None);
    }
}

void ConnectionStateMachine::OnAddRoutesAnswer(uint64_t round, int32_t hr) {
    // An answer for a connection that has ended since (its removal is queued behind the call).
    if (m_shutDown || round != m_routeRound || m_state != ConnectionState::Connected) {
        return;
    }
    ++m_routeTries;
    if (hr >= 0) {
        SetRouteState(RouteState::Installed);
        return;
    }
    const QString notice = RouteFailureNotice(hr);
    // A refusal is polkit's answer for this user; asking again changes nothing.
    const bool retry =
        hr != hresult::kEAccessDenied && m_routeTries <= m_timings.routeRetryMs.size();
    if (retry) {
        const int pauseMs = m_timings.routeRetryMs[m_routeTries - 1];
        WriteLogAndNotify(QStringLiteral("%1; trying again in %2 ms").arg(notice).arg(pauseMs));
        SetRouteState(m_routeState == RouteState::Restoring ? RouteState::Restoring
                                                            : RouteState::Installing,
                      notice);
        m_routeRetryTimer.start(pauseMs);
        return;
    }
    WriteLogAndNotify(notice);
    SetRouteState(RouteState::Missing, notice);
    m_view.ShowNotice(notice, NoticeStyle::Error);
}

void ConnectionStateMachine::SetRouteState(RouteState state, const QString& problem) {
    if (state == m_routeState && problem == m_routeProblem) {
        return;
    }
    m_routeState = state;
    m_routeProblem = problem;
    m_view.RouteStateChanged(state);
}

void ConnectionStateMachine::RemoveRoutes() {
    if (PolicyRemovesRoutes(m_policy)) {
        WriteLogAndNotify(QStringLiteral("Remove Route"));
        m_workers.CallRouteHelper(kRouteHelperRemove, m_policy, {});
    }
}
