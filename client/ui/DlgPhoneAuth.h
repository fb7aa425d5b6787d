#pragma once

#include <QLabel>
#include <QTimer>

#include <memory>

#include "account/PhoneAuth.h"
#include "account/SignInMachine.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/SkinDialog.h"

/// The SMS step of a sign-in: shows the masked phone number, has the sign-in state machine send a
/// code on "Send" (then counts 60 s down before it may be sent again) and verify the typed code
/// on "O K". exec() returns IDOK only after a successful verification, when the authentication
/// token is already stored; IDCANCEL when the user gave up.
class CDlgPhoneAuth : public CSkinDialog, private ISmsStepView {
    Q_OBJECT
public:
    enum ControlId {
        kNoticeId = 1070,
        kTitleId = 1064,
        kPhoneId = 1068,
        kCodeEditId = 1066,
        kSendId = 1067,
        kOkId = 1069,
    };
    static constexpr int kCountdownTimerId = 1000;
    static constexpr QRgb kBusyGrey = 0xB7B7B7;  // (183,183,183)
    static constexpr QRgb kTextGrey = 0x3C3C3C;  // (60,60,60)

    /// The SMS step of `machine`'s sign-in, which must be in it; `maskedPhone` as the state
    /// machine asked with it.
    CDlgPhoneAuth(CSignInMachine& machine, const QString& maskedPhone, QWidget* parent = nullptr);
    ~CDlgPhoneAuth() override;

    CImageButtonAutoOffStyles* NoticeBar() const { return m_notice; }
    QLabel* TitleLabel() const { return m_title; }
    QLabel* PhoneLabel() const { return m_phone; }
    CImageEdit* CodeEdit() const { return m_code; }
    CImageButton* SendButton() const { return m_send; }
    CImageButton* OkButton() const { return m_ok; }
    bool CountdownRunning() const { return m_timer.isActive(); }
    int CountdownRemaining() const { return m_countdown.Remaining(); }

    /// One tick of the 1000 ms countdown timer.
    void OnCountdownTimer();

protected:
    void OnInitDialog() override;
    void OnCommand(int id) override;
    /// Enter outside the two buttons does what the code field asks for: verify a typed code;
    /// with the field empty, send a code while sending is possible, else ask for the code.
    void keyPressEvent(QKeyEvent* e) override;

private:
    // ISmsStepView
    void SmsSendStarted() override;
    void SmsCodeSent() override {}
    void SmsSendFailed(const QString& notice) override;
    void ShowSmsVerifying(bool busy) override;
    void ShowSmsNotice(const QString& text) override;
    void SmsVerified() override;

    void OnSendClicked();
    void OnOkClicked();
    void StyleButton(CImageButton* button, bool busy);
    /// Disables or enables a button; a disabled button's keyboard focus goes to the code field
    /// (the next control in the tab order may be the close button, which Space would press).
    void EnableButton(CImageButton* button, bool enabled);
    void ApplyStep(const CSmsCountdown::Step& step);

    CSignInMachine& m_machine;
    QString m_maskedPhone;
    CImageButtonAutoOffStyles* m_notice = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_phone = nullptr;
    CImageEdit* m_code = nullptr;
    CImageButton* m_send = nullptr;
    CImageButton* m_ok = nullptr;
    QFont m_titleFont, m_buttonFont;
    CSmsCountdown m_countdown;
    QTimer m_timer;
};
