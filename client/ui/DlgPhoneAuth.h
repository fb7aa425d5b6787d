#pragma once

#include <QLabel>
#include <QTimer>

#include <memory>

#include "account/PhoneAuth.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/SkinDialog.h"

/// The SMS verification dialog: shows the masked phone number, sends a code on "Send" (then
/// counts 60 s down before it may be sent again) and signs in again with the typed code on
/// "O K". exec() returns IDOK only after a successful verification, when the authentication
/// token is already stored; IDCANCEL when the user gave up.
class CDlgPhoneAuth : public CSkinDialog {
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

    CDlgPhoneAuth(const QString& phoneNumber, const QString& userName, const QString& customerId,
                  const QString& password, QWidget* parent = nullptr);
    ~CDlgPhoneAuth() override;

    CImageButtonAutoOffStyles* noticeBar() const { return m_notice; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* phoneLabel() const { return m_phone; }
    CImageEdit* codeEdit() const { return m_code; }
    CImageButton* sendButton() const { return m_send; }
    CImageButton* okButton() const { return m_ok; }
    bool countdownRunning() const { return m_timer.isActive(); }
    int countdownRemaining() const { return m_countdown.Remaining(); }

    // Results of the workers (queued calls on the UI thread).
    void OnSendResult(int code, const std::optional<QString>& text);
    void OnVerifyResult(int code, const std::optional<QString>& text);
    /// One tick of the 1000 ms countdown timer.
    void OnCountdownTimer();

protected:
    void OnInitDialog() override;
    void OnCommand(int id) override;

private:
    void OnSendClicked();
    void OnOkClicked();
    void StyleButton(CImageButton* button, bool busy);
    void ApplyStep(const CSmsCountdown::Step& step);
    MessageSink MakeSink();
    void OnWorkerMessage(const WorkerMessage& message);

    QString m_phoneNumber, m_userName, m_customerId, m_password;
    CImageButtonAutoOffStyles* m_notice = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_phone = nullptr;
    CImageEdit* m_code = nullptr;
    CImageButton* m_send = nullptr;
    CImageButton* m_ok = nullptr;
    QFont m_titleFont, m_buttonFont;
    CSmsCountdown m_countdown;
    QTimer m_timer;
    std::unique_ptr<CWorker> m_sendThread;
    std::unique_ptr<CWorker> m_verifyThread;
};
