#include "common/SkinDialog.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>
#include <algorithm>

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
    // The product's colours for every control, whatever the system theme.
    setPalette(Palette::Product());
    m_titleFont = font();
    // Every window of the client shows the product's icon (task bar, Alt-Tab, window lists).
    setWindowIcon(Resources::ProductIcon());
    setWindowTitle(QStringLiteral("QuillNET"));
}

CSkinDialog::~CSkinDialog() = default;

void CSkinDialog::EnsureInitialized() {
    if (m_initialized) {
        return;
    }
    m_initialized = true;
    OnInitDialog();
    QWidget* previous = nullptr;
    for (QWidget* w : TabOrder()) {
        if (previous) {
            setTabOrder(previous, w);
        }
        previous = w;
    }
}

QList<QWidget*> CSkinDialog::TabOrder() const {
    // Top to bottom, and left to right within a row (controls whose middles lie within 8
    // design pixels of each other).
    QList<QWidget*> focusable;
    for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w->focusPolicy() & Qt::TabFocus) {
            focusable << w;
        }
    }
    std::stable_sort(focusable.begin(), focusable.end(), [](const QWidget* a, const QWidget* b) {
        return a->geometry().center().y() < b->geometry().center().y();
    });
    const int tolerance = std::max(1, m_scale.ToWidget(m_scale.Dy(8)));
    QList<QWidget*> order;
    for (qsizetype i = 0; i < focusable.size();) {
        qsizetype end = i + 1;
        const int rowMiddle = focusable[i]->geometry().center().y();
        while (end < focusable.size() &&
               focusable[end]->geometry().center().y() - rowMiddle <= tolerance) {
            ++end;
        }
        QList<QWidget*> row = focusable.mid(i, end - i);
        std::stable_sort(row.begin(), row.end(),
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        order += row;
        i = end;
    }
    return order;
}

void CSkinDialog::setVisible(bool visible) {
    if (visible) {
        EnsureInitialized();
        CentreOnOwner();
    }
    QDialog::setVisible(visible);
}

void CSkinDialog::CentreOnOwner() {
    // Qt's own placement of a dialog over its parent allows for a title bar and frame these
    // frameless windows do not have, and lands them off centre; a dialog placed by hand (or
    // shown before) keeps its place.
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (owner == nullptr || !owner->isVisible() || testAttribute(Qt::WA_Moved) || isVisible()) {
        return;
    }
    QRect placed(QPoint(0, 0), frameGeometry().size());
    placed.moveCenter(owner->frameGeometry().center());
    if (QScreen* screen = owner->screen()) {
        const QRect room = screen->availableGeometry();
        placed.moveLeft(
            std::max(room.left(), std::min(placed.left(), room.right() + 1 - placed.width())));
        placed.moveTop(
            std::max(room.top(), std::min(placed.top(), room.bottom() + 1 - placed.height())));
    }
    move(placed.topLeft());
}

void CSkinDialog::OnInitDialog() {
    m_scale = UiScale::Of(this);
    // The template's 8-point font (11 design pixels) for every control that is not given its
    // own, whatever size the desktop's font has.
    setFont(FontOfDesignHeight(font(), m_scale, 11));
    if (m_templateUnits.isValid() && !m_templateUnits.isEmpty()) {
        const QRect r =
            m_scale.FromDialogUnits(0, 0, m_templateUnits.width(), m_templateUnits.height());
        // The layout is made for this one size: the window manager is told so (equal minimum
        // and maximum size), so it offers no maximising or resizing that would break it.
        setFixedSize(m_scale.ToWidget(r).size());
    }
    CreateTitleButtons();
    m_separator = Resources::Render(Resources::Kind::Png, ResourceId::kPngSeparator);
    UpdateOutline();
}

QRect CSkinDialog::DialogRect(int x, int y, int w, int h) const {
    return m_scale.ToWidget(m_scale.FromDialogUnits(x, y, w, h));
}

QSize CSkinDialog::DeviceSize() const {
    const UiScale s = UiScale::Of(this);
    return QSize(s.ToDevice(width()), s.ToDevice(height()));
}

void CSkinDialog::CreateTitleButtons() {
    const UiScale& s = m_scale;
    const double f = s.ButtonFactor();
    const int size = static_cast<int>(16 * f);
    const int right = DeviceSize().width();
    QRect rect(right - static_cast<int>(8 * s.x + 16 * f), s.Dy(8), size, size);
    const int classIndex = static_cast<int>(s.CurrentSizeClass());

    for (const TitleButtonRow& row : kTitleRows) {
        if (!(m_styleFlags & row.bit)) {
            continue;
        }
        auto* button = new CImageButton(this, row.command);
        // Reachable by keyboard like every control (Tab, then Space); they come first in the
        // tab order, as the topmost controls of the window.
        button->setFocusPolicy(Qt::TabFocus);
        button->setAutoDefault(false);
        button->TakeTabStopFromStyle();
        button->setAccessibleName(tr(row.name));
        button->SetRect(rect);
        for (int state = 0; state < 3; ++state) {
            button->AddIcon(row.icons[classIndex][state]);
        }
        BindCommand(button, row.command);
        button->show();
        m_titleButtons.append(button);
        button->setObjectName(QStringLiteral("titleButton%1").arg(m_titleButtons.size()));
        if (row.bit == MinimizeButton && m_layout == Sidebar) {
            rect.translate(static_cast<int>(-25 * s.x - 15 * s.x), 0);
        } else {
            rect.translate(static_cast<int>(-25 * s.x), 0);
        }
    }
}

void CSkinDialog::BindCommand(CImageButton* button, int id) {
    button->SetControlId(id);
    connect(button, &QAbstractButton::clicked, this, [this, id] { Issue(id); });
}

void CSkinDialog::Issue(int id) {
    emit CommandIssued(id);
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

int CSkinDialog::CornerRadius() const {
    return std::max(1, m_scale.Dx(3));
}

QRegion CSkinDialog::Outline() const {
    // Corner ellipses of 6 × 6 design pixels; the radius is scaled once, to device pixels, and
    // the region is given in widget coordinates as a mask must be.
    const double r = CornerRadius() / UiScale::Of(this).dpr;
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, width(), height()), r, r);
    return QRegion(path.toFillPolygon().toPolygon());
}

void CSkinDialog::UpdateOutline() {
    setMask(Outline());
}

void CSkinDialog::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    if (m_initialized) {
        UpdateOutline();
    }
}

void CSkinDialog::paintEvent(QPaintEvent*) {
    const UiScale s = UiScale::Of(this);
    const QSize device = DeviceSize();
    if (device != m_backgroundSize || m_background.isNull()) {
        m_background = QImage(device, QImage::Format_RGB32);
        m_background.fill(Qt::white);
        QPainter bp(&m_background);
        RenderBackground(bp, device);
        m_backgroundSize = device;
        ++m_renderCount;
    }
    QPainter p(this);
    p.scale(1.0 / s.dpr, 1.0 / s.dpr);
    p.drawImage(0, 0, m_background);
}

void CSkinDialog::RenderBackground(QPainter& p, const QSize& device) {
    const UiScale& s = m_scale;
    const int w = device.width(), h = device.height();

    // Content background.
    switch (m_layout) {
        case Sidebar:
            p.fillRect(QRect(s.Dx(171), 0, w - s.Dx(171), h), Palette::Color(Palette::kContent));
            break;
        case Banner:
            p.fillRect(QRect(0, s.Dy(101), w, h - s.Dy(101)), Palette::Color(Palette::kContent));
            break;
        case Titled:
            p.fillRect(QRect(0, s.Dy(40), w, h - s.Dy(40)), Qt::white);
            break;
        default:
            p.fillRect(QRect(0, 0, w, h), Qt::white);
            break;
    }

    // Separator lines between title buttons, copied without blending.
    if (!m_separator.isNull()) {
        const QSize sepSize(std::max(1, static_cast<int>(s.x)), s.Dy(25));
        const QImage sep =
            m_separator.scaled(sepSize, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        const int count = TitleButtonCount();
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

    // Frame along the rounded outline: the outermost device pixel of each row and column that
    // the mask lets show, so frame and mask never disagree at any scale.
    DrawFrame(p, device);

    // Panel or header, over the frame.
    switch (m_layout) {
        case Sidebar:
            p.fillRect(QRect(0, 0, s.Dx(171), h), Palette::Color(Palette::kPanelGreen));
            break;
        case Banner:
            p.fillRect(QRect(0, 0, w, s.Dy(101)), Palette::Color(Palette::kPanelGreen));
            break;
        case Titled: {
            const int band = s.Dy(40);
            p.fillRect(QRect(0, 0, w, band), Palette::Color(Palette::kTitleBand));
            // The caption is laid out in widget units so the title font keeps its size.
            p.save();
            p.setRenderHint(QPainter::TextAntialiasing);
            p.scale(s.dpr, s.dpr);
            p.setFont(m_titleFont);
            p.setPen(Palette::Color(Palette::kTitleText));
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

void CSkinDialog::DrawFrame(QPainter& p, const QSize& device) const {
    const QColor frame = Palette::Color(Palette::kFrame);
    const int w = device.width(), h = device.height();
    const QRegion shown = UiScale::Of(this).ToDevice(Outline()) & QRect(QPoint(0, 0), device);
    auto isShown = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < h && shown.contains(QPoint(x, y));
    };
    // Within the corners, a shown pixel with a hidden neighbour is on the frame; the straight
    // edges between the corners are the outermost rows and columns.
    const int zone = std::min({CornerRadius() + 2, w / 2, h / 2});
    p.fillRect(QRect(zone, 0, w - 2 * zone, 1), frame);
    p.fillRect(QRect(zone, h - 1, w - 2 * zone, 1), frame);
    p.fillRect(QRect(0, zone, 1, h - 2 * zone), frame);
    p.fillRect(QRect(w - 1, zone, 1, h - 2 * zone), frame);
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(w - zone, 0), QPoint(0, h - zone), QPoint(w - zone, h - zone)}) {
        for (int y = corner.y(); y < corner.y() + zone; ++y) {
            for (int x = corner.x(); x < corner.x() + zone; ++x) {
                if (isShown(x, y) && (!isShown(x - 1, y) || !isShown(x + 1, y) ||
                                      !isShown(x, y - 1) || !isShown(x, y + 1))) {
                    p.fillRect(QRect(x, y, 1, 1), frame);
                }
            }
        }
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
