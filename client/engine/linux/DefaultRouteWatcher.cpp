/*
 * Watches the kernel's IPv4 routing table over rtnetlink and emits DefaultRouteAdded when a
 * main-table default route appears on a link other than the tunnel's. A socket filter lets through
 * only default-route and link announcements. OnReadable drains the socket and keeps m_known in
 * step with those announcements. When the kernel reports dropped announcements, LookAgain lists
 * the table afresh through ListDefaultRoutes on a separate socket, and it reports a route only
 * when m_known did not hold it. The constructor subscribes before it takes the first list, so a
 * route added in between is never missed.
 */
#include "engine/linux/DefaultRouteWatcher.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/Log.h"
#include "idl/NetlinkSocket.h"

namespace {

using Route = DefaultRouteWatcher::Route;

// Route announcements reach the socket only for IPv4 default routes of the main table; link
// announcements all pass (a link going down takes its routes without a word about them). The
// kernel sends one route announcement per datagram, so the first header is the only one.
constexpr uint32_t kFirstRouteByte = NLMSG_LENGTH(0);
// Instructions 0 to 4 branch on the message type: route types jump to 6, link types reach 5
// (accept), and anything else jumps to 13 (drop). Instructions 6 to 12 accept only when family is
// AF_INET, dst_len is 0 and the header's table byte is RT_TABLE_MAIN. BPF halfword loads read
// big-endian while nlmsghdr is in host order, hence the htons on each type constant.
sock_filter kFilterCode[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 3, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWLINK), 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELLINK), 0, 8),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFirstRouteByte + offsetof(rtmsg, rtm_family)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 5),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFirstRouteByte + offsetof(rtmsg, rtm_dst_len)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFirstRouteByte + offsetof(rtmsg, rtm_table)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, RT_TABLE_MAIN, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// The route's table: RTA_TABLE when present (tables above 255), else the header's.
uint32_t RouteTable(const nlmsghdr* header, const rtmsg* route) {
    // The byte count after the rtmsg header; RTA_OK and RTA_NEXT shrink it as they walk, so a
    // truncated attribute ends the loop.
    int length = int(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // A shorter RTA_TABLE payload is skipped instead of being read past its end.
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
            uint32_t table = 0;
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            return table;
        }
    }
    return route->rtm_table;
}

// True for an IPv4 unicast default route of the main table, whose key goes to `out`.
bool ReadDefaultRoute(const nlmsghdr* header, Route* out) {
    // Too short to hold an rtmsg, so no field of it may be read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return false;
    }
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 ||
        route->rtm_type != RTN_UNICAST || RouteTable(header, route) != RT_TABLE_MAIN) {
        return false;
    }
    // Fields whose attribute is absent stay 0, so a route without RTA_GATEWAY keys with gateway 0.
    Route key;
    int length = int(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // Every attribute read here holds at least four bytes; shorter ones would overrun the
        // copy.
        if (RTA_PAYLOAD(attribute) < sizeof(uint32_t)) {
            continue;
        }
        switch (attribute->rta_type) {
        case RTA_OIF:
            std::memcpy(&key.link, RTA_DATA(attribute), sizeof key.link);
            break;
        case RTA_GATEWAY:
            // The gateway is copied as is and stays in network byte order; it is only compared,
            // never printed.
            std::memcpy(&key.gateway, RTA_DATA(attribute), sizeof key.gateway);
            break;
        case RTA_PRIORITY:
            std::memcpy(&key.priority, RTA_DATA(attribute), sizeof key.priority);
            break;
        default:
            break;
        }
    }
    *out = key;
    return true;
}

// Receives one datagram from the kernel (others' datagrams are skipped); -1 with errno set.
ssize_t ReceiveFromKernel(int fd, char* buffer, size_t size) {
    // Loops until a datagram from the kernel arrives or a real error occurs, so callers never see
    // EINTR.
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // nl_pid is 0 only for the kernel; a datagram sent by another process is dropped unread. A
        // return of 0 falls through to the caller.
        if (got >= 0 && from.nl_pid != 0) {
            continue;
        }
        return got;
    }
}

}  // namespace

DefaultRouteWatcher::DefaultRouteWatcher(QString tunnelLink, QObject* parent)
    : QObject(parent), m_tunnelLink(std::move(tunnelLink)) {
    m_fd = netlink::OpenRouteSocket(RTMGRP_IPV4_ROUTE | RTMGRP_LINK, true);
    if (m_fd < 0) {
        WriteLog(QStringLiteral("Cannot watch the routing table: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // The length counts filter instructions, not bytes.
    const sock_fprog program{static_cast<unsigned short>(std::size(kFilterCode)), kFilterCode};
    if (::setsockopt(m_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        // Everything arrives then, and OnReadable sorts it out.
        WriteLog(QStringLiteral("Cannot filter route announcements: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Subscribed first, listed second: a route added in between is both listed and announced.
    ListDefaultRoutes(&m_known);
    // The notifier exists only when the socket opened, so an invalid watcher never calls
    // OnReadable.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DefaultRouteWatcher::OnReadable);
}

DefaultRouteWatcher::~DefaultRouteWatcher() {
    // The notifier goes before the descriptor closes, so it never watches a closed or reused
    // descriptor.
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool DefaultRouteWatcher::IsTunnel(int link) const {
    char name[IF_NAMESIZE] = {};
    // Index 0 means no output link and never counts as the tunnel. The name is looked up at call
    // time, so a link that has already vanished is not taken for the tunnel.
    return link != 0 && ::if_indextoname(unsigned(link), name) != nullptr &&
           QString::fromLocal8Bit(name) == m_tunnelLink;
}

void DefaultRouteWatcher::OnReadable() {
    // Aligned so the casts to nlmsghdr below are valid.
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    bool added = false;
    bool lost = false;
    // Reads until the socket is empty, so a burst of announcements ends in at most one signal.
    for (;;) {
        const ssize_t got = ReceiveFromKernel(m_fd, buffer.data(), buffer.size());
        if (got < 0) {
            // ENOBUFS marks lost announcements, not a dead socket: reading goes on, and the table
            // is listed again afterwards.
            if (errno == ENOBUFS) {
                lost = true;  // announcements were dropped while the socket was full
                continue;
            }
            break;  // EAGAIN: all read
        }
        int length = int(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) {
                // A link message too short for ifinfomsg is skipped before ifi_flags or ifi_index
                // is read.
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    continue;
                }
                // A link that goes down or away takes its routes with it, unannounced.
                const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
                // A deleted link, or one whose IFF_UP flag is clear, loses every known route that
                // uses it.
                if (header->nlmsg_type == RTM_DELLINK || (link->ifi_flags & IFF_UP) == 0) {
                    std::erase_if(m_known,
                                  [&](const Route& route) { return route.link == link->ifi_index; });
                }
                continue;
            }
            Route route;
            // With the filter in place only route types reach this line; without it, anything else
            // is dropped here.
            if ((header->nlmsg_type != RTM_NEWROUTE && header->nlmsg_type != RTM_DELROUTE) ||
                !ReadDefaultRoute(header, &route)) {
                continue;
            }
            const auto known = std::find(m_known.begin(), m_known.end(), route);
            // A removal updates m_known but is never reported.
            if (header->nlmsg_type == RTM_DELROUTE) {
                if (known != m_known.end()) {
                    m_known.erase(known);
                }
                continue;
            }
            // The tunnel's own default route is neither recorded nor reported.
            if (IsTunnel(route.link)) {
                continue;
            }
            // A repeated announcement of a known route is not stored twice, yet it still sets
            // `added`.
            if (known == m_known.end()) {
                m_known.push_back(route);
            }
            added = true;
        }
    }
    if (lost) {
        WriteLog(QStringLiteral("Route announcements were lost; reading the default routes again"));
        // LookAgain comes first so it runs and refreshes m_known even when `added` is already
        // true.
        added = LookAgain() || added;
    }
    if (added) {
        WriteLog(QStringLiteral("A default route appeared"));
        emit DefaultRouteAdded();
    }
}

// A failed listing leaves m_known as it was.
bool DefaultRouteWatcher::LookAgain() {
    std::vector<Route> now;
    if (!ListDefaultRoutes(&now)) {
        // Cannot tell: one needless early try costs less than a missed return.
        return true;
    }
    const bool appeared = std::any_of(now.begin(), now.end(), [this](const Route& route) {
        return std::find(m_known.begin(), m_known.end(), route) == m_known.end();
    });
    // The fresh list replaces m_known outright, so routes removed while announcements were lost
    // drop out too.
    m_known = std::move(now);
    return appeared;
}

// A socket of its own keeps the dump's replies apart from the announcements on m_fd.
bool DefaultRouteWatcher::ListDefaultRoutes(std::vector<Route>* routes) const {
    const int fd = netlink::OpenRouteSocket(0, false);
    if (fd < 0) {
        return false;
    }
    // With a 2 s timeout a silent kernel makes recvfrom fail, and the listing counts as
    // incomplete.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // With strict checking the kernel lists the main table only; without, all tables arrive.
    const int strict = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Replies carrying any other sequence number are skipped while reading.
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_table = RT_TABLE_MAIN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::vector<Route> found;
    bool complete = false;
    // A partial send leaves complete false.
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        // A dump datagram holds up to 32 KiB of messages.
        std::vector<char> buffer(65536);
        bool done = false;
        bool interrupted = false;
        while (!done) {
            const ssize_t got = ReceiveFromKernel(fd, buffer.data(), buffer.size());
            // Zero bytes count as a failure too.
            if (got <= 0) {
                break;  // no answer in time, or an error: cannot tell
            }
            int length = int(got);
            for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
                 NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != request.header.nlmsg_seq) {
                    continue;
                }
                // The table changed while it was listed: the list may miss a route.
                interrupted = interrupted || (header->nlmsg_flags & NLM_F_DUMP_INTR) != 0;
                if (header->nlmsg_type == NLMSG_DONE) {
                    complete = !interrupted;
                    done = true;
                    break;
                }
                // An error reply ends the dump without complete, so the caller keeps what it had.
                if (header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                Route route;
                if (header->nlmsg_type == RTM_NEWROUTE && ReadDefaultRoute(header, &route) &&
                    !IsTunnel(route.link)) {
                    found.push_back(route);
                }
            }
        }
    }
    ::close(fd);
    // `routes` is written only for a full, uninterrupted dump.
    if (complete) {
        *routes = std::move(found);
    }
    return complete;
}
