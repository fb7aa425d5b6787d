#include "engine/RouteHelperClient.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusPendingReply>
#include <atomic>

#include "WayhelmProxy.h"
#include "core/Log.h"
#include "text/HresultText.h"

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
            return hresult::kClassNotRegistered;
        case QDBusError::AccessDenied:
            return hresult::kEAccessDenied;
        case QDBusError::UnknownObject:
        case QDBusError::UnknownInterface:
        case QDBusError::UnknownMethod:
            return hresult::kENoInterface;
        default:
            break;
    }
    const QString name = error.name();
    if (name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn.")) ||
        name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return hresult::kClassNotRegistered;
    }
    if (name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
        return hresult::kEAccessDenied;
    }
    return 0;
}

std::atomic<bool> g_ipv6Blocked{false};

// One call made through the proxy generated from the service's D-Bus contract (idl/): `invoke`
// starts it, `method` names it in the log. Answers its HRESULT, every failure logged. A failure
// of the call itself is reported as a failure of `method`, its result already logged: `logged`.
template <typename Invoke>
int32_t CallService(const char* method, Invoke invoke, int timeoutMs, bool& logged) {
    logged = true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        LogFailure("CoInitialize", hresult::kServerUnavailable);
        return hresult::kServerUnavailable;
    }
    ComTavixWayhelmRouterHelperInterface proxy(kRouteServiceName, kRouteServicePath, bus);
    proxy.setTimeout(timeoutMs);
    QDBusPendingReply<int> reply = invoke(proxy);
    reply.waitForFinished();
    if (reply.isError()) {
        const QDBusError error = reply.error();
        if (const int32_t hr = BindingFailure(error); hr != 0) {
            LogFailure("CoCreateInstance", hr);
            return hr;
        }
        int32_t hr = hresult::kEFail;
        if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
            error.type() == QDBusError::TimedOut) {
            hr = hresult::kTimeout;
        } else if (error.type() == QDBusError::InvalidSignature) {
            hr = hresult::kEUnexpected;  // an answer of another shape than the contract's
        }
        LogFailure(method, hr);
        return hr;
    }

    const int32_t hr = reply.value();
    logged = hr < 0;
    if (logged) {
        LogFailure(method, hr);
    }
    return hr;
}

}  // namespace

int32_t CallRouteHelper(int selector, const RoutePolicy& policy, int timeoutMs) {
    if (selector != kRouteHelperAdd && selector != kRouteHelperRemove) {
        return hresult::kSOk;
    }
    const bool add = selector == kRouteHelperAdd;
    bool logged = false;
    const int32_t hr = CallService(
        add ? wayhelm_bus::kAddRoute : wayhelm_bus::kRemoveRoute,
        [&policy, add](ComTavixWayhelmRouterHelperInterface& proxy) {
            return add ? proxy.AddRoute(policy.blackIpSet, policy.whiteIpSet, policy.ipSetMode)
                       : proxy.RemoveRoute(policy.blackIpSet);
        },
        timeoutMs, logged);
    if (!logged) {
        WriteLogAndNotify(add ? QStringLiteral("Route added successfully")
                              : QStringLiteral("Route deleted successfully"));
    }
    return hr;
}

int32_t CallIpv6Block(bool enable, int timeoutMs) {
    bool logged = false;
    const int32_t hr = CallService(
        wayhelm_bus::kSetIpv6Block,
        [enable](ComTavixWayhelmRouterHelperInterface& proxy) {
            return proxy.SetIpv6Block(enable);
        },
        timeoutMs, logged);
    if (!enable) {
        // Whatever the answer: the service lifts the block anyway when the tunnel or this
        // connection goes, or when it stops.
        g_ipv6Blocked.store(false);
    }
    if (logged) {
        return hr;
    }
    if (enable) {
        g_ipv6Blocked.store(true);
        WriteLogAndNotify(
            QStringLiteral("IPv6 blocked while the tunnel carries the default route"));
    } else {
        WriteLogAndNotify(QStringLiteral("IPv6 no longer blocked"));
    }
    return hr;
}

bool Ipv6LeakBlocked() {
    return g_ipv6Blocked.load();
}

void ForgetIpv6Block() {
    g_ipv6Blocked.store(false);
}
