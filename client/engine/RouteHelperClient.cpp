#include "engine/RouteHelperClient.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

#include "core/Log.h"
#include "net/HresultText.h"

namespace {

void LogFailure(const char* step, int32_t hr) {
    WriteLogAndNotify(QStringLiteral("Failed to call %1 (0x%2): %3")
                          .arg(QLatin1String(step))
                          .arg(uint32_t(hr), 8, 16, QLatin1Char('0'))
                          .arg(HresultText(hr)));
}

// Errors meaning there is no route helper to talk to, as opposed to a failed call.
int32_t BindingFailure(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::ServiceUnknown:
            return RouteHresult::kClassNotRegistered;
        case QDBusError::AccessDenied:
            return RouteHresult::kAccessDenied;
        case QDBusError::UnknownObject:
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
            return RouteHresult::kNoInterface;
        default:
            break;
    }
    const QString name = error.name();
    if (name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return RouteHresult::kClassNotRegistered;
    }
    if (name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
        return RouteHresult::kAccessDenied;
    }
    return 0;
}

}  // namespace

int32_t CallRouteHelper(int selector, const RoutePolicy& policy, int timeoutMs) {
    if (selector != kRouteHelperAdd && selector != kRouteHelperRemove) {
        return RouteHresult::kOk;
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        LogFailure("CoInitialize", RouteHresult::kServerUnavailable);
        return RouteHresult::kServerUnavailable;
    }

    const bool add = selector == kRouteHelperAdd;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kRouteServiceName, kRouteServicePath, kRouteServiceInterface,
        QString::fromLatin1(add ? wayhelm_bus::kAddRoute : wayhelm_bus::kRemoveRoute));
    if (add) {
        call << policy.blackIpSet << policy.whiteIpSet << int32_t(policy.ipSetMode);
    } else {
        call << policy.blackIpSet;
    }
    const char* method = add ? wayhelm_bus::kAddRoute : wayhelm_bus::kRemoveRoute;

    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError error(reply);
        if (const int32_t hr = BindingFailure(error); hr != 0) {
            LogFailure("CoCreateInstance", hr);
            return hr;
        }
        const int32_t hr =
            (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
             error.type() == QDBusError::TimedOut)
                ? RouteHresult::kTimeout
                : RouteHresult::kFail;
        LogFailure(method, hr);
        return hr;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("i")) {
        LogFailure(method, RouteHresult::kUnexpected);
        return RouteHresult::kUnexpected;
    }

    const int32_t hr = reply.arguments().at(0).toInt();
    if (hr < 0) {
        LogFailure(method, hr);
    } else {
        WriteLogAndNotify(add ? QStringLiteral("Route added successfully")
                              : QStringLiteral("Route deleted successfully"));
    }
    return hr;
}
