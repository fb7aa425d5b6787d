#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DefaultRouteBook.h"
#include "HResult.h"
#include "LinkWatch.h"
#include "NetlinkRouteTable.h"
#include "NmVpnLinkLookup.h"
#include "Registration.h"
#include "RouteOwners.h"
#include "RouteTable.h"

namespace wayhelm {

// Serves the route helper on the system bus under com.tavix.Wayhelm. Every method call has its
// arguments read first (arguments of the wrong type are refused), then is authorised by polkit
// for the calling bus name before anything is changed; an unauthorised call gets
// org.freedesktop.DBus.Error.AccessDenied and changes nothing.
//
// Authorisation never blocks the service: each call waits in its caller's queue, and polkit is
// asked for one call of a caller at a time (so a caller's calls are served in their order), for
// at most kChecksInFlight callers at once, taken in turns. A caller with kMaxPendingPerCaller
// calls waiting, or a call beyond kMaxPendingCalls / kMaxPendingBytes in all, is answered
// org.freedesktop.DBus.Error.LimitsExceeded at once and never kept. A caller's first refusal is
// written as an event; further ones are counted and written as one line when it leaves the bus.
//
// An authorised call is served from the event loop. Between the batches of a long list the
// service reads the bus: pings and introspection are answered, other callers' calls are queued
// and checked, and those with short lists are served before the long call goes on (a caller
// leaving the bus meanwhile is dealt with once the long call is answered).
//
// Callers leaving the bus are learnt only from NameOwnerChanged sent by the bus itself
// (org.freedesktop.DBus); the same signal from anybody else is ignored.
//
// Every route a call adds belongs to the calling connection (its unique name): it is removed
// when that connection leaves the bus, when the tunnel link it was added for is deleted or set
// down, and when the process stops; so is a caller's hold of the IPv6 block. Bypass routes
// follow the physical default route when it changes. At start the process removes every route
// of the service's protocol: a process that held routes is gone, and their owners with it or
// unknown.
//
// As a local server (started by bus activation) the process ends kIdleMs after the last call,
// but never while it holds routes; as the systemd service it lives until SIGTERM. SIGINT ends
// either.
class DbusHost {
public:
    static constexpr uint64_t kIdleMs = 5000;
    // Calls one caller may have waiting (for polkit or its turn).
    static constexpr size_t kMaxPendingPerCaller = 16;
    // Calls and their list bytes waiting in all.
    static constexpr size_t kMaxPendingCalls = 1024;
    static constexpr size_t kMaxPendingBytes = 64u * 1024u * 1024u;
    // A call with lists of at least this many bytes, or a release of at least this many routes,
    // is followed by handing freed memory back to the system.
    static constexpr size_t kLargeCallBytes = 64u * 1024u;
    static constexpr size_t kLargeRelease = 4096;
    // Callers whose authorisation is asked of polkit at the same time.
    static constexpr size_t kChecksInFlight = 8;

    DbusHost(Registration::RunMode mode, IEventSink& events);
    ~DbusHost();
    DbusHost(const DbusHost&) = delete;
    DbusHost& operator=(const DbusHost&) = delete;

    // Connects, takes the name and serves until stopped; answers the process exit status.
    int Run();

    // Method handlers of the bus object (userdata is the host): each queues the call for its
    // authorisation.
    static int OnAddRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnRemoveRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnSetIpv6Block(sd_bus_message* m, void* userdata, sd_bus_error* error);

private:
    enum class Method { AddRoute, RemoveRoute, SetIpv6Block };
    struct Call {
        sd_bus_message* message = nullptr;  // one reference held
        Method method = Method::AddRoute;
        size_t bytes = 0;
    };
    // One caller (unique bus name) with calls waiting or refusals not yet written.
    struct Caller {
        std::deque<Call> waiting;
        sd_bus_slot* check = nullptr;  // polkit's answer for waiting.front() is awaited
        size_t refused = 0;            // refusals after the first one, not yet written
        bool refusedOnce = false;      // its first refusal was written
        bool serving = false;          // its authorised call waits in m_ready or is being served
    };
    // An authorised call waiting to be served.
    struct Ready {
        std::string sender;
        Call call;
    };
    struct CheckContext {
        DbusHost* host;
        std::string sender;
    };

    static int OnIdle(sd_event_source* source, uint64_t usec, void* userdata);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnLinkEvent(sd_event_source* source, int fd, uint32_t revents, void* userdata);
    static int OnReady(sd_event_source* source, void* userdata);
    static int OnCheckAnswer(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    static void FreeCheckContext(void* userdata);

    // Writes "Removed N routes ..." when `count` is not zero; restarts the idle time when the
    // last routes went.
    void Released(size_t count, const char* why);
    // Gives the memory of freed lists and forgotten routes back to the system.
    void ReturnMemory();

    // Queues `m` for authorisation, or refuses it at once when over a bound.
    int Enqueue(sd_bus_message* m, Method method, size_t bytes, sd_bus_error* error);
    // Asks polkit about the next call of callers in turn while fewer than kChecksInFlight wait.
    void StartChecks();
    bool StartCheck(const std::string& sender, Caller& caller);
    // polkit answered (or failed) for the first waiting call of `sender`.
    void Checked(const std::string& sender, sd_bus_message* reply);
    void Refuse(const std::string& sender, Caller& caller, sd_bus_message* m, const char* name,
                const char* text, const char* event);
    // Serves an authorised call and sends its answer.
    void Serve(const Call& call);
    // Serves `ready` (unless its caller left), then what follows every call: memory, idle time,
    // the caller's next call.
    void Finish(Ready& ready);
    // The end of a call of `sender` that is no longer waiting: counts, memory, the next check.
    void Done(const std::string& sender, Call& call);
    // Between the batches of a long call: the bus is read and short ready calls are served.
    void BetweenBatches();
    // `name` left the bus: its calls are dropped and its routes removed.
    void Left(const std::string& name);
    HRESULT SetIpv6Block(const char* sender, bool enable);
    void DropCall(Call& call);
    // Writes the count of refusals not yet written for `caller`.
    void FlushRefusals(const std::string& sender, Caller& caller);
    // Forgets `sender` when nothing of it is left to remember.
    void Tidy(const std::string& sender);
    // `sender` left the bus: its waiting calls are dropped unanswered.
    void CallerLeft(const std::string& sender);
    void Touch();

    Registration::RunMode m_mode;
    IEventSink& m_events;
    sd_bus* m_bus = nullptr;
    sd_event* m_event = nullptr;
    sd_event_source* m_idle = nullptr;
    sd_event_source* m_linkSource = nullptr;
    sd_event_source* m_readySource = nullptr;
    bool m_stopping = false;
    // The default routes, followed from the link watcher's messages.
    DefaultRouteBook m_defaults;
    NetlinkRouteTable m_table;
    RouteOwners m_owners{m_table};
    LinkWatch m_links;
    std::unordered_map<std::string, Caller> m_callers;
    std::deque<std::string> m_turns;  // callers with calls waiting and no check under way
    size_t m_checks = 0;              // checks under way
    size_t m_pendingCalls = 0;  // waiting, ready or being served
    size_t m_pendingBytes = 0;
    std::deque<Ready> m_ready;
    int m_serving = 0;  // calls being served: one, and a short one inside a long one
    std::vector<std::string> m_leftWhileServing;
};

}  // namespace wayhelm
