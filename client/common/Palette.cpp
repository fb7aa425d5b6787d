#include "common/Palette.h"

namespace Palette {

QPalette Product() {
    QPalette p;
    const struct {
        QPalette::ColorRole role;
        QRgb rgb;
    } roles[] = {
        {QPalette::Window, kWhite},         {QPalette::WindowText, kBodyText},
        {QPalette::Base, kWhite},           {QPalette::AlternateBase, kLightGrey},
        {QPalette::Text, kBodyText},        {QPalette::PlaceholderText, 0xC0C0C0},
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
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, Color(kGreyBorder));
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, Color(kGreyBorder));
    return p;
}

}  // namespace Palette
