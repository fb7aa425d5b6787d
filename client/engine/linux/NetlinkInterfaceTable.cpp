#include "engine/linux/NetlinkInterfaceTable.h"

#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <cerrno>

namespace {

// The kernel's route netlink messages, dump parts included, stay within 32 KiB.
constexpr size_t kReceiveBufferBytes = 64 * 1024;

InterfaceRow RowOf(rtnl_link* link) {
    InterfaceRow row;
    const char* name = rtnl_link_get_name(link);
    const char* alias = rtnl_link_get_ifalias(link);
    row.name = QString::fromUtf8(name != nullptr ? name : "");
    row.alias = QString::fromUtf8(alias != nullptr ? alias : "");
    row.outOctets = int64_t(rtnl_link_get_stat(link, RTNL_LINK_TX_BYTES));
    row.inOctets = int64_t(rtnl_link_get_stat(link, RTNL_LINK_RX_BYTES));
    row.index = rtnl_link_get_ifindex(link);
    return row;
}

}  // namespace

NetlinkInterfaceTable::~NetlinkInterfaceTable() {
    Close();
}

int NetlinkInterfaceTable::Open() {
    if (m_sock != nullptr) {
        return 0;
    }
    m_sock = nl_socket_alloc();
    if (m_sock == nullptr) {
        return ENOMEM;
    }
    const int rc = nl_connect(m_sock, NETLINK_ROUTE);
    if (rc < 0) {
        Close();
        // libnl's codes are its own; report them as positive numbers, never 0.
        return -rc;
    }
    // Two system calls per look at the tunnel's link: the request and its answer. The answer
    // stands for the acknowledgement, and a buffer larger than any message the kernel sends
    // spares peeking at each message's size first.
    nl_socket_disable_auto_ack(m_sock);
    nl_socket_set_msg_buf_size(m_sock, kReceiveBufferBytes);
    nl_socket_disable_msg_peek(m_sock);
    return 0;
}

void NetlinkInterfaceTable::Close() {
    if (m_sock != nullptr) {
        nl_socket_free(m_sock);
        m_sock = nullptr;
    }
}

int NetlinkInterfaceTable::Read(QList<InterfaceRow>* rows) {
    rows->clear();
    std::lock_guard lock(m_mutex);
    if (const int rc = Open(); rc != 0) {
        return rc;
    }
    nl_cache* cache = nullptr;
    if (const int rc = rtnl_link_alloc_cache(m_sock, AF_UNSPEC, &cache); rc < 0) {
        Close();
        return -rc;
    }
    for (nl_object* obj = nl_cache_get_first(cache); obj != nullptr; obj = nl_cache_get_next(obj)) {
        rows->append(RowOf(reinterpret_cast<rtnl_link*>(obj)));
    }
    nl_cache_free(cache);
    return 0;
}

int NetlinkInterfaceTable::ReadLink(int index, InterfaceRow* row) {
    if (index <= 0) {
        return ENODEV;
    }
    std::lock_guard lock(m_mutex);
    if (const int rc = Open(); rc != 0) {
        return rc;
    }
    rtnl_link* link = nullptr;
    const int rc = rtnl_link_get_kernel(m_sock, index, nullptr, &link);
    if (rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) {
        return ENODEV;
    }
    if (rc < 0) {
        Close();
        return -rc;
    }
    *row = RowOf(link);
    rtnl_link_put(link);
    return 0;
}
