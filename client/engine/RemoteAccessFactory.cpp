/*
 * Builds the remote-access adapter named by the dialer setting, or nullptr for any other name, and
 * lets a caller poll one connection: Follow binds a handle, and each Wait sleeps, then reads that
 * handle's status.
 */
#include "engine/RemoteAccess.h"

#include <chrono>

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

std::optional<int> IRemoteAccess::Follower::Wait(int waitMs, RunFlag& run, uint32_t* state) {
    if (!run.SleepWhileSet(std::chrono::milliseconds(waitMs))) {
        return std::nullopt;
    }
    return m_ras->GetConnectStatus(m_handle, state);
}

std::unique_ptr<IRemoteAccess::Follower> IRemoteAccess::Follow(uint64_t handle) {
    auto follower = std::make_unique<Follower>();
    // Stored as a plain pointer, so the follower must not outlive this adapter.
    follower->m_ras = this;
    follower->m_handle = handle;
    return follower;
}
