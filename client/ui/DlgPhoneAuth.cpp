#include "ui/DlgPhoneAuth.h"

#include <QPointer>

#include "account/SignInNotice.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "net/Texts.h"
#include "ui/UiThreadSink.h"

namespace {
constexpr int kSendCommand = CDlgPhoneAuth::kSendId;
constexpr int kOkCommand = CDlgPhoneAuth::kOkId;

// A centred text wider (or taller) than its template box grows on both sides instead of being
// clipped: the box was laid out for a narrower font.
void PlaceCentered(QLabel* label, QRect box) {
    const QSize need = label->sizeHint();
    if (need.width() > box.width())
        box.adjust(-(need.width() - box.width()) / 2 - 1, 0, (need.width() - box.width()) / 2 + 1,
                   0);
    if (need.height() > box.height())
        box.setHeight(need.height());
    label->setGeometry(box);
}
}  // namespace

CDlgPhoneAuth::CDlgPhoneAuth(const QString& phoneNumber, const QString& userName,
                             const QString& customerId, const QString& password, QWidget* parent)
    : CSkinDialog(QSize(240, 125), PlainSecond, CloseButton | NoEffect, parent),
      m_phoneNumber(phoneNumber),
      m_userName(userName),
      m_customerId(customerId),
      m_password(password) {
    setWindowTitle(Text(kTextVerificationCode));
    m_notice = new CImageButtonAutoOffStyles(this, kNoticeId);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setEnabled(false);
    m_notice->setFocusPolicy(Qt::NoFocus);
    m_title = new QLabel(QStringLiteral("Verification"), this);
    m_title->setObjectName(QStringLiteral("title"));
    m_phone = new QLabel(QStringLiteral("Static"), this);
    m_phone->setObjectName(QStringLiteral("phone"));
    m_code = new CImageEdit(this);
    m_code->setObjectName(QStringLiteral("code"));
    m_send = new CImageButton(this, kSendId);
    m_send->setObjectName(QStringLiteral("send"));
    m_ok = new CImageButton(this, kOkId);
    m_ok->setObjectName(QStringLiteral("ok"));
    setTabOrder(m_code, m_send);
    setTabOrder(m_send, m_ok);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CDlgPhoneAuth::OnCountdownTimer);
}

CDlgPhoneAuth::~CDlgPhoneAuth() {
    m_sendThread.reset();
    m_verifyThread.reset();
}

MessageSink CDlgPhoneAuth::MakeSink() {
    return UiThreadSink(this, &CDlgPhoneAuth::OnWorkerMessage);
}

void CDlgPhoneAuth::OnWorkerMessage(const WorkerMessage& message) {
    if (message.message == AccountMessage::WM_SMS_SEND_RESULT)
        OnSendResult(message.code, message.text);
    else if (message.message == AccountMessage::WM_SMS_VERIFY_RESULT)
        OnVerifyResult(message.code, message.text);
}

void CDlgPhoneAuth::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    const UiScale& s = uiScale();
    // The template's 8-point font, 11 pixels at 100 %; the other fonts derive from it.
    QFont templateFont = font();
    templateFont.setPixelSize(std::max(1, s.toWidget(s.dy(11))));
    setFont(templateFont);
    m_titleFont = font();
    m_titleFont.setPixelSize(std::max(1, s.toWidget(s.dy(17))));
    m_buttonFont = font();
    m_buttonFont.setPixelSize(std::max(1, s.toWidget(s.dy(15))));

    QPalette textPalette = palette();
    textPalette.setColor(QPalette::WindowText, Palette::color(kTextGrey));
    m_title->setFont(m_titleFont);
    PlaceCentered(m_title, dialogRect(96, 7, 46, 12));
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_title->setPalette(textPalette);

    m_phone->setText(MaskPhoneNumber(m_phoneNumber));
    m_phone->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_phone->setPalette(textPalette);
    QRect phoneRect = dialogRect(90, 27, 60, 13);
    // A centred text that is wider than its template box grows on both sides, not clipped.
    const int need = m_phone->sizeHint().width();
    if (need > phoneRect.width())
        phoneRect.adjust(-(need - phoneRect.width()) / 2 - 1, 0, (need - phoneRect.width()) / 2 + 1,
                         0);
    m_phone->setGeometry(phoneRect);

    m_send->setText(QStringLiteral("Send"));
    m_send->setGeometry(dialogRect(156, 50, 39, 18));
    m_send->takeTabStopFromStyle();
    StyleButton(m_send, false);
    bindCommand(m_send, kSendCommand);
    m_ok->setText(QStringLiteral("O K"));
    m_ok->setGeometry(dialogRect(43, 80, 152, 18));
    m_ok->takeTabStopFromStyle();
    StyleButton(m_ok, false);
    bindCommand(m_ok, kOkCommand);

    m_code->setGeometry(dialogRect(43, 50, 108, 18));
    m_code->SetScale(scaleX());
    m_code->setFont(m_buttonFont);
    m_code->m_background = Palette::kWhite;
    m_code->m_normalBorder = m_code->m_focusBorder = 0xD4DEEB;  // (212,222,235)
    const int icon = Resources::pick(s.sizeClass(), ResourceId::kFieldCode[0],
                                     ResourceId::kFieldCode[1], ResourceId::kFieldCode[2]);
    m_code->SetIcons(icon, icon);
    m_code->setCue(Text(kTextVerificationCode));
    m_code->FrameChanged();

    m_notice->move(dialogRect(51, 5, 137, 15).topLeft());
    m_notice->PrepareNotice(scaleX(), scaleY());
    m_notice->SetNoticeStyle(CImageButtonAutoOffStyles::Error);
}

void CDlgPhoneAuth::StyleButton(CImageButton* button, bool busy) {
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
    if (id == kSendCommand)
        OnSendClicked();
    else if (id == kOkCommand)
        OnOkClicked();
    else if (id != IDOK)  // Enter alone does not verify; "O K" does
        CSkinDialog::OnCommand(id);
}

void CDlgPhoneAuth::OnSendClicked() {
    PhoneAuthRequest request;
    request.customerId = m_customerId;
    request.userName = m_userName;
    request.url = SmsSendUrl(GetProfileString(kSettingsSection, QStringLiteral("AuthUrl")));
    request.phoneNumber = m_phoneNumber;
    std::unique_ptr<CWorker> worker = StartSmsSend(request, MakeSink());
    if (!worker->Started()) {
        m_notice->ShowNotice(Text(kTextCannotStartThread), CImageButtonAutoOffStyles::Error);
        return;
    }
    m_sendThread = std::move(worker);
}

void CDlgPhoneAuth::ApplyStep(const CSmsCountdown::Step& step) {
    m_send->setText(step.label);
    m_send->setEnabled(step.enabled);
    StyleButton(m_send, !step.enabled);
    if (step.stopTimer)
        m_timer.stop();
}

void CDlgPhoneAuth::OnSendResult(int code, const std::optional<QString>& text) {
    if (code == 0) {
        WriteLog(QStringLiteral("Get SMS successfully"));
        return;
    }
    if (code == 200) {
        ApplyStep(m_countdown.Start());
        m_timer.start();
        return;
    }
    ApplyStep(m_countdown.Cancel());
    m_timer.stop();
    m_notice->ShowNotice(SmsSendFailureNotice(code, text), CImageButtonAutoOffStyles::Error);
}

void CDlgPhoneAuth::OnCountdownTimer() {
    ApplyStep(m_countdown.Tick());
}

void CDlgPhoneAuth::OnOkClicked() {
    m_notice->hide();
    const QString code = m_code->showingCue() ? QString() : m_code->text();
    if (code.isEmpty() || code == Text(kTextVerificationCode)) {
        m_notice->ShowNotice(Text(kTextInputVerificationCode), CImageButtonAutoOffStyles::Error);
        return;
    }
    PhoneAuthRequest request;
    request.customerId = m_customerId;
    request.userName = m_userName;
    request.url = GetProfileString(kSettingsSection, QStringLiteral("AuthUrl"));
    request.phoneNumber = m_phoneNumber;
    request.code = code;
    request.password = m_password;
    std::unique_ptr<CWorker> worker = StartSmsVerify(request, MakeSink());
    if (!worker->Started()) {
        // No result will ever come back to re-enable "O K"; leave it usable for another try.
        m_notice->ShowNotice(Text(kTextCannotStartThread), CImageButtonAutoOffStyles::Error);
        return;
    }
    m_verifyThread = std::move(worker);
    m_ok->setEnabled(false);
    StyleButton(m_ok, true);
}

void CDlgPhoneAuth::OnVerifyResult(int code, const std::optional<QString>& text) {
    m_verifyThread.reset();
    m_ok->setEnabled(true);
    StyleButton(m_ok, false);
    if (code == 0) {
        done(IDOK);
        return;
    }
    m_notice->ShowNotice(SmsVerifyFailureNotice(code, text), CImageButtonAutoOffStyles::Error);
}
