#include "DbusHost.h"

#include <malloc.h>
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

// The bus's own name: the sender of every signal the bus itself sends.
constexpr char kBusDriver[] = "org.freedesktop.DBus";

}  // namespace

DbusHost::DbusHost(Registration::RunMode mode, IEventSink& events)
    : m_mode(mode), m_events(events) {}

DbusHost::~DbusHost() {
    for (auto& [sender, caller] : m_callers) {
        sd_bus_slot_unref(caller.check);
        for (Call& call : caller.waiting) {
            DropCall(call);
        }
    }
    for (Ready& ready : m_ready) {
        DropCall(ready.call);
    }
    sd_event_source_unref(m_idle);
    sd_event_source_unref(m_linkSource);
    sd_event_source_unref(m_readySource);
    if (m_bus != nullptr) {
        sd_bus_flush_close_unref(m_bus);
    }
    sd_event_unref(m_event);
}

void DbusHost::Touch() {
    if (m_idle != nullptr) {
        sd_event_source_set_time_relative(m_idle, kIdleMs * 1000);
        sd_event_source_set_enabled(m_idle, SD_EVENT_ONESHOT);
    }
}

int DbusHost::OnAddRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    const char* toGw = nullptr;
    const char* toVpn = nullptr;
    int32_t mode = 0;
    if (const int r = sd_bus_message_read(m, "ssi", &toGw, &toVpn, &mode); r < 0) {
        return r;
    }
    const size_t bytes = std::strlen(toGw) + std::strlen(toVpn);
    return self->Enqueue(m, Method::AddRoute, bytes, error);
}

int DbusHost::OnRemoveRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    const char* toGw = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &toGw); r < 0) {
        return r;
    }
    return self->Enqueue(m, Method::RemoveRoute, std::strlen(toGw), error);
}

int DbusHost::OnSetIpv6Block(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<DbusHost*>(userdata);
    int enable = 0;
    if (const int r = sd_bus_message_read(m, "b", &enable); r < 0) {
        return r;
    }
    return self->Enqueue(m, Method::SetIpv6Block, 0, error);
}

int DbusHost::Enqueue(sd_bus_message* m, Method method, size_t bytes, sd_bus_error* error) {
    Touch();
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) {
        sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Caller unknown");
        return -EACCES;
    }
    if (m_stopping) {
        // Routes added now would be removed at once by the stop; a new process serves the call.
        sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "The route service is stopping; call again");
        return -ESHUTDOWN;
    }
    // The call is read again when it is served.
    if (const int r = sd_bus_message_rewind(m, 1); r < 0) {
        return r;
    }
    Caller& caller = m_callers[sender];
    if (caller.waiting.size() >= kMaxPendingPerCaller || m_pendingCalls >= kMaxPendingCalls ||
        m_pendingBytes + bytes > kMaxPendingBytes) {
        Refuse(sender, caller, m, SD_BUS_ERROR_LIMITS_EXCEEDED,
               "Too many calls waiting; call again later", "too many of its calls waiting");
        return 1;
    }
    caller.waiting.push_back(Call{sd_bus_message_ref(m), method, bytes});
    ++m_pendingCalls;
    m_pendingBytes += bytes;
    // A caller's calls are served in their order: the next one is checked once the one before
    // is answered.
    if (caller.check == nullptr && !caller.serving && caller.waiting.size() == 1) {
        m_turns.push_back(sender);
    }
    StartChecks();
    return 1;
}

void DbusHost::StartChecks() {
    while (m_checks < kChecksInFlight && !m_turns.empty()) {
        const std::string sender = std::move(m_turns.front());
        m_turns.pop_front();
        const auto it = m_callers.find(sender);
        if (it == m_callers.end() || it->second.check != nullptr || it->second.serving ||
            it->second.waiting.empty()) {
            continue;
        }
        if (!StartCheck(sender, it->second)) {
            Checked(sender, nullptr);
        }
    }
}

bool DbusHost::StartCheck(const std::string& sender, Caller& caller) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(
        m_bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r >= 0) {
        r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                  sender.c_str(), Registration::kPolkitAction, 0, 0u, "");
    }
    auto* context = new CheckContext{this, sender};
    if (r >= 0) {
        r = sd_bus_call_async(m_bus, &caller.check, call, &DbusHost::OnCheckAnswer, context,
                              kPolkitTimeoutUsec);
    }
    sd_bus_message_unref(call);
    if (r < 0) {
        delete context;
        caller.check = nullptr;
        return false;
    }
    sd_bus_slot_set_destroy_callback(caller.check, &DbusHost::FreeCheckContext);
    ++m_checks;
    return true;
}

void DbusHost::FreeCheckContext(void* userdata) {
    delete static_cast<CheckContext*>(userdata);
}

int DbusHost::OnCheckAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* context = static_cast<CheckContext*>(userdata);
    // The context goes with the slot, which Checked lets go of.
    const std::string sender = context->sender;
    context->host->Checked(sender, reply);
    return 0;
}

void DbusHost::Checked(const std::string& sender, sd_bus_message* reply) {
    const auto it = m_callers.find(sender);
    if (it == m_callers.end() || it->second.waiting.empty()) {
        return;
    }
    Caller& caller = it->second;
    if (caller.check != nullptr) {
        caller.check = sd_bus_slot_unref(caller.check);
        --m_checks;
    }
    Call call = caller.waiting.front();
    caller.waiting.pop_front();

    int authorized = 0;
    int r = reply == nullptr ? -ENOTCONN : 0;
    const sd_bus_error* failure = reply != nullptr ? sd_bus_message_get_error(reply) : nullptr;
    if (failure != nullptr) {
        r = -sd_bus_error_get_errno(failure);
    }
    if (r >= 0) {
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    }
    int challenge = 0;
    if (r >= 0) {
        r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
    }
    if (r < 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Authorization could not be checked: %s",
                      failure != nullptr && failure->message != nullptr ? failure->message
                                                                        : "no answer");
        m_events.Write(text);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_error_set(&error, SD_BUS_ERROR_ACCESS_DENIED, "Authorization could not be checked");
        sd_bus_reply_method_error(call.message, &error);
        sd_bus_error_free(&error);
    } else if (!authorized) {
        Refuse(sender, caller, call.message, SD_BUS_ERROR_ACCESS_DENIED,
               "Not authorized to change routes", "not authorized");
    } else {
        // Served from the event loop, outside this bus callback, so that a long call can read
        // the bus between its batches. The caller's next call is checked once it is answered.
        caller.serving = true;
        m_ready.push_back(Ready{sender, call});
        sd_event_source_set_enabled(m_readySource, SD_EVENT_ONESHOT);
        StartChecks();
        return;
    }
    Done(sender, call);
}

void DbusHost::Done(const std::string& sender, Call& call) {
    --m_pendingCalls;
    m_pendingBytes -= call.bytes;
    const bool large = call.bytes >= kLargeCallBytes;
    DropCall(call);
    if (large) {
        ReturnMemory();
    }
    Touch();
    const auto it = m_callers.find(sender);
    if (it != m_callers.end() && !it->second.waiting.empty() && it->second.check == nullptr) {
        m_turns.push_back(sender);
    }
    Tidy(sender);
    StartChecks();
}

int DbusHost::OnReady(sd_event_source*, void* userdata) {
    auto* self = static_cast<DbusHost*>(userdata);
    while (!self->m_ready.empty() && self->m_serving == 0) {
        Ready ready = std::move(self->m_ready.front());
        self->m_ready.pop_front();
        self->Finish(ready);
    }
    return 0;
}

void DbusHost::Finish(Ready& ready) {
    const auto it = m_callers.find(ready.sender);
    if (it == m_callers.end()) {
        // It left the bus: nobody is there to answer, and nothing may be added for it.
        --m_pendingCalls;
        m_pendingBytes -= ready.call.bytes;
        DropCall(ready.call);
        return;
    }
    ++m_serving;
    Serve(ready.call);
    --m_serving;
    if (const auto after = m_callers.find(ready.sender); after != m_callers.end()) {
        after->second.serving = false;
    }
    Done(ready.sender, ready.call);
    if (m_serving == 0) {
        // Callers that left while the call was served are dealt with now.
        std::vector<std::string> left;
        left.swap(m_leftWhileServing);
        for (const auto& name : left) {
            Left(name);
        }
    }
}

void DbusHost::BetweenBatches() {
    // Pings and introspection are answered inside; other callers' calls are queued and
    // checked, polkit's answers taken.
    while (sd_bus_process(m_bus, nullptr) > 0) {
    }
    // Short calls of other callers are served now; long ones wait until this one is answered.
    // (A caller has one call at most ready or being served.)
    for (auto it = m_ready.begin(); it != m_ready.end();) {
        if (it->call.bytes >= kLargeCallBytes) {
            ++it;
            continue;
        }
        Ready ready = std::move(*it);
        m_ready.erase(it);
        Finish(ready);
        it = m_ready.begin();
    }
}

void DbusHost::Refuse(const std::string& sender, Caller& caller, sd_bus_message* m,
                      const char* name, const char* text, const char* event) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, name, text);
    sd_bus_reply_method_error(m, &error);
    sd_bus_error_free(&error);
    if (!caller.refusedOnce) {
        char line[200];
        std::snprintf(line, sizeof line, "Refused a route change from %s: %s", sender.c_str(),
                      event);
        m_events.Write(line);
        caller.refusedOnce = true;
        return;
    }
    caller.refusedOnce = true;
    ++caller.refused;
}

void DbusHost::FlushRefusals(const std::string& sender, Caller& caller) {
    if (caller.refused != 0) {
        char line[200];
        std::snprintf(line, sizeof line, "Refused %zu more route changes from %s", caller.refused,
                      sender.c_str());
        m_events.Write(line);
        caller.refused = 0;
    }
}

void DbusHost::DropCall(Call& call) {
    call.message = sd_bus_message_unref(call.message);
}

void DbusHost::Tidy(const std::string& sender) {
    // A caller refused once is remembered until it leaves, so its refusals stay one line.
    const auto it = m_callers.find(sender);
    if (it != m_callers.end() && it->second.waiting.empty() && it->second.check == nullptr &&
        !it->second.serving && !it->second.refusedOnce) {
        m_callers.erase(it);
    }
}

void DbusHost::CallerLeft(const std::string& sender) {
    const auto it = m_callers.find(sender);
    if (it == m_callers.end()) {
        return;
    }
    Caller& caller = it->second;
    if (caller.check != nullptr) {
        caller.check = sd_bus_slot_unref(caller.check);
        --m_checks;
    }
    // Nobody is there to answer, and nothing may be added for a caller that is gone.
    for (Call& call : caller.waiting) {
        --m_pendingCalls;
        m_pendingBytes -= call.bytes;
        DropCall(call);
    }
    FlushRefusals(sender, caller);
    m_callers.erase(it);
    StartChecks();
}

void DbusHost::Serve(const Call& call) {
    sd_bus_message* m = call.message;
    const char* sender = sd_bus_message_get_sender(m);
    HRESULT hr = kSOk;
    switch (call.method) {
        case Method::AddRoute: {
            // What the kernel said before this call counts: the default routes' book is brought
            // up to date, and tunnels already gone are let go of.
            OnLinkEvent(nullptr, m_links.Fd(), EPOLLIN, this);
            const char* toGw = nullptr;
            const char* toVpn = nullptr;
            int32_t mode = 0;
            if (sd_bus_message_read(m, "ssi", &toGw, &toVpn, &mode) < 0) {
                hr = kEInvalidArg;
                break;
            }
            NmVpnLinkLookup vpn(m_bus, m_table);
            RouteOwners::Ledger ledger(m_owners, sender);
            RouterHelper helper(m_table, m_events, &vpn, &ledger);
            if (m_serving == 1) {
                helper.SetBetweenBatches([this] { BetweenBatches(); });
            }
            hr = helper.AddRoute(toGw, toVpn, mode);
            break;
        }
        case Method::RemoveRoute: {
            const char* toGw = nullptr;
            if (sd_bus_message_read(m, "s", &toGw) < 0) {
                hr = kEInvalidArg;
                break;
            }
            RouteOwners::Ledger ledger(m_owners, sender);
            RouterHelper helper(m_table, m_events, nullptr, &ledger);
            if (m_serving == 1) {
                helper.SetBetweenBatches([this] { BetweenBatches(); });
            }
            hr = helper.RemoveRoute(toGw);
            break;
        }
        case Method::SetIpv6Block: {
            int enable = 0;
            if (sd_bus_message_read(m, "b", &enable) < 0) {
                hr = kEInvalidArg;
                break;
            }
            hr = SetIpv6Block(sender, enable != 0);
            break;
        }
    }
    sd_bus_reply_method_return(m, "i", hr);
}

HRESULT DbusHost::SetIpv6Block(const char* sender, bool enable) {
    if (!enable) {
        const bool was = m_owners.Ipv6Blocked();
        m_owners.DropIpv6Block(sender);
        if (was && !m_owners.Ipv6Blocked()) {
            m_events.Write("IPv6 is no longer blocked");
        }
        return kSOk;
    }
    NmVpnLinkLookup vpn(m_bus, m_table);
    RouterHelper helper(m_table, m_events, &vpn, nullptr);
    const auto tunnel = helper.FindTunnelInterface();
    HRESULT hr = Failed(tunnel.hr) ? tunnel.hr : tunnel.index == 0 ? kEFail : kSOk;
    if (hr == kSOk) {
        const bool was = m_owners.Ipv6Blocked();
        if (const uint32_t err = m_owners.HoldIpv6Block(sender, tunnel.index); err != 0) {
            hr = HResultFromWin32(err);
            helper.ReportServiceEvent("Failed to block IPv6 (0x%08x): %s",
                                      static_cast<unsigned>(hr), HResultText(hr).c_str());
        } else if (!was) {
            helper.ReportServiceEvent("IPv6 blocked while the tunnel carries the default route");
        }
    }
    return hr;
}

int DbusHost::OnIdle(sd_event_source*, uint64_t, void* userdata) {
    auto* self = static_cast<DbusHost*>(userdata);
    if (!self->m_owners.Empty() || self->m_pendingCalls != 0 || self->m_serving != 0) {
        // Ending now would leave routes nobody removes until the next start; the idle time
        // starts again when the last of them goes.
        return 0;
    }
    return sd_event_exit(self->m_event, 0);
}

void DbusHost::ReturnMemory() {
    m_owners.Compact();
    // What a large list and its routes took goes back to the system once they are gone; freed
    // blocks would otherwise stay with the process for good.
    ::malloc_trim(0);
}

void DbusHost::Released(size_t count, const char* why) {
    if (count != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "Removed %zu routes: %s", count, why);
        m_events.Write(text);
    }
    if (count >= kLargeRelease) {
        ReturnMemory();
    }
    if (m_owners.Empty()) {
        Touch();
    }
}

int DbusHost::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<DbusHost*>(userdata);
    // Anybody may send a signal to the service's connection; only the bus itself knows who left.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kBusDriver) != 0) {
        return 0;
    }
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) {
        return 0;
    }
    // A unique name that loses its owner is a connection that left the bus for good.
    if (name[0] != ':' || newOwner[0] != '\0') {
        return 0;
    }
    if (self->m_serving != 0) {
        // Its routes may be the ones the call being served adds or removes.
        self->m_leftWhileServing.emplace_back(name);
        return 0;
    }
    self->Left(name);
    return 0;
}

void DbusHost::Left(const std::string& name) {
    CallerLeft(name);
    if (m_owners.Empty()) {
        return;
    }
    const size_t count = m_owners.ReleaseOwner(name);
    char why[200];
    std::snprintf(why, sizeof why, "their caller %s left the bus", name.c_str());
    Released(count, why);
}

int DbusHost::OnLinkEvent(sd_event_source*, int, uint32_t, void* userdata) {
    auto* self = static_cast<DbusHost*>(userdata);
    std::set<uint32_t> gone;
    bool defaultChanged = false;
    const bool complete =
        self->m_links.Read([&gone](uint32_t index) { gone.insert(index); }, &defaultChanged,
                           &self->m_defaults);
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
        r = sd_bus_match_signal(m_bus, nullptr, kBusDriver, "/org/freedesktop/DBus",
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
        r = sd_event_add_defer(m_event, &m_readySource, &DbusHost::OnReady, this);
    }
    if (r >= 0) {
        r = sd_event_source_set_enabled(m_readySource, SD_EVENT_OFF);
    }
    if (r >= 0) {
        // The watcher is open: from now on its messages keep the default routes' book.
        m_table.FollowDefaultRoutes(&m_defaults);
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
    // The name is ours, so no other instance of the service runs: nobody holds a route yet, and
    // whatever of the service's shapes carries its protocol is left from a process that ended
    // without removing it. (Before this point a second instance would take a running one's
    // routes.)
    if (const size_t swept = m_owners.Sweep(); swept != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Removed %zu routes left from an earlier run", swept);
        m_events.Write(text);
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
    // Calls still waiting for their authorisation or their turn are answered as the new ones
    // were.
    for (Ready& ready : m_ready) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_error_set(&error, SD_BUS_ERROR_FAILED, "The route service is stopping; call again");
        sd_bus_reply_method_error(ready.call.message, &error);
        sd_bus_error_free(&error);
        DropCall(ready.call);
    }
    m_ready.clear();
    for (auto& [sender, caller] : m_callers) {
        if (caller.check != nullptr) {
            caller.check = sd_bus_slot_unref(caller.check);
            --m_checks;
        }
        for (Call& call : caller.waiting) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_error_set(&error, SD_BUS_ERROR_FAILED,
                             "The route service is stopping; call again");
            sd_bus_reply_method_error(call.message, &error);
            sd_bus_error_free(&error);
            DropCall(call);
        }
        caller.waiting.clear();
        FlushRefusals(sender, caller);
    }
    m_callers.clear();
    m_turns.clear();
    m_pendingCalls = 0;
    m_pendingBytes = 0;
    sd_bus_flush(m_bus);
    if (m_mode == Registration::RunMode::Service) {
        m_events.Write("Service stopped");
    }
    return r < 0 ? 1 : 0;
}

}  // namespace wayhelm
