#include "engine/EngineWorkers.h"

#include <algorithm>
#include <chrono>

#include "core/Deployment.h"
#include "engine/RouteHelperClient.h"
#include "engine/VpnDialer.h"

ConnectConfig ConnectConfigFromDeployment(const QString& authUrl, const QString& token) {
    const DeploymentConfig& deployment = Deployment();
    ConnectConfig config;
    config.authUrl = authUrl;
    config.token = token;
    config.fixedHost1 = deployment.fixedHost1;
    config.fixedHost2 = deployment.fixedHost2;
    config.ipsecDefaults = IpsecDefaults{deployment.defaultIpsecName,
                                         deployment.defaultIpsecPassword, deployment.defaultPsk};
    if (!deployment.model.isEmpty()) {
        config.deviceModel = deployment.model;
    }
    return config;
}

EngineWorkers::EngineWorkers(EngineWorkersConfig config) : m_config(std::move(config)) {}

WorkerHandle EngineWorkers::StartConnect(const ConnectRequest& request,
                                         std::shared_ptr<Attempt> attempt,
                                         std::shared_ptr<IWatchdog> watchdog,
                                         AttemptResultSink post) {
    ConnectConfig config = m_config.connect;
    config.ras = m_config.ras;
    config.request = request;
    config.attempt = std::move(attempt);
    config.watchdog = std::move(watchdog);
    config.post = std::move(post);
    return StartConnectThread(config);
}

WorkerHandle EngineWorkers::StartMonitor(std::shared_ptr<Attempt> attempt, MonitorEventSink post) {
    MonitorConfig monitor;
    monitor.ras = m_config.ras;
    monitor.interfaces = m_config.interfaces;
    monitor.attempt = std::move(attempt);
    monitor.entryName = m_config.connect.entryName;
    monitor.post = std::move(post);
    monitor.sliceMs = m_config.monitorSliceMs;
    return StartMonitorThread(monitor);
}

void EngineWorkers::HangUp(Attempt& attempt) {
    // The handle is emptied at once, so the engine sees no connection from here on; the dialer
    // ends it in its own time (NetworkManager answers over the bus).
    const uint64_t handle = attempt.connection.Take();
    if (handle != 0) {
        m_hangUps.Post([ras = m_config.ras, handle] { ras->HangUp(handle); });
    }
    // The tunnel no longer carries the default route. Queued behind the calls asked for before,
    // so a block that an earlier add is about to set is lifted too.
    const int timeoutMs = m_config.routeCallTimeoutMs;
    m_routeCalls.Post([timeoutMs, hangUps = m_hangUps] {
        hangUps.Wait(timeoutMs);
        if (Ipv6LeakBlocked()) {
            CallIpv6Block(false, timeoutMs);
        }
    });
}

void EngineWorkers::CallRouteHelper(int selector, const RoutePolicy& policy, RouteCallDone done) {
    const int timeoutMs = m_config.routeCallTimeoutMs;
    // The connection ignores IPv6, so while the tunnel carries the IPv4 default route IPv6 would
    // go around it.
    const bool blockIpv6 =
        selector == kRouteHelperAdd &&
        EntryTakesDefaultGateway(
            policy, FixedHostSuffix(m_config.connect.fixedHost1, m_config.connect.fixedHost2));
    m_routeCalls.Post(
        [selector, policy, timeoutMs, blockIpv6, hangUps = m_hangUps, done = std::move(done)] {
            // A tunnel being hung up is down before its routes go or a new tunnel's come.
            hangUps.Wait(timeoutMs);
            const int32_t hr = ::CallRouteHelper(selector, policy, timeoutMs);
            if (hr >= 0 && blockIpv6) {
                CallIpv6Block(true, timeoutMs);
            }
            if (done) {
                done(hr);
            }
        });
}

bool EngineWorkers::WaitForPendingCalls(int timeoutMs) {
    // One bound for both: a hung dialer and a hung route service together still wait only once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto left = [deadline] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        return static_cast<int>(std::max<int64_t>(ms, 0));
    };
    const bool hungUp = m_hangUps.Wait(left());
    return m_routeCalls.Wait(left()) && hungUp;
}
