#include "common/ImageButton.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>

#include "common/Resources.h"

CImageButton::CImageButton(QWidget* parent, int controlId)
    : QPushButton(parent), m_controlId(controlId) {
    setAttribute(Qt::WA_Hover, false);
    setMouseTracking(false);
    TakeTabStopFromStyle();
}

void CImageButton::TakeTabStopFromStyle() {
    m_tabStop = (focusPolicy() & Qt::TabFocus) != 0;
}

void CImageButton::SetRect(const QRect& deviceRect) {
    m_images.clear();
    m_imageSize = deviceRect.size();
    if (!m_keepWindowSize) {
        setGeometry(Scale().ToWidget(deviceRect));
    }
}

void CImageButton::SetSize(int width, int height) {
    m_images.clear();
    m_imageSize = QSize(width, height);
    if (!m_keepWindowSize) {
        const UiScale s = Scale();
        resize(s.ToWidget(QSize(width, height)));
    }
}

void CImageButton::SetSizeCentered(int width, int height) {
    const QRect current = Scale().ToDevice(geometry());
    SetRect(QRect(current.x() + (current.width() - width) / 2,
                  current.y() + (current.height() - height) / 2, width, height));
}

bool CImageButton::SetImageOffset(int x, int y) {
    const QRect client = Scale().ToDevice(rect());
    if (!m_keepWindowSize || x >= client.width() || y >= client.height()) {
        return false;
    }
    m_imageOffset = QPoint(x, y);
    return true;
}

int CImageButton::AddImage(const QImage& image) {
    QImage scaled = image;
    if (!m_imageSize.isEmpty() && image.size() != m_imageSize) {
        scaled = image.scaled(m_imageSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    m_images.append(scaled);
    update();
    return m_images.size() - 1;
}

int CImageButton::AddIcon(int iconId) {
    const QImage icon = Resources::Render(Resources::Kind::Icon, iconId,
                                          m_imageSize.isEmpty() ? QSize() : m_imageSize);
    if (icon.isNull()) {
        return -1;
    }
    return AddImage(icon);
}

bool CImageButton::ReplaceIcon(int iconId) {
    const QImage icon = Resources::Render(Resources::Kind::Icon, iconId,
                                          m_imageSize.isEmpty() ? QSize() : m_imageSize);
    if (icon.isNull()) {
        return false;
    }
    if (m_images.isEmpty()) {
        m_images.append(icon);
    } else {
        m_images[0] = icon;
    }
    update();
    return true;
}

CImageButton::State CImageButton::DrawState() const {
    if (m_forcedPressed) {
        return Pressed;
    }
    if (!isEnabled()) {
        return Disabled;
    }
    if (isDown()) {
        return Pressed;
    }
    if (m_hover) {
        return Hover;
    }
    return Normal;
}

int CImageButton::ImageIndexFor(State state) const {
    const int count = m_drawImages ? m_images.size() : 0;
    if (count == 0) {
        return -1;
    }
    return state < count ? state : count - 1;
}

QRgb CImageButton::BackgroundFor(State state) const {
    QRgb c = m_normalBg;
    if (state == Pressed) {
        c = m_pressedBg;
    } else if (state == Disabled) {
        c = m_disabledBg;
    } else if (state == Hover && !m_rounded) {
        c = m_hoverBg;
    }
    // A state without a colour of its own keeps the normal background rather than painting
    // the "none" marker colour.
    return c == Palette::kNoColor ? m_normalBg : c;
}

void CImageButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect item = BeginDevicePainting(p, this);
    DrawItem(p, item);
}

void CImageButton::DrawItem(QPainter& p, const QRect& item) {
    if (item.isEmpty()) {
        return;
    }
    const State state = DrawState();
    const int index = ImageIndexFor(state);
    const qreal corner = m_cornerSize / 2.0;

    // Without a normal background the parent's painting shows through (Qt does not paint
    // under a child that leaves its background alone).
    if (m_normalBg != Palette::kNoColor) {
        const QColor bg = Palette::Color(BackgroundFor(state));
        if (m_rounded) {
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(bg);
            p.drawRoundedRect(QRectF(item), corner, corner);
            p.restore();
        } else {
            p.fillRect(item, bg);
        }
    }

    if (index >= 0) {
        p.drawImage(m_imageOffset, m_images[index]);
    }

    if (!text().isEmpty()) {
        QRect textRect = this->TextRect();
        if (isDown()) {
            textRect.translate(2, 2);
        }
        QColor color;
        if (m_customTextColor) {
            color = Palette::Color(m_textColor);
        } else {
            color = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                    QPalette::ButtonText);
        }
        // Text is laid out in widget units so the control's font keeps its size.
        const qreal dpr = Scale().dpr;
        p.save();
        p.scale(dpr, dpr);
        p.setFont(TextFont());
        p.setPen(color);
        const QRectF r(textRect.x() / dpr, textRect.y() / dpr, textRect.width() / dpr,
                       textRect.height() / dpr);
        const bool wrap =
            m_wrapText && QFontMetricsF(p.font()).horizontalAdvance(text()) > r.width();
        p.drawText(r,
                   (wrap ? Qt::TextWordWrap : Qt::TextSingleLine) | Qt::AlignVCenter |
                       (m_centerText ? Qt::AlignHCenter : Qt::AlignLeft),
                   text());
        p.restore();
    }

    if (ShowsFocusRect()) {
        p.save();
        // Dark on a light face, white on a green one.
        const QRgb face = m_normalBg == Palette::kNoColor ? Palette::kWhite : m_normalBg;
        QPen pen(Palette::Color(Palette::InkOn(face)), 1, Qt::DotLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRect(item.adjusted(2, 2, -3, -3));
        p.restore();
    }

    if (m_borderColor != Palette::kNoColor) {
        p.save();
        p.setPen(QPen(Palette::Color(m_borderColor), 1));
        p.setBrush(Qt::NoBrush);
        if (m_rounded) {
            // Aliased like the fill's edge would be in GDI: straight runs stay one crisp pixel.
            p.drawRoundedRect(item.adjusted(0, 0, -1, -1), corner, corner);
        } else {
            p.drawRect(item.adjusted(0, 0, -1, -1));
        }
        p.restore();
    }
}

QRect CImageButton::TextRect() const {
    const UiScale s = Scale();
    QRect r(QPoint(0, 0), QSize(s.ToDevice(width()), s.ToDevice(height())));
    // The offset moves only the top-left corner: the text stays centred in what remains (a
    // notice's text between 2 pixels below the top and the bottom, a navigation button's text
    // in the part below its icon).
    r.setTopLeft(r.topLeft() + m_textOffset);
    if (!m_centerText && ImageIndexFor(DrawState()) >= 0 && m_imageOffset.x() > r.left()) {
        r.setRight(m_imageOffset.x() - 1);
    }
    return r;
}

QFont CImageButton::TextFont() const {
    QFont f = font();
    const qreal dpr = Scale().dpr;
    // A pixel of room on each side, so no letter touches the border or the rounded corner.
    const qreal room = (TextRect().width() - 2 * std::max(1, Scale().Dx(2))) / dpr;
    QStringList texts = m_fitTexts;
    texts << text();
    auto widest = [&texts](const QFont& font) {
        const QFontMetricsF m(font);
        qreal w = 0;
        for (const QString& t : texts) {
            w = std::max(w, m.horizontalAdvance(t));
        }
        return w;
    };
    if (f.pixelSize() <= 0) {
        f.setPixelSize(QFontInfo(f).pixelSize());
    }
    int size = f.pixelSize();
    while (size > std::max(1, m_minTextPixelSize) && widest(f) > room) {
        f.setPixelSize(--size);
    }
    return f;
}

void CImageButton::enterEvent(QEnterEvent* e) {
    QPushButton::enterEvent(e);
    if (!m_hover) {
        m_hover = true;
        update();
    }
}

void CImageButton::leaveEvent(QEvent* e) {
    QPushButton::leaveEvent(e);
    if (m_hover) {
        m_hover = false;
        update();
    }
}

void CImageButton::mousePressEvent(QMouseEvent* e) {
    m_mouseFocus = true;
    QPushButton::mousePressEvent(e);
}

void CImageButton::focusInEvent(QFocusEvent* e) {
    // A click gives the focus before the press arrives; the press then marks it as mouse focus.
    // The focus a window hands its first control when it opens or comes back is no keyboard
    // move either: no rectangle until the user presses Tab.
    if (e->reason() == Qt::MouseFocusReason || e->reason() == Qt::ActiveWindowFocusReason) {
        m_mouseFocus = true;
    }
    m_focused = true;
    QPushButton::focusInEvent(e);
    update();
}

void CImageButton::focusOutEvent(QFocusEvent* e) {
    m_focused = false;
    // Only a focus that leaves the application's windows entirely keeps counting as mouse
    // focus; moving to another control lets a later keyboard return show the rectangle.
    m_mouseFocus = (e->reason() == Qt::ActiveWindowFocusReason ||
                    e->reason() == Qt::PopupFocusReason || QApplication::focusWidget() == nullptr);
    QPushButton::focusOutEvent(e);
    update();
}

bool CImageButton::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}
