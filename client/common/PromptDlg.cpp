/*
 * Builds the confirmation box on top of CSkinDialog. The constructor creates the two buttons and
 * the question label, in the order that sets their tab order. OnInitDialog, run when the dialog is
 * first shown, places, sizes and colours them in dialog units. Clicks reach the base class's
 * command handling through BindCommand, which closes the dialog with IDOK or IDCANCEL.
 * RenderBackground adds a thin rule to the background the base class draws.
 */
#include "common/PromptDlg.h"

#include <QPainter>

#include "common/Palette.h"

CPromptDlg::CPromptDlg(QWidget* owner, Texts texts)
    : CSkinDialog(QSize(196, 89), Titled, CloseButton | NoEffect, owner),
      m_texts(std::move(texts)) {
    // Template order is the tab order: OK, Cancel, then the label.
    m_ok = new CImageButton(this, IDOK);
    m_cancel = new CImageButton(this, IDCANCEL);
    m_question = new QLabel(this);
    m_question->setObjectName(QStringLiteral("question"));
    setTabOrder(m_ok, m_cancel);
}

int CPromptDlg::SeparatorY() const {
    // The rule sits at 2.4 times the title band's height, Dy(40). For example, it lands at 96 when
    // Dy(40) is 40.
    return static_cast<int>(DialogScale().Dy(40) * 2.4);
}

void CPromptDlg::OnInitDialog() {
    // The base class sets the scale and default font first. DialogRect and the font below depend
    // on them.
    CSkinDialog::OnInitDialog();
    setWindowTitle(m_texts.caption);

    const UiScale& s = DialogScale();
    QFont title = font();
    title = FontOfDesignHeight(title, s, 16);
    SetTitleFont(title);

    m_question->setText(m_texts.question);
    m_question->setFont(title);
    m_question->setGeometry(DialogRect(14, 38, 148, 17));
    QPalette pal = m_question->palette();
    pal.setColor(QPalette::WindowText, Palette::Color(Palette::kTitleText));
    m_question->setPalette(pal);
    m_question->setAccessibleName(m_texts.question);

    m_ok->setText(m_texts.confirm);
    m_ok->setFont(title);
    m_ok->setGeometry(DialogRect(74, 65, 50, 19));
    m_ok->TakeTabStopFromStyle();
    m_ok->m_rounded = true;
    m_ok->m_keepWindowSize = false;
    // All three states share one green, so the button does not change on hover or press.
    m_ok->m_normalBg = m_ok->m_hoverBg = m_ok->m_pressedBg = Palette::kPanelGreen;
    m_ok->m_disabledBg = Palette::kContent;
    m_ok->m_textColor = Palette::kWhite;
    m_ok->m_customTextColor = true;
    m_ok->m_borderColor = Palette::kPanelGreen;
    // As the dialog's default button, Confirm answers Enter.
    m_ok->setDefault(true);

    m_cancel->setText(m_texts.cancel);
    m_cancel->setFont(title);
    m_cancel->setGeometry(DialogRect(133, 65, 50, 19));
    m_cancel->TakeTabStopFromStyle();
    m_cancel->m_rounded = true;
    m_cancel->m_normalBg = m_cancel->m_hoverBg = m_cancel->m_pressedBg = m_cancel->m_disabledBg =
        Palette::kTitleBand;
    m_cancel->m_textColor = Palette::kTitleText;
    m_cancel->m_customTextColor = true;
    m_cancel->m_borderColor = Palette::kGreyBorder;

    // The button ids are set again here with their click handlers. Each click emits CommandIssued
    // and then runs OnCommand.
    BindCommand(m_ok, IDOK);
    BindCommand(m_cancel, IDCANCEL);
    m_ok->setFocus();
}

void CPromptDlg::RenderBackground(QPainter& p, const QSize& device) {
    // The base class paints the title band and frame first; the rule is drawn over them.
    CSkinDialog::RenderBackground(p, device);
    // The thin line between the question and the buttons.
    p.fillRect(QRect(0, SeparatorY(), device.width(), 1), Palette::Color(Palette::kLightGrey));
}
