#pragma once
// Opening the kernel's routing socket, as both programs do: the route service to change and
// watch the tables, the client to watch the default route. Plain C++ (the route service links
// no Qt).

#include <cstdint>

struct sockaddr_nl;

namespace netlink {

// Opens a NETLINK_ROUTE socket (close-on-exec; non-blocking when `nonBlocking`) and binds it to
// the multicast `groups` (RTMGRP_*; 0 for none). When `bound` is given it receives the address
// the kernel gave the socket. Returns the descriptor, or -1 with errno set (nothing left open).
int OpenRouteSocket(uint32_t groups, bool nonBlocking, sockaddr_nl* bound = nullptr);

}  // namespace netlink
