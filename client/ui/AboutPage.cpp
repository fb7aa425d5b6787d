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
constexpr QRgb kGreyText = 0x999999;
constexpr QRgb kMakerText = 0x3A403B;
constexpr QRgb kCopyrightText = 0x666666;

}  // namespace

CAboutPage::CAboutPage(CSkinDialog& window) : CMainPage(window, "aboutPage") {
    m_logo = label("aboutLogo");
    m_version = label("versionLabel", QStringLiteral("Version"));
    m_maker = label("makerLabel");
    m_copyright = label("copyrightLabel");
    m_newVersion = add(new CImageButton(&window, IDC_NEW_VERSION), "newVersionButton");
    m_newVersion->setText(QStringLiteral("Button1"));
    m_newVersion->setAutoDefault(false);
    m_linkIcon = label("linkIcon");
    m_privacyLink = add(new CHyperlink(&window), "privacyLink");
    m_privacyLink->setText(QStringLiteral("Privacy Policy"));
    setGroup({m_logo, m_version, m_maker, m_copyright, m_linkIcon, m_privacyLink});
}

QString CAboutPage::OwnVersion() {
    return QStringLiteral(QN_VERSION);
}

QString CAboutPage::Title() const {
    return Text(kTextAbout);
}

void CAboutPage::Place() {
    place({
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
    const UiScale& s = window().uiScale();
    const SizeClass c = s.sizeClass();
    CImageButton* b = m_newVersion;
    ClearImages(b);
    b->takeTabStopFromStyle();
    b->m_keepWindowSize = true;
    b->m_normalBg = b->m_pressedBg = Palette::kContent;
    b->m_hoverBg = 0xE9E9E9;
    b->SetImageOffset(s.dx(190), s.dy(3));
    b->m_rounded = false;
    b->m_centerText = false;
    b->setFont(fonts.f16);
    b->hide();
    if (c == SizeClass::Double) {
        b->SetSize(48, 22);
    } else {
        b->SetSize(24, 11);
    }
    b->AddIcon(Resources::pick(c, ResourceId::kNewVersion[0], ResourceId::kNewVersion[1],
                               ResourceId::kNewVersion[2]));
}

void CAboutPage::InitImages() {
    setPicture(m_logo, ResourceId::kPngAboutLogo);
    setPicture(m_linkIcon, ResourceId::kPngLink);
}

void CAboutPage::InitTexts() {
    m_maker->setText(Text(kTextMakerName));
    const QString version = OwnVersion();
    if (!version.isEmpty()) {
        m_version->setText(Text(kTextVersion, version));
    }
    m_privacyLink->SetURL(QUrl(Deployment().privacyPolicyUrl));
    m_privacyLink->m_normalColor = m_privacyLink->m_visitedColor = m_privacyLink->m_hoverColor =
        Palette::color(Palette::kPanelGreen);
    m_privacyLink->update();
}

void CAboutPage::InitColours() {
    SetTextColour(m_version, kGreyText);
    SetTextColour(m_maker, kMakerText);
    SetTextColour(m_copyright, kCopyrightText);
}

void CAboutPage::ShowGroup(bool show) {
    setGroupVisible(show);
    // The link and its icon are never shown.
    m_linkIcon->hide();
    m_privacyLink->hide();
    m_maker->setText(kMakerName);
    m_copyright->setText(kCopyright);
    if (!show) {
        m_newVersion->hide();
    } else {
        layout();
    }
}

void CAboutPage::layout() {
    const UiScale& s = window().uiScale();
    const int Y = s.dy(180);
    const auto& last = UpgradeOffer().Last();
    const bool newer = last && last->newer;
    auto top = [&](QWidget* w, int offset) {
        const int dev = offset >= 0 ? Y + s.dy(offset) : Y - s.dy(-offset);
        w->move(w->x(), s.toWidget(dev));
    };
    if (newer) {
        placeBadge();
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
    rule(painter, s.dx(kPanelWidth), device.width(), s.dy(40));
    rule(painter, s.dx(270), s.dx(250) + s.dx(270), s.dy(180));
}

void CAboutPage::SetNewVersionTitle(const QString& text) {
    m_newVersion->setText(text);
    placeBadge();
}

// The "NEW" badge follows the text with a small gap, so it never covers the version's last
// digit; a text too long for the button leaves the badge at the button's end and is drawn in
// a smaller font.
void CAboutPage::placeBadge() {
    CImageButton* b = m_newVersion;
    const UiScale& s = window().uiScale();
    const int buttonWidth = s.toDevice(b->width());
    const int textWidth =
        static_cast<int>(std::ceil(QFontMetricsF(b->font()).horizontalAdvance(b->text()) * s.dpr));
    const int x = std::min(textWidth + s.dx(6), buttonWidth - b->imageSize().width() - 1);
    b->SetImageOffset(std::max(0, x), s.dy(3));
    b->update();
}
