#include "app/LinkGone.h"

#include <QDeadlineTimer>

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool LinkExists(int index) {
    char name[IF_NAMESIZE] = {};
    return ::if_indextoname(unsigned(index), name) != nullptr;
}

}  // namespace

int LinkIndex(const QString& name) {
    if (name.isEmpty()) {
        return 0;
    }
    return int(::if_nametoindex(name.toLocal8Bit().constData()));
}

bool WaitForLinkGone(int index, int timeoutMs) {
    if (index <= 0) {
        return true;
    }
    const QDeadlineTimer deadline(timeoutMs);
    // Subscribed before the first look, so a removal between the look and the wait still wakes
    // the wait.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    const bool subscribed =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    bool gone = !LinkExists(index);
    while (!gone && !deadline.hasExpired()) {
        // Woken by the kernel's link messages, with a look each second besides; without them (a
        // sandbox without netlink), a look every 100 ms.
        const int waitMs = int(qMin<qint64>(deadline.remainingTime(), subscribed ? 1000 : 100));
        if (subscribed) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, waitMs) > 0) {
                // Any link message (or an overflow of them) is a reason to look again.
                char buffer[8192];
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0 && !(n < 0 && errno == ENOBUFS)) {
                        break;
                    }
                }
            }
        } else {
            ::usleep(useconds_t(waitMs) * 1000);
        }
        gone = !LinkExists(index);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return gone;
}
