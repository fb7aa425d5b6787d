#pragma once

#include <QFont>
#include <QRect>
#include <QRegion>

class QPainter;
class QWidget;

/// Which of the three picture sizes the interface uses at a display scale.
enum class SizeClass { Standard, Intermediate, Double };

/// Classifies a horizontal display scale: double within 0.1 of 2 (tested first), standard
/// within 0.1 of 1 or 1.25, intermediate otherwise.
SizeClass SizeClassOf(double scaleX);

/// The display scale of a widget.
///
/// Design lengths are given in pixels of a 96-dpi display. `x` and `y` are device pixels per
/// design pixel: Qt's device pixel ratio (QT_SCALE_FACTOR, the screen's scale) times the
/// logical DPI over 96. Every length the controls compute is in device pixels, truncated as
/// the design rules say; widget geometry is in Qt's device-independent pixels, so lengths are
/// divided by `dpr` only when a geometry is set. Painting is done in device pixels as well.
struct UiScale {
    double x = 1.0;
    double y = 1.0;
    double dpr = 1.0;

    /// The scale of the screen the widget is on (or the primary screen before it is shown).
    static UiScale Of(const QWidget* widget);

    SizeClass CurrentSizeClass() const { return SizeClassOf(x); }
    /// Button factor of the title buttons: 1.0, 1.2 or 1.5 by size class.
    double ButtonFactor() const;
    /// Picture factor of the notice bar: 1, 1.5 or 2 by size class.
    double NoticeFactor() const;
    /// Icon edge of the size class: 16, 24 or 32.
    int IconSize() const;

    /// trunc(design · x) and trunc(design · y): a design length in device pixels.
    int Dx(double design) const { return static_cast<int>(design * x); }
    int Dy(double design) const { return static_cast<int>(design * y); }

    /// Device pixels to widget coordinates and back (rounded to whole widget pixels).
    int ToWidget(int device) const;
    int ToDevice(int widget) const;
    QRect ToWidget(const QRect& device) const;
    QRect ToDevice(const QRect& widget) const;
    QSize ToWidget(const QSize& device) const;
    /// The widget coordinate nearest to `widget` that falls on a whole device pixel (every one
    /// does at whole scales; at 150 % every second one).
    int OnDevicePixel(int widget) const;
    /// The device pixels a widget-coordinate region covers on the screen (each rectangle's
    /// edges scaled and rounded, as the window system is handed a window's mask).
    QRegion ToDevice(const QRegion& widget) const;

    /// A dialog-template rectangle (dialog units: 1.5 px across, 1.625 px down at 100 %)
    /// in device pixels.
    QRect FromDialogUnits(int x, int y, int w, int h) const;
};

/// Sets the painter up for drawing in device pixels on the widget and returns the widget's
/// rectangle in those pixels. At a fractional scale a widget may start in the middle of a
/// device pixel; the painter is then shifted onto the pixel grid and the rectangle covers
/// the device pixels that lie wholly inside the widget, so one-pixel lines stay visible.
QRect BeginDevicePainting(QPainter& painter, const QWidget* widget);

/// A font whose design height is `designHeight` pixels of a 96-dpi display. The design gives
/// font heights as cell heights (ascent plus descent), not letter sizes: the pixel size of
/// `base` whose line height comes closest to the scaled height without exceeding it. Every
/// window of the client sizes its fonts by this one rule.
QFont FontOfDesignHeight(const QFont& base, const UiScale& scale, int designHeight);
