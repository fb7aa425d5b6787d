/*
 * Turns the engine's connection facts into the Home page's state and status line, and paints the
 * shield badge for that state. DescribeConnection picks the state mainly from the connection
 * state: while connected, the route progress decides between Connected and RoutesMissing, and
 * while connecting, the current step is named in the line through StepWords. PaintStateBadge
 * scales a 28 x 34 shield into the given box, fills it with a vertical gradient of two colours
 * chosen by state, and draws a white mark over it.
 */
#include "ui/HomeStatus.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// A step not listed here gives an empty phrase, which leaves "Connecting: " with nothing after it.
QString StepWords(ConnectStep step) {
    switch (step) {
        case ConnectStep::AskingForSession:
            return QStringLiteral("asking for a session");
        case ConnectStep::WaitingForGateway:
            return QStringLiteral("waiting for the gateway");
        case ConnectStep::Dialing:
            return QStringLiteral("dialing");
    }
    return {};
}

}  // namespace

HomeStatus DescribeConnection(const ConnectionFacts& f) {
    using S = ConnectionState;
    // Idle, and any case that breaks out of this switch, end in the failure check below.
    switch (f.state) {
        case S::Connected:
            switch (f.routes) {
                case RouteState::None:
                case RouteState::Installed:
                    return {HomeState::Connected, QStringLiteral("Connected")};
                case RouteState::Installing:
                case RouteState::Restoring:
                    return {HomeState::RoutesMissing,
                            QStringLiteral("Connected, putting the split-tunnel routes in place")};
                case RouteState::Missing:
                    return {HomeState::RoutesMissing,
                            QStringLiteral("Connected without the split-tunnel routes")};
            }
            break;
        case S::Connecting:
            // While connecting, reconnecting changes only the state and the wording. For example,
            // Dialing gives "Connection lost, reconnecting: dialing".
            if (f.reconnecting) {
                return {HomeState::Reconnecting,
                        QStringLiteral("Connection lost, reconnecting: ") + StepWords(f.step)};
            }
            return {HomeState::Connecting, QStringLiteral("Connecting: ") + StepWords(f.step)};
        case S::Waiting:
            return {HomeState::Reconnecting,
                    QStringLiteral("Connection lost, reconnecting when the network is back")};
        case S::Sleeping:
            return {HomeState::Reconnecting,
                    QStringLiteral("Paused for sleep, reconnecting on resume")};
        case S::Idle:
            break;
    }
    // A non-empty failure takes precedence over plain "Not connected": a failure of "timed out"
    // gives Failed with "Not connected: timed out".
    if (!f.failure.isEmpty()) {
        return {HomeState::Failed, QStringLiteral("Not connected: ") + f.failure};
    }
    return {HomeState::NotConnected, QStringLiteral("Not connected")};
}

void PaintStateBadge(QPainter& painter, const QRectF& box, HomeState state) {
    // The shield's outline in units of a 28 x 34 box.
    constexpr double kW = 28.0;
    constexpr double kH = 34.0;
    // unit is the smaller of the two scales, so the whole shield fits the box. For example, a 56 x
    // 100 box gives unit 2 and a 56 x 68 shield, with 16 px left above and below it.
    const double unit = std::min(box.width() / kW, box.height() / kH);
    const QPointF origin(box.center().x() - kW * unit / 2, box.center().y() - kH * unit / 2);
    auto at = [&](double x, double y) { return origin + QPointF(x * unit, y * unit); };

    QPainterPath shield;
    shield.moveTo(at(14, 0));
    shield.lineTo(at(28, 5));
    shield.lineTo(at(28, 15));
    shield.cubicTo(at(28, 24), at(22, 30), at(14, 34));
    shield.cubicTo(at(6, 30), at(0, 24), at(0, 15));
    shield.lineTo(at(0, 5));
    shield.closeSubpath();

    // Every fill keeps the white symbol at 3:1 or more where the symbol lies (a graphical
    // object), the top of the shade included.
    QColor top;
    QColor bottom;
    switch (state) {
        case HomeState::Connected:
            top = QColor(0x4E, 0x9A, 0x47);
            bottom = QColor(0x3F, 0x81, 0x38);
            break;
        case HomeState::Connecting:
        case HomeState::Reconnecting:
        case HomeState::RoutesMissing:
            top = QColor(0xBF, 0x7F, 0x14);
            bottom = QColor(0x9E, 0x62, 0x08);
            break;
        case HomeState::Failed:
            top = QColor(0xE0, 0x5A, 0x4F);
            bottom = QColor(0xB0, 0x2A, 0x22);
            break;
        case HomeState::NotConnected:
            top = QColor(0x9A, 0xA3, 0xA8);
            bottom = QColor(0x6C, 0x75, 0x7D);
            break;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The gradient runs from the shield's top to its bottom, not across the box, so the colours
    // follow the scaled shield.
    QLinearGradient fill(at(0, 0), at(0, kH));
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(shield);

    // The pen width scales with unit, so a mark keeps its weight: 3 units is 6 px at unit 2. The
    // round cap makes the RoutesMissing point a round dot.
    QPen mark(Qt::white, 3 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(mark);
    painter.setBrush(Qt::NoBrush);
    switch (state) {
        case HomeState::Connected: {
            QPainterPath check;
            check.moveTo(at(8, 16));
            check.lineTo(at(12.5, 21));
            check.lineTo(at(21, 11));
            painter.drawPath(check);
            break;
        }
        case HomeState::Connecting:
            // The three Connecting dots are filled with a white brush and drawn without a pen,
            // each with a radius of 2 units.
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            for (double x : {8.0, 14.0, 20.0}) {
                painter.drawEllipse(at(x, 16), 2 * unit, 2 * unit);
            }
            break;
        case HomeState::Reconnecting: {
            // A circling arrow.
            const QRectF ring(at(8, 10), at(20, 22));
            // Angles are given in sixteenths of a degree. The arc starts at 60° and sweeps 270°
            // counter-clockwise, which leaves a gap on the right, and the head is drawn near the
            // arc's 60° start.
            painter.drawArc(ring, 60 * 16, 270 * 16);
            QPainterPath head;
            head.moveTo(at(17.5, 7.5));
            head.lineTo(at(18.5, 11.5));
            head.lineTo(at(14.5, 12));
            painter.drawPath(head);
            break;
        }
        case HomeState::RoutesMissing:
            painter.drawLine(at(14, 9), at(14, 18));
            painter.drawPoint(at(14, 23.5));
            break;
        case HomeState::Failed:
            painter.drawLine(at(9.5, 11.5), at(18.5, 20.5));
            painter.drawLine(at(18.5, 11.5), at(9.5, 20.5));
            break;
        case HomeState::NotConnected:
            painter.drawLine(at(9, 16), at(19, 16));
            break;
    }
    // restore undoes the render hint, pen and brush changes, so the caller's painter comes back
    // unchanged.
    painter.restore();
}
