#include "ui/LoginDlg.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <climits>

#include "account/PrivacyConsent.h"
#include "account/UpdateInstaller.h"
#include "account/UpgradeOffer.h"
#include "app/ClientRuntime.h"
#include "common/LayerDlg.h"
#include "common/Palette.h"
#include "common/Resources.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Settings.h"
#include "text/Texts.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/DlgPhoneAuth.h"
#include "ui/PrivacyPolicyDlg.h"
#include "ui/QuillnetApp.h"
#include "ui/UiThreadSink.h"

CLoginDlg::CLoginDlg(bool logoutStart, QWidget* owner)
    : CSkinDialog(QSize(400, 231), Banner, AltCloseButton | NoEffect, owner),
      m_logoutStart(logoutStart),
      m_machine(*this, m_workers) {
    setWindowTitle(QStringLiteral("QuillNET"));
    m_password = new CImageEdit(this);
    m_password->setObjectName(QStringLiteral("password"));
    m_userName = new CImageEdit(this);
    m_userName->setObjectName(QStringLiteral("username"));
    m_customerId = new CImageEdit(this);
    m_customerId->setObjectName(QStringLiteral("customerId"));
    m_login = new CImageButton(this, IDOK);
    m_login->setObjectName(QStringLiteral("login"));
    m_logo = new QLabel(this);
    m_logo->setObjectName(QStringLiteral("logo"));
    m_notice = new CImageButtonAutoOffStyles(this, kNoticeId);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setEnabled(false);
    m_notice->setFocusPolicy(Qt::NoFocus);

    m_consentTimer.setSingleShot(true);
    connect(&m_consentTimer, &QTimer::timeout, this, &CLoginDlg::OnConsentTimer);
    m_phoneAuthTimer.setSingleShot(true);
    connect(&m_phoneAuthTimer, &QTimer::timeout, this, &CLoginDlg::OnPhoneAuthTimer);
    CActivation::BringForwardOnRequest(this);
    // A password the user types wins over one the keyring answers later.
    connect(m_password, &QLineEdit::textEdited, this, [this] { m_machine.OnPasswordTyped(); });
}

CLoginDlg::~CLoginDlg() {
    // Results still on their way are dropped; a running sign-in keeps its own reference to the
    // request until it has finished with it.
    m_machine.Abandon();
    m_upgradeThread.reset();
}

int CLoginDlg::SeparatorY() const {
    return DialogScale().Dy(101);
}

MessageSink CLoginDlg::MakeSink() {
    return UiThreadSink(this, &CLoginDlg::OnWorkerMessage);
}

void CLoginDlg::OnWorkerMessage(const WorkerMessage& message) {
    if (message.message == AccountMessage::WM_UPGRADE_RESULT && message.upgrade) {
        OnUpgradeResult(*message.upgrade);
    }
}

void CLoginDlg::OnInitDialog() {
    CSkinDialog::OnInitDialog();
    InitLog();
    const UiScale& s = DialogScale();
    const SizeClass size = s.CurrentSizeClass();

    m_dialogFont = font();
    m_dialogFont = FontOfDesignHeight(m_dialogFont, s, 16);

    struct Field {
        CImageEdit* edit;
        const int* icons;
        int cue;  // 0: no cue text
        QRect rect;
    };
    const Field fields[] = {
        {m_password, ResourceId::kFieldPassword, 0, DialogRect(132, 150, 136, 20)},
        {m_userName, ResourceId::kFieldUser, kTextEnterUsername, DialogRect(132, 118, 136, 20)},
        {m_customerId, ResourceId::kFieldCustomer, kTextEnterCustomerId,
         DialogRect(132, 87, 136, 20)},
    };
    // The fields share one size, and each starts on a whole device pixel: at fractional scales
    // their boxes, icons and text then lie alike instead of moving by a pixel from row to row.
    const QSize fieldSize(s.OnDevicePixel(fields[0].rect.width()),
                          s.OnDevicePixel(fields[0].rect.height()));
    for (const Field& f : fields) {
        f.edit->setGeometry(
            QRect(QPoint(s.OnDevicePixel(f.rect.x()), s.OnDevicePixel(f.rect.y())), fieldSize));
        f.edit->SetScale(ScaleX());
        f.edit->setFont(m_dialogFont);
        const int icon = Resources::Pick(size, f.icons[0], f.icons[1], f.icons[2]);
        f.edit->SetIcons(icon, icon);
        f.edit->SetCue(f.cue ? Text(f.cue) : QString());
        f.edit->FrameChanged();
    }
    m_password->setEchoMode(QLineEdit::Password);
    m_customerId->setAccessibleName(QStringLiteral("Customer ID"));
    m_userName->setAccessibleName(QStringLiteral("Username"));
    m_password->setAccessibleName(QStringLiteral("Password"));
    m_password->setAccessibleDescription(QStringLiteral("The password of your account"));
    m_logo->setAccessibleName(QStringLiteral("QuillNET"));

    m_login->setGeometry(DialogRect(132, 183, 136, 20));
    m_login->setText(Text(kTextLogin));
    m_login->TakeTabStopFromStyle();
    ApplyLoginLook(false);
    BindCommand(m_login, IDOK);

    m_notice->move(DialogRect(115, -8, 173, 23).topLeft());
    m_notice->PrepareNotice(ScaleX(), ScaleY());
    m_notice->SetNoticeStyle(CImageButtonAutoOffStyles::Error);

    m_logoResource = Resources::Pick(size, ResourceId::kPngLoginLogo[0],
                                     ResourceId::kPngLoginLogo[1], ResourceId::kPngLoginLogo[2]);
    QImage logo = Resources::Render(Resources::Kind::Png, m_logoResource);
    logo.setDevicePixelRatio(s.dpr);
    m_logo->setPixmap(QPixmap::fromImage(logo));
    // A picture control takes its bitmap's size; the logo brush fills what the picture leaves.
    m_logo->setGeometry(
        QRect(DialogRect(22, 15, 15, 13).topLeft(),
              s.ToWidget(Resources::NativeSize(Resources::Kind::Png, m_logoResource))));
    m_logo->setAutoFillBackground(true);
    QPalette logoPalette = m_logo->palette();
    logoPalette.setColor(QPalette::Window, Palette::Color(Palette::kPanelGreen));
    m_logo->setPalette(logoPalette);

    const SignInAccount stored = ReadStoredAccount();
    m_storedServiceUrl = stored.serviceUrl;
    if (!stored.customerId.isEmpty()) {
        m_customerId->SetValue(stored.customerId);
    }
    if (!stored.accountName.isEmpty()) {
        m_userName->SetValue(stored.accountName);
    }

    // A position saved with another set of monitors may lie off every screen now.
    const int savedMonitors = GetProfileInt(kSettingsSection, SettingKey::kMonitor, 1);
    const int monitors = static_cast<int>(QGuiApplication::screens().size());
    WriteProfileInt(kSettingsSection, SettingKey::kMonitor, monitors);
    if (savedMonitors == monitors) {
        const int x = GetProfileInt(kSettingsSection, SettingKey::kX, INT_MIN);
        const int y = GetProfileInt(kSettingsSection, SettingKey::kY, INT_MIN);
        if (x != INT_MIN && y != INT_MIN && x > 0 && y > 0) {
            move(x, y);
        }
    }

    m_password->setFocus();

    // The sign-in machine orders the opening: consent, the stored password, then the automatic
    // sign-in or the update check.
    m_machine.BeginOpening(SignInOpening{stored, NeedsPrivacyConsent(), m_logoutStart});
    // The password is a secret: the keyring may sit on an unlock prompt for as long as the
    // user takes, so it is asked in the background and the dialog stays responsive meanwhile.
    ReadStoredPassword(this, [this](const QString& password) {
        m_machine.OnStoredPassword(password);
    });
}

void CLoginDlg::AskConsent() {
    // Asked from the event loop, once the dialog is shown.
    m_consentTimer.start(0);
}

void CLoginDlg::ShowStoredPassword(const QString& password) {
    m_password->SetValue(password);
}

void CLoginDlg::CheckForUpdates(const SignInAccount& stored) {
    m_upgradeRequest.authUrl = stored.serviceUrl;
    m_upgradeRequest.ownVersion = QStringLiteral(QN_VERSION);
    m_upgradeRequest.customerId = stored.customerId;
    m_upgradeThread = StartUpgradeCheck(m_upgradeRequest, MakeSink());
}

void CLoginDlg::OnCommand(int id) {
    if (id == IDOK) {
        OnLoginClicked();
        return;
    }
    CSkinDialog::OnCommand(id);
}

void CLoginDlg::OnLoginClicked() {
    // The button is disabled while a sign-in runs; Enter must not start a second one either.
    if (!m_machine.AcceptsLogin() || !m_login->isEnabled()) {
        return;
    }
    m_notice->hide();
    SignInAccount typed;
    if (!m_customerId->ShowingCue()) {
        typed.customerId = m_customerId->text().trimmed();
    }
    if (!m_userName->ShowingCue()) {
        typed.accountName = m_userName->text().trimmed();
    }
    if (!m_password->ShowingCue()) {
        typed.password = m_password->text();
    }
    typed.serviceUrl = m_storedServiceUrl;
    m_machine.OnLoginCommand(typed);
}

void CLoginDlg::OnUserAuthResult(int code, const std::optional<QString>& text) {
    m_machine.OnUserAuthResult(code, text);
}

void CLoginDlg::ShowBusy(bool busy) {
    ApplyLoginLook(busy);
}

void CLoginDlg::ShowNotice(const QString& text) {
    m_notice->ShowNotice(text, CImageButtonAutoOffStyles::Error);
}

void CLoginDlg::AskSmsCode(const QString& maskedPhone) {
    // The SMS dialog opens a moment later, from the event loop, not inside the result's handler.
    m_maskedPhone = maskedPhone;
    m_phoneAuthTimer.start(kPhoneAuthDelayMs);
}

void CLoginDlg::SignedIn(const SignInSession&) {
    done(IDOK);
}

void CLoginDlg::OnPhoneAuthTimer() {
    m_phoneAuthTimer.stop();
    CDlgPhoneAuth dlg(m_machine, m_maskedPhone, this);
    // On success the state machine completes the sign-in by itself once the SMS dialog closed.
    if (dlg.exec() != IDOK) {
        m_machine.CancelSecondFactor();
    }
}

void CLoginDlg::OnConsentTimer() {
    m_consentTimer.stop();
    // Owned by this dialog, so the window system keeps the question above it.
    CPrivacyPolicyDlg consent(this);
    const bool given = RecordPrivacyConsent(consent.exec() == IDOK);
    m_machine.OnConsentAnswered(given);
    if (!given) {
        done(IDCANCEL);
    }
}

void CLoginDlg::OnUpgradeResult(const UpgradeInfo& info) {
    if (m_installing) {
        return;  // an accepted installer still waits for its authorisation
    }
    if (!UpgradeOffer().OnSignInResult(info)) {
        return;
    }
    CLayerDlg sheet(this);
    CCheckUpgradeDlg offer(info, this);
    if (offer.exec() != IDOK) {
        return;
    }
    // The dialog goes on (responsive, Login works) while the authorisation is asked for; only a
    // started installer ends it, which ends the client.
    if (!m_launcher) {
        m_launcher = std::make_unique<CPkexecLauncher>();
    }
    m_installing = true;
    QPointer<CLoginDlg> self(this);
    InstallUpdate(InstallerPath(), InstallerSignaturePath(), Deployment().updatePublicKey,
                  *m_launcher, [self](const InstallResult& installed) {
                      if (!self) {
                          return;
                      }
                      self->m_installing = false;
                      if (installed.outcome == InstallOutcome::Started) {
                          self->done(IDCANCEL);
                          return;
                      }
                      self->m_notice->ShowNotice(installed.text, CImageButtonAutoOffStyles::Error);
                  });
}

void CLoginDlg::ApplyLoginLook(bool busy) {
    m_login->m_customTextColor = true;
    m_login->m_drawImages = false;
    m_login->m_rounded = false;
    m_login->m_keepWindowSize = false;
    m_login->m_normalBg = m_login->m_pressedBg = m_login->m_hoverBg = Palette::kPanelGreen;
    m_login->m_disabledBg = Palette::kLightGrey;
    m_login->m_textColor = busy ? Palette::kGreyBorder : Palette::kWhite;
    m_login->m_borderColor = busy ? Palette::kGreyBorder : Palette::kPanelGreen;
    m_login->setText(busy ? QStringLiteral("Login...") : Text(kTextLogin));
    m_login->setFont(m_dialogFont);
    // A disabled Login would hand the keyboard focus on to the next control (the title bar's
    // close button); it goes back to the password field instead.
    if (busy && m_login->hasFocus()) {
        m_password->setFocus(Qt::OtherFocusReason);
    }
    m_login->setEnabled(!busy);
    m_login->update();
}

void CLoginDlg::RenderBackground(QPainter& p, const QSize& device) {
    CSkinDialog::RenderBackground(p, device);
    p.fillRect(QRect(0, SeparatorY(), device.width(), 1), Palette::Color(Palette::kFrame));
}

void CLoginDlg::SavePosition() {
    if (m_positionSaved) {
        return;
    }
    m_positionSaved = true;
    const QPoint at = frameGeometry().topLeft();
    WriteProfileInt(kSettingsSection, SettingKey::kX, at.x());
    WriteProfileInt(kSettingsSection, SettingKey::kY, at.y());
}

void CLoginDlg::done(int result) {
    m_consentTimer.stop();
    m_phoneAuthTimer.stop();
    // A sign-in still running cannot end this dialog any more; its request stays alive with
    // the worker until the worker has finished.
    m_machine.Abandon();
    m_upgradeThread.reset();
    if (IsInitialized()) {
        SavePosition();
    }
    CSkinDialog::done(result);
}
