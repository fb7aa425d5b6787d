#pragma once
// The connection state machine's real workers: connect attempts over HTTP and a remote-access
// adapter, the monitor over the link table, hang-ups, and the route service on the system bus
// (hang-ups and route calls each run one after another on a worker thread of their own, never on
// the caller's).

#include <memory>

#include "core/WorkerThread.h"
#include "engine/ConnectThread.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/InterfaceTable.h"
#include "engine/MonitorThread.h"
#include "engine/RemoteAccess.h"

struct EngineWorkersConfig {
    std::shared_ptr<IRemoteAccess> ras;
    std::shared_ptr<IInterfaceTable> interfaces;
    // Everything a connect attempt needs besides its sink and watchdog.
    ConnectConfig connect;
    int monitorSliceMs = 500;
    int routeCallTimeoutMs = 120000;
};

// The settings of a connect attempt for the signed-in session (`authUrl`, `token`), the rest
// taken from the deployment in use: fixed hosts, the IPsec defaults and the device model.
ConnectConfig ConnectConfigFromDeployment(const QString& authUrl, const QString& token);

class EngineWorkers : public IConnectionWorkers {
public:
    explicit EngineWorkers(EngineWorkersConfig config);

    WorkerHandle StartConnect(const ConnectRequest& request, std::shared_ptr<Attempt> attempt,
                              std::shared_ptr<IWatchdog> watchdog, AttemptResultSink post) override;
    WorkerHandle StartMonitor(std::shared_ptr<Attempt> attempt, MonitorEventSink post) override;
    void HangUp(Attempt& attempt) override;
    void CallRouteHelper(int selector, const RoutePolicy& policy, RouteCallDone done) override;
    bool WaitForPendingCalls(int timeoutMs) override;

private:
    EngineWorkersConfig m_config;
    // The route-service calls, one at a time in the order asked for, on a worker thread.
    SerialWorker m_routeCalls;
    // Hang-ups, on a worker of their own: ending the tunnel never waits behind a long route
    // call, and the caller's thread never waits for the dialer. A route call waits for the
    // hang-ups asked for before it runs.
    SerialWorker m_hangUps;
};
