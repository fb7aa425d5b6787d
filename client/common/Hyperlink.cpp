/*
 * Draws a text link on a QAbstractButton, so clicks, the keyboard and focus come from the button.
 * A click runs Open, which passes the URL to a replaceable opener (QDesktopServices by default),
 * marks the link visited only when that opener reports success, and emits LinkActivated with the
 * outcome. Paint picks the colour from hover and visited state, underlines on hover or when set to
 * always, and may take its font once from the parent at the first paint. A factory installed once
 * gives assistive technology a Link role with the URL as its value.
 */
#include "common/Hyperlink.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

namespace {

// Assistive technology sees a link (not a push button), named by its text, with its URL as
// the value and "traversed" once visited.
class HyperlinkAccessible : public QAccessibleWidget {
public:
    explicit HyperlinkAccessible(CHyperlink* link) : QAccessibleWidget(link, QAccessible::Link) {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }
    QString text(QAccessible::Text t) const override {
        auto* link = static_cast<CHyperlink*>(widget());
        // The text stands in as the name only while no accessible name has been set.
        if (t == QAccessible::Name && link->accessibleName().isEmpty()) {
            return link->text();
        }
        if (t == QAccessible::Value) {
            return link->Url().toString();
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.traversed = static_cast<CHyperlink*>(widget())->IsVisited();
        s.hotTracked = static_cast<CHyperlink*>(widget())->IsHovering();
        return s;
    }
};

QAccessibleInterface* HyperlinkFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("CHyperlink") && object && object->isWidgetType()) {
        return new HyperlinkAccessible(static_cast<CHyperlink*>(object));
    }
    return nullptr;
}

}  // namespace

CHyperlink::CHyperlink(QWidget* parent)
    : QAbstractButton(parent),
      m_normalColor(0, 0, 238),
      m_hoverColor(0, 0, 238),
      m_visitedColor(85, 26, 139),
      m_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      m_normalFont(QApplication::font()) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(HyperlinkFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, &CHyperlink::Open);
}

void CHyperlink::Open() {
    // An empty or invalid URL does nothing: no opener call and no signal.
    if (!m_url.isValid() || m_url.isEmpty()) {
        return;
    }
    // The link turns visited only on success, but the signal reports either outcome; update
    // repaints it in the visited colour.
    const bool opened = m_opener ? m_opener(m_url) : false;
    if (opened) {
        m_visited = true;
    }
    emit LinkActivated(m_url, opened);
    update();
}

void CHyperlink::SetLinkFace(const QString& face) {
    QFont f(face);
    // Any face is shown at 20 points, upright, normal weight. If the parent font is in use and has
    // not been taken yet, the first paint replaces this font.
    f.setPointSize(20);
    f.setItalic(false);
    f.setWeight(QFont::Normal);
    m_normalFont = f;
    if (m_drawn) {
        update();
    }
}

QFont CHyperlink::CurrentFont() const {
    QFont f = m_normalFont;
    if (m_alwaysUnderline || m_hover) {
        f.setUnderline(true);
    }
    return f;
}

QColor CHyperlink::CurrentColor() const {
    // Hover takes precedence over visited: a visited link under the mouse shows the hover colour.
    if (m_hover) {
        return m_hoverColor;
    }
    return m_visited ? m_visitedColor : m_normalColor;
}

QSize CHyperlink::sizeHint() const {
    const QFontMetrics fm(m_normalFont);
    // Twelve pixels of margin in each direction: text 100 pixels wide with a 16-pixel line gives
    // 112×28.
    return QSize(fm.horizontalAdvance(text()) + 12, fm.height() + 12);
}

QSize CHyperlink::SizeToContent(bool centerVertically, bool centerHorizontally) {
    const QFontMetrics fm(m_normalFont);
    const QSize size(fm.horizontalAdvance(text()) + 12, fm.height() + 12);
    if (!centerVertically && !centerHorizontally) {
        resize(size);
    } else {
        const QRect old = geometry();
        int x = old.x(), y = old.y();
        if (centerHorizontally) {
            // Keeps the old centre: an old width of 200 and a new width of 112 move x right by 44.
            x = old.x() + (old.width() - size.width()) / 2;
        }
        if (centerVertically) {
            y = old.y() + (old.height() - size.height()) / 2;
        }
        setGeometry(QRect(QPoint(x, y), size));
    }
    return size;
}

void CHyperlink::paintEvent(QPaintEvent*) {
    QWidget* parent = parentWidget();
    // Done at most once, at the first paint. The family and the pixel or point size follow the
    // parent, and weight is reduced to Normal or Bold only.
    if (!m_fontTakenFromParent && m_useParentFont && parent) {
        const QFont pf = parent->font();
        QFont f(pf.family());
        if (pf.pixelSize() > 0) {
            f.setPixelSize(pf.pixelSize());
        } else {
            f.setPointSizeF(pf.pointSizeF());
        }
        f.setItalic(pf.italic());
        f.setWeight(pf.weight() > QFont::Normal ? QFont::Bold : QFont::Normal);
        m_normalFont = f;
        m_fontTakenFromParent = true;
    }
    m_drawn = true;

    QPainter p(this);
    p.setFont(CurrentFont());
    p.setPen(CurrentColor());
    int flags = 0;
    if (m_multiLine) {
        flags = Qt::TextWordWrap | Qt::AlignTop;
    } else {
        flags = Qt::TextSingleLine | Qt::AlignVCenter;
    }
    flags |= m_alignment == AlignRight    ? Qt::AlignRight
             : m_alignment == AlignCenter ? Qt::AlignHCenter
                                          : Qt::AlignLeft;
    QString shown = text();
    if (!m_multiLine) {
        // A single line too wide for the widget is cut at the right with an ellipsis.
        shown = QFontMetrics(CurrentFont()).elidedText(shown, Qt::ElideRight, width());
    }
    p.drawText(rect(), flags, shown);
    if (hasFocus()) {
        p.setPen(QPen(CurrentColor(), 1, Qt::DotLine));
        // Shrunk by one pixel so the right and bottom edges of the dotted focus box fall inside
        // the widget.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void CHyperlink::enterEvent(QEnterEvent* e) {
    QAbstractButton::enterEvent(e);
    m_hover = true;
    update();
}

void CHyperlink::leaveEvent(QEvent* e) {
    QAbstractButton::leaveEvent(e);
    m_hover = false;
    update();
}

void CHyperlink::keyPressEvent(QKeyEvent* e) {
    // The space bar acts as Enter: both open the link at once.
    const int key = e->key();
    // The link opens on press, not release; an auto-repeated press is accepted but ignored, so
    // holding the key opens it once.
    if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (!e->isAutoRepeat()) {
            click();
        }
        e->accept();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

void CHyperlink::keyReleaseEvent(QKeyEvent* e) {
    // The release of Space is swallowed as its press was, so the base button sees neither half of
    // it.
    if (e->key() == Qt::Key_Space) {
        e->accept();
        return;
    }
    QAbstractButton::keyReleaseEvent(e);
}
