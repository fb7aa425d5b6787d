/*
 * Turns a widget's screen into scale factors and converts lengths between design pixels, device
 * pixels, widget coordinates and dialog units. UiScale::Of derives `x`, `y` and `dpr` once. The
 * size-class helpers then pick picture sizes from `x` alone. The ToWidget/ToDevice pairs round
 * rectangle edges rather than sizes, so shapes built from them keep touching. BeginDevicePainting
 * and FontOfDesignHeight let painting code and fonts follow the same device-pixel rules.
 */
#include "common/UiScale.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtMath>
#include <cmath>

// The Double test runs first, and the windows around 1.0 and 1.25 cannot reach it. So 1.95 is
// Double, 1.3 is Standard, and 1.5 falls through to Intermediate.
SizeClass SizeClassOf(double scaleX) {
    if (std::fabs(scaleX - 2.0) < 0.1) {
        return SizeClass::Double;
    }
    if (std::fabs(scaleX - 1.0) < 0.1 || std::fabs(scaleX - 1.25) < 0.1) {
        return SizeClass::Standard;
    }
    return SizeClass::Intermediate;
}

UiScale UiScale::Of(const QWidget* widget) {
    UiScale s;
    double dpiX = 96.0, dpiY = 96.0;
    if (widget) {
        s.dpr = widget->devicePixelRatioF();
        dpiX = widget->logicalDpiX();
        dpiY = widget->logicalDpiY();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        s.dpr = screen->devicePixelRatio();
        dpiX = screen->logicalDotsPerInchX();
        dpiY = screen->logicalDotsPerInchY();
    }
    // A ratio of zero or less would make `x` and `y` zero or negative and make ToWidget divide by
    // zero, so it falls back to 1.
    if (s.dpr <= 0) {
        s.dpr = 1.0;
    }
    // Example: a ratio of 1.5 at 96 dpi gives x = 1.5; a ratio of 1 at 120 dpi gives x = 1.25.
    s.x = s.dpr * dpiX / 96.0;
    s.y = s.dpr * dpiY / 96.0;
    return s;
}

double UiScale::ButtonFactor() const {
    switch (CurrentSizeClass()) {
        case SizeClass::Standard:
            return 1.0;
        case SizeClass::Intermediate:
            return 1.2;
        case SizeClass::Double:
            return 1.5;
    }
    // Reached only for a value outside the enum; the same fallback ends the next two switches.
    return 1.0;
}

double UiScale::NoticeFactor() const {
    switch (CurrentSizeClass()) {
        case SizeClass::Standard:
            return 1.0;
        case SizeClass::Intermediate:
            return 1.5;
        case SizeClass::Double:
            return 2.0;
    }
    return 1.0;
}

int UiScale::IconSize() const {
    switch (CurrentSizeClass()) {
        case SizeClass::Standard:
            return 16;
        case SizeClass::Intermediate:
            return 24;
        case SizeClass::Double:
            return 32;
    }
    return 16;
}

int UiScale::ToWidget(int device) const {
    // lround rounds halves away from zero. At dpr 1.5, device 3 gives widget 2, and device 4
    // (2.67) gives 3.
    return static_cast<int>(std::lround(device / dpr));
}
int UiScale::ToDevice(int widget) const {
    return static_cast<int>(std::lround(widget * dpr));
}

QRect UiScale::ToWidget(const QRect& d) const {
    // Convert the edges, not the size, so that adjacent rectangles stay adjacent.
    const int l = ToWidget(d.x()), t = ToWidget(d.y());
    // Example at dpr 1.5: a device rectangle at x 3, width 3 has widget edges 2 and 4, so width 2.
    // Its neighbour starting at device 6 begins at widget 4, leaving no gap.
    const int r = ToWidget(d.x() + d.width()), b = ToWidget(d.y() + d.height());
    return QRect(l, t, r - l, b - t);
}

QRect UiScale::ToDevice(const QRect& w) const {
    const int l = ToDevice(w.x()), t = ToDevice(w.y());
    const int r = ToDevice(w.x() + w.width()), b = ToDevice(w.y() + w.height());
    return QRect(l, t, r - l, b - t);
}

QSize UiScale::ToWidget(const QSize& d) const {
    return QSize(ToWidget(d.width()), ToWidget(d.height()));
}

int UiScale::OnDevicePixel(int widget) const {
    // Offsets are tried nearest first. The epsilon makes a later candidate win only if it is
    // strictly closer to the grid. Example at dpr 1.5: widget 3 maps to 4.5 (off 0.5), and widget
    // 4 maps to 6.0 (off 0), so 4 is returned; widget 2 also lands on 3.0 but comes later and
    // loses. If no candidate within ±3 lands exactly, the least-off one is kept.
    int best = widget;
    double bestOff = 1.0;
    for (int d : {0, 1, -1, 2, -2, 3, -3}) {
        const double device = (widget + d) * dpr;
        const double off = std::fabs(device - std::round(device));
        if (off + 1e-9 < bestOff) {
            best = widget + d;
            bestOff = off;
        }
    }
    return best;
}

QRegion UiScale::ToDevice(const QRegion& widget) const {
    QRegion out;
    for (const QRect& r : widget) {
        const int l = static_cast<int>(std::lround(r.x() * dpr));
        const int t = static_cast<int>(std::lround(r.y() * dpr));
        const int rr = static_cast<int>(std::lround((r.x() + r.width()) * dpr));
        const int b = static_cast<int>(std::lround((r.y() + r.height()) * dpr));
        // Rectangles are united, so pieces that overlap after rounding merge into one area.
        out += QRect(l, t, rr - l, b - t);
    }
    return out;
}

QRect UiScale::FromDialogUnits(int ux, int uy, int uw, int uh) const {
    // Example at x = y = 1: units (10, 10, 20, 8) give left 15, top round(16.25) = 16, right 45
    // and bottom round(29.25) = 29, so the rectangle is (15, 16, 30, 13).
    auto across = [this](int u) { return static_cast<int>(std::lround(u * 1.5 * x)); };
    auto down = [this](int u) { return static_cast<int>(std::lround(u * 1.625 * y)); };
    const int l = across(ux), t = down(uy);
    return QRect(l, t, across(ux + uw) - l, down(uy + uh) - t);
}

QRect BeginDevicePainting(QPainter& painter, const QWidget* widget) {
    const QTransform t = painter.deviceTransform();
    const QPointF origin = t.map(QPointF(0, 0));
    const QPointF end = t.map(QPointF(widget->width(), widget->height()));
    constexpr double eps = 1e-6;
    // The epsilon keeps a corner that is whole up to rounding noise from moving a pixel. Example:
    // a widget starting at device 10.5 starts drawing at 11, and the painter is shifted by 0.5
    // device pixel. With width 10 at dpr 1.5 it ends at 25.5, so the returned width is 14, not 15.
    const QPoint first(qCeil(origin.x() - eps), qCeil(origin.y() - eps));
    const QPoint last(qFloor(end.x() + eps), qFloor(end.y() + eps));
    const qreal dpr = widget->devicePixelRatioF();
    // The translation is applied after the scale, so it is measured in device pixels.
    painter.scale(1.0 / dpr, 1.0 / dpr);
    painter.translate(QPointF(first) - origin);
    return QRect(0, 0, last.x() - first.x(), last.y() - first.y());
}

QFont FontOfDesignHeight(const QFont& base, const UiScale& scale, int designHeight) {
    // The scaled design height is taken back to widget pixels, because setPixelSize sizes the font
    // in Qt's device-independent pixels. The result is at least 1.
    const int cell = std::max(1, scale.ToWidget(scale.Dy(designHeight)));
    QFont f = base;
    f.setPixelSize(cell);
    const int height = QFontMetrics(f).height();
    if (height > cell) {
        // The size is first estimated in proportion and then lowered one step at a time. Example:
        // cell 16 with a line height of 19 gives 256 / 19 = 13 to start. A font that already fits
        // at `cell` keeps that size.
        int size = std::max(1, cell * cell / height);
        f.setPixelSize(size);
        while (size > 1 && QFontMetrics(f).height() > cell) {
            f.setPixelSize(--size);
        }
    }
    return f;
}
