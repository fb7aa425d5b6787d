/*
 * Lays out and styles the About page. The Init* overrides set fonts, the new-version button,
 * pictures, texts and colours; ShowGroup() shows or hides the page and, when showing, runs
 * Layout(). Layout() moves each control vertically around a line at design y 180, with a different
 * arrangement when UpgradeOffer() reports a newer version. PlaceBadge() keeps the new-version
 * button's icon just after the button's text and is rerun whenever that text or the layout
 * changes.
 */
#include "ui/AboutPage.h"

#include <QFontMetricsF>
#include <QLabel>

#include <QUrl>
#include <cmath>

#include "account/UpgradeOffer.h"
#include "common/Hyperlink.h"
#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "common/SkinDialog.h"
#include "core/Deployment.h"
#include "text/Texts.h"

namespace {

const QString kMakerName = QStringLiteral("Tavix Networks");
const QString kCopyright = QStringLiteral("Copyright \u00A9 2024 Tavix Networks");
constexpr QRgb kGreyText = Palette::kQuietText;
constexpr QRgb kMakerText = 0x3A403B;
constexpr QRgb kCopyrightText = 0x666666;

}  // namespace

CAboutPage::CAboutPage(CSkinDialog& window) : CMainPage(window, "aboutPage") {
    m_logo = Label("aboutLogo");
    m_version = Label("versionLabel", QStringLiteral("Version"));
    m_maker = Label("makerLabel");
    m_copyright = Label("copyrightLabel");
    m_newVersion = Add(new CImageButton(&window, IDC_NEW_VERSION), "newVersionButton");
    m_newVersion->setText(QStringLiteral("Button1"));
    m_newVersion->setAutoDefault(false);
    m_linkIcon = Label("linkIcon");
    m_privacyLink = Add(new CHyperlink(&window), "privacyLink");
    m_privacyLink->setText(QStringLiteral("Privacy Policy"));
    SetGroup({m_logo, m_version, m_maker, m_copyright, m_linkIcon, m_privacyLink});
}

QString CAboutPage::OwnVersion() {
    return QStringLiteral(QN_VERSION);
}

QString CAboutPage::Title() const {
    return Text(kTextAbout);
}

void CAboutPage::Place() {
    // Design units as x, y, width, height; Layout() later moves each control's top and keeps the x
    // set here.
    PlaceAll({
        {m_logo, 153, 60, 20, 20},
        {m_version, 181, 81, 76, 10},
        {m_maker, 181, 116, 105, 15},
        {m_copyright, 181, 133, 151, 15},
        {m_newVersion, 181, 108, 150, 14},
        {m_linkIcon, 181, 150, 20, 20},
        {m_privacyLink, 190, 150, 60, 14},
    });
}

void CAboutPage::InitFonts(const MainFonts& fonts) {
    for (QLabel* l : {m_version, m_maker, m_copyright}) {
        l->setFont(fonts.f16);
    }
}

void CAboutPage::InitButtons(const MainFonts& fonts) {
    const UiScale& s = Window().DialogScale();
    const SizeClass c = s.CurrentSizeClass();
    CImageButton* b = m_newVersion;
    ClearImages(b);
    b->TakeTabStopFromStyle();
    b->m_keepWindowSize = true;
    b->m_normalBg = b->m_pressedBg = Palette::kContent;
    b->m_hoverBg = 0xE9E9E9;
    // Starting icon offset only; PlaceBadge() replaces the x once the button's text is known.
    b->SetImageOffset(s.Dx(190), s.Dy(3));
    b->m_rounded = false;
    b->m_centerText = false;
    b->setFont(fonts.f16);
    // Stays hidden until Layout() finds a newer version.
    b->hide();
    // The Double size class takes twice the base 24 by 11 size.
    if (c == SizeClass::Double) {
        b->SetSize(48, 22);
    } else {
        b->SetSize(24, 11);
    }
    b->AddIcon(Resources::Pick(c, ResourceId::kNewVersion[0], ResourceId::kNewVersion[1],
                               ResourceId::kNewVersion[2]));
}

void CAboutPage::InitImages() {
    SetPicture(m_logo, ResourceId::kPngAboutLogo);
    SetPicture(m_linkIcon, ResourceId::kPngLink);
}

void CAboutPage::InitTexts() {
    m_maker->setText(Text(kTextMakerName));
    const QString version = OwnVersion();
    // An empty version leaves the label's placeholder text in place.
    if (!version.isEmpty()) {
        m_version->setText(Text(kTextVersion, version));
    }
    m_privacyLink->SetURL(QUrl(Deployment().privacyPolicyUrl));
    m_privacyLink->m_normalColor = m_privacyLink->m_visitedColor = m_privacyLink->m_hoverColor =
        Palette::Color(Palette::kPanelGreen);
    m_privacyLink->update();
}

void CAboutPage::InitColours() {
    SetTextColour(m_version, kGreyText);
    SetTextColour(m_maker, kMakerText);
    SetTextColour(m_copyright, kCopyrightText);
}

void CAboutPage::ShowGroup(bool show) {
    SetGroupVisible(show);
    // The link and its icon are never shown.
    m_linkIcon->hide();
    m_privacyLink->hide();
    // Reset on every show, so this constant replaces the maker text that InitTexts() set.
    m_maker->setText(kMakerName);
    m_copyright->setText(kCopyright);
    // The button is not part of the group, so hiding the page must hide it separately.
    if (!show) {
        m_newVersion->hide();
    } else {
        Layout();
    }
}

void CAboutPage::Layout() {
    const UiScale& s = Window().DialogScale();
    // Y is the design line at 180 in device pixels; negative offsets place a control above it.
    const int Y = s.Dy(180);
    const auto& last = UpgradeOffer().Last();
    const bool newer = last && last->newer;
    auto top = [&](QWidget* w, int offset) {
        // A negative offset is scaled as a positive value and subtracted, so rounding in Dy() is
        // the same above and below the line; e.g. -35 gives Y - Dy(35).
        const int dev = offset >= 0 ? Y + s.Dy(offset) : Y - s.Dy(-offset);
        // Converts the device position back to widget coordinates and keeps the current x.
        w->move(w->x(), s.ToWidget(dev));
    };
    // With a newer version the button takes the slot 35 above the line, and the version and logo
    // move up a further 25 and 20 units to make room for it.
    if (newer) {
        PlaceBadge();
        top(m_newVersion, -35);
        m_newVersion->show();
        top(m_version, -55);
        top(m_logo, -90);
    } else {
        m_newVersion->hide();
        top(m_version, -30);
        top(m_logo, -70);
    }
    top(m_maker, 15);
    top(m_copyright, 40);
    top(m_linkIcon, 70);
    top(m_privacyLink, 62);
}

void CAboutPage::Paint(QPainter& painter, const UiScale& s, const QSize& device, const QRegion&) {
    // The second rule runs from x 270 to 270 + 250 at design y 180, the same line Layout() uses as
    // Y.
    Rule(painter, s.Dx(kPanelWidth), device.width(), s.Dy(40));
    Rule(painter, s.Dx(270), s.Dx(250) + s.Dx(270), s.Dy(180));
}

void CAboutPage::SetNewVersionTitle(const QString& text) {
    m_newVersion->setText(text);
    PlaceBadge();
}

// The "NEW" badge follows the text with a small gap, so it never covers the version's last
// digit; a text too long for the button leaves the badge at the button's end and is drawn in
// a smaller font.
void CAboutPage::PlaceBadge() {
    CImageButton* b = m_newVersion;
    const UiScale& s = Window().DialogScale();
    // Both widths are in device pixels: the text advance is measured in widget units, then scaled
    // by dpr and rounded up.
    const int buttonWidth = s.ToDevice(b->width());
    const int textWidth =
        static_cast<int>(std::ceil(QFontMetricsF(b->font()).horizontalAdvance(b->text()) * s.dpr));
    // The badge sits 6 units after the text but never past the button's end less its own width and
    // one pixel; e.g. button 300, text 200, image 40 at 100 %: min(206, 259) = 206.
    const int x = std::min(textWidth + s.Dx(6), buttonWidth - b->ImageSize().width() - 1);
    // A button narrower than its image would give a negative x; it is clamped to the left edge.
    b->SetImageOffset(std::max(0, x), s.Dy(3));
    b->update();
}
