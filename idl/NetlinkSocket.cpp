/*
 * Opens and binds a routing netlink socket, closing it again when binding or reading back its
 * address fails.
 */
#include "idl/NetlinkSocket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace netlink {

int OpenRouteSocket(uint32_t groups, bool nonBlocking, sockaddr_nl* bound) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
                            NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    // getsockname is given the size of a sockaddr_nl, so `bound` must point to one.
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &length) != 0)) {
        // errno is saved before close, which may overwrite it, so the caller sees the bind or
        // getsockname error.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace netlink
