#pragma once
// What the window says about the connection, in one place: the Home page's picture and status
// line, the tray's status entry and tooltip and the announcements all come from HomeStatus.

#include <QRectF>
#include <QString>

#include "engine/ConnectionStateMachine.h"

class QPainter;

// The states a user tells apart. Only Connected means the tunnel is up with its routes in place.
enum class HomeState {
    NotConnected,
    Connecting,
    Connected,
    Reconnecting,
    Failed,
    RoutesMissing,  // the tunnel is up, its split-tunnel routes are not (yet) in place
};

// What the window knows about the connection.
struct ConnectionFacts {
    ConnectionState state = ConnectionState::Idle;
    RouteState routes = RouteState::None;
    ConnectStep step = ConnectStep::AskingForSession;
    bool reconnecting = false;  // the tunnel was lost and the engine is making it again
    QString failure;            // why the last attempt ended, while nothing else happened since
};

struct HomeStatus {
    HomeState state = HomeState::NotConnected;
    QString line = QStringLiteral("Not connected");  // e.g. "Connecting: dialing"

    bool operator==(const HomeStatus&) const = default;
};

HomeStatus DescribeConnection(const ConnectionFacts& facts);

// Draws the state badge (a shield, its colour and mark by state: a check only when Connected)
// into `box`, keeping the shield's proportions and centring it.
void PaintStateBadge(QPainter& painter, const QRectF& box, HomeState state);
