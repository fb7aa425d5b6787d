#pragma once
// Tells when the network comes back: a default route (IPv4, main table) appearing on a link
// other than the tunnel's, as rtnetlink announces it. NetworkManager, systemd-networkd and a
// DHCP client all end a reconnected Wi-Fi or cable that way.
//
// The kernel drops every other route announcement before it reaches the socket (a socket
// filter), so a policy of a million routes going in or out never wakes the watcher. The
// watcher keeps the default routes it knows of; when announcements were lost (the socket
// overflowed) it lists the main table's default routes again and reports only one it did not
// know.

#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class QSocketNotifier;

class DefaultRouteWatcher : public QObject {
    Q_OBJECT
public:
    // Watches from construction on. `tunnelLink` names the tunnel's link, whose own default
    // route does not count. Without a netlink socket it watches nothing (Valid() is false).
    explicit DefaultRouteWatcher(QString tunnelLink, QObject* parent = nullptr);
    ~DefaultRouteWatcher() override;

    bool Valid() const { return m_fd >= 0; }

    // One default route as the kernel keys it (output link, gateway, metric).
    struct Route {
        int link = 0;
        uint32_t gateway = 0;
        uint32_t priority = 0;
        bool operator==(const Route&) const = default;
    };

signals:
    void DefaultRouteAdded();

private:
    void OnReadable();
    bool IsTunnel(int link) const;
    // Lists the main table's default routes now (other than the tunnel's); false when the
    // kernel could not be asked.
    bool ListDefaultRoutes(std::vector<Route>* routes) const;
    // After lost announcements: true when a default route is there that was not known.
    bool LookAgain();

    QString m_tunnelLink;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::vector<Route> m_known;  // the default routes (not the tunnel's) as last seen
};
