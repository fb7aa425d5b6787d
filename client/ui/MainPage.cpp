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
    return MainFonts{OfHeight(base, scale, 16), OfHeight(base, scale, 15),
                     OfHeight(base, scale, 30), OfHeight(base, scale, 17)};
}

CMainPage::CMainPage(CSkinDialog& window, const char* name) : QObject(&window), m_window(window) {
    setObjectName(QLatin1String(name));
}

QLabel* CMainPage::label(const char* name, const QString& text) {
    return add(new QLabel(text, &m_window), name);
}

void CMainPage::place(std::initializer_list<Placement> places) const {
    for (const Placement& p : places) {
        p.control->setGeometry(m_window.dialogRect(p.x, p.y, p.w, p.h));
    }
}

void CMainPage::setGroupVisible(bool show) const {
    for (QWidget* w : m_group) {
        w->setVisible(show);
    }
}

void CMainPage::setPicture(QLabel* picture, const int pngs[3]) const {
    SetPicture(picture, m_window.uiScale(), pngs);
}

void SetPicture(QLabel* picture, const UiScale& s, const int pngs[3]) {
    const int png = Resources::pick(s.sizeClass(), pngs[0], pngs[1], pngs[2]);
    QImage image = Resources::render(Resources::Kind::Png, png);
    image.setDevicePixelRatio(s.dpr);
    picture->setPixmap(QPixmap::fromImage(image));
    // A picture control takes the size of its bitmap.
    picture->resize(s.toWidget(Resources::nativeSize(Resources::Kind::Png, png)));
}

void SetTextColour(QWidget* control, QRgb colour) {
    QPalette pal = control->palette();
    pal.setColor(QPalette::WindowText, Palette::color(colour));
    pal.setColor(QPalette::Text, Palette::color(colour));
    control->setPalette(pal);
}

void ClearImages(CImageButton* button) {
    const bool keep = button->m_keepWindowSize;
    button->m_keepWindowSize = true;
    button->SetSize(0, 0);
    button->m_keepWindowSize = keep;
}

void CMainPage::rule(QPainter& painter, int x1, int x2, int y) {
    painter.fillRect(QRect(x1, y, x2 - x1, 1), Palette::color(Palette::kFrame));
}
