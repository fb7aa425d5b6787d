#pragma once

#include <QObject>
#include <QString>

/// Announcements through the desktop's notification service (org.freedesktop.Notifications on
/// the session bus). Each announcement replaces the previous one of this client, so a lost
/// tunnel, its reconnect and their outcome show as one bubble that changes. Without a session
/// bus or a service nothing is shown and nothing fails; calls never wait for the service.
class CDesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit CDesktopNotifier(QObject* parent = nullptr);

    /// Shows `summary` with `body` (plain text: escaped where the service reads markup).
    void Notify(const QString& summary, const QString& body);

    /// How many announcements were handed to the bus (none without a session bus).
    int Sent() const { return m_sent; }

private:
    uint m_lastId = 0;
    bool m_bodyMarkup = true;  // until the service says otherwise
    int m_sent = 0;
};
