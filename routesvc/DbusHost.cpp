#include "DbusHost.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "RouterHelper.h"
#include "idl/WayhelmBus.h"

namespace wayhelm {

namespace {

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(wayhelm_bus::kAddRoute, "ssi",
                             SD_BUS_PARAM(RouterToGw) SD_BUS_PARAM(RouterToVpn) SD_BUS_PARAM(Mode),
                             "i", SD_BUS_PARAM(hresult), &DbusHost::OnAddRoute,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES(wayhelm_bus::kRemoveRoute, "s", SD_BUS_PARAM(RouteToGW), "i",
                             SD_BUS_PARAM(hresult), &DbusHost::OnRemoveRoute,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES(wayhelm_bus::kSetIpv6Block, "b", SD_BUS_PARAM(Enable), "i",
                             SD_BUS_PARAM(hresult), &DbusHost::OnSetIpv6Block,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Polkit is asked without user interaction: the action needs none for an active session.
constexpr uint64_t kPolkitTimeoutUsec = 25'000'000;

}  // namespace

DbusHost::DbusHost(Registration::RunMode mode, IEventSink& events)
    : m_mode(mode), m_events(events) {}

DbusHost::~DbusHost() {
    sd_event_source_unref(m_idle);
    sd_event_source_unref(m_linkSource);
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
    sd_event_unref(m_event);
}

bool DbusHost::Authorize(sd_bus_message* m, sd_bus_error* error) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) {
        sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Caller unknown");
        return false;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error callError = SD_BUS_ERROR_NULL;
    int authorized = 0;
    int challenge = 0;
    int r = sd_bus_message_new_method_call(
        m_bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0) {
        r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  sender, Registration::kPolkitAction, 0, 0u, "");
    }
    if (r >= 0) {
        r = sd_bus_call(m_bus, call, kPolkitTimeoutUsec, &callError, &reply);
    }
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    }
    if (r >= 0) {
        r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (r < 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Authorization could not be checked: %s",
                      callError.message != nullptr ? callError.message : "no answer");
        sd_bus_error_free(&callError);
        m_events.Write(text);
        sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Authorization could not be checked");
        return false;
    }
    if (!authorized) {
        char text[200];
        std::snprintf(text, sizeof text, "Refused a route change from %s: not authorized", sender);
        m_events.Write(text);
        sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Not authorized to change routes");
        return false;
    }
    return true;
}

void DbusHost::Touch() {
    if (m_idle != nullptr) {
        sd_event_source_set_time_relative(m_idle, kIdleMs * 1000);
        sd_event_source_set_enabled(m_idle, SD_EVENT_ONESHOT);
    }
}

int DbusHost::OnAddRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    self->Touch();
    const char* toGw = nullptr;
    const char* toVpn = nullptr;
    int32_t mode = 0;
    if (const int r = sd_bus_message_read(m, "ssi", &toGw, &toVpn, &mode); r < 0) {
        return r;
    }
    if (!self->Authorize(m, error)) {
        self->Touch();
        return -EACCES;
    }
    if (self->m_stopping) {
        // Routes added now would be removed at once by the stop; a new process serves the call.
        sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "The route service is stopping; call again");
        return -ESHUTDOWN;
    }
    NmVpnLinkLookup vpn(self->m_bus, self->m_table);
    RouteOwners::Ledger ledger(self->m_owners, sd_bus_message_get_sender(m));
    HRESULT hr;
    {
        RouterHelper helper(self->m_table, self->m_events, &vpn, &ledger);
        hr = helper.AddRoute(toGw, toVpn, mode);
    }
    self->Touch();
    return sd_bus_reply_method_return(m, "i", hr);
}

int DbusHost::OnRemoveRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    self->Touch();
    const char* toGw = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &toGw); r < 0) {
        return r;
    }
    if (!self->Authorize(m, error)) {
        self->Touch();
        return -EACCES;
    }
    RouteOwners::Ledger ledger(self->m_owners, sd_bus_message_get_sender(m));
    HRESULT hr;
    {
        RouterHelper helper(self->m_table, self->m_events, nullptr, &ledger);
        hr = helper.RemoveRoute(toGw);
    }
    self->Touch();
    return sd_bus_reply_method_return(m, "i", hr);
}

int DbusHost::OnSetIpv6Block(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    self->Touch();
    int enable = 0;
    if (const int r = sd_bus_message_read(m, "b", &enable); r < 0) {
        return r;
    }
    if (!self->Authorize(m, error)) {
        self->Touch();
        return -EACCES;
    }
    const char* sender = sd_bus_message_get_sender(m);
    if (!enable) {
        const bool was = self->m_owners.Ipv6Blocked();
        self->m_owners.DropIpv6Block(sender);
        if (was && !self->m_owners.Ipv6Blocked()) {
            self->m_events.Write("IPv6 is no longer blocked");
        }
        self->Touch();
        return sd_bus_reply_method_return(m, "i", kSOk);
    }
    if (self->m_stopping) {
        sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "The route service is stopping; call again");
        return -ESHUTDOWN;
    }
    NmVpnLinkLookup vpn(self->m_bus, self->m_table);
    HRESULT hr = kSOk;
    {
        RouterHelper helper(self->m_table, self->m_events, &vpn, nullptr);
        const auto tunnel = helper.FindTunnelInterface();
        hr = Failed(tunnel.hr) ? tunnel.hr : tunnel.index == 0 ? kEFail : kSOk;
        if (hr == kSOk) {
            const bool was = self->m_owners.Ipv6Blocked();
            if (const uint32_t err = self->m_owners.HoldIpv6Block(sender, tunnel.index); err != 0) {
                hr = HResultFromWin32(err);
                helper.ReportServiceEvent("Failed to block IPv6 (0x%08x): %s",
                                          static_cast<unsigned>(hr), HResultText(hr).c_str());
            } else if (!was) {
                helper.ReportServiceEvent(
                    "IPv6 blocked while the tunnel carries the default route");
            }
        }
    }
    self->Touch();
    return sd_bus_reply_method_return(m, "i", hr);
}

int DbusHost::OnIdle(sd_event_source*, uint64_t, void* userdata) {
    auto* self = static_cast<DbusHost*>(userdata);
    if (!self->m_owners.Empty()) {
        // Ending now would leave routes nobody removes until the next start; the idle time
        // starts again when the last of them goes.
        return 0;
    }
    return sd_event_exit(self->m_event, 0);
}

void DbusHost::Released(size_t count, const char* why) {
    if (count != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "Removed %zu routes: %s", count, why);
        m_events.Write(text);
    }
    if (m_owners.Empty()) {
        Touch();
    }
}

int DbusHost::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DbusHost*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    // A unique name that loses its owner is a connection that left the bus for good.
    if (name[0] != ':' || newOwner[0] != '\0' || self->m_owners.Empty()) {
        return 0;
    }
    const size_t count = self->m_owners.ReleaseOwner(name);
    char why[200];
    std::snprintf(why, sizeof why, "their caller %s left the bus", name);
    self->Released(count, why);
    return 0;
}

int DbusHost::OnLinkEvent(sd_event_source*, int, uint32_t, void* userdata) {
    auto* self = static_cast<DbusHost*>(userdata);
    std::set<uint32_t> gone;
    bool defaultChanged = false;
    const bool complete =
        self->m_links.Read([&gone](uint32_t index) { gone.insert(index); }, &defaultChanged);
    if (self->m_owners.Empty()) {
        return 0;
    }
    if (!complete) {
        defaultChanged = true;
        for (const uint32_t tunnel : self->m_owners.Tunnels()) {
            if (!LinkWatch::IsUp(tunnel)) {
                gone.insert(tunnel);
            }
        }
    }
    for (const uint32_t index : gone) {
        const size_t count = self->m_owners.ReleaseTunnel(index);
        char why[200];
        std::snprintf(why, sizeof why, "their tunnel link %u went away", index);
        self->Released(count, why);
    }
    if (defaultChanged) {
        uint32_t gateway = 0;
        if (const size_t moved = self->m_owners.FollowDefaultRoute(&gateway); moved != 0) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "Moved %zu bypass routes to the new default gateway %u.%u.%u.%u", moved,
                          gateway & 0xFFu, (gateway >> 8) & 0xFFu, (gateway >> 16) & 0xFFu,
                          gateway >> 24);
            self->m_events.Write(text);
        }
    }
    return 0;
}

int DbusHost::Run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    int r = sd_event_default(&m_event);
    if (r >= 0) {
        r = sd_event_add_signal(m_event, nullptr, SIGTERM, nullptr, nullptr);
    }
    if (r >= 0) {
        r = sd_event_add_signal(m_event, nullptr, SIGINT, nullptr, nullptr);
    }
    if (r >= 0) {
        r = sd_bus_open_system(&m_bus);
    }
    if (r >= 0) {
        // Losing the bus ends the service; activation starts a new one when it is back.
        r = sd_bus_set_exit_on_disconnect(m_bus, 1);
    }
    if (r >= 0) {
        r = sd_bus_attach_event(m_bus, m_event, SD_EVENT_PRIORITY_NORMAL);
    }
    if (r >= 0) {
        r = sd_bus_add_object_vtable(m_bus, nullptr, Registration::kObjectPath,
                                     Registration::kInterface, kVtable, this);
    }
    if (r >= 0) {
        r = sd_bus_match_signal(m_bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged",
                                &DbusHost::OnNameOwnerChanged, this);
    }
    if (r >= 0) {
        const uint32_t err = m_links.Open();
        r = err == 0 ? 0 : -EIO;
    }
    if (r >= 0) {
        r = sd_event_add_io(m_event, &m_linkSource, m_links.Fd(), EPOLLIN, &DbusHost::OnLinkEvent,
                            this);
    }
    if (r >= 0) {
        // Nobody holds a route yet: whatever carries the service's protocol is left from a
        // process that ended without removing it.
        const size_t swept = m_owners.Sweep();
        if (swept != 0) {
            char text[200];
            std::snprintf(text, sizeof text, "Removed %zu routes left from an earlier run", swept);
            m_events.Write(text);
        }
    }
    if (r >= 0 && m_mode == Registration::RunMode::LocalServer) {
        r = sd_event_add_time_relative(m_event, &m_idle, CLOCK_MONOTONIC, kIdleMs * 1000, 0,
                                       &DbusHost::OnIdle, this);
    }
    if (r >= 0) {
        r = sd_bus_request_name(m_bus, Registration::kBusName, 0);
    }
    if (r < 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Service could not start on the system bus: %s",
                      std::strerror(-r));
        m_events.Write(text);
        return 1;
    }
    if (m_mode == Registration::RunMode::Service) {
        m_events.Write("Service started/resumed");
    }
    r = sd_event_loop(m_event);
    m_stopping = true;
    // No process is left to remove them when their owners go. Removed before the name goes: a
    // fresh process started for the name installs its callers' routes again, and this one must
    // not remove those (they look the same) afterwards.
    if (const size_t count = m_owners.ReleaseAll(); count != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Removed %zu routes: the service stopped", count);
        m_events.Write(text);
    }
    // Let the bus activate a fresh process for newcomers, and answer what is already queued.
    sd_bus_release_name(m_bus, Registration::kBusName);
    while (sd_bus_process(m_bus, nullptr) > 0) {
    }
    sd_bus_flush(m_bus);
    if (m_mode == Registration::RunMode::Service) {
        m_events.Write("Service stopped");
    }
    return r < 0 ? 1 : 0;
}

}  // namespace wayhelm
