#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>

#include "account/SignInMachine.h"
#include "account/UpgradeCheck.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/SkinDialog.h"

class CPkexecLauncher;

/// The sign-in dialog: customer ID, user name and password, checked and signed in by the sign-in
/// state machine, with the SMS dialog when the account needs a second factor. exec() returns IDOK
/// once the user is signed in (the account is stored then, and session() holds what the connect
/// is to use) and IDCANCEL when the dialog was closed or the privacy policy declined.
///
/// At opening it asks for privacy consent while none is stored, then signs in by itself when
/// customer ID, user name and password are all stored, or else runs an update check when a
/// customer ID and service URL are (not when `logoutStart`).
class CLoginDlg : public CSkinDialog, private ISignInView {
    Q_OBJECT
public:
    enum ControlId {
        kPasswordEditId = 1032,
        kUserNameEditId = 1031,
        kCustomerIdEditId = 1030,
        kLogoId = 1034,
        kNoticeId = 1042,
    };
    static constexpr int kConsentTimerId = 1000;
    static constexpr int kPhoneAuthTimerId = 1001;
    static constexpr int kPhoneAuthDelayMs = 100;

    explicit CLoginDlg(bool logoutStart, QWidget* owner = nullptr);
    ~CLoginDlg() override;

    CImageEdit* CustomerIdEdit() const { return m_customerId; }
    CImageEdit* UserNameEdit() const { return m_userName; }
    CImageEdit* PasswordEdit() const { return m_password; }
    CImageButton* LoginButton() const { return m_login; }
    CImageButtonAutoOffStyles* NoticeBar() const { return m_notice; }
    QLabel* Logo() const { return m_logo; }
    /// The logo picture's resource number chosen for the display scale.
    int LogoResource() const { return m_logoResource; }
    /// The y of the separator line in device pixels.
    int SeparatorY() const;
    /// True while a sign-in worker runs for this dialog.
    bool SigningIn() const { return m_machine.SigningIn(); }
    /// True when the opening started an update check.
    bool UpdateCheckStarted() const { return m_upgradeThread != nullptr; }
    /// The record the sign-in worker works on; it lives as long as the worker needs it.
    std::shared_ptr<const SignInRequest> CurrentRequest() const { return m_machine.Request(); }
    /// What a successful sign-in hands to the main window.
    const SignInSession& Session() const { return m_machine.Session(); }

    // Results of the workers (they arrive as queued calls on the UI thread).
    void OnUserAuthResult(int code, const std::optional<QString>& text);
    void OnUpgradeResult(const UpgradeInfo& info);

protected:
    void OnInitDialog() override;
    void OnCommand(int id) override;
    void RenderBackground(QPainter& p, const QSize& device) override;
    void done(int result) override;

private:
    // ISignInView
    void ShowBusy(bool busy) override;
    void ShowNotice(const QString& text) override;
    void AskSmsCode(const QString& maskedPhone) override;
    void SignedIn(const SignInSession& session) override;
    void AskConsent() override;
    void ShowStoredPassword(const QString& password) override;
    void CheckForUpdates(const SignInAccount& stored) override;

    void OnLoginClicked();
    void OnConsentTimer();
    void OnPhoneAuthTimer();
    void ApplyLoginLook(bool busy);
    void SavePosition();
    MessageSink MakeSink();
    // Runs on the UI thread for each message of the upgrade-check worker.
    void OnWorkerMessage(const WorkerMessage& message);

    bool m_logoutStart;
    SignInWorkers m_workers;
    CSignInMachine m_machine;
    QString m_storedServiceUrl;  // the service URL the settings held at opening
    UpgradeCheckRequest m_upgradeRequest;
    CImageButton* m_login = nullptr;
    QFont m_dialogFont;
    CImageEdit* m_customerId = nullptr;
    CImageEdit* m_userName = nullptr;
    CImageEdit* m_password = nullptr;
    CImageButtonAutoOffStyles* m_notice = nullptr;
    QLabel* m_logo = nullptr;
    int m_logoResource = 0;
    std::unique_ptr<CWorker> m_upgradeThread;
    // Starts an accepted installer; ending the dialog while it waits for the authorisation
    // ends that attempt.
    std::unique_ptr<CPkexecLauncher> m_launcher;
    bool m_installing = false;
    QString m_maskedPhone;
    QTimer m_consentTimer;
    QTimer m_phoneAuthTimer;
    bool m_positionSaved = false;
};
