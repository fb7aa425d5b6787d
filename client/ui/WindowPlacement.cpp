/*
 * Keeps the main window's top-left corner in the settings and fits a saved corner to the screens
 * present now. SavedWindowPosition and SaveWindowPosition read and write the same X and Y keys,
 * and PlaceOnScreens picks the screen sharing the largest area with the saved rectangle, then
 * clamps the corner into that screen's available area.
 */
#include "ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <climits>

#include "core/Settings.h"

std::optional<QPoint> SavedWindowPosition() {
    const int x = GetProfileInt(kSettingsSection, SettingKey::kX, INT_MIN);
    const int y = GetProfileInt(kSettingsSection, SettingKey::kY, INT_MIN);
    // INT_MIN marks a missing key, and a corner at 0 or below on either axis is also treated as
    // unsaved.
    if (x == INT_MIN || y == INT_MIN || x <= 0 || y <= 0) {
        return std::nullopt;
    }
    return QPoint(x, y);
}

void SaveWindowPosition(const QPoint& at) {
    WriteProfileInt(kSettingsSection, SettingKey::kX, at.x());
    WriteProfileInt(kSettingsSection, SettingKey::kY, at.y());
}

QPoint PlaceOnScreens(const QPoint& saved, const QSize& size) {
    const QRect wanted(saved, size);
    QScreen* best = nullptr;
    qint64 bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect shared = screen->geometry().intersected(wanted);
        // The area is computed in 64 bits so large rectangles cannot overflow int; a screen with
        // no overlap gives 0 and is never picked.
        const qint64 area = qint64(shared.width()) * shared.height();
        if (area > bestArea) {
            best = screen;
            bestArea = area;
        }
    }
    if (best == nullptr) {
        best = QGuiApplication::primaryScreen();
    }
    if (best == nullptr) {
        return saved;
    }
    const QRect room = best->availableGeometry();
    // min keeps the right edge inside and max the left edge, which wins: with room 0..1919 and
    // width 400, x 1800 becomes 1520, and with width 2000 it becomes 0.
    const int x = std::max(room.left(), std::min(saved.x(), room.right() + 1 - size.width()));
    const int y = std::max(room.top(), std::min(saved.y(), room.bottom() + 1 - size.height()));
    return QPoint(x, y);
}
