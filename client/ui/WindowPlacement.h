#pragma once

#include <QPoint>
#include <QSize>

#include <optional>

/// Where the main window opens: the top-left corner the user left it at (the settings' `X` and
/// `Y`, which the sign-in dialog shares), kept on a screen that is there now.

/// The saved top-left corner, when both values are set and above 0.
std::optional<QPoint> SavedWindowPosition();
/// Stores `at` as the place to open at next time.
void SaveWindowPosition(const QPoint& at);

/// Where a window of `size` saved at `saved` opens: there, moved only as far as it must to lie
/// whole within the available area of the screen that holds most of it (the primary screen when
/// none holds any). A window larger than that area keeps its top-left corner inside it.
QPoint PlaceOnScreens(const QPoint& saved, const QSize& size);
