#pragma once

#include <QApplication>
#include <QColor>
#include <QDeadlineTimer>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <cmath>
#include <string>

#include "WidgetTestHarness.h"

namespace uikit_test {
extern QString g_shotDir;
extern double g_factor;

using widget_test::render;
using widget_test::waitUntil;

/// Saves a rendering for looking at, when the run was given a folder.
inline void shot(const QImage& image, const QString& name) {
    widget_test::saveShot(g_shotDir, image, name);
}

inline std::string rgb(QRgb c) {
    return "(" + std::to_string(qRed(c)) + "," + std::to_string(qGreen(c)) + "," +
           std::to_string(qBlue(c)) + ")";
}

/// Colours equal within a tolerance per channel (0 = exact).
inline bool near(QRgb a, QRgb b, int tolerance = 0) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

inline QRgb px(const QImage& img, int x, int y) {
    return img.pixel(x, y) & 0xFFFFFF;
}

inline bool is100() {
    return std::fabs(g_factor - 1.0) < 0.01;
}
inline bool is200() {
    return std::fabs(g_factor - 2.0) < 0.01;
}

/// Shows a top-level widget and makes it the active window, so focus changes are real.
inline void showActive(QWidget* w) {
    w->show();
    QApplication::setActiveWindow(w);
    w->activateWindow();
    (void)QTest::qWaitForWindowExposed(w);
    (void)QTest::qWaitForWindowActive(w);
}
}  // namespace uikit_test
