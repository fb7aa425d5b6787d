/*
 * Draws its own rounded box, glow, icon and separator in device pixels, then lets QLineEdit draw
 * the text, cursor and placeholder on top of it. FrameChanged turns the icon cell and margins into
 * the line edit's text margins, and runs again on resize, font change and SetScale. The cue is the
 * line edit's placeholder, refreshed on focus changes and by SetCue and SetValue. SetIcons renders
 * at the icon size current at the call, so SetScale must come first for the icons to match it.
 */
#include "common/ImageEdit.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include "common/Palette.h"
#include "common/Resources.h"

CImageEdit::CImageEdit(QWidget* parent)
    : QLineEdit(parent), m_glowPen(m_glowColor), m_separatorPen(m_separatorColor) {
    setFrame(false);
    // The active look depends on whether the field holds text, so every edit repaints the box.
    connect(this, &QLineEdit::textChanged, this, [this] { update(); });
    ApplyColors();
}

void CImageEdit::SetScale(double scale) {
    // For example, a scale of 1.5 gives a margin of 4.
    m_textMargin = static_cast<int>(3 * scale);
    switch (SizeClassOf(scale)) {
        case SizeClass::Standard:
            m_iconSize = 16;
            break;
        case SizeClass::Intermediate:
            m_iconSize = 24;
            break;
        case SizeClass::Double:
            m_iconSize = 32;
            break;
    }
    FrameChanged();
}

void CImageEdit::SetIcons(int normalIconId, int focusIconId) {
    m_normalIcon =
        Resources::Render(Resources::Kind::Icon, normalIconId, QSize(m_iconSize, m_iconSize));
    m_focusIcon =
        Resources::Render(Resources::Kind::Icon, focusIconId, QSize(m_iconSize, m_iconSize));
    update();
}

void CImageEdit::SetCue(const QString& cue) {
    m_cueText = cue;
    if (!cue.isEmpty()) {
        // An empty cue leaves any earlier accessible description in place.
        setAccessibleDescription(cue);
    }
    UpdateCue();
}

void CImageEdit::SetValue(const QString& value) {
    setText(value);
    UpdateCue();
}

// The line edit paints its placeholder from its first character and elides it at its end; it
// is set only while the field is unfocused, so a focused empty field shows just the cursor.
void CImageEdit::UpdateCue() {
    setPlaceholderText(hasFocus() ? QString() : m_cueText);
    update();
}

void CImageEdit::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    UpdateCue();
}

void CImageEdit::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    UpdateCue();
}

void CImageEdit::ApplyColors() {
    QPalette pal = palette();
    // All three groups get the same colours, so the field looks the same in an inactive window.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, Palette::Color(m_textColor));
        pal.setColor(group, QPalette::PlaceholderText, Palette::Color(kCueGrey));
        pal.setColor(group, QPalette::Highlight, Palette::Color(Palette::kPanelGreen));
        pal.setColor(group, QPalette::HighlightedText, Palette::Color(Palette::kWhite));
        // The box is painted by the control itself; the line edit's own panel stays clear.
        pal.setColor(group, QPalette::Base, Qt::transparent);
    }
    setPalette(pal);
}

void CImageEdit::FrameChanged() {
    const UiScale s = UiScale::Of(this);
    const int w = s.ToDevice(width()), h = s.ToDevice(height());
    const int t = s.ToDevice(QFontMetrics(font()).boundingRect(QStringLiteral("Kg")).height());
    const int v = std::max(0, (h - t) / 2);
    int left = m_textMargin;
    if (m_hasIcon) {
        // For example, a height of 30 and a 16-pixel icon give a padding of 7: the icon sits at 7,
        // the separator at 30, and the text starts at 37, one padding past the separator.
        left = m_iconSize + 3 * ((h - m_iconSize) / 2);
    }
    // The bottom reaches 3 pixels below the mirror of the top: with a height of 30 and a 16-pixel
    // line, v is 7 and the area runs from 7 to 25.
    m_textArea = QRect(QPoint(left, v), QPoint(w - m_textMargin - 1, h - v + 3 - 1));
    // QLineEdit adds a 2-pixel margin of its own on each side and centres the line itself.
    const int inner = 2;
    // Text margins are in widget units, so the device offsets are converted first and then clamped
    // at zero.
    setTextMargins(std::max(0, s.ToWidget(left) - inner), 0,
                   std::max(0, s.ToWidget(m_textMargin) - inner), 0);
    update();
}

QRect CImageEdit::TextArea() const {
    return m_textArea;
}

void CImageEdit::resizeEvent(QResizeEvent* e) {
    QLineEdit::resizeEvent(e);
    FrameChanged();
}

void CImageEdit::changeEvent(QEvent* e) {
    QLineEdit::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        FrameChanged();
    }
}

void CImageEdit::DrawBox(QPainter& p, const QRect& box) {
    const bool active = IsActiveLook();
    const qreal r = m_cornerSize / 2.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::Color(m_background));
    p.drawRoundedRect(QRectF(box), r, r);

    if (active && m_glow) {
        // The glow ring lies just inside the border, where the control can paint it.
        p.setPen(QPen(Palette::Color(m_glowPen), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(box).adjusted(2, 2, -2, -2), r, r);
    }
    p.setPen(QPen(Palette::Color(active ? m_focusBorder : m_normalBorder), 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the one-pixel line on pixel centres, so it stays sharp.
    p.drawRoundedRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5), r, r);
    p.restore();

    if (!m_hasIcon) {
        return;
    }
    const int pad = (box.height() - m_iconSize) / 2;
    const QImage& icon = active ? m_focusIcon : m_normalIcon;
    if (!icon.isNull()) {
        p.drawImage(QRect(box.left() + pad, box.top() + pad, m_iconSize, m_iconSize), icon);
    }
    const int x = box.left() + 2 * pad + m_iconSize;
    // The separator ends 5 pixels from the edges when active and one padding from them when idle.
    // With a 30-pixel box and a 16-pixel icon it is 20 pixels tall when active and 16 when idle.
    const int top = active ? box.top() + 5 : box.top() + pad;
    const int bottom = active ? box.bottom() + 1 - 5 : box.bottom() + 1 - pad;
    if (bottom > top) {
        p.fillRect(QRect(x, top, 1, bottom - top), Palette::Color(m_separatorPen));
    }
}

void CImageEdit::paintEvent(QPaintEvent* e) {
    {
        QPainter p(this);
        const QRect box = BeginDevicePainting(p, this);
        DrawBox(p, box);
    }
    QLineEdit::paintEvent(e);
}
