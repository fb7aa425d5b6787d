#pragma once
// The link table read over rtnetlink (libnl), with the kernel's 64-bit counters. It reads the
// network namespace of the calling thread, unlike /sys/class/net, which shows the namespace
// sysfs was mounted in.

#include "engine/InterfaceTable.h"

class NetlinkInterfaceTable : public IInterfaceTable {
public:
    int Read(QList<InterfaceRow>* rows) override;
};
