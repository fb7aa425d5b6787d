/*
 * Checks the values a connect answer gives for a tunnel, then writes the VPN entry and dials it
 * through the remote-access adapter, reporting each outcome through the result sink. MakeTunnel
 * runs these steps in order. A refused value writes no entry. The entry's result travels on to
 * DialVpn, so a refused write can be named as the cause of a missing entry.
 */
#include "engine/VpnDialer.h"

#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SecretMask.h"
#include "engine/ConnectionStateMachine.h"

namespace {

constexpr qsizetype kMaxHostName = 253;
constexpr qsizetype kMaxCredential = 256;

using ConnectResult::kUnusableAnswer;

// RFC 1123: labels of letters, digits and hyphens, 1-63 characters, no hyphen at either end.
bool IsHostName(const QString& text) {
    if (text.isEmpty() || text.size() > kMaxHostName) {
        return false;
    }
    bool allNumeric = true;
    for (const QString& label : text.split(u'.')) {
        // An empty label refuses a leading, trailing or doubled dot; for example "vpn.example."
        // ends in an empty label.
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') ||
            label.endsWith(u'-')) {
            return false;
        }
        for (const QChar c : label) {
            const char16_t u = c.unicode();
            const bool digit = u >= u'0' && u <= u'9';
            // Only ASCII letters, digits and hyphens pass; an underscore or a non-ASCII letter
            // refuses the name.
            if (!digit && !(u >= u'a' && u <= u'z') && !(u >= u'A' && u <= u'Z') && u != u'-') {
                return false;
            }
            allNumeric = allNumeric && digit;
        }
    }
    // Digits and dots only is meant as an address, and must be a well-formed one.
    return !allNumeric;
}

bool HasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            return true;
        }
    }
    return false;
}

// Outside text for a log line: control characters shown as \xNN, never written raw.
QString Printable(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control) {
            // A line feed becomes \x0a here, so outside text cannot break a log line.
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString Notice(int code, const QString& cause) {
    // Takes the state machine's message for the code without detail, then appends a colon and the
    // cause.
    return ConnectionStateMachine::FailureMessage(code, QString()) + QStringLiteral(": ") + cause;
}

}  // namespace

std::optional<RefusedTunnelValue> CheckTunnelValues(const TunnelValues& values) {
    const auto refuse = [](const QString& logLine, const QString& what) {
        return RefusedTunnelValue{QStringLiteral("Refused tunnel value: ") + logLine,
                                  Notice(kUnusableAnswer, what)};
    };
    if (!IsDottedIpv4(values.gateway) && !IsHostName(values.gateway)) {
        // At most kMaxHostName + 1 characters are shown, which is enough to show that an overlong
        // gateway is too long without filling the log.
        return refuse(QStringLiteral("gateway \"%1\" is not a host name or an IPv4 address")
                          .arg(Printable(values.gateway.left(kMaxHostName + 1))),
                      QStringLiteral("the server sent an unusable gateway address"));
    }
    struct Credential {
        const QString& value;
        const char* logName;
        const char* userName;
        bool secret;
    };
    // Checked in this order, and only the first bad value is reported.
    const Credential credentials[] = {
        {values.user, "IPsec name", "IPsec user name", false},
        {values.password, "IPsec password", "IPsec password", true},
        {values.preSharedKey, "pre-shared key", "pre-shared key", true},
    };
    for (const Credential& c : credentials) {
        const QString logName = QLatin1String(c.logName);
        const QString userName = QLatin1String(c.userName);
        // Tested first, so a missing value is reported as missing rather than by its length or
        // content.
        if (c.value.isEmpty()) {
            return refuse(logName + QStringLiteral(" is missing from the connect answer and the "
                                                   "deployment file gives no fall-back"),
                          QStringLiteral("the server sent no %1").arg(userName));
        }
        QString problem;
        if (c.value.size() > kMaxCredential) {
            problem = QStringLiteral("is longer than %1 characters").arg(kMaxCredential);
        } else if (HasControlCharacter(c.value)) {
            problem = QStringLiteral("holds a control character");
        } else {
            continue;
        }
        // A secret is shown only as kSecretMask; a user name is quoted and cut like the gateway.
        const QString shown =
            c.secret
                ? QString::fromLatin1(kSecretMask)
                : QLatin1Char('"') + Printable(c.value.left(kMaxCredential + 1)) + QLatin1Char('"');
        return refuse(logName + QLatin1Char(' ') + shown + QLatin1Char(' ') + problem,
                      QStringLiteral("the server sent an unusable %1").arg(userName));
    }
    return std::nullopt;
}

void MakeTunnel(IRemoteAccess& ras, Attempt& attempt, IWatchdog& watchdog,
                const RoutePolicy& policy, const QString& fixedHostSuffix, const QString& entryName,
                const TunnelValues& values, const ConnectResultSink& post) {
    // A refused value is logged and posted before any entry is written.
    if (const auto refused = CheckTunnelValues(values)) {
        WriteLogAndNotify(refused->logLine);
        post(kUnusableAnswer, refused->notice);
        return;
    }
    const int entryResult = WriteVpnEntry(ras, policy, fixedHostSuffix, entryName, values.gateway,
                                          values.user, values.password, values.preSharedKey);
    DialVpn(ras, attempt, watchdog, entryName, values.user, values.password, post, entryResult);
}

int WriteVpnEntry(IRemoteAccess& ras, const RoutePolicy& policy, const QString& fixedHostSuffix,
                   const QString& entryName, const QString& gateway, const QString& user,
                   const QString& password, const QString& preSharedKey) {
    // The dial carries user name and password; the entry keeps only the pre-shared key.
    (void)user;
    (void)password;

    VpnEntry entry;
    entry.gateway = gateway;
    entry.defaultGateway = EntryTakesDefaultGateway(policy, fixedHostSuffix);
    entry.classBasedRoutes = false;
    entry.ipv4InterfaceMetric = 1;
    entry.networkOutageSeconds = 60;

    const int entryResult = ras.SetEntryProperties(entryName, entry);
    if (entryResult != 0) {
        WriteLogAndNotify(QStringLiteral("RasSetEntry failed with error code %1").arg(entryResult));
    }
    // Runs even when writing the entry failed; its own failure is logged but never returned.
    const int rc = ras.SetCredentials(entryName, preSharedKey);
    if (rc != 0) {
        WriteLogAndNotify(QStringLiteral("RasSetCredentials failed with error code %1").arg(rc));
    }
    return entryResult;
}

void DialVpn(IRemoteAccess& ras, Attempt& attempt, IWatchdog& watchdog,
             const QString& entryName, const QString& user, const QString& password,
             const ConnectResultSink& post, int entryResult) {
    // Emptied first so that a handle left by an earlier attempt is not taken for this one's.
    attempt.connection.Set(0);
    // Armed only around the blocking Dial, and disarmed whatever the dial returns.
    watchdog.Arm();
    const int rc = ras.Dial(entryName, user, password, attempt.connection);
    watchdog.Disarm();

    // Success is tested first, so a dial answering 0 is reported as connected even if dialTimedOut
    // was set meanwhile.
    if (rc == 0) {
        post(0, QString());
    } else if (attempt.dialTimedOut.load()) {
        post(RasError::kVpnFailed, QString());
    } else {
        WriteLogAndNotify(QStringLiteral("RasDial failed with error code %1").arg(rc));
        if (rc == RasError::kCannotFindEntry && entryResult == RasError::kAccessDenied) {
            // The entry is missing because adding it was refused: that is the cause to name.
            WriteLogAndNotify(QStringLiteral("The VPN entry could not be added: refused"));
            post(RasError::kCannotWriteEntry, QString());
            return;
        }
        // An empty cause from the adapter posts empty text rather than a bare notice.
        const QString cause = ras.LastDialFailureCause();
        post(rc, cause.isEmpty() ? QString() : Notice(rc, cause));
    }
}

void HangUpConnection(IRemoteAccess& ras, ConnectionHandle& handle) {
    // HangUp is called only for a nonzero handle; zero means there is no connection.
    const uint64_t h = handle.Take();
    if (h != 0) {
        ras.HangUp(h);
    }
}
