#include "engine/linux/DefaultRouteWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "idl/NetlinkSocket.h"

namespace {

// The link a route goes out of, 0 when it names none.
int OutputLink(const nlmsghdr* header, const rtmsg* route) {
    int length = int(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
            int link = 0;
            std::memcpy(&link, RTA_DATA(attribute), sizeof link);
            return link;
        }
    }
    return 0;
}

// The route's table: RTA_TABLE when present (tables above 255), else the header's.
uint32_t IRouteTable(const nlmsghdr* header, const rtmsg* route) {
    int length = int(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
            uint32_t table = 0;
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            return table;
        }
    }
    return route->rtm_table;
}

}  // namespace

DefaultRouteWatcher::DefaultRouteWatcher(QString tunnelLink, QObject* parent)
    : QObject(parent), m_tunnelLink(std::move(tunnelLink)) {
    m_fd = netlink::OpenRouteSocket(RTMGRP_IPV4_ROUTE, true);
    if (m_fd < 0) {
        WriteLog(QStringLiteral("Cannot watch the routing table: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &DefaultRouteWatcher::OnReadable);
}

DefaultRouteWatcher::~DefaultRouteWatcher() {
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void DefaultRouteWatcher::OnReadable() {
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    bool added = false;
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            // ENOBUFS: announcements were lost while we were busy; one of them may have been
            // the default route, and a needless early try costs little.
            added = added || errno == ENOBUFS;
            if (errno == EINTR || errno == ENOBUFS) {
                continue;
            }
            break;  // EAGAIN: all read
        }
        int length = int(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type != RTM_NEWROUTE ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
                continue;
            }
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 ||
                route->rtm_type != RTN_UNICAST || IRouteTable(header, route) != RT_TABLE_MAIN) {
                continue;
            }
            const int link = OutputLink(header, route);
            char name[IF_NAMESIZE] = {};
            if (link != 0 && ::if_indextoname(unsigned(link), name) != nullptr &&
                QString::fromLocal8Bit(name) == m_tunnelLink) {
                continue;
            }
            added = true;
        }
    }
    if (added) {
        WriteLog(QStringLiteral("A default route appeared"));
        emit DefaultRouteAdded();
    }
}
