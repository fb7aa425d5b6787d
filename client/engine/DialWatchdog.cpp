/*
 * Runs the dial watchdog as a single-shot timer that emits Expired once, durationMs after the
 * latest Arm.
 */
#include "engine/DialWatchdog.h"

DialWatchdog::DialWatchdog(int durationMs, QObject* parent) : QObject(parent), m_timer(this) {
    m_timer.setSingleShot(true);
    m_timer.setInterval(durationMs);
    connect(&m_timer, &QTimer::timeout, this, &DialWatchdog::Expired);
}

void DialWatchdog::Arm() {
    // Queued, so a dial worker's thread never touches the timer itself; an Arm while running
    // restarts the countdown from zero.
    QMetaObject::invokeMethod(
        this, [this] { m_timer.start(); }, Qt::QueuedConnection);
}

void DialWatchdog::Disarm() {
    QMetaObject::invokeMethod(
        this, [this] { m_timer.stop(); }, Qt::QueuedConnection);
}

bool DialWatchdog::IsArmed() const {
    return m_timer.isActive();
}
