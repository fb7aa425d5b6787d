#pragma once
// The connection monitor: it follows the connection through its adapter (IRemoteAccess::Follow),
// which ends a cycle at once when the connection ends, and every two seconds sends the tunnel
// link's counters as a reading "sent,received". Once the tunnel's link is found in the whole table, the cycles ask the
// table for that link alone (by its index) until it is gone or renamed. When the connection is gone
// or cannot be watched it posts one tunnel-lost event and ends; when the run flag drops it ends
// without a word.

#include <memory>

#include "core/WorkerThread.h"
#include "engine/EngineTypes.h"
#include "engine/InterfaceTable.h"
#include "engine/RemoteAccess.h"

struct MonitorConfig {
    std::shared_ptr<IRemoteAccess> ras;
    std::shared_ptr<IInterfaceTable> interfaces;
    std::shared_ptr<Attempt> attempt;  // the connection handle and the run flag
    QString entryName = kEntryName;
    MonitorEventSink post;
    int sliceMs = 500;  // a quarter of a cycle
};

// The monitor's body, run on the calling thread until it ends. Expects attempt->monitorRun set.
void MonitorThread(const MonitorConfig& config);

// Sets the run flag, then starts MonitorThread on a worker thread. Setting the flag before the
// thread starts means a stop requested right after the start is never undone by the thread.
// An invalid handle when the thread cannot be started (the run flag is then cleared again).
WorkerHandle StartMonitorThread(const MonitorConfig& config);
