/*
 * Finds the link index of the active NetworkManager VPN connection with a given id by asking its
 * D-Bus properties. FindVpnLink lists the active connections and picks those whose Id matches,
 * that are VPNs and that are in the activated state. For each one it reads the first IPv4 address
 * of its IP4Config object and asks the route table which link holds that address. Every property
 * read goes through GetProperty, so each call is bounded by the same time-out and never starts the
 * service. Any failure along the way gives 0.
 */
#include "NmVpnLinkLookup.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace wayhelm {

namespace {

// In microseconds, as sd_bus_call expects, so each property read waits at most two seconds.
constexpr uint64_t kTimeoutUsec = 2'000'000;
constexpr const char* kNm = "org.freedesktop.NetworkManager";
constexpr uint32_t kActivated = 2;
// Bounds how many connection paths are copied out of one reply, however long the array is.
constexpr size_t kMaxActiveConnections = 256;

// Asks for one property; on success `reply` is positioned inside the variant of type `type`.
bool GetProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                 const char* type, sd_bus_message** reply) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kNm, path, "org.freedesktop.DBus.Properties",
                                       "Get") < 0) {
        return false;
    }
    // With auto-start off, a NetworkManager that is not running makes the call fail instead of
    // being started by the bus.
    sd_bus_message_set_auto_start(call, 0);
    // The call can succeed while the variant holds another type; in that case `reply` is set and
    // must be released below.
    bool ok = sd_bus_message_append(call, "ss", interface, property) >= 0 &&
              sd_bus_call(bus, call, kTimeoutUsec, nullptr, reply) >= 0 &&
              sd_bus_message_enter_container(*reply, 'v', type) >= 0;
    sd_bus_message_unref(call);
    // sd_bus_message_unref returns null, so the caller's pointer is cleared and never left
    // dangling on failure.
    if (!ok && *reply != nullptr) {
        *reply = sd_bus_message_unref(*reply);
    }
    return ok;
}

bool GetString(sd_bus* bus, const char* path, const char* interface, const char* property,
               char type, std::string& out) {
    // A one-character signature built from `type`: 's' for strings, 'o' for object paths.
    const char signature[2] = {type, '\0'};
    sd_bus_message* reply = nullptr;
    if (!GetProperty(bus, path, interface, property, signature, &reply)) {
        return false;
    }
    const char* text = nullptr;
    // The text belongs to `reply`, so it is copied into `out` before the reply is released below.
    const bool ok = sd_bus_message_read_basic(reply, type, &text) > 0 && text != nullptr;
    if (ok) {
        out = text;
    }
    sd_bus_message_unref(reply);
    return ok;
}

// The first IPv4 address of an IP4Config object ("AddressData"), network byte order.
uint32_t FirstAddress(sd_bus* bus, const std::string& configPath) {
    sd_bus_message* reply = nullptr;
    if (!GetProperty(bus, configPath.c_str(), "org.freedesktop.NetworkManager.IP4Config",
                     "AddressData", "aa{sv}", &reply)) {
        return 0;
    }
    uint32_t found = 0;
    // Only the first dictionary of the array is entered, so only the first address entry can be
    // found.
    if (sd_bus_message_enter_container(reply, 'a', "a{sv}") > 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        // The loop stops at the first entry whose "address" parses as IPv4; other keys have their
        // variant skipped.
        while (found == 0 && sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read_basic(reply, 's', &key) < 0) {
                break;
            }
            const char* address = nullptr;
            if (key != nullptr && std::strcmp(key, "address") == 0 &&
                sd_bus_message_read(reply, "v", "s", &address) >= 0 && address != nullptr) {
                in_addr parsed{};
                if (inet_pton(AF_INET, address, &parsed) == 1) {
                    // inet_pton already gives network byte order, which the route table expects;
                    // an address that does not parse leaves `found` at 0.
                    std::memcpy(&found, &parsed, 4);
                }
            } else if (sd_bus_message_skip(reply, "v") < 0) {
                break;
            }
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_message_unref(reply);
    return found;
}

}  // namespace

NmVpnLinkLookup::NmVpnLinkLookup(sd_bus* bus, NetlinkRouteTable& links)
    : m_bus(bus), m_links(links) {}

uint32_t NmVpnLinkLookup::FindVpnLink(const std::string& id) {
    if (m_bus == nullptr) {
        return 0;
    }
    std::vector<std::string> paths;
    {
        sd_bus_message* reply = nullptr;
        if (!GetProperty(m_bus, "/org/freedesktop/NetworkManager", kNm, "ActiveConnections", "ao",
                         &reply)) {
            return 0;
        }
        // Paths are copied into strings because the pointers read here live only as long as
        // `reply`.
        if (sd_bus_message_enter_container(reply, 'a', "o") > 0) {
            const char* path = nullptr;
            while (paths.size() < kMaxActiveConnections &&
                   sd_bus_message_read_basic(reply, 'o', &path) > 0) {
                paths.emplace_back(path);
            }
        }
        sd_bus_message_unref(reply);
    }
    constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
    for (const auto& path : paths) {
        std::string name;
        // sd-bus reads a 'b' value into an int. If the Vpn or State read fails, these stay 0 and
        // the connection is skipped.
        int vpn = 0;
        uint32_t state = 0;
        std::string config;
        if (!GetString(m_bus, path.c_str(), kActive, "Id", 's', name) || name != id) {
            continue;
        }
        sd_bus_message* reply = nullptr;
        if (GetProperty(m_bus, path.c_str(), kActive, "Vpn", "b", &reply)) {
            sd_bus_message_read_basic(reply, 'b', &vpn);
            sd_bus_message_unref(reply);
            reply = nullptr;
        }
        if (GetProperty(m_bus, path.c_str(), kActive, "State", "u", &reply)) {
            sd_bus_message_read_basic(reply, 'u', &state);
            sd_bus_message_unref(reply);
        }
        // An Ip4Config of "/" means the connection has no IPv4 configuration object yet.
        if (!vpn || state != kActivated ||
            !GetString(m_bus, path.c_str(), kActive, "Ip4Config", 'o', config) || config == "/") {
            continue;
        }
        // The first matching connection whose address maps to a link wins; otherwise the search
        // goes on with the other paths.
        if (const uint32_t address = FirstAddress(m_bus, config); address != 0) {
            if (const uint32_t index = m_links.FindLinkByAddress(address); index != 0) {
                return index;
            }
        }
    }
    return 0;
}

}  // namespace wayhelm
