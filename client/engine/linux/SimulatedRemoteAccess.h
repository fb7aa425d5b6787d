#pragma once
// A remote-access service without a real gateway, for tests and the demo: a dial brings up a
// TUN link named after the entry, with address 10.255.0.2/24, and holds it while connected. It
// answers ICMP echo requests sent through the link (as a peer at any address of that network
// would), so traffic flows both ways. Needs CAP_NET_ADMIN in the caller's network namespace.
//
// Each dial follows a script line of space-separated settings:
//   fail=N    the dial fails with code N
//   delay=MS  the dial takes MS milliseconds (a hang-up ends it early with 631)
//   drop=S    the connection drops S seconds after it came up
// The line comes from the file named by QUILLNET_SIMDIAL_SCRIPT (line k for the k-th dial, the
// last line for every later one; read anew at each dial), else from QUILLNET_SIMDIAL.
// An unknown setting or a malformed number fails the dial with 800 and a log line.

#include <QHash>
#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "engine/RemoteAccess.h"

struct SimulatedDialScript {
    int failCode = 0;
    int delayMs = 0;
    int dropAfterSeconds = -1;  // -1: never drops
};

// Parses one script line. False with `error` set for an unknown setting or a bad number.
bool ParseSimulatedDialScript(const QString& line, SimulatedDialScript* script, QString* error);

class SimulatedRemoteAccess : public IRemoteAccess {
public:
    SimulatedRemoteAccess();
    ~SimulatedRemoteAccess() override;

    int GetEntryProperties(const QString& entryName, VpnEntry* entry) override;
    int SetEntryProperties(const QString& entryName, const VpnEntry& entry) override;
    int SetCredentials(const QString& entryName, const QString& preSharedKey) override;
    int Dial(const QString& entryName, const QString& user, const QString& password,
             ConnectionHandle& handle) override;
    int GetConnectStatus(uint64_t handle, uint32_t* state) override;
    void HangUp(uint64_t handle) override;
    QString LinkName(uint64_t handle) override;

private:
    struct Session;
    struct Entry {
        VpnEntry properties;
        QString preSharedKey;
    };

    SimulatedDialScript NextScript(bool* ok);
    static void CloseSession(Session& session);
    // The name of link `index` now, or empty when there is none. Called with m_mutex held.
    QString LinkNameNow(int index);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    QHash<QString, Entry> m_entries;
    std::map<uint64_t, std::unique_ptr<Session>> m_sessions;
    uint64_t m_nextHandle = 1;
    int m_dialCount = 0;
    int m_probeSocket = -1;  // asks the kernel for link names; opened at first use
};
