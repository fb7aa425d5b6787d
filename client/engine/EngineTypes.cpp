/*
 * Derives route decisions from a RoutePolicy: which mode's lists ask the route service for routes,
 * whether a disconnect removes the blacklist's bypass routes, and the fixed-host whitelist suffix.
 */
#include "engine/EngineTypes.h"

QString FixedHostSuffix(const QString& fixedHost1, const QString& fixedHost2) {
    return QStringLiteral(", %1/32, %2/32").arg(fixedHost1, fixedHost2);
}

bool EntryTakesDefaultGateway(const RoutePolicy& policy, const QString& fixedHostSuffix) {
    return policy.whiteIpSet == fixedHostSuffix;
}

// Mode 99 (not yet fetched) and any unknown mode fall to default, so no routes are asked for.
bool PolicyAddsRoutes(const RoutePolicy& policy) {
    switch (policy.ipSetMode) {
        case -1:
            return !policy.blackIpSet.isEmpty();
        case 1:
            return !policy.whiteIpSet.isEmpty();
        case 0:
            return !policy.blackIpSet.isEmpty() || !policy.whiteIpSet.isEmpty();
        default:
            return false;
    }
}

bool PolicyRemovesRoutes(const RoutePolicy& policy) {
    return (policy.ipSetMode == -1 || policy.ipSetMode == 0) && !policy.blackIpSet.isEmpty();
}
