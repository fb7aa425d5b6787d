#include "app/ConnectionStatusJson.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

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
    const bool connected = status.connectedSinceMs != 0;
    QJsonObject object{
        {QStringLiteral("client"), client},
        {QStringLiteral("pid"), static_cast<qint64>(pid)},
        {QStringLiteral("state"), ConnectionStateName(status.state)},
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
        {QStringLiteral("routes"), RouteStateName(status.routes)},
        {QStringLiteral("routeProblem"), status.routeProblem},
        {QStringLiteral("routesThroughTunnel"),
         QJsonArray::fromStringList(RoutesThroughTunnel(status.policy))},
        {QStringLiteral("routesAroundTunnel"),
         QJsonArray::fromStringList(RoutesAroundTunnel(status.policy))},
        {QStringLiteral("ipv6"),
         status.ipv6Blocked ? QStringLiteral("blocked") : QStringLiteral("not blocked")},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
