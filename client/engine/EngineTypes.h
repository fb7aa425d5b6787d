#pragma once
// Values shared by every part of the connection engine: the entry name, the message numbers,
// the route policy, and what one connection attempt owns (its handle and flags) and hands back.

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "idl/WayhelmBus.h"

// The VPN entry's name; also the name (or alias) of the tunnel's link, by which the monitor
// and the route service find it.
inline const QString kEntryName = QString::fromLatin1(wayhelm_bus::kTunnelLinkName);

// Result messages of the workers, numbered as the desktop client numbers them.
constexpr int WM_USER_BASE = 1024;
constexpr int WM_CONNECT_RESULT = WM_USER_BASE + 3;  // 1027
constexpr int WM_MONITOR_EVENT = WM_USER_BASE + 6;   // 1030

// WM_MONITOR_EVENT kinds.
constexpr int kMonitorReading = 0;
constexpr int kMonitorTunnelLost = 2;

// Remote-access result codes the engine tells apart. Adapters map their failures onto these.
namespace RasError {
constexpr int kSuccess = 0;
constexpr int kAccessDenied = 5;             // not allowed to create or change the connection
constexpr int kInvalidHandle = 6;            // the connection no longer exists
constexpr int kCannotFindEntry = 623;        // no entry of that name
constexpr int kCannotWriteEntry = 624;       // the entry could not be written: adding it refused
constexpr int kPortDisconnected = 619;       // shown as "Request time out"
constexpr int kUserDisconnected = 631;       // hung up while dialling
constexpr int kAuthenticationFailure = 691;  // user name or password refused
constexpr int kPppEnded = 734;               // the PPP session ended before the tunnel was up
constexpr int kServiceUnavailable = 711;     // the remote-access service cannot be reached
constexpr int kAlreadyDialing = 756;         // the connection is already being dialled
constexpr int kIpsecFailed = 788;            // IPsec could not be set up with the server
constexpr int kVpnFailed = 800;              // no VPN connection could be made; also the watchdog
constexpr int kServerNotResolved = 868;      // the server's name did not resolve
}  // namespace RasError

// Results of a connection attempt before its dial (ConnectThread). The HTTP client's transport
// codes and the orchestrator's HTTP statuses are posted as they are.
namespace ConnectResult {
constexpr int kGatewayNotReady = 100;  // the gateway never reported ready
constexpr int kSessionNotice = 111;    // the session carries the orchestrator's notice; goes on
constexpr int kNoToken = 112;          // no authentication token: no request was made
// Progress of an attempt that goes on: the session was granted and the gateway is being asked
// whether it is ready; the gateway is ready and the tunnel is being dialled.
constexpr int kWaitingForGateway = 121;
constexpr int kDialing = 122;
// The orchestrator's answer is unusable: no gateway or no check-status URL in the session, or
// values no tunnel can be made of.
constexpr int kUnusableAnswer = 502;
}  // namespace ConnectResult

// Connection state as the remote-access service reports it.
constexpr uint32_t kRasConnected = 0x2000;
constexpr uint32_t kRasDisconnected = 0x2001;
constexpr uint32_t kRasConnecting = 0;

// The route policy the orchestrator prescribed. ipSetMode: 1 whitelist, -1 blacklist, 0 both,
// anything else no routes; 99 until route information was first fetched. An attempt starts
// from the policy the state machine holds and hands back the one it arrived at.
struct RoutePolicy {
    int32_t ipSetMode = 99;
    QString whiteIpSet;
    QString blackIpSet;
};

// The text the connect worker appends to the whitelist in modes 0 and 1:
// ", <host1>/32, <host2>/32".
QString FixedHostSuffix(const QString& fixedHost1, const QString& fixedHost2);

// Whether the VPN entry makes the tunnel the default gateway: exactly when the whitelist is
// nothing but the appended fixed hosts (mode 0 or 1 with an empty orchestrator whitelist).
bool EntryTakesDefaultGateway(const RoutePolicy& policy, const QString& fixedHostSuffix);

// Whether the tunnel coming up asks the route service for routes, and whether a disconnect
// asks it to remove the bypass routes.
bool PolicyAddsRoutes(const RoutePolicy& policy);
bool PolicyRemovesRoutes(const RoutePolicy& policy);

// The one remote-access connection handle: 0 when there is no connection. The dial stores it
// while dialling so another thread can hang the dial up; a single atomic value, no lock.
class ConnectionHandle {
public:
    uint64_t Get() const { return m_value.load(); }
    void Set(uint64_t handle) { m_value.store(handle); }
    // Empties the handle and returns what it held.
    uint64_t Take() { return m_value.exchange(0); }
    bool Empty() const { return m_value.load() == 0; }

private:
    std::atomic<uint64_t> m_value{0};
};

// A run flag a sleeping thread wakes from as soon as it is cleared, so a thread that checks it
// between long sleeps still ends at once when asked and otherwise wakes only when its sleep ends.
// A thread that sleeps in an event loop rather than in SleepWhileSet leaves a waker, called on
// every change.
class RunFlag {
public:
    bool load() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void store(bool value) {
        {
            std::lock_guard lock(m_mutex);
            m_value = value;
            if (m_waker) {
                m_waker();
            }
        }
        m_changed.notify_all();
    }
    RunFlag& operator=(bool value) {
        store(value);
        return *this;
    }
    // Sleeps for `period` unless the flag is or becomes cleared first; returns the flag.
    bool SleepWhileSet(std::chrono::milliseconds period) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, period, [this] { return !m_value; });
        return m_value;
    }
    // Called with the flag's lock held: it must only post (for example a queued quit of an event
    // loop) and never touch the flag. An empty function removes it; after that it is not called.
    void SetWaker(std::function<void()> waker) {
        std::lock_guard lock(m_mutex);
        m_waker = std::move(waker);
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_value = false;
    std::function<void()> m_waker;
};

// A text one thread writes and others read.
class SharedText {
public:
    QString Get() const {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void Set(const QString& text) {
        std::lock_guard lock(m_mutex);
        m_text = text;
    }

private:
    mutable std::mutex m_mutex;
    QString m_text;
};

// One connect attempt, from its start to its hang-up: what its dial, its dial watchdog, its
// monitor and the state machine share while it lives. Each start makes a new one, so a worker
// of an attempt that a later one replaced only ever touches its own.
struct Attempt {
    uint64_t number = 0;                    // the state machine's count; later attempts are higher
    ConnectionHandle connection;            // stored by the dial so a hang-up can reach it
    std::atomic<bool> dialTimedOut{false};  // set by the dial watchdog, read after the dial
    RunFlag monitorRun;                     // cleared to stop the monitor quietly
    SharedText tunnelLink;                  // the kernel's name of the tunnel's link, once found
    // How many of the monitor's readings the state machine had applied when the shown rates came
    // to rest at zero (0: they are not at rest). While it equals the readings the monitor posted,
    // a reading equal to the last one would change nothing, so the monitor keeps it back.
    std::atomic<uint64_t> ratesAtZeroAfter{0};
    // Set to cancel the attempt: its requests and pauses end at once, nothing more is asked or
    // dialled and no result is reported; a tunnel its dial brought up anyway is hung up.
    std::atomic<bool> cancelled{false};
};

// What the state machine hands a connect attempt: the route policy it holds, which the attempt
// keeps when fetching route information fails.
struct ConnectRequest {
    RoutePolicy previousPolicy;
};

// What an attempt hands back with each result, built on the attempt's own thread.
struct AttemptOutcome {
    RoutePolicy policy;
    QString gateway;          // the gateway dialled; empty until it passed the checks
    uint64_t connection = 0;  // the connection handle the dial ended with; 0 when none
    // Why the route information named by the session could not be fetched (the policy is then
    // the previous one); empty when it was fetched or none was named.
    QString routeInfoProblem{};
};

// Delivers WM_CONNECT_RESULT: a result code and, for orchestrator failures, a message text.
using ConnectResultSink = std::function<void(int code, const QString& text)>;

// Delivers WM_CONNECT_RESULT with what the attempt arrived at so far.
using AttemptResultSink =
    std::function<void(int code, const QString& text, const AttemptOutcome& outcome)>;

// Delivers WM_MONITOR_EVENT: kMonitorReading with "sent,received", or kMonitorTunnelLost with
// 0 or the error code of the first interface-table read. A reading may block the worker until
// the receiver has handled it.
using MonitorEventSink = std::function<void(int kind, const QString& reading, int errorCode)>;
