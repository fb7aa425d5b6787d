#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>

#include "NetlinkRouteTable.h"
#include "NmVpnLinkLookup.h"
#include "Registration.h"
#include "RouteTable.h"

namespace wayhelm {

// Serves the route helper on the system bus under com.tavix.Wayhelm. Every method call is
// authorised by polkit for the calling bus name before anything is looked at; an unauthorised
// call gets org.freedesktop.DBus.Error.AccessDenied and changes nothing.
//
// As a local server (started by bus activation) the process ends kIdleMs after the last call;
// as the systemd service it lives until SIGTERM. SIGINT ends either.
class DbusHost {
public:
    static constexpr uint64_t kIdleMs = 5000;

    DbusHost(Registration::RunMode mode, EventSink& events);
    ~DbusHost();
    DbusHost(const DbusHost&) = delete;
    DbusHost& operator=(const DbusHost&) = delete;

    // Connects, takes the name and serves until stopped; answers the process exit status.
    int Run();

    // Method handlers of the bus object (userdata is the host).
    static int OnAddRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnRemoveRoute(sd_bus_message* m, void* userdata, sd_bus_error* error);

private:
    static int OnIdle(sd_event_source* source, uint64_t usec, void* userdata);

    // True when polkit authorises the sender of `m`; otherwise fills `error`.
    bool Authorize(sd_bus_message* m, sd_bus_error* error);
    void Touch();

    Registration::RunMode m_mode;
    EventSink& m_events;
    sd_bus* m_bus = nullptr;
    sd_event* m_event = nullptr;
    sd_event_source* m_idle = nullptr;
    NetlinkRouteTable m_table;
};

}  // namespace wayhelm
