#pragma once

#include <QColor>
#include <QPalette>
#include <QRgb>

/// The client's colours. Button colour fields hold a QRgb where kNoColor means "none".
namespace Palette {
constexpr QRgb kNoColor = 0xFF00FF;

// The greens are dark enough for white text on them (4.5:1 and more) and for green text on the
// light content background.
constexpr QRgb kPanelGreen = 0x3F8138;    // (63,129,56)
constexpr QRgb kPressedGreen = 0x3C6837;  // (60,104,55)
constexpr QRgb kContent = 0xF5FAFF;       // (245,250,255)
constexpr QRgb kFrame = 0xD4DFEB;         // (212,223,235) frame and rule
constexpr QRgb kBodyText = 0x343A40;      // (52,58,64)
constexpr QRgb kTitleText = 0x1F252E;     // (31,37,46)
constexpr QRgb kTitleBand = 0xF5F6F7;     // (245,246,247)
constexpr QRgb kGreyBorder = 0xB2B8BB;    // (178,184,187)
constexpr QRgb kLightGrey = 0xEBF3F9;     // (235,243,249)
constexpr QRgb kWhite = 0xFFFFFF;
/// A text field's border: the frame's blue-grey, dark enough to stand out (3:1) from the
/// content background and from white.
constexpr QRgb kFieldBorder = 0x7E8EA0;  // (126,142,160)
/// Quiet text (cues, versions, side notes): a grey that still reads as secondary, above 4.5:1
/// on the content background even where thin glyphs are drawn lighter than their colour.
constexpr QRgb kQuietText = 0x666666;  // (102,102,102)

/// An opaque QColor of a QRgb value (the alpha byte of the value is ignored).
inline QColor Color(QRgb rgb) {
    return QColor(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

/// The contrast ratio of two colours (1 to 21), by their relative luminance.
double ContrastRatio(QRgb a, QRgb b);

/// Body text or white, whichever stands out more on `background` (a focus frame on a face).
QRgb InkOn(QRgb background);

/// The product's palette, every role set: the windows give it to all their controls, so no
/// system theme (a dark one, say) supplies a colour the product did not choose.
QPalette Product();
}  // namespace Palette
