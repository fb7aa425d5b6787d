/*
 * Builds the privacy-policy consent dialog. The constructor only creates and names its six
 * controls. OnInitDialog runs once the base dialog knows its scale, and sets the fonts, texts,
 * colours and geometry. The Accept button is bound to IDOK and takes the focus. The link points at
 * the deployment's policy URL and is placed just after the lead-in text.
 */
#include "ui/PrivacyPolicyDlg.h"

#include "account/PrivacyConsent.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "core/Deployment.h"
#include "text/Texts.h"

CPrivacyPolicyDlg::CPrivacyPolicyDlg(QWidget* owner)
    : CSkinDialog(QSize(243, 183), PlainSecond, CloseButton | NoEffect, owner) {
    m_accept = new CImageButton(this, kAcceptId);
    m_accept->setObjectName(QStringLiteral("accept"));
    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("picture"));
    m_title = new QLabel(QStringLiteral("Privacy Policy"), this);
    m_title->setObjectName(QStringLiteral("title"));
    // Placeholder until OnInitDialog sets the statement text; the lead-in keeps the text given
    // here, and its measured width later places the link.
    m_statement = new QLabel(QStringLiteral("Static"), this);
    m_statement->setObjectName(QStringLiteral("statement"));
    m_leadIn = new QLabel(QStringLiteral("Please check our"), this);
    m_leadIn->setObjectName(QStringLiteral("leadIn"));
    m_link = new CHyperlink(this);
    m_link->setObjectName(QStringLiteral("link"));
}

void CPrivacyPolicyDlg::OnInitDialog() {
    // The base setup comes first so DialogScale holds the scale used by every font and rect below.
    CSkinDialog::OnInitDialog();
    const UiScale& s = DialogScale();
    // The template's 8-point font, 11 pixels at 100 %; the other fonts derive from it.
    QFont templateFont = font();
    templateFont = FontOfDesignHeight(templateFont, s, 11);
    setFont(templateFont);
    setWindowTitle(PrivacyPolicyTitle());
    QFont big = font();
    // Derived from the already scaled template font, 16 design pixels high, and shared by the
    // title and the Accept button.
    big = FontOfDesignHeight(big, s, 16);

    m_title->setText(PrivacyPolicyTitle());
    m_title->setFont(big);
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_title->setGeometry(DialogRect(52, 51, 140, 16));
    QPalette green = m_title->palette();
    green.setColor(QPalette::WindowText, Palette::Color(Palette::kPanelGreen));
    m_title->setPalette(green);

    const int pictureId = Resources::Pick(s.CurrentSizeClass(), ResourceId::kPngPrivacy[0],
                                          ResourceId::kPngPrivacy[1], ResourceId::kPngPrivacy[2]);
    QImage picture = Resources::Render(Resources::Kind::Png, pictureId);
    picture.setDevicePixelRatio(s.dpr);
    m_picture->setPixmap(QPixmap::fromImage(picture));
    // The picture control takes its bitmap's size, centred on its template box across.
    const QSize pictureSize = s.ToWidget(Resources::NativeSize(Resources::Kind::Png, pictureId));
    const QRect box = DialogRect(112, 17, 20, 20);
    // The picture is centred across the box and sits on its top edge: a box centre x of 100 and a
    // picture 30 wide give a left edge of 85.
    m_picture->setGeometry(
        QRect(QPoint(box.center().x() - pictureSize.width() / 2, box.top()), pictureSize));

    m_accept->setGeometry(DialogRect(19, 144, 205, 18));
    // Every state background is the same green, so hover, press and disable show no colour change.
    m_accept->m_normalBg = m_accept->m_hoverBg = m_accept->m_pressedBg = m_accept->m_disabledBg =
        Palette::kPanelGreen;
    m_accept->m_textColor = Palette::kWhite;
    m_accept->m_customTextColor = true;
    m_accept->m_rounded = true;
    m_accept->m_drawImages = false;
    m_accept->setText(Text(kTextAccept));
    m_accept->setFont(big);
    m_accept->TakeTabStopFromStyle();
    m_accept->setDefault(true);
    // Accept issues IDOK, the result the class documents for exec() on acceptance.
    BindCommand(m_accept, IDOK);

    // One grey palette, copied from the dialog's, serves both the statement and the lead-in.
    QPalette grey = palette();
    grey.setColor(QPalette::WindowText, Palette::Color(kStatementGrey));
    m_statement->setText(Text(kTextPrivacyStatement));
    m_statement->setWordWrap(true);
    m_statement->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_statement->setGeometry(DialogRect(16, 71, 208, 40));
    m_statement->setPalette(grey);
    m_leadIn->setGeometry(DialogRect(16, 113, 70, 9));
    m_leadIn->setPalette(grey);

    m_link->SetURL(QUrl(Deployment().privacyPolicyUrl));
    m_link->setText(QStringLiteral("Privacy Policy"));
    m_link->m_normalColor = m_link->m_hoverColor = m_link->m_visitedColor =
        Palette::Color(Palette::kPanelGreen);
    m_link->SetLinkFace(font().family());
    // The link follows the lead-in; with a font wider than the template's it moves right
    // rather than cover the lead-in's last letters.
    QRect linkBox = DialogRect(74, 112, 60, 11);
    // A lead-in at x 24 whose text plus a space measures 110 pixels ends at 134; if the template
    // link box starts at 111, the link moves to 134.
    const int leadInEnd = m_leadIn->x() + m_leadIn->fontMetrics().horizontalAdvance(
                                              m_leadIn->text() + QLatin1Char(' '));
    if (leadInEnd > linkBox.left()) {
        linkBox.moveLeft(leadInEnd);
    }
    m_link->setGeometry(linkBox);
    // The box widens to the link's size hint when the text needs more than the template width, and
    // is never narrowed below it.
    linkBox.setWidth(std::max(linkBox.width(), m_link->sizeHint().width()));
    m_link->setGeometry(linkBox);
    // Without a configured policy URL the link still shows but cannot be clicked.
    m_link->setEnabled(!Deployment().privacyPolicyUrl.isEmpty());
    m_accept->setFocus();
}
