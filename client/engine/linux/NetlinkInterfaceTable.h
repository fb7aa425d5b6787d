#pragma once
// The link table read over rtnetlink (libnl), with the kernel's 64-bit counters. It reads the
// network namespace the table's socket was opened in: that of the thread that reads first
// (unlike /sys/class/net, which shows the namespace sysfs was mounted in). One socket serves
// every read; a failed one is closed and the next read opens a fresh one.

#include <mutex>

#include "engine/InterfaceTable.h"

struct nl_sock;

class NetlinkInterfaceTable : public IInterfaceTable {
public:
    NetlinkInterfaceTable() = default;
    ~NetlinkInterfaceTable() override;
    NetlinkInterfaceTable(const NetlinkInterfaceTable&) = delete;
    NetlinkInterfaceTable& operator=(const NetlinkInterfaceTable&) = delete;

    // Dumps every link (RTM_GETLINK with NLM_F_DUMP).
    int Read(QList<InterfaceRow>* rows) override;
    // Asks the kernel for the one link with that index (RTM_GETLINK by index).
    int ReadLink(int index, InterfaceRow* row) override;

private:
    // The open socket, opened first if need be; 0 or an error code.
    int Open();
    void Close();

    std::mutex m_mutex;
    nl_sock* m_sock = nullptr;
};
