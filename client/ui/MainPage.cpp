/*
 * Shared helpers for the main window's pages: fonts sized to design cell heights, controls placed
 * from dialog units through the window's DialogRect, a control group shown or hidden as one,
 * size-class pictures, text colours and one-pixel rules in the frame colour.
 */
#include "ui/MainPage.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>

#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "common/SkinDialog.h"
#include "common/UiScale.h"

QFont MainFonts::OfHeight(const QFont& base, const UiScale& scale, int designHeight) {
    return FontOfDesignHeight(base, scale, designHeight);
}

MainFonts MainFonts::For(const QFont& base, const UiScale& scale) {
    // The design heights go to f16, f15, f30 and f17 in that order, so each member's name is its
    // design height.
    return MainFonts{OfHeight(base, scale, 16), OfHeight(base, scale, 15),
                     OfHeight(base, scale, 30), OfHeight(base, scale, 17)};
}

CMainPage::CMainPage(CSkinDialog& window, const char* name) : QObject(&window), m_window(window) {
    setObjectName(QLatin1String(name));
}

QLabel* CMainPage::Label(const char* name, const QString& text) {
    return Add(new QLabel(text, &m_window), name);
}

void CMainPage::PlaceAll(std::initializer_list<Placement> places) const {
    for (const Placement& p : places) {
        p.control->setGeometry(m_window.DialogRect(p.x, p.y, p.w, p.h));
    }
}

void CMainPage::SetGroupVisible(bool show) const {
    for (QWidget* w : m_group) {
        w->setVisible(show);
    }
}

void CMainPage::SetPicture(QLabel* picture, const int pngs[3]) const {
    ::SetPicture(picture, m_window.DialogScale(), pngs);
}

void SetPicture(QLabel* picture, const UiScale& s, const int pngs[3]) {
    // The scale's current size class picks one of the three PNG ids; tagging the image with the
    // device pixel ratio makes its logical size match widget units.
    const int png = Resources::Pick(s.CurrentSizeClass(), pngs[0], pngs[1], pngs[2]);
    QImage image = Resources::Render(Resources::Kind::Png, png);
    image.setDevicePixelRatio(s.dpr);
    picture->setPixmap(QPixmap::fromImage(image));
    // A picture control takes the size of its bitmap.
    picture->resize(s.ToWidget(Resources::NativeSize(Resources::Kind::Png, png)));
}

void SetTextColour(QWidget* control, QRgb colour) {
    QPalette pal = control->palette();
    pal.setColor(QPalette::WindowText, Palette::Color(colour));
    pal.setColor(QPalette::Text, Palette::Color(colour));
    control->setPalette(pal);
}

void ClearImages(CImageButton* button) {
    // The button's own m_keepWindowSize is saved and forced on so SetSize(0, 0) empties the images
    // without sizing the button, then put back as it was.
    const bool keep = button->m_keepWindowSize;
    button->m_keepWindowSize = true;
    button->SetSize(0, 0);
    button->m_keepWindowSize = keep;
}

void CMainPage::Rule(QPainter& painter, int x1, int x2, int y) {
    // The rule is one pixel high and stops before x2, so x1 = 10, x2 = 20 fills pixels 10 through
    // 19.
    painter.fillRect(QRect(x1, y, x2 - x1, 1), Palette::Color(Palette::kFrame));
}
