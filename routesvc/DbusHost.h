#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>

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

    DbusHost(Registration::RunMode mode, IEventSink& events);
    ~DbusHost();
    DbusHost(const DbusHost&) = delete;
    DbusHost& operator=(const DbusHost&) = delete;

    // Connects, takes the name and serves until stopped; answers the process exit status.
    int Run();

    // Method handlers of the bus object (userdata is the host).
    static int OnAddRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnRemoveRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnSetIpv6Block(sd_bus_message* m, void* userdata, sd_bus_error* error);

private:
    static int OnIdle(sd_event_source* source, uint64_t usec, void* userdata);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnLinkEvent(sd_event_source* source, int fd, uint32_t revents, void* userdata);

    // Writes "Removed N routes ..." when `count` is not zero; restarts the idle time when the
    // last routes went.
    void Released(size_t count, const char* why);

    // True when polkit authorises the sender of `m`; otherwise fills `error`.
    bool Authorize(sd_bus_message* m, sd_bus_error* error);
    void Touch();

    Registration::RunMode m_mode;
    IEventSink& m_events;
    sd_bus* m_bus = nullptr;
    sd_event* m_event = nullptr;
    sd_event_source* m_idle = nullptr;
    sd_event_source* m_linkSource = nullptr;
    bool m_stopping = false;
    NetlinkRouteTable m_table;
    RouteOwners m_owners{m_table};
    LinkWatch m_links;
};

}  // namespace wayhelm
