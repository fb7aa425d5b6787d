/*
 * Links the connection state machine to logind. It forwards PrepareForSleep to the machine and
 * holds a "delay" sleep inhibitor lock while the machine is Connected or Sleeping. The lock is
 * asked for asynchronously when the machine becomes Connected, or is already Connected at
 * construction. It is dropped on any other state, or once the machine has handled going to sleep.
 * m_asking keeps at most one Inhibit call in flight.
 */
#include "engine/linux/SleepWatcher.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include "core/Log.h"

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

// Without a bus neither the signal nor the state change is connected, so no lock is ever taken.
SleepWatcher::SleepWatcher(ConnectionStateMachine& machine, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_machine(machine), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) {
        WriteLog(QStringLiteral("No system bus: suspend and resume are not watched"));
        return;
    }
    m_bus.connect(kLogin, kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"), this,
                  SLOT(OnPrepareForSleep(bool)));
    connect(&m_machine, &ConnectionStateMachine::StateChanged, this, &SleepWatcher::OnStateChanged);
    if (m_machine.State() == ConnectionState::Connected) {
        TakeLock();
    }
}

// The lock is dropped only after the machine returns, so logind's delay covers the whole
// disconnect. On resume nothing is dropped; the lock comes back when the machine reaches
// Connected.
void SleepWatcher::OnPrepareForSleep(bool sleeping) {
    WriteLog(sleeping ? QStringLiteral("The system is going to sleep")
                      : QStringLiteral("The system has resumed"));
    // The disconnect runs to its end here, the route service's answer included; only then is
    // the lock let go, and logind goes on.
    m_machine.OnPrepareForSleep(sleeping);
    if (sleeping) {
        m_lock = QDBusUnixFileDescriptor();
    }
}

// Sleeping keeps the lock because the disconnect for sleep is still under way; OnPrepareForSleep
// lets it go.
void SleepWatcher::OnStateChanged(ConnectionState state) {
    if (state == ConnectionState::Connected) {
        TakeLock();
    } else if (state != ConnectionState::Sleeping) {
        m_lock = QDBusUnixFileDescriptor();
    }
}

// Returns early when a lock is held or already asked for, so repeated Connected states ask only
// once.
void SleepWatcher::TakeLock() {
    if (m_lock.isValid() || m_asking) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager,
                                                       QStringLiteral("Inhibit"));
    // Inhibit takes what, who, why and mode, and answers with the lock's file descriptor.
    call << QStringLiteral("sleep") << QStringLiteral("QuillNET")
         << QStringLiteral("Disconnect the VPN before sleep") << QStringLiteral("delay");
    m_asking = true;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                m_asking = false;
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                if (reply.isError()) {
                    WriteLog(
                        QStringLiteral("No sleep inhibitor lock: %1").arg(reply.error().message()));
                    return;
                }
                // The connection may have ended while logind answered.
                if (m_machine.State() == ConnectionState::Connected) {
                    m_lock = reply.value();
                }
            });
}
