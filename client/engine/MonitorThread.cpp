#include "engine/MonitorThread.h"

#include <chrono>
#include <thread>

#include "core/Log.h"

namespace {

bool RowIsTunnel(const InterfaceRow& row, const QString& entryName) {
    return row.name == entryName || row.alias == entryName;
}

}  // namespace

void MonitorThread(const MonitorConfig& config) {
    EngineShared& shared = *config.shared;
    QList<InterfaceRow> rows;

    // The first read stands for the table-size query: if the table cannot be read at all the
    // tunnel cannot be watched.
    int rc = config.interfaces->Read(&rows);
    if (rc != 0) {
        WriteLogAndNotify(QStringLiteral("GetIfTable failed with error code %1").arg(rc));
        config.post(kMonitorTunnelLost, QString(), rc);
        return;
    }

    for (;;) {
        for (int i = 0; i < 4; ++i) {
            if (!shared.monitorRun.load()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(config.sliceMs));
        }

        const uint64_t handle = shared.connection.Get();
        if (handle == 0) {
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }

        uint32_t state = 0;
        rc = config.ras->GetConnectStatus(handle, &state);
        if (rc != 0 || state == kRasDisconnected) {
            if (rc == 0 || rc == RasError::kInvalidHandle) {
                WriteLogAndNotify(QStringLiteral("Check status: disconnected"));
            } else {
                WriteLogAndNotify(QStringLiteral("Check status failed with error code %1").arg(rc));
            }
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }

        rc = config.interfaces->Read(&rows);
        if (rc != 0) {
            WriteLogAndNotify(QStringLiteral("GetIfTable failed with error code:%1").arg(rc));
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }

        bool found = false;
        for (const InterfaceRow& row : rows) {
            if (RowIsTunnel(row, config.entryName)) {
                found = true;
                config.post(kMonitorReading,
                            QStringLiteral("%1,%2").arg(row.outOctets).arg(row.inOctets), 0);
            }
        }
        if (!found) {
            // The adapter may know the tunnel's link under another name.
            const QString linkName = config.ras->LinkName(handle);
            for (const InterfaceRow& row : rows) {
                if (!linkName.isEmpty() && row.name == linkName) {
                    config.post(kMonitorReading,
                                QStringLiteral("%1,%2").arg(row.outOctets).arg(row.inOctets), 0);
                }
            }
        }
    }
}

WorkerHandle StartMonitorThread(const MonitorConfig& config) {
    config.shared->monitorRun.store(true);
    WorkerHandle handle = StartWorker([config] { MonitorThread(config); });
    if (!handle.Valid()) {
        config.shared->monitorRun.store(false);
    }
    return handle;
}
