#include "engine/MonitorThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "core/Log.h"

namespace {

bool RowIsTunnel(const InterfaceRow& row, const QString& entryName) {
    return row.name == entryName || row.alias == entryName;
}

}  // namespace

// The tunnel's link as last found in the whole table: its index and name. Later cycles ask for
// that link alone; when it is gone or renamed the whole table is read again.
struct TunnelLink {
    int index = 0;
    QString name;
};

QString Reading(const InterfaceRow& row) {
    return QStringLiteral("%1,%2").arg(row.outOctets).arg(row.inOctets);
}

// Posts the cycles' readings. While the shown rates rest at zero after the last reading posted,
// a reading equal to it would change nothing, so it is kept back and the window's thread is not
// woken for it; the next reading that differs carries how long the counters had read the same
// (in the code), so the rates come out as if every reading had been posted.
class ReadingPoster {
public:
    ReadingPoster(const MonitorConfig& config, const Attempt& attempt)
        : m_config(config), m_attempt(attempt) {}

    void Post(const InterfaceRow& row) {
        const QString reading = Reading(row);
        const int64_t now = SteadyMs();
        if (m_posted > 0 && reading == m_last && m_attempt.ratesAtZeroAfter.load() == m_posted) {
            m_keptBack = true;
            m_lastReadMs = now;
            return;
        }
        const int64_t unchangedFor = m_keptBack ? std::max<int64_t>(1, now - m_lastReadMs) : 0;
        m_config.post(kMonitorReading, reading, int(std::min<int64_t>(unchangedFor, INT_MAX)));
        ++m_posted;
        m_last = reading;
        m_lastReadMs = now;
        m_keptBack = false;
    }

private:
    static int64_t SteadyMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    const MonitorConfig& m_config;
    const Attempt& m_attempt;
    uint64_t m_posted = 0;
    QString m_last;
    int64_t m_lastReadMs = 0;
    bool m_keptBack = false;
};

void MonitorThread(const MonitorConfig& config) {
    Attempt& attempt = *config.attempt;
    QList<InterfaceRow> rows;
    TunnelLink tunnel;
    ReadingPoster readings(config, attempt);

    // The first read stands for the table-size query: if the table cannot be read at all the
    // tunnel cannot be watched.
    int rc = config.interfaces->Read(&rows);
    if (rc != 0) {
        WriteLogAndNotify(QStringLiteral("GetIfTable failed with error code %1").arg(rc));
        config.post(kMonitorTunnelLost, QString(), rc);
        return;
    }
    for (const InterfaceRow& row : rows) {
        if (tunnel.index == 0 && row.index > 0 && RowIsTunnel(row, config.entryName)) {
            tunnel = {row.index, row.name};
        }
    }
    if (tunnel.index == 0 && attempt.connection.Get() != 0) {
        // The adapter may know the tunnel's link under another name.
        const QString linkName = config.ras->LinkName(attempt.connection.Get());
        for (const InterfaceRow& row : rows) {
            if (tunnel.index == 0 && !linkName.isEmpty() && row.index > 0 && row.name == linkName) {
                tunnel = {row.index, row.name};
            }
        }
    }
    attempt.tunnelLink.Set(tunnel.name);

    // The connection is followed, not asked about: a cycle ends early when it ends.
    uint64_t followed = attempt.connection.Get();
    std::unique_ptr<IRemoteAccess::Follower> follower;
    if (followed != 0) {
        follower = config.ras->Follow(followed);
    }
    for (;;) {
        if (follower == nullptr) {
            if (!attempt.monitorRun.SleepWhileSet(std::chrono::milliseconds(4 * config.sliceMs))) {
                return;
            }
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }
        uint32_t state = 0;
        const std::optional<int> status =
            follower->Wait(4 * config.sliceMs, attempt.monitorRun, &state);
        if (!status || !attempt.monitorRun.load()) {
            return;
        }

        const uint64_t handle = attempt.connection.Get();
        if (handle == 0) {
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }
        if (handle != followed) {
            followed = handle;
            follower = config.ras->Follow(handle);
            continue;
        }

        rc = *status;
        if (rc != 0 || state == kRasDisconnected) {
            if (rc == 0 || rc == RasError::kInvalidHandle) {
                WriteLogAndNotify(QStringLiteral("Check status: disconnected"));
            } else {
                WriteLogAndNotify(QStringLiteral("Check status failed with error code %1").arg(rc));
            }
            config.post(kMonitorTunnelLost, QString(), 0);
            return;
        }

        if (tunnel.index > 0) {
            InterfaceRow row;
            rc = config.interfaces->ReadLink(tunnel.index, &row);
            if (rc == 0 && row.name == tunnel.name) {
                readings.Post(row);
                continue;
            }
            if (rc != 0 && rc != ENODEV) {
                WriteLogAndNotify(QStringLiteral("GetIfTable failed with error code:%1").arg(rc));
                config.post(kMonitorTunnelLost, QString(), 0);
                return;
            }
            tunnel = {};  // gone or renamed: look through the whole table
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
                if (tunnel.index == 0 && row.index > 0) {
                    tunnel = {row.index, row.name};
                    attempt.tunnelLink.Set(tunnel.name);
                }
                readings.Post(row);
            }
        }
        if (!found) {
            // The adapter may know the tunnel's link under another name.
            const QString linkName = config.ras->LinkName(handle);
            for (const InterfaceRow& row : rows) {
                if (!linkName.isEmpty() && row.name == linkName) {
                    if (tunnel.index == 0 && row.index > 0) {
                        tunnel = {row.index, row.name};
                        attempt.tunnelLink.Set(tunnel.name);
                    }
                    readings.Post(row);
                }
            }
        }
    }
}

WorkerHandle StartMonitorThread(const MonitorConfig& config) {
    config.attempt->monitorRun.store(true);
    WorkerHandle handle = StartWorker([config] { MonitorThread(config); });
    if (!handle.Valid()) {
        config.attempt->monitorRun.store(false);
    }
    return handle;
}
