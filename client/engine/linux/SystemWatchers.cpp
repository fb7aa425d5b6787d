/*
 * Attaches the Linux system watchers to the machine, each created with the machine as parent. A
 * default-route watcher for the entry's link calls OnNetworkReturned when a default route appears.
 * A sleep watcher runs on the system bus. A watcher of the route service's bus name reports that
 * service's loss.
 */
#include "engine/linux/SystemWatchers.h"

#include <QDBusServiceWatcher>

#include "engine/EngineTypes.h"
#include "engine/RouteHelperClient.h"
#include "engine/linux/DefaultRouteWatcher.h"
#include "engine/linux/SleepWatcher.h"

void WatchSystemEvents(ConnectionStateMachine& machine) {
    auto* routes = new DefaultRouteWatcher(kEntryName, &machine);
    QObject::connect(routes, &DefaultRouteWatcher::DefaultRouteAdded, &machine,
                     &ConnectionStateMachine::OnNetworkReturned);
    new SleepWatcher(machine, QDBusConnection::systemBus(), &machine);
    // The route service's name losing its owner: the service ended, and its routes with it.
    auto* service =
        new QDBusServiceWatcher(kRouteServiceName, QDBusConnection::systemBus(),
                                QDBusServiceWatcher::WatchForOwnerChange, &machine);
    QObject::connect(service, &QDBusServiceWatcher::serviceOwnerChanged, &machine,
                     [&machine](const QString&, const QString& oldOwner, const QString&) {
                         // An empty old owner means the name just gained an owner, not that the
                         // service ended, so only a non-empty one counts as a loss.
                         if (!oldOwner.isEmpty()) {
                             machine.OnRouteServiceLost();
                         }
                     });
}
