#pragma once
// Suspend and resume through logind: PrepareForSleep(true) takes the connection down before the
// system sleeps, PrepareForSleep(false) makes it again. While connected it holds a delay
// inhibitor lock ("sleep", mode "delay"), so logind waits for the disconnect (routes removed)
// before it suspends; the lock is released once the connection is down.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include "engine/ConnectionStateMachine.h"

class SleepWatcher : public QObject {
    Q_OBJECT
public:
    // Watches `bus` (the system bus in the programs) for `machine`, which must outlive it.
    // Without a bus it does nothing.
    explicit SleepWatcher(ConnectionStateMachine& machine,
                          QDBusConnection bus = QDBusConnection::systemBus(),
                          QObject* parent = nullptr);

    bool HoldsLock() const { return m_lock.isValid(); }

private slots:
    void OnPrepareForSleep(bool sleeping);

private:
    void OnStateChanged(ConnectionState state);
    void TakeLock();

    ConnectionStateMachine& m_machine;
    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_lock;  // closing the last copy releases the lock
    bool m_asking = false;           // an Inhibit call is on its way
};
