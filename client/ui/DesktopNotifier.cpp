/*
 * Sends desktop notifications over the session D-Bus without ever blocking. The constructor asks
 * the service once for its capabilities, to learn whether it reads bodies as markup. Notify()
 * sends at once unless an earlier send is still waiting for its id; in that case only the newest
 * text is kept, and it is sent when that reply arrives. Each send passes the last id the service
 * returned, so the new notification replaces the previous one.
 */
#include "ui/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;
}  // namespace

CDesktopNotifier::CDesktopNotifier(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("desktopNotifier"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage caps = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    // Asking does not start the service; without it the reply is invalid and m_bodyMarkup keeps
    // its default.
    caps.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(caps, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isValid()) {
            m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        }
        w->deleteLater();
    });
}

void CDesktopNotifier::Notify(const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Only one call is in flight at a time: a newer text overwrites any already waiting, so
    // intermediate states are dropped.
    if (m_awaitingId) {
        m_waiting = Waiting{summary, body};
        return;
    }
    Send(summary, body);
}

void CDesktopNotifier::Send(const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage m =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillnet"));
    // The texts may come from a server: never read as markup.
    const QString shownBody = m_bodyMarkup ? body.toHtmlEscaped() : body;
    m << QStringLiteral("QuillNET") << m_lastId << QStringLiteral("quillnet") << summary
      << shownBody << QStringList() << hints << -1;
    ++m_sent;
    m_awaitingId = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        // A failed reply keeps the previous id, so the next send still replaces that notification.
        if (reply.isValid()) {
            m_lastId = reply.value();
        }
        w->deleteLater();
        // Cleared before the waiting text is sent, because Send() sets it again.
        m_awaitingId = false;
        if (m_waiting) {
            const Waiting next = *m_waiting;
            m_waiting.reset();
            Send(next.summary, next.body);
        }
    });
}
