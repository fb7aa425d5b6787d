#include "LinkWatch.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "DefaultRouteBook.h"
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
    // Address messages only tell that routes using a removed address went with it.
    const int fd =
        netlink::OpenRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR, true);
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

bool LinkWatch::Read(const std::function<void(uint32_t)>& gone, bool* defaultRouteChanged,
                     DefaultRouteBook* defaults) {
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
                if (defaults != nullptr) {
                    defaults->Forget();
                }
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
                if (defaults != nullptr) {
                    defaults->Apply(*msg);
                }
                continue;
            }
            // Routes that use a removed address go with it, without a message.
            if (msg->nlmsg_type == RTM_DELADDR) {
                if (defaults != nullptr) {
                    defaults->Forget();
                }
                continue;
            }
            if ((msg->nlmsg_type != RTM_DELLINK && msg->nlmsg_type != RTM_NEWLINK) ||
                msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
                continue;
            }
            const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
            if (msg->nlmsg_type == RTM_DELLINK || (ifi->ifi_flags & IFF_UP) == 0) {
                // Its routes went with it, without a message.
                if (defaults != nullptr) {
                    defaults->Forget();
                }
                gone(static_cast<uint32_t>(ifi->ifi_index));
            }
        }
    }
}

// Asked of the kernel over rtnetlink (RTM_GETLINK): the service's unit allows only AF_UNIX and
// AF_NETLINK sockets, so the usual interface ioctl on an AF_INET socket is not available there.
bool LinkWatch::IsUp(uint32_t index) {
    if (index == 0 || index > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return true;  // cannot tell: keep the routes
    }
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = static_cast<int>(index);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool up = true;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;  // no answer: cannot tell
            }
            auto remaining = static_cast<int>(got);
            bool answered = false;
            for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, remaining);
                 msg = NLMSG_NEXT(msg, remaining)) {
                if (msg->nlmsg_seq != request.header.nlmsg_seq) {
                    continue;
                }
                if (msg->nlmsg_type == NLMSG_ERROR &&
                    msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
                    up = error != ENODEV && error != ENXIO;
                    answered = true;
                } else if (msg->nlmsg_type == RTM_NEWLINK &&
                           msg->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
                    up = static_cast<uint32_t>(ifi->ifi_index) != index ||
                         (ifi->ifi_flags & IFF_UP) != 0;
                    answered = true;
                }
            }
            if (answered) {
                break;
            }
        }
    }
    ::close(fd);
    return up;
}

}  // namespace wayhelm
