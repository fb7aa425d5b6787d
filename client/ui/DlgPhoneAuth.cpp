/*
 * Runs the SMS verification dialog as the view of a CSignInMachine, registering with the machine
 * on construction and unregistering on destruction. Send and OK are forwarded to SendSmsCode() and
 * SubmitSmsCode(). The machine answers through SmsSendStarted(), SmsSendFailed(),
 * ShowSmsVerifying(), ShowSmsNotice() and SmsVerified(), the last of which closes the dialog with
 * IDOK. A one-second timer drives m_countdown, and each step it returns sets the Send button's
 * label, enabled state and colour.
 */
#include "ui/DlgPhoneAuth.h"

#include <QKeyEvent>
#include <QPointer>

#include "common/Palette.h"
#include "common/Resources.h"
#include "text/Texts.h"

namespace {
constexpr int kSendCommand = CDlgPhoneAuth::kSendId;
constexpr int kOkCommand = CDlgPhoneAuth::kOkId;

// A centred text wider (or taller) than its template box grows on both sides instead of being
// clipped: the box was laid out for a narrower font.
void PlaceCentered(QLabel* label, QRect box) {
    const QSize need = label->sizeHint();
    if (need.width() > box.width()) {
        // Both sides grow by half the excess plus one pixel; e.g. need 71, box 60: the excess of
        // 11 gives 5 + 1 on each side, a 72-wide box, so an odd excess still fits.
        box.adjust(-(need.width() - box.width()) / 2 - 1, 0, (need.width() - box.width()) / 2 + 1,
                   0);
    }
    if (need.height() > box.height()) {
        // Only the bottom moves, so the text keeps its top.
        box.setHeight(need.height());
    }
    label->setGeometry(box);
}
}  // namespace

CDlgPhoneAuth::CDlgPhoneAuth(CSignInMachine& machine, const QString& maskedPhone, QWidget* parent)
    : CSkinDialog(QSize(240, 125), PlainSecond, CloseButton | NoEffect, parent),
      m_machine(machine),
      m_maskedPhone(maskedPhone) {
    setWindowTitle(Text(kTextVerificationCode));
    m_notice = new CImageButtonAutoOffStyles(this, kNoticeId);
    m_notice->setObjectName(QStringLiteral("notice"));
    // The notice only displays text: it is disabled and never takes focus.
    m_notice->setEnabled(false);
    m_notice->setFocusPolicy(Qt::NoFocus);
    m_title = new QLabel(QStringLiteral("Verification"), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_phone = new QLabel(QStringLiteral("Static"), this);
    m_phone->setTextFormat(Qt::PlainText);  // the number as the server sent it
    m_phone->setObjectName(QStringLiteral("phone"));
    m_code = new CImageEdit(this);
    m_code->setObjectName(QStringLiteral("code"));
    m_send = new CImageButton(this, kSendId);
    m_send->setObjectName(QStringLiteral("send"));
    m_ok = new CImageButton(this, kOkId);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setAccessibleName(QStringLiteral("OK"));
    m_code->setAccessibleName(QStringLiteral("Verification code"));
    m_send->setAccessibleDescription(QStringLiteral("Sends a verification code to your phone"));
    m_phone->setAccessibleDescription(QStringLiteral("The phone the code is sent to"));
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CDlgPhoneAuth::OnCountdownTimer);
    // From here on the machine's SMS results reach this dialog.
    m_machine.SetSmsView(this);
}

CDlgPhoneAuth::~CDlgPhoneAuth() {
    // Results that arrive once the dialog is gone are dropped.
    m_machine.SetSmsView(nullptr);
}

void CDlgPhoneAuth::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    const UiScale& s = DialogScale();
    // The template's 8-point font, 11 pixels at 100 %; the other fonts derive from it.
    QFont templateFont = font();
    templateFont = FontOfDesignHeight(templateFont, s, 11);
    setFont(templateFont);
    m_titleFont = font();
    m_titleFont = FontOfDesignHeight(m_titleFont, s, 17);
    m_buttonFont = font();
    m_buttonFont = FontOfDesignHeight(m_buttonFont, s, 15);

    QPalette textPalette = palette();
    textPalette.setColor(QPalette::WindowText, Palette::Color(kTextGrey));
    m_title->setFont(m_titleFont);
    PlaceCentered(m_title, DialogRect(96, 7, 46, 12));
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_title->setPalette(textPalette);

    m_phone->setText(m_maskedPhone);
    m_phone->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_phone->setPalette(textPalette);
    QRect phoneRect = DialogRect(90, 27, 60, 13);
    // A centred text that is wider than its template box grows on both sides, not clipped.
    const int need = m_phone->sizeHint().width();
    if (need > phoneRect.width()) {
        phoneRect.adjust(-(need - phoneRect.width()) / 2 - 1, 0, (need - phoneRect.width()) / 2 + 1,
                         0);
    }
    m_phone->setGeometry(phoneRect);

    m_send->setText(QStringLiteral("Send"));
    m_send->setGeometry(DialogRect(156, 50, 39, 18));
    m_send->TakeTabStopFromStyle();
    StyleButton(m_send, false);
    BindCommand(m_send, kSendCommand);
    m_ok->setText(QStringLiteral("O K"));
    m_ok->setGeometry(DialogRect(43, 80, 152, 18));
    m_ok->TakeTabStopFromStyle();
    StyleButton(m_ok, false);
    BindCommand(m_ok, kOkCommand);

    // On whole device pixels, so the text and the hint are drawn crisp at 150 % as well.
    const QRect code = DialogRect(43, 50, 108, 18);
    m_code->setGeometry(s.OnDevicePixel(code.x()), s.OnDevicePixel(code.y()),
                        s.OnDevicePixel(code.width()), s.OnDevicePixel(code.height()));
    m_code->SetScale(ScaleX());
    m_code->setFont(m_buttonFont);
    m_code->m_background = Palette::kWhite;
    m_code->m_normalBorder = Palette::kFieldBorder;
    m_code->m_focusBorder = Palette::kPanelGreen;
    const int icon = Resources::Pick(s.CurrentSizeClass(), ResourceId::kFieldCode[0],
                                     ResourceId::kFieldCode[1], ResourceId::kFieldCode[2]);
    // The same icon is used for both of the field's states.
    m_code->SetIcons(icon, icon);
    m_code->SetCue(Text(kTextVerificationCode));
    m_code->FrameChanged();

    m_notice->move(DialogRect(51, 5, 137, 15).topLeft());
    m_notice->PrepareNotice(ScaleX(), ScaleY());
    m_notice->SetNoticeStyle(CImageButtonAutoOffStyles::Error);
}

void CDlgPhoneAuth::StyleButton(CImageButton* button, bool busy) {
    // One colour for every state, so a busy button does not react to hover or press.
    button->m_normalBg = button->m_hoverBg = button->m_pressedBg = button->m_disabledBg =
        busy ? kBusyGrey : Palette::kPanelGreen;
    button->m_textColor = Palette::kWhite;
    button->m_customTextColor = true;
    button->m_rounded = true;
    button->m_cornerSize = 3;
    button->m_drawImages = false;
    button->setFont(m_buttonFont);
    button->update();
}

void CDlgPhoneAuth::OnCommand(int id) {
    if (id == kSendCommand) {
        OnSendClicked();
    } else if (id == kOkCommand) {
        OnOkClicked();
    } else if (id != IDOK) {  // Enter alone does not verify; "O K" does
        CSkinDialog::OnCommand(id);
    }
}

void CDlgPhoneAuth::keyPressEvent(QKeyEvent* e) {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    // Keypad Enter arrives with KeypadModifier and still counts as plain; any other modifier
    // passes the key on unchanged.
    const bool plain = e->modifiers() == Qt::NoModifier ||
                       (e->modifiers() == Qt::KeypadModifier && e->key() == Qt::Key_Enter);
    if (!enter || !plain) {
        CSkinDialog::keyPressEvent(e);
        return;
    }
    // "Send" and "O K" take Enter themselves while they have the focus.
    e->accept();
    // With a code typed, or while the countdown has disabled Send, Enter submits, but only if OK
    // is enabled; an empty field with Send available requests a code instead.
    if (!m_code->text().isEmpty() || !m_send->isEnabled()) {
        if (m_ok->isEnabled()) {
            OnOkClicked();
        }
    } else {
        OnSendClicked();
    }
}

void CDlgPhoneAuth::EnableButton(CImageButton* button, bool enabled) {
    // Focus moves to the code field before a focused button is disabled, so the keyboard is not
    // left on a disabled control.
    if (!enabled && button->hasFocus()) {
        m_code->setFocus(Qt::OtherFocusReason);
    }
    button->setEnabled(enabled);
}

void CDlgPhoneAuth::OnSendClicked() {
    // "Send" itself stays enabled here; sending's first result disables it.
    m_machine.SendSmsCode();
}

void CDlgPhoneAuth::ApplyStep(const CSmsCountdown::Step& step) {
    m_send->setText(step.label);
    EnableButton(m_send, step.enabled);
    StyleButton(m_send, !step.enabled);
    // Only steps that end the countdown stop the timer; every other step leaves it ticking.
    if (step.stopTimer) {
        m_timer.stop();
    }
}

void CDlgPhoneAuth::SmsSendStarted() {
    // The countdown's first step is applied at once; the timer then supplies a tick each second.
    ApplyStep(m_countdown.Start());
    m_timer.start();
}

void CDlgPhoneAuth::SmsSendFailed(const QString& notice) {
    ApplyStep(m_countdown.Cancel());
    // Stopped here whatever the cancel step says, so no later tick changes the button's text.
    m_timer.stop();
    m_notice->ShowNotice(notice, CImageButtonAutoOffStyles::Error);
}

void CDlgPhoneAuth::OnCountdownTimer() {
    ApplyStep(m_countdown.Tick());
}

void CDlgPhoneAuth::OnOkClicked() {
    m_notice->hide();
    // A field showing only its cue submits an empty code, never the cue text.
    m_machine.SubmitSmsCode(m_code->ShowingCue() ? QString() : m_code->text());
}

void CDlgPhoneAuth::ShowSmsVerifying(bool busy) {
    // OK stays disabled and grey while the machine verifies, so no second submission starts until
    // it reports back.
    EnableButton(m_ok, !busy);
    StyleButton(m_ok, busy);
}

void CDlgPhoneAuth::ShowSmsNotice(const QString& text) {
    m_notice->ShowNotice(text, CImageButtonAutoOffStyles::Error);
}

void CDlgPhoneAuth::SmsVerified() {
    done(IDOK);
}
