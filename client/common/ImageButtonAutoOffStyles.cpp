#include "common/ImageButtonAutoOffStyles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontInfo>
#include <QFontMetricsF>

#include <algorithm>

#include "common/Resources.h"

namespace {

struct NoticeLook {
    QRgb background;
    QRgb border;
    QRgb text;
};

constexpr NoticeLook kLooks[4] = {
    // Text colours of each kind's hue, dark enough to read (4.5:1) on the bar.
    {0xF4E8EB, 0xF2A19A, 0xCE2310},  // error
    {0xF6F2E5, 0xFAD27F, 0x966400},  // warning
    {0xDCEDFF, 0x7ABAFF, 0x0067D6},  // information
    {0xE7F4EF, 0x6DBC65, 0x3C7C36},  // success
};

// Screen readers read a notification out when it appears; the bar is one, named by its text.
class AccessibleNotice : public QAccessibleWidget {
public:
    explicit AccessibleNotice(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return static_cast<CImageButtonAutoOffStyles*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* NoticeFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("CImageButtonAutoOffStyles") && object &&
        object->isWidgetType()) {
        return new AccessibleNotice(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

CImageButtonAutoOffStyles::CImageButtonAutoOffStyles(QWidget* parent, int controlId)
    : CImageButton(parent, controlId) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&NoticeFactory);
        return true;
    }();
    (void)factoryInstalled;
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &CImageButtonAutoOffStyles::OnAutoOffTimer);
    setFocusPolicy(Qt::NoFocus);
}

void CImageButtonAutoOffStyles::PrepareNotice(double scaleX, double scaleY) {
    SetSize(0, 0);
    TakeTabStopFromStyle();
    m_scaleX = scaleX;
    m_scaleY = scaleY;

    UiScale s = Scale();
    s.x = scaleX;
    s.y = scaleY;
    m_font = font();
    m_font = FontOfDesignHeight(m_font, s, 14);
    setFont(m_font);
    // A long notice wraps rather than shrinking into an unreadable size.
    m_minTextPixelSize = std::max(kMinReadablePixels, QFontInfo(m_font).pixelSize() * 4 / 5);
    m_wrapText = true;

    m_drawImages = true;
    m_keepWindowSize = true;
    const int k = static_cast<int>(20 * s.NoticeFactor());
    SetSize(k, k);
    m_rounded = false;
    hide();
    // The offset must lie inside the bar, which is only sized by ShowNotice; give the bar a
    // size that holds it so the offset is stored as the design asks.
    if (width() <= 1 || height() <= 1) {
        resize(s.ToWidget(QSize(s.Dx(55) + k, s.Dy(30))));
    }
    SetImageOffset(s.Dx(10), s.Dy(6));
    m_centerText = false;
    m_textOffset = QPoint(s.Dx(40), s.Dy(2));
    AddIcon(Resources::Pick(s.CurrentSizeClass(), ResourceId::kNoticeStd[0], ResourceId::kNoticeMid[0],
                            ResourceId::kNoticeDbl[0]));
    m_parentWidth = parentWidget() ? s.ToDevice(parentWidget()->width()) : 0;
}

void CImageButtonAutoOffStyles::SetNoticeStyle(int style) {
    if (style < 0 || style > 3) {
        return;
    }
    m_style = style;
    const SizeClass c = SizeClassOf(m_scaleX);
    ReplaceIcon(Resources::Pick(c, ResourceId::kNoticeStd[style], ResourceId::kNoticeMid[style],
                                ResourceId::kNoticeDbl[style]));
    const NoticeLook& look = kLooks[style];
    m_normalBg = m_hoverBg = m_pressedBg = m_disabledBg = look.background;
    m_borderColor = look.border;
    m_textColor = look.text;
    m_customTextColor = true;
    update();
}

void CImageButtonAutoOffStyles::ShowNotice(const QString& text, int style) {
    setText(text);
    setAccessibleName(text);
    UiScale s = Scale();
    s.x = m_scaleX;
    s.y = m_scaleY;
    // The owner may have been resized since PrepareNotice; centre in its present width.
    if (parentWidget()) {
        m_parentWidth = s.ToDevice(parentWidget()->width());
    }
    const double textWidth = QFontMetricsF(m_font).horizontalAdvance(text) * s.dpr;
    const int w = static_cast<int>(textWidth + 55 * m_scaleX);
    const int x = static_cast<int>(m_parentWidth - textWidth - 55 * m_scaleX) / 2;
    const int y = s.Dy(8);
    const int h = s.Dy(30);
    setGeometry(s.ToWidget(QRect(x, y, w, h)));
    SetNoticeStyle(style);
    // Each notice appears anew, so a screen reader reads it out even when the bar already showed.
    if (isVisible()) {
        hide();
    }
    show();
    raise();
    update();
    // An error stays until its owner hides it: the timer of an earlier notice must not take
    // it away.
    if (style >= 1 && style <= 3) {
        m_timer.start(kAutoOffMs);
    } else {
        m_timer.stop();
    }
}

void CImageButtonAutoOffStyles::OnAutoOffTimer() {
    m_timer.stop();
    hide();
}
