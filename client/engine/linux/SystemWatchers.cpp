#include "engine/linux/SystemWatchers.h"

#include "engine/EngineTypes.h"
#include "engine/linux/DefaultRouteWatcher.h"
#include "engine/linux/SleepWatcher.h"

void WatchSystemEvents(ConnectionStateMachine& machine) {
    auto* routes = new DefaultRouteWatcher(kEntryName, &machine);
    QObject::connect(routes, &DefaultRouteWatcher::DefaultRouteAdded, &machine,
                     &ConnectionStateMachine::OnNetworkReturned);
    new SleepWatcher(machine, QDBusConnection::systemBus(), &machine);
}
