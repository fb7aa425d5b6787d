#include "engine/RemoteAccess.h"
#include "engine/linux/NetworkManagerRemoteAccess.h"
#include "engine/linux/SimulatedRemoteAccess.h"

std::shared_ptr<IRemoteAccess> CreateRemoteAccess(const QString& dialer) {
    if (dialer == QLatin1String("networkmanager")) {
        return std::make_shared<NetworkManagerRemoteAccess>();
    }
    if (dialer == QLatin1String("simulated")) {
        return std::make_shared<SimulatedRemoteAccess>();
    }
    return nullptr;
}
