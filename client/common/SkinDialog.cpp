#include "common/SkinDialog.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/Resources.h"

namespace {

struct TitleButtonRow {
    quint32 bit;
    int command;
    const int* icons[3];  // standard, intermediate, double; each normal, hover, pressed
    const char* name;
};

const TitleButtonRow kTitleRows[] = {
    {CSkinDialog::CloseButton,
     CSkinDialog::IDCANCEL,
     {ResourceId::kCloseStd, ResourceId::kCloseMid, ResourceId::kCloseDbl},
     QT_TRANSLATE_NOOP("CSkinDialog", "Close")},
    {CSkinDialog::MinimizeButton,
     CSkinDialog::ID_SKIN_MINIMIZE,
     {ResourceId::kMinimizeStd, ResourceId::kMinimizeMid, ResourceId::kMinimizeDbl},
     QT_TRANSLATE_NOOP("CSkinDialog", "Minimize")},
    {CSkinDialog::AboutButton,
     CSkinDialog::ID_SKIN_ABOUT,
     {ResourceId::kAboutStd, ResourceId::kAboutMid, ResourceId::kAboutDbl},
     QT_TRANSLATE_NOOP("CSkinDialog", "About")},
    {CSkinDialog::AltCloseButton,
     CSkinDialog::IDCANCEL,
     {ResourceId::kAltCloseStd, ResourceId::kAltCloseMid, ResourceId::kAltCloseDbl},
     QT_TRANSLATE_NOOP("CSkinDialog", "Close")},
};

}  // namespace

CSkinDialog::CSkinDialog(QSize templateUnits, int layout, quint32 styleFlags, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint),
      m_templateUnits(templateUnits),
      m_layout(layout),
      m_styleFlags(styleFlags) {
    m_titleFont = font();
}

CSkinDialog::~CSkinDialog() = default;

void CSkinDialog::ensureInitialized() {
    if (m_initialized) {
        return;
    }
    m_initialized = true;
    OnInitDialog();
}

void CSkinDialog::setVisible(bool visible) {
    if (visible) {
        ensureInitialized();
    }
    QDialog::setVisible(visible);
}

void CSkinDialog::OnInitDialog() {
    m_scale = UiScale::of(this);
    if (m_templateUnits.isValid() && !m_templateUnits.isEmpty()) {
        const QRect r =
            m_scale.fromDialogUnits(0, 0, m_templateUnits.width(), m_templateUnits.height());
        resize(m_scale.toWidget(r).size());
    }
    createTitleButtons();
    m_separator = Resources::render(Resources::Kind::Png, ResourceId::kPngSeparator);
    updateOutline();
}

QRect CSkinDialog::dialogRect(int x, int y, int w, int h) const {
    return m_scale.toWidget(m_scale.fromDialogUnits(x, y, w, h));
}

QSize CSkinDialog::deviceSize() const {
    const UiScale s = UiScale::of(this);
    return QSize(s.toDevice(width()), s.toDevice(height()));
}

void CSkinDialog::createTitleButtons() {
    const UiScale& s = m_scale;
    const double f = s.buttonFactor();
    const int size = static_cast<int>(16 * f);
    const int right = deviceSize().width();
    QRect rect(right - static_cast<int>(8 * s.x + 16 * f), s.dy(8), size, size);
    const int classIndex = static_cast<int>(s.sizeClass());

    for (const TitleButtonRow& row : kTitleRows) {
        if (!(m_styleFlags & row.bit)) {
            continue;
        }
        auto* button = new CImageButton(this, row.command);
        // Title buttons are made, not bound from a template: no tab stop of their own.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoDefault(false);
        button->takeTabStopFromStyle();
        button->setAccessibleName(tr(row.name));
        button->SetRect(rect);
        for (int state = 0; state < 3; ++state) {
            button->AddIcon(row.icons[classIndex][state]);
        }
        bindCommand(button, row.command);
        button->show();
        m_titleButtons.append(button);
        if (row.bit == MinimizeButton && m_layout == Sidebar) {
            rect.translate(static_cast<int>(-25 * s.x - 15 * s.x), 0);
        } else {
            rect.translate(static_cast<int>(-25 * s.x), 0);
        }
    }
}

void CSkinDialog::bindCommand(CImageButton* button, int id) {
    button->setControlId(id);
    connect(button, &QAbstractButton::clicked, this, [this, id] { issue(id); });
}

void CSkinDialog::issue(int id) {
    emit commandIssued(id);
    OnCommand(id);
}

void CSkinDialog::OnCommand(int id) {
    if (id == IDOK) {
        accept();
    } else if (id == IDCANCEL) {
        reject();
    } else if (id == ID_SKIN_MINIMIZE) {
        showMinimized();
    }
}

void CSkinDialog::accept() {
    done(IDOK);
}
void CSkinDialog::reject() {
    done(IDCANCEL);
}

void CSkinDialog::updateOutline() {
    // The rounded outline: corner ellipses of 6 × 6 pixels.
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), 3, 3);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void CSkinDialog::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    if (m_initialized) {
        updateOutline();
    }
}

void CSkinDialog::paintEvent(QPaintEvent*) {
    const UiScale s = UiScale::of(this);
    const QSize device = deviceSize();
    if (device != m_backgroundSize || m_background.isNull()) {
        m_background = QImage(device, QImage::Format_RGB32);
        m_background.fill(Qt::white);
        QPainter bp(&m_background);
        renderBackground(bp, device);
        m_backgroundSize = device;
        ++m_renderCount;
    }
    QPainter p(this);
    p.scale(1.0 / s.dpr, 1.0 / s.dpr);
    p.drawImage(0, 0, m_background);
}

void CSkinDialog::renderBackground(QPainter& p, const QSize& device) {
    const UiScale& s = m_scale;
    const int w = device.width(), h = device.height();

    // Content background.
    switch (m_layout) {
        case Sidebar:
            p.fillRect(QRect(s.dx(171), 0, w - s.dx(171), h), Palette::color(Palette::kContent));
            break;
        case Banner:
            p.fillRect(QRect(0, s.dy(101), w, h - s.dy(101)), Palette::color(Palette::kContent));
            break;
        case Titled:
            p.fillRect(QRect(0, s.dy(40), w, h - s.dy(40)), Qt::white);
            break;
        default:
            p.fillRect(QRect(0, 0, w, h), Qt::white);
            break;
    }

    // Separator lines between title buttons, copied without blending.
    if (!m_separator.isNull()) {
        const QSize sepSize(std::max(1, static_cast<int>(s.x)), s.dy(25));
        const QImage sep =
            m_separator.scaled(sepSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        const int count = titleButtonCount();
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        if (m_layout == Banner) {
            for (int i = 1; i <= count - 1; ++i) {
                p.drawImage(static_cast<int>(w - 37 * i * s.x), 0, sep);
            }
        } else if (m_layout == Sidebar) {
            for (int i = 2; i <= count - 1; ++i) {
                p.drawImage(static_cast<int>(w - 37 * i * s.x + 10 * s.x), 0, sep);
            }
        }
        p.restore();
    }

    // Frame along the rounded outline.
    p.save();
    p.setPen(QPen(Palette::color(Palette::kFrame), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRect(0, 0, w - 1, h - 1), 3, 3);
    p.restore();

    // Panel or header, over the frame.
    switch (m_layout) {
        case Sidebar:
            p.fillRect(QRect(0, 0, s.dx(171), h), Palette::color(Palette::kPanelGreen));
            break;
        case Banner:
            p.fillRect(QRect(0, 0, w, s.dy(101)), Palette::color(Palette::kPanelGreen));
            break;
        case Titled: {
            const int band = s.dy(40);
            p.fillRect(QRect(0, 0, w, band), Palette::color(Palette::kTitleBand));
            // The caption is laid out in widget units so the title font keeps its size.
            p.save();
            p.setRenderHint(QPainter::TextAntialiasing);
            p.scale(s.dpr, s.dpr);
            p.setFont(m_titleFont);
            p.setPen(Palette::color(Palette::kTitleText));
            const QRectF r(20 / s.dpr, 0, (w - 20) / s.dpr, band / s.dpr);
            const QString caption =
                QFontMetricsF(m_titleFont).elidedText(windowTitle(), Qt::ElideRight, r.width());
            p.drawText(r, Qt::TextSingleLine | Qt::AlignVCenter | Qt::AlignLeft, caption);
            p.restore();
            break;
        }
        default:
            break;
    }
}

void CSkinDialog::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(e);
        return;
    }
    // Any free part of the surface drags the window: the window manager's own move where
    // there is one, else moving it by hand.
    if (windowHandle() && windowHandle()->startSystemMove()) {
        e->accept();
        return;
    }
    m_dragging = true;
    m_dragOffset = e->globalPosition().toPoint() - frameGeometry().topLeft();
    e->accept();
}

void CSkinDialog::mouseMoveEvent(QMouseEvent* e) {
    if (m_dragging && (e->buttons() & Qt::LeftButton)) {
        move(e->globalPosition().toPoint() - m_dragOffset);
        e->accept();
        return;
    }
    QDialog::mouseMoveEvent(e);
}

void CSkinDialog::mouseReleaseEvent(QMouseEvent* e) {
    if (m_dragging && e->button() == Qt::LeftButton) {
        m_dragging = false;
        e->accept();
        return;
    }
    QDialog::mouseReleaseEvent(e);
}
