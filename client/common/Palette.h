#pragma once

#include <QColor>
#include <QPalette>
#include <QRgb>

/// The client's colours. Button colour fields hold a QRgb where kNoColor means "none".
namespace Palette {
constexpr QRgb kNoColor = 0xFF00FF;

constexpr QRgb kPanelGreen = 0x6DBC65;    // (109,188,101)
constexpr QRgb kPressedGreen = 0x61A75A;  // (97,167,90)
constexpr QRgb kContent = 0xF5FAFF;       // (245,250,255)
constexpr QRgb kFrame = 0xD4DFEB;         // (212,223,235) frame and rule
constexpr QRgb kBodyText = 0x343A40;      // (52,58,64)
constexpr QRgb kTitleText = 0x1F252E;     // (31,37,46)
constexpr QRgb kTitleBand = 0xF5F6F7;     // (245,246,247)
constexpr QRgb kGreyBorder = 0xB2B8BB;    // (178,184,187)
constexpr QRgb kLightGrey = 0xEBF3F9;     // (235,243,249)
constexpr QRgb kWhite = 0xFFFFFF;

/// An opaque QColor of a QRgb value (the alpha byte of the value is ignored).
inline QColor Color(QRgb rgb) {
    return QColor(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

/// The product's palette, every role set: the windows give it to all their controls, so no
/// system theme (a dark one, say) supplies a colour the product did not choose.
QPalette Product();
}  // namespace Palette
