#pragma once

#include <QFont>
#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "account/AccountMessages.h"
#include "account/UpgradeCheck.h"
#include "account/UpgradeInfo.h"
#include "common/SkinDialog.h"
#include "engine/ConnectionStateMachine.h"

class CChronometer;
class CHyperlink;
class CImageButton;
class CImageButtonAutoOffStyles;
class CImageEdit;
class CLayerDlg;
class CLogListBox;
#include "common/PromptDlg.h"
class CTrayIcon;
class CWorker;
class IInstallerLauncher;
class QDialog;

/// The window the user works with after signing in: a green navigation panel on the left and
/// the Home, Setting, Log and About pages on the right, the notice bar on top, a tray icon, and
/// the commands that leave or restart the client.
///
/// The connection engine runs inside it: CMainDlg shows what the engine reports (the Connect
/// button's look, notices, the clock, the rates) and hands the engine the Connect/Stop command
/// and the window's shutdown.
class CMainDlg : public CSkinDialog, public IConnectionView {
    Q_OBJECT
public:
    // Control IDs of the window's template.
    enum ControlId {
        IDC_LOGO = 1000,
        IDC_USERNAME = 1001,
        IDC_USER_PICTURE = 1002,
        IDC_NAV_HOME = 1003,
        IDC_NAV_SETTING = 1005,
        IDC_NAV_LOG = 1006,
        IDC_NAV_SIGNOUT = 1007,
        IDC_RECEIVE_RATE = 1008,
        IDC_RECEIVE_UNIT = 1009,
        IDC_CONNECT = 1010,
        IDC_SEND_RATE = 1011,
        IDC_SEND_UNIT = 1012,
        IDC_RECEIVE_ARROW = 1013,
        IDC_SEND_ARROW = 1014,
        IDC_PICTURE_1015 = 1015,
        IDC_TITLE = 1016,
        IDC_OLD_CAPTION = 1019,
        IDC_NEW_CAPTION = 1020,
        IDC_CONFIRM_CAPTION = 1021,
        IDC_OLD_PASSWORD = 1022,
        IDC_NEW_PASSWORD = 1023,
        IDC_CONFIRM_PASSWORD = 1024,
        IDC_SAVE = 1025,
        IDC_ABOUT_LOGO = 1026,
        IDC_VERSION = 1027,
        IDC_MAKER = 1028,
        IDC_COPYRIGHT = 1029,
        IDC_LOG_LIST = 1040,
        IDC_NOTICE = 1043,
        IDC_CLOCK_ICON = 1045,
        IDC_CLOCK = 1046,
        IDC_PICTURE_1047 = 1047,
        IDC_NEW_VERSION = 1055,
        IDC_PRIVACY_LINK = 1060,
        IDC_LINK_ICON = 1062,
    };
    enum Page { PageHome = 0, PageSetting = 1, PageLog = 2, PageSigningOut = 3, PageAbout = 4 };
    enum Timer { kDotsTimer = 1001, kUpgradeCheckTimer = 1002, kUpgradeOfferTimer = 1004 };

    /// What the window uses of the world outside it; tests replace parts of it.
    struct Environment {
        /// The folder of the executable; "res/anim*.png" is looked for under it.
        QString clientFolder;
        /// Starts the client again (no shell, not waited for); true when it started.
        std::function<bool(const QString& program, const QStringList& arguments)> startProcess;
        /// Runs the new-version dialog modally over the window; true when the user accepted.
        std::function<bool(const UpgradeInfo& info, QWidget* owner)> runUpgradeDialog;
        /// Starts a verified installer with administrative rights.
        std::shared_ptr<IInstallerLauncher> installerLauncher;
        /// Starts an update check; the default is StartUpgradeCheck.
        std::function<std::unique_ptr<CWorker>(UpgradeCheckRequest, MessageSink)> startUpgradeCheck;
        /// The connection engine's workers and the values they share with it; the default is
        /// the deployment's dialer, the netlink link table and the route service.
        std::function<std::shared_ptr<IConnectionWorkers>()> makeWorkers;
        EngineShared* engineShared = nullptr;
        ConnectionTimings engineTimings;
        /// Connects the engine to the system's events (network back, sleep and resume); the
        /// default watches netlink and logind, none when empty.
        std::function<void(ConnectionStateMachine&)> watchSystem;
        /// Whether the window starts connecting and checking for updates at the end of its start.
        bool autoStart = true;

        /// The product's own: the executable's folder, QProcess::startDetached, the new-version
        /// dialog, pkexec.
        static Environment Default();
    };

    explicit CMainDlg(Environment environment = Environment::Default(), QWidget* owner = nullptr);
    ~CMainDlg() override;

    /// Shows the window and runs it until it ends; returns IDOK (sign-out, Exit, an installer
    /// start) or IDCANCEL (the window's close message). Hiding the window does not end it.
    int run();

    // Pages ------------------------------------------------------------------------------

    /// Sets the page index and highlights the navigation button of that page (none for About).
    void SelectPage(int index);
    int page() const { return m_page; }
    void ShowHomeGroup(bool show);
    void ShowSettingGroup(bool show);
    void ShowLogGroup(bool show);
    void ShowAboutGroup(bool show);
    /// Repaints the content area (right of the panel).
    void InvalidateContent();
    /// The page commands: Home, Setting, Log, About.
    void OnCommand(int id) override;

    // What the connection engine shows (IConnectionView) ----------------------------------

    void SetConnectButtonLook(ConnectButtonLook look, const QString& text) override;
    void SetConnectButtonText(const QString& text) override;
    void ShowNotice(const QString& text, NoticeStyle style) override;
    void HideNotice() override;
    void StartClock() override;
    void StopClock() override;
    void ShowRates(const RateDisplay& rates) override;

    /// The notice bar with a style number: 0 error, 1 warning, 2 information, 3 success.
    void ShowNotice(const QString& text, int style);
    /// The connection engine of this window; null before the window's start.
    ConnectionStateMachine* engine() const { return m_engine.get(); }

    // Observed state (tests, accessibility) ----------------------------------------------

    QWidget* control(int id) const { return m_controls.value(id); }
    template <typename T>
    T* controlAs(int id) const {
        return qobject_cast<T*>(control(id));
    }
    CImageButtonAutoOffStyles* notice() const { return m_notice; }
    CLogListBox* logList() const { return m_logList; }
    CTrayIcon* trayIcon() const { return m_tray; }
    QFont fontOfHeight(int designHeight) const;
    bool isTimerActive(int id) const;
    /// The open sign-out prompt, while it runs.
    CPromptDlg* openPrompt() const { return m_prompt; }
    /// Whether the last paint found the home picture.
    bool homePictureLoaded() const { return m_homePictureLoaded; }
    /// What the close button does now: hide (a tray icon can bring the window back) or
    /// minimise (nothing in the tray would).
    bool closeButtonHides() const;

signals:
    /// The password-change, update-check and log results reached the window (tests wait on it).
    void logLineAdded(const QString& line);

protected:
    void OnInitDialog() override;
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createControls();
    void InitFont();
    void InitImageBtn();
    void InitImages();
    void InitCtlText();
    void InitEditCtl();
    void setControlColours();
    void layoutAbout();
    void emptyPasswordFields();
    /// `base`, or the largest smaller pixel size of it that shows `text` whole in `label`.
    static QFont fittingFont(const QFont& base, const QString& text, const QLabel* label);
    void showPage(int page);

    void onLogLine(const QString& line);
    void onTrayOpen();
    void onTrayExit();
    void onActivationRequest();
    void onSignOut();
    void onSavePassword();
    void onPasswordChangeResult(const WorkerMessage& message);
    void onUpgradeResult(const WorkerMessage& message);
    void onUpgradeOfferTimer();
    void startUpgradeCheck();
    void showUpgrade(bool onDemand);
    void applyUpgradeActions(bool stopPeriodic, bool startPeriodic, int periodMs);
    void endOpenDialogs();
    // Ends the open dialogs, removes the tray icon, shuts the engine down and ends the window
    // with result; does nothing once the window has ended.
    void shutDown(int result);
    void endWindow(int result);

    Environment m_env;
    QHash<int, QWidget*> m_controls;
    int m_page = PageHome;
    bool m_homePictureLoaded = false;
    bool m_ended = false;

    QFont m_font16, m_font15, m_font30, m_font17;
    // The rate numbers' font: the 30 font, smaller where the widest usual reading would not fit
    // the labels.
    QFont m_rateFont;
    QLabel* m_title = nullptr;
    QLabel* m_username = nullptr;
    CImageButton* m_navButtons[4] = {};
    CImageButton* m_connect = nullptr;
    CImageButton* m_save = nullptr;
    CImageButton* m_newVersion = nullptr;
    CImageEdit* m_passwords[3] = {};
    CLogListBox* m_logList = nullptr;
    CImageButtonAutoOffStyles* m_notice = nullptr;
    CChronometer* m_clock = nullptr;
    CHyperlink* m_privacyLink = nullptr;
    CTrayIcon* m_tray = nullptr;

    std::shared_ptr<IConnectionWorkers> m_workers;
    std::unique_ptr<ConnectionStateMachine> m_engine;
    QTimer m_upgradeCheckTimer;
    QTimer m_upgradeOfferTimer;

    int m_logObserver = 0;
    QPointer<CPromptDlg> m_prompt;
    QString m_ownVersion;
    UpgradeCheckRequest m_upgradeRequest;
    std::vector<std::unique_ptr<CWorker>> m_passwordWorkers;
    std::vector<std::unique_ptr<CWorker>> m_upgradeWorkers;
};
