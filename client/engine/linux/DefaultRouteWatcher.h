#pragma once
// Tells when the network comes back: a default route (IPv4, main table) appearing on a link
// other than the tunnel's, as rtnetlink announces it. NetworkManager, systemd-networkd and a
// DHCP client all end a reconnected Wi-Fi or cable that way.

#include <QObject>
#include <QString>

class QSocketNotifier;

class DefaultRouteWatcher : public QObject {
    Q_OBJECT
public:
    // Watches from construction on. `tunnelLink` names the tunnel's link, whose own default
    // route does not count. Without a netlink socket it watches nothing (Valid() is false).
    explicit DefaultRouteWatcher(QString tunnelLink, QObject* parent = nullptr);
    ~DefaultRouteWatcher() override;

    bool Valid() const { return m_fd >= 0; }

signals:
    void DefaultRouteAdded();

private:
    void OnReadable();

    QString m_tunnelLink;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
