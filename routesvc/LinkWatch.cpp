#include "LinkWatch.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "HResult.h"
#include "idl/NetlinkSocket.h"

namespace wayhelm {

LinkWatch::~LinkWatch() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

uint32_t LinkWatch::Open() {
    if (m_fd >= 0) {
        return 0;
    }
    const int fd = netlink::OpenRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE, true);
    if (fd < 0) {
        return Win32FromErrno(errno);
    }
    // Route messages other than those of default routes are dropped by the kernel: a call that
    // adds a million routes would otherwise fill the socket with their echoes and hide a real
    // change of the default route behind an overrun. Without the filter everything arrives and
    // Read sorts it out.
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_NEWROUTE), 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(RTM_DELROUTE), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, NLMSG_LENGTH(0) + offsetof(rtmsg, rtm_dst_len)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    m_fd = fd;
    return 0;
}

bool LinkWatch::Read(const std::function<void(uint32_t)>& gone, bool* defaultRouteChanged) {
    bool complete = true;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = ::recvfrom(m_fd, m_buffer.data(), m_buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                complete = false;
                continue;
            }
            return complete;  // EAGAIN: all read
        }
        if (from.nl_pid != 0) {
            continue;  // only the kernel's messages count
        }
        auto remaining = static_cast<int>(got);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(m_buffer.data()); NLMSG_OK(msg, remaining);
             msg = NLMSG_NEXT(msg, remaining)) {
            if (msg->nlmsg_type == RTM_NEWROUTE || msg->nlmsg_type == RTM_DELROUTE) {
                if (msg->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) &&
                    defaultRouteChanged != nullptr) {
                    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
                    if (rt->rtm_family == AF_INET && rt->rtm_dst_len == 0 &&
                        rt->rtm_table == RT_TABLE_MAIN) {
                        *defaultRouteChanged = true;
                    }
                }
                continue;
            }
            if ((msg->nlmsg_type != RTM_DELLINK && msg->nlmsg_type != RTM_NEWLINK) ||
                msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                continue;
            }
            const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
            if (msg->nlmsg_type == RTM_DELLINK || (ifi->ifi_flags & IFF_UP) == 0) {
                gone(static_cast<uint32_t>(ifi->ifi_index));
            }
        }
    }
}

bool LinkWatch::IsUp(uint32_t index) {
    ifreq ifr{};
    if (::if_indextoname(index, ifr.ifr_name) == nullptr) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;  // cannot tell: keep the routes
    }
    bool up = true;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        up = (ifr.ifr_flags & IFF_UP) != 0;
    } else {
        up = errno != ENODEV && errno != ENXIO;
    }
    ::close(fd);
    return up;
}

}  // namespace wayhelm
