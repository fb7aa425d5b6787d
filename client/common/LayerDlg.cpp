/*
 * Covers its window with a translucent black sheet clipped to 3-pixel rounded corners. An event
 * filter on the window keeps the sheet's geometry and mask in step with every resize. The sheet
 * image is made in device pixels and rebuilt only when that size changes, which m_renderCount
 * counts.
 */
#include "common/LayerDlg.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "common/UiScale.h"

CLayerDlg::CLayerDlg(QWidget* window) : QWidget(window), m_window(window) {
    // Qt does not clear the area first, so the window shows through the translucent fill.
    setAttribute(Qt::WA_NoSystemBackground);
    setAccessibleName(QStringLiteral("Sheet"));
    if (window) {
        window->installEventFilter(this);
    }
    Follow();
    show();
    raise();
}

void CLayerDlg::Follow() {
    if (!m_window) {
        return;
    }
    setGeometry(m_window->rect());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 3, 3);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

bool CLayerDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && event->type() == QEvent::Resize) {
        Follow();
    }
    return QWidget::eventFilter(watched, event);
}

void CLayerDlg::paintEvent(QPaintEvent*) {
    const UiScale s = UiScale::Of(this);
    const QSize device(s.ToDevice(width()), s.ToDevice(height()));
    if (m_sheet.size() != device) {
        m_sheet = QImage(device, QImage::Format_ARGB32_Premultiplied);
        m_sheet.fill(QColor(0, 0, 0, kAlpha));
        ++m_renderCount;
    }
    QPainter p(this);
    // Undoing the device ratio draws the device-sized image one to one onto the screen's pixels.
    p.scale(1.0 / s.dpr, 1.0 / s.dpr);
    p.drawImage(0, 0, m_sheet);
}
