/*
 * Renders a ConnectionStatus as one compact JSON object. Small helpers name the connection and
 * route states, split the policy's comma-separated route lists by mode, turn displayed rate text
 * back into bit/s, and read the tunnel link's byte counters from sysfs. ConnectionStatusJson
 * combines them with the caller's client name, pid and current time.
 */
#include "app/ConnectionStatusJson.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// Splits on commas, trims each part and drops blanks, so "a, ,b " yields ["a", "b"].
QStringList Entries(const QString& list) {
    QStringList entries;
    for (const QString& part : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString entry = part.trimmed();
        if (!entry.isEmpty()) {
            entries.append(entry);
        }
    }
    return entries;
}

QJsonObject Rate(const RateText& rate) {
    return QJsonObject{{QStringLiteral("rate"), rate.number}, {QStringLiteral("unit"), rate.unit}};
}

// The rate as shown, in bit/s.
qint64 RateBitsPerSecond(const RateText& rate) {
    // An unrecognised unit keeps the scale at 0, so the result is 0. A number that does not parse
    // also gives 0. For "1.2" Kbps: 1.2 × 1e3 + 0.5 = 1200.5, truncated to 1200.
    double scale = 0;
    if (rate.unit == QLatin1String("Kbps")) {
        scale = 1e3;
    } else if (rate.unit == QLatin1String("Mbps")) {
        scale = 1e6;
    } else if (rate.unit == QLatin1String("Gbps")) {
        scale = 1e9;
    }
    return static_cast<qint64>(rate.number.toDouble() * scale + 0.5);
}

// One byte counter of the tunnel link ("tx_bytes", "rx_bytes"); 0 without a link.
qint64 LinkBytes(const QString& link, const char* counter) {
    // Names containing '/' or starting with '.' are refused, so the path always stays one entry
    // under /sys/class/net. A missing or unreadable counter also gives 0.
    if (link.isEmpty() || link.contains(QLatin1Char('/')) || link.startsWith(QLatin1Char('.'))) {
        return 0;
    }
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/%2").arg(link, QLatin1String(counter)));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    return file.readLine(32).trimmed().toLongLong();
}

}  // namespace

QString ConnectionStateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::Idle:
            return QStringLiteral("idle");
        case ConnectionState::Connecting:
            return QStringLiteral("connecting");
        case ConnectionState::Connected:
            return QStringLiteral("connected");
        case ConnectionState::Waiting:
            return QStringLiteral("reconnecting");
        case ConnectionState::Sleeping:
            return QStringLiteral("idle-for-sleep");
    }
    // Reached only for a value outside the enum; it yields an empty name.
    return QString();
}

QString RouteStateName(RouteState state) {
    switch (state) {
        case RouteState::None:
            return QStringLiteral("none");
        case RouteState::Installing:
            return QStringLiteral("installing");
        case RouteState::Installed:
            return QStringLiteral("installed");
        case RouteState::Missing:
            return QStringLiteral("missing");
        case RouteState::Restoring:
            return QStringLiteral("being restored");
    }
    return QString();
}

// Mode 1 uses only the white list, -1 only the black list, and 0 both; any other mode gives no
// routes.
QStringList RoutesThroughTunnel(const RoutePolicy& policy) {
    return policy.ipSetMode == 1 || policy.ipSetMode == 0 ? Entries(policy.whiteIpSet)
                                                          : QStringList();
}

QStringList RoutesAroundTunnel(const RoutePolicy& policy) {
    return policy.ipSetMode == -1 || policy.ipSetMode == 0 ? Entries(policy.blackIpSet)
                                                           : QStringList();
}

QByteArray ConnectionStatusJson(const ConnectionStatus& status, const QString& client, int64_t pid,
                                int64_t nowMs) {
    // "connected" here depends only on a nonzero connectedSinceMs. The byte counters, by contrast,
    // are read only while the state is Connected, using the link name.
    const bool connected = status.connectedSinceMs != 0;
    const QString link = status.state == ConnectionState::Connected ? status.link : QString();
    // Idle is reported as "disconnected" instead of its own name. connectedSeconds clamps clock
    // skew to 0 and truncates. For example, now 90500 ms and since 30000 ms give 60 s. "time"
    // keeps milliseconds; "connectedSince" drops them.
    QJsonObject object{
        {QStringLiteral("client"), client},
        {QStringLiteral("pid"), static_cast<qint64>(pid)},
        {QStringLiteral("state"), status.state == ConnectionState::Idle
                                      ? QStringLiteral("disconnected")
                                      : ConnectionStateName(status.state)},
        {QStringLiteral("connected"), status.state == ConnectionState::Connected},
        {QStringLiteral("time"),
         QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC).toString(Qt::ISODateWithMs)},
        {QStringLiteral("gateway"), status.gateway},
        {QStringLiteral("link"), status.link},
        {QStringLiteral("connectedSince"),
         connected ? QDateTime::fromMSecsSinceEpoch(status.connectedSinceMs, Qt::UTC)
                         .toString(Qt::ISODate)
                   : QString()},
        {QStringLiteral("connectedSeconds"),
         connected
             ? static_cast<qint64>(std::max<int64_t>(0, nowMs - status.connectedSinceMs) / 1000)
             : qint64(0)},
        {QStringLiteral("send"), Rate(status.rates.send)},
        {QStringLiteral("receive"), Rate(status.rates.receive)},
        {QStringLiteral("sendBitsPerSecond"), RateBitsPerSecond(status.rates.send)},
        {QStringLiteral("receiveBitsPerSecond"), RateBitsPerSecond(status.rates.receive)},
        {QStringLiteral("bytesSent"), LinkBytes(link, "tx_bytes")},
        {QStringLiteral("bytesReceived"), LinkBytes(link, "rx_bytes")},
        {QStringLiteral("routes"), RouteStateName(status.routes)},
        {QStringLiteral("routeProblem"), status.routeProblem},
        {QStringLiteral("routesThroughTunnel"),
         QJsonArray::fromStringList(RoutesThroughTunnel(status.policy))},
        {QStringLiteral("routesAroundTunnel"),
         QJsonArray::fromStringList(RoutesAroundTunnel(status.policy))},
        {QStringLiteral("ipv6"),
         status.ipv6Blocked ? QStringLiteral("blocked") : QStringLiteral("not blocked")},
        {QStringLiteral("ipv6Blocked"), status.ipv6Blocked},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
