#include "engine/linux/NetlinkInterfaceTable.h"

#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <cerrno>

int NetlinkInterfaceTable::Read(QList<InterfaceRow>* rows) {
    rows->clear();
    nl_sock* sock = nl_socket_alloc();
    if (sock == nullptr) {
        return ENOMEM;
    }
    int rc = nl_connect(sock, NETLINK_ROUTE);
    nl_cache* cache = nullptr;
    if (rc == 0) {
        rc = rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache);
    }
    if (rc < 0) {
        nl_socket_free(sock);
        // libnl's codes are its own; report them as positive numbers, never 0.
        return -rc;
    }
    for (nl_object* obj = nl_cache_get_first(cache); obj != nullptr; obj = nl_cache_get_next(obj)) {
        auto* link = reinterpret_cast<rtnl_link*>(obj);
        InterfaceRow row;
        const char* name = rtnl_link_get_name(link);
        const char* alias = rtnl_link_get_ifalias(link);
        row.name = QString::fromUtf8(name != nullptr ? name : "");
        row.alias = QString::fromUtf8(alias != nullptr ? alias : "");
        row.outOctets = int64_t(rtnl_link_get_stat(link, RTNL_LINK_TX_BYTES));
        row.inOctets = int64_t(rtnl_link_get_stat(link, RTNL_LINK_RX_BYTES));
        rows->append(row);
    }
    nl_cache_free(cache);
    nl_socket_free(sock);
    return 0;
}
