/*
 * Measures colour contrast and builds the product palette. ContrastRatio turns each colour into a
 * relative luminance and divides the lighter by the darker. InkOn uses ContrastRatio to choose
 * between body text and white. Product fills every role in all colour groups from one table, then
 * sets the disabled text and highlight roles on top of that.
 */
#include "common/Palette.h"

#include <algorithm>
#include <cmath>

namespace Palette {

namespace {

// Each channel is scaled to 0..1 and linearised: values up to 0.03928 are divided by 12.92, and
// higher ones follow the 2.4 power curve. The results are then weighted, with green counting most.
// White gives 1.0 and black gives 0.
double Luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

}  // namespace

// Putting the larger luminance on top keeps the ratio at 1 or more whatever the argument order.
// White against black gives 1.05 / 0.05 = 21.
double ContrastRatio(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// On a tie the >= keeps body text.
QRgb InkOn(QRgb background) {
    return ContrastRatio(kBodyText, background) >= ContrastRatio(kWhite, background) ? kBodyText
                                                                                      : kWhite;
}

QPalette Product() {
    QPalette p;
    const struct {
        QPalette::ColorRole role;
        QRgb rgb;
    } roles[] = {
        {QPalette::Window, kWhite},         {QPalette::WindowText, kBodyText},
        {QPalette::Base, kWhite},           {QPalette::AlternateBase, kLightGrey},
        {QPalette::Text, kBodyText},        {QPalette::PlaceholderText, kQuietText},
        {QPalette::Button, kContent},       {QPalette::ButtonText, kBodyText},
        {QPalette::BrightText, kWhite},     {QPalette::Light, kWhite},
        {QPalette::Midlight, kLightGrey},   {QPalette::Mid, kGreyBorder},
        {QPalette::Dark, 0x949A9F},         {QPalette::Shadow, 0x5A6066},
        {QPalette::Highlight, kPanelGreen}, {QPalette::HighlightedText, kWhite},
        {QPalette::Link, kPanelGreen},      {QPalette::LinkVisited, kPressedGreen},
        {QPalette::ToolTipBase, kWhite},    {QPalette::ToolTipText, kBodyText},
    };
    for (const auto& r : roles) {
        p.setColor(QPalette::All, r.role, Color(r.rgb));
    }
    // These Disabled settings must come after the loop over QPalette::All, or they would be
    // overwritten.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, Color(kGreyBorder));
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, Color(kGreyBorder));
    return p;
}

}  // namespace Palette
