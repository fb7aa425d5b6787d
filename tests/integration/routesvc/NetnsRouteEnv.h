/*
 * Builds a disposable kernel routing setup for the route tests and hands them the real netlink
 * route table, a recording event sink, interface indexes and helpers that change routes through
 * the ip tool. Construction either reaches Ready() true or stops at the first missing prerequisite
 * and records why in SkipReason(), so each test checks Ready() before touching anything else.
 * Every helper runs the ip tool through the shell, and a non-zero exit becomes a non-fatal test
 * failure rather than an exception.
 */
#pragma once

#include <fcntl.h>
#include <net/if.h>
// After net/if.h, which defines what linux/if.h would.
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FakeRouteTable.h"
#include "NetlinkRouteTable.h"
#include "RouteCases.h"

namespace wayhelm::testing {

// The kernel's environment of RouteCases: the test thread moves into a fresh network namespace
// with two veth pairs (gateways 192.168.50.2 on v0 and 192.168.60.2 on w0) and a TUN link named
// QuillNET_L2TP whose file descriptor is held, so its carrier is up. Needs root.
class NetnsRouteEnv {
public:
    NetnsRouteEnv() {
        // Without root, unshare and the link commands below would fail, so the environment stops
        // here and the test skips.
        if (::geteuid() != 0) {
            m_skip = "needs root to create network namespaces";
            return;
        }
        // From here on every ip command acts on the new namespace, which starts with only a
        // loopback link that is still down; on failure the errno text becomes the skip reason.
        if (::unshare(CLONE_NEWNET) != 0) {
            m_skip = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        Ip("link set lo up");
        Ip("link add v0 type veth peer name v1");
        Ip("link add w0 type veth peer name w1");
        Ip("addr add 192.168.50.1/24 dev v0");
        Ip("addr add 192.168.60.1/24 dev w0");
        for (const char* link : {"v0", "v1", "w0", "w1"}) {
            Ip(std::string("link set ") + link + " up");
        }
        // The descriptor has to stay open, because closing it makes the kernel drop the TUN link;
        // RemoveTunnel depends on exactly that.
        m_tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_tun < 0) {
            m_skip = "no /dev/net/tun";
            return;
        }
        ifreq ifr{};
        // IFF_NO_PI gives bare IP packets without the packet-info header; since ifr is
        // zero-initialised, copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, "QuillNET_L2TP", IFNAMSIZ - 1);
        if (::ioctl(m_tun, TUNSETIFF, &ifr) != 0) {
            m_skip = "TUNSETIFF failed";
            return;
        }
        // m_ready turns true only after the link is up, so any earlier return leaves the
        // environment unusable, while the destructor still closes an opened descriptor.
        Ip("link set QuillNET_L2TP up");
        m_ready = true;
    }
    ~NetnsRouteEnv() {
        if (m_tun >= 0) {
            ::close(m_tun);
        }
    }

    bool Ready() const { return m_ready; }
    std::string SkipReason() const { return m_skip; }
    IRouteTable& Table() { return m_table; }
    RecordingSink& Events() { return m_events; }
    // Looked up by name on every call, so it returns 0 once the tunnel has been removed.
    uint32_t TunnelIndex() const { return ::if_nametoindex("QuillNET_L2TP"); }
    // Closing the descriptor removes the TUN link; resetting m_tun to -1 keeps the destructor from
    // closing it a second time.
    void RemoveTunnel() {
        ::close(m_tun);
        m_tun = -1;
    }
    uint32_t GatewayIndex(int n) const { return ::if_nametoindex(n == 1 ? "v0" : "w0"); }
    uint32_t GatewayAddress(int n) const {
        // Qualified with testing:: because the class's own static Ip, which runs the ip tool,
        // would otherwise hide the address parser.
        return testing::Ip(n == 1 ? "192.168.50.2" : "192.168.60.2");
    }
    void AddDefault(int n, uint32_t metric) {
        // append rather than add lets several default routes exist at once, for example one
        // through each gateway with different metrics.
        Ip("route append default via " + Gateway(n) + " metric " + std::to_string(metric));
    }
    void AddTunnelDefault(uint32_t metric) {
        Ip("route append default dev QuillNET_L2TP metric " + std::to_string(metric));
    }
    void AddTunnelRoute(const char* dest, int bits, uint32_t metric) {
        Ip(std::string("route add ") + dest + "/" + std::to_string(bits) +
           " dev QuillNET_L2TP metric " + std::to_string(metric) + " proto static");
    }
    void AddHostRoute(const char* dest, int n, uint32_t metric) {
        AddRouteVia(dest, 32, n, metric);
    }
    void AddRouteVia(const char* dest, int bits, int n, uint32_t metric) {
        Ip(std::string("route add ") + dest + "/" + std::to_string(bits) + " via " + Gateway(n) +
           " metric " + std::to_string(metric) + " proto static");
    }
    void AddForeignRoute6() { Ip("-6 route add fd01::/64 dev lo proto 171"); }
    bool HasForeignRoute6() const {
        FILE* out = ::popen("/usr/sbin/ip -6 route show fd01::/64 proto 171", "r");
        char line[256];
        // found is true only when popen succeeded and ip printed at least one line for this prefix
        // and protocol.
        const bool found = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
        if (out != nullptr) {
            ::pclose(out);
        }
        return found;
    }

    // The loop ends only when deleting a default through both v0 and w0 fails, and only then is
    // the single default through gateway n appended.
    void ReplaceDefault(int n, uint32_t metric) {
        // Every default route outside the tunnel goes; `ip route del default` takes one a call.
        while (std::system("/usr/sbin/ip route del default dev v0 2>/dev/null") == 0 ||
               std::system("/usr/sbin/ip route del default dev w0 2>/dev/null") == 0) {
        }
        AddDefault(n, metric);
    }
    void LinkDown(int n) { Ip(std::string("link set ") + (n == 1 ? "v0" : "w0") + " down"); }

private:
    static std::string Gateway(int n) {
        return n == 1 ? "192.168.50.2 dev v0" : "192.168.60.2 dev w0";
    }
    // Arguments are passed to the shell as they are; a failure is recorded with ADD_FAILURE and
    // execution goes on, so later steps may fail for the same cause.
    static void Ip(const std::string& args) {
        const std::string command = "/usr/sbin/ip " + args;
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "failed: " << command;
        }
    }

    bool m_ready = false;
    std::string m_skip;
    int m_tun = -1;
    NetlinkRouteTable m_table;
    RecordingSink m_events;
};

}  // namespace wayhelm::testing
