#pragma once
// The remote-access service the engine dials through: it stores a named L2TP/IPsec connection
// with a pre-shared key, dials it with a user name and password, reports its state and hangs it
// up. Every operation returns 0 or a code of RasError (EngineTypes.h); an adapter maps its own
// failures onto those codes.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/EngineTypes.h"

// A VPN entry. The tunnel is always L2TP over IPsec with a pre-shared key, IPv4 only, with
// optional data encryption and only encrypted password schemes; what varies is below.
struct VpnEntry {
    QString gateway;                // the server to dial
    bool defaultGateway = false;    // the tunnel becomes the default route
    bool classBasedRoutes = false;  // a route for the tunnel address's class network
    int ipv4InterfaceMetric = 1;    // metric of the tunnel's routes
    int networkOutageSeconds = 60;  // how long an outage may last before the link is dropped
};

class IRemoteAccess {
public:
    virtual ~IRemoteAccess() = default;

    // Reads back the entry stored under `entryName`. 0, or kCannotFindEntry.
    virtual int GetEntryProperties(const QString& entryName, VpnEntry* entry) = 0;

    // Creates the entry or replaces all its properties. 0 or an error code.
    virtual int SetEntryProperties(const QString& entryName, const VpnEntry& entry) = 0;

    // Stores the pre-shared key with the entry. 0 or an error code.
    virtual int SetCredentials(const QString& entryName, const QString& preSharedKey) = 0;

    // Dials synchronously: returns 0 once the tunnel is up, else the error once the dial has
    // failed. Stores the dial's handle in `handle` before it waits for anything, so that HangUp
    // from another thread always reaches it and aborts the dial (which then fails).
    virtual int Dial(const QString& entryName, const QString& user, const QString& password,
                     ConnectionHandle& handle) = 0;

    // 0 with the connection's state (kRasConnected, kRasDisconnected, kRasConnecting), or
    // kInvalidHandle when the connection no longer exists, or another error code.
    virtual int GetConnectStatus(uint64_t handle, uint32_t* state) = 0;

    // Follows one connection from the calling thread (the monitor's) for as long as the result
    // lives. Wait(waitMs, run, state) returns after at most `waitMs`, at once when the connection
    // ends, and soon after `run` is cleared; it answers as GetConnectStatus does (nullopt when
    // `run` was cleared). This default sleeps through `waitMs` and then asks GetConnectStatus; an
    // adapter told of the connection's changes waits on them instead and asks nothing.
    class Follower {
    public:
        virtual ~Follower() = default;
        virtual std::optional<int> Wait(int waitMs, RunFlag& run, uint32_t* state);

    protected:
        friend class IRemoteAccess;
        IRemoteAccess* m_ras = nullptr;
        uint64_t m_handle = 0;
    };
    virtual std::unique_ptr<Follower> Follow(uint64_t handle);

    // Ends the connection or aborts a dial in progress. The caller empties its handle.
    virtual void HangUp(uint64_t handle) = 0;

    // Why the latest dial failed, in words for the user, when the adapter knows more than its
    // code tells ("NetworkManager is not running"); else empty.
    virtual QString LastDialFailureCause() { return {}; }

    // The name of the connection's network link when the adapter knows it, else empty; the
    // monitor looks for the link by the entry name first.
    virtual QString LinkName(uint64_t handle) {
        (void)handle;
        return {};
    }
};

// The adapter for a deployment's "Dialer" value: "networkmanager" or "simulated". Null for
// any other value.
std::shared_ptr<IRemoteAccess> CreateRemoteAccess(const QString& dialer);
