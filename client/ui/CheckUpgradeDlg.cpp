#include "ui/CheckUpgradeDlg.h"

#include <QKeyEvent>

#include "account/UpgradeOffer.h"
#include "common/Palette.h"
#include "common/Resources.h"

CCheckUpgradeDlg::CCheckUpgradeDlg(const UpgradeInfo& info, QWidget* owner)
    : CSkinDialog(QSize(127, 156), Plain, 0, owner), m_info(info) {
    m_upgrade = new CImageButton(this, kUpgradeId);
    m_upgrade->setObjectName(QStringLiteral("upgrade"));
    m_later = new CImageButton(this, kLaterId);
    m_later->setObjectName(QStringLiteral("later"));
    m_title = new QLabel(QStringLiteral("New Version"), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("picture"));
    // A release note longer than its box scrolls inside it rather than being cut off.
    m_noteArea = new QScrollArea(this);
    m_noteArea->setObjectName(QStringLiteral("noteArea"));
    // Reached by Tab after the buttons, so the keyboard scrolls a long note too.
    m_noteArea->setAccessibleName(QStringLiteral("Release note"));
    m_noteArea->setFrameShape(QFrame::NoFrame);
    m_noteArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_noteArea->setWidgetResizable(true);
    m_note = new QLabel;
    m_note->setObjectName(QStringLiteral("note"));
    // The note takes the box's width (a word longer than the box breaks inside itself) and
    // as much height as its wrapped lines need.
    QSizePolicy notePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    notePolicy.setHeightForWidth(true);
    m_note->setSizePolicy(notePolicy);
    m_noteArea->setWidget(m_note);
    // The dialog's own background shows behind the note.
    m_noteArea->viewport()->setAutoFillBackground(false);
    m_note->setAutoFillBackground(false);
    // The version and the release note come from the server: shown as plain text, so markup
    // characters show as typed and line breaks are kept.
    m_title->setTextFormat(Qt::PlainText);
    m_note->setTextFormat(Qt::PlainText);
    m_forcedUpgrade = new CImageButton(this, kForcedUpgradeId);
    m_forcedUpgrade->setObjectName(QStringLiteral("forcedUpgrade"));
    // Enter must not press a button by itself.
    for (CImageButton* b : {m_upgrade, m_later, m_forcedUpgrade}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
}

void CCheckUpgradeDlg::StyleButton(CImageButton* button, QSize device, bool accept) {
    button->SetSizeCentered(device.width(), device.height());
    button->m_textColor = accept ? Palette::kWhite : Palette::kTitleText;
    button->m_customTextColor = true;
    button->m_drawImages = false;
    button->m_rounded = true;
    button->m_normalBg = button->m_hoverBg = button->m_disabledBg =
        accept ? Palette::kPanelGreen : Palette::kTitleBand;
    button->m_pressedBg = accept ? Palette::kPressedGreen : Palette::kLightGrey;
    button->m_borderColor = accept ? Palette::kPanelGreen : Palette::kGreyBorder;
    button->setFont(m_buttonFont);
    button->TakeTabStopFromStyle();
}

void CCheckUpgradeDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    const UiScale& s = DialogScale();
    // The template's 8-point font, 11 pixels at 100 %; the other fonts derive from it.
    QFont templateFont = font();
    templateFont = FontOfDesignHeight(templateFont, s, 11);
    setFont(templateFont);
    setWindowTitle(NewVersionTitle(m_info.newVersion));
    m_buttonFont = font();
    m_buttonFont = FontOfDesignHeight(m_buttonFont, s, 15);
    QFont titleFont = font();
    titleFont = FontOfDesignHeight(titleFont, s, 13);
    titleFont.setWeight(QFont::Medium);
    QFont noteFont = titleFont;
    noteFont.setWeight(QFont::ExtraLight);

    QPalette dark = palette();
    dark.setColor(QPalette::WindowText, Palette::Color(Palette::kTitleText));
    m_title->setText(NewVersionTitle(m_info.newVersion));
    m_title->setFont(titleFont);
    m_title->setPalette(dark);
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The title is often wider than its box: it wraps into the free space above the note
    // instead of losing its ends.
    m_title->setWordWrap(true);
    m_title->setGeometry(DialogRect(3, 60, 121, 20));
    m_note->setText(m_info.releaseNote);
    m_note->setFont(noteFont);
    m_note->setPalette(dark);
    m_note->setWordWrap(true);
    m_note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_noteArea->setGeometry(DialogRect(13, 81, 102, 40));

    const int pictureId = Resources::Pick(s.CurrentSizeClass(), ResourceId::kPngUpgrade[0],
                                          ResourceId::kPngUpgrade[1], ResourceId::kPngUpgrade[2]);
    QImage picture = Resources::Render(Resources::Kind::Png, pictureId);
    picture.setDevicePixelRatio(s.dpr);
    m_picture->setPixmap(QPixmap::fromImage(picture));
    const QSize pictureSize = s.ToWidget(Resources::NativeSize(Resources::Kind::Png, pictureId));
    const QRect box = DialogRect(43, 11, 39, 42);
    m_picture->setGeometry(QRect(
        box.center() - QPoint(pictureSize.width() / 2, pictureSize.height() / 2), pictureSize));

    m_later->setText(QStringLiteral("Later"));
    m_upgrade->setText(QStringLiteral("Upgrade"));
    m_forcedUpgrade->setText(QStringLiteral("Upgrade"));
    m_later->setGeometry(DialogRect(12, 132, 44, 15));
    m_upgrade->setGeometry(DialogRect(72, 132, 42, 15));
    m_forcedUpgrade->setGeometry(DialogRect(37, 133, 50, 14));
    const SizeClass c = s.CurrentSizeClass();
    auto size = [c](QSize standard, QSize twice, QSize other) {
        return c == SizeClass::Standard ? standard : c == SizeClass::Double ? twice : other;
    };
    StyleButton(m_later, size({74, 28}, {148, 56}, {111, 42}), false);
    StyleButton(m_upgrade, size({82, 36}, {164, 72}, {123, 54}), true);
    StyleButton(m_forcedUpgrade, size({133, 36}, {256, 69}, {200, 54}), true);
    BindCommand(m_upgrade, IDOK);
    BindCommand(m_later, IDCANCEL);
    BindCommand(m_forcedUpgrade, IDOK);

    m_forcedUpgrade->setVisible(m_info.forced);
    m_later->setVisible(!m_info.forced);
    m_upgrade->setVisible(!m_info.forced);
}

void CCheckUpgradeDlg::OnCommand(int id) {
    CSkinDialog::OnCommand(id);
}

void CCheckUpgradeDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();  // swallowed: only the buttons decide
            return;
        default:
            CSkinDialog::keyPressEvent(event);
    }
}
