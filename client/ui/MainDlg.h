#pragma once

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "account/AccountMessages.h"
#include "account/SignInSession.h"
#include "account/UpgradeCheck.h"
#include "account/UpgradeInfo.h"
#include "account/UpgradeOffer.h"
#include "common/SkinDialog.h"
#include "engine/ConnectionStateMachine.h"
#include "ui/HomeStatus.h"

class CAboutPage;
class CAnnouncer;
class CHomePage;
class CImageButton;
class CImageButtonAutoOffStyles;
class CLogPage;
class CMainPage;
class CPromptDlg;
class CSettingPage;
class CTrayIcon;
class CDesktopNotifier;
class CWorker;
class IInstallerLauncher;
struct InstallResult;
class QLabel;

/// The window the user works with after signing in: a green navigation panel on the left and
/// the Home, Setting, Log and About pages on the right, the notice bar on top, a tray icon, and
/// the commands that leave or restart the client.
///
/// The window coordinates: it switches between the pages, which own their controls, and keeps
/// the panel, the notice bar, the tray icon, the upgrade offer, sign-out and shut-down. The
/// connection engine runs inside it; what the engine shows goes to the Home page and the notice
/// bar.
class CMainDlg : public CSkinDialog, public IConnectionView {
    Q_OBJECT
public:
    enum Page { PageHome = 0, PageSetting = 1, PageLog = 2, PageAbout = 3 };

    /// What the window uses of the world outside it; tests replace parts of it.
    struct Environment {
        /// The folder of the executable; "res/anim*.png" is looked for under it.
        QString clientFolder;
        /// Starts the client again (no shell, not waited for); true when it started.
        std::function<bool(const QString& program, const QStringList& arguments)> startProcess;
        /// Runs the new-version dialog modally over the window; true when the user accepted.
        std::function<bool(const UpgradeInfo& info, QWidget* owner)> runUpgradeDialog;
        /// Starts a verified installer with administrative rights; the window stays connected
        /// until it reports the installer started.
        std::shared_ptr<IInstallerLauncher> installerLauncher;
        /// Starts an update check; the default is StartUpgradeCheck.
        std::function<std::unique_ptr<CWorker>(UpgradeCheckRequest, MessageSink)> startUpgradeCheck;
        /// The connection engine's workers; the default is the deployment's dialer, the netlink
        /// link table and the route service.
        std::function<std::shared_ptr<IConnectionWorkers>()> makeWorkers;
        ConnectionTimings engineTimings;
        /// Connects the engine to the system's events (network back, sleep and resume); the
        /// default watches netlink and logind, none when empty.
        std::function<void(ConnectionStateMachine&)> watchSystem;
        /// Whether the window starts connecting and checking for updates at the end of its start.
        bool autoStart = true;

        /// The product's own: the executable's folder, QProcess::startDetached, the new-version
        /// dialog, pkexec; the engine connects with `session`.
        static Environment Default(const SignInSession& session = {});
    };

    explicit CMainDlg(Environment environment = Environment::Default(), QWidget* owner = nullptr);
    ~CMainDlg() override;

    /// Shows the window and runs it until it ends; returns IDOK (sign-out, Exit, an installer
    /// start) or IDCANCEL (the window's close message). Hiding the window does not end it.
    int Run();

    /// The page index: one of Page. While signing out it is the page the user left.
    int CurrentPage() const { return m_page; }
    /// Whether the sign-out question is open or its restart is under way; the page is not drawn
    /// meanwhile and Sign out is the highlighted navigation button.
    bool SigningOut() const { return m_signingOut; }
    /// The connection engine of this window; null before the window's start.
    ConnectionStateMachine* Engine() const { return m_engine.get(); }
    CHomePage* HomePage() const { return m_home; }

    /// The navigation, Sign out, Connect/Stop, Save Changes and new-version commands, and the
    /// title bar's About, minimise and close.
    void OnCommand(int id) override;

    // What the connection engine shows (IConnectionView) ----------------------------------

    void SetConnectButtonLook(ConnectButtonLook look, const QString& text) override;
    void SetConnectButtonText(const QString& text) override;
    void ShowNotice(const QString& text, NoticeStyle style) override;
    void HideNotice() override;
    void StartClock() override;
    void StopClock() override;
    void ShowRates(const RateDisplay& rates) override;
    void RouteStateChanged(RouteState state) override;
    void ConnectStepChanged(ConnectStep step) override;

    /// What the window says about the connection now (Home page, tray, announcements).
    HomeStatus Status() const { return DescribeConnection(m_facts); }

signals:
    /// The connection's state, routes or step changed (told once per turn of the event loop,
    /// after the Home page shows it), for those who follow the running window's status.
    void ConnectionStatusChanged();

protected:
    void OnInitDialog() override;
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;
    void moveEvent(QMoveEvent*) override;
    void hideEvent(QHideEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    QList<QWidget*> TabOrder() const override;

private:
    void CreatePanel();
    void PlaceControls();
    void InitControls();
    void InitPanel();
    void InitNavigation(const QFont& font);

    /// Makes index the page: highlights its navigation button (none for About), hides the other
    /// pages' groups, then shows its own, so its title wins, and repaints the content area.
    void SetPage(int index);
    /// Highlights the page's navigation button, or Sign out while signing out.
    void HighlightNavigation();
    CMainPage* PageAt(int index) const;
    /// The page drawn now: none while signing out.
    CMainPage* ShownPage() const;
    /// Home, Setting, Log and About, in the order of their indexes.
    std::array<CMainPage*, 4> Pages() const;
    /// Repaints the content area (right of the panel).
    void InvalidateContent();
    /// Whether the close button hides the window (a tray icon can bring it back) or minimises
    /// it (nothing in the tray would).
    bool CloseButtonHides() const;
    void Notice(const QString& text, int style);
    void PlaceNotice();
    /// Whether the user can see the window now (shown and not minimised).
    bool UserSeesWindow() const;
    /// Tells the desktop's notification service, while the window is out of sight.
    void Announce(const QString& summary, const QString& body);
    void OnNoticeHidden();
    /// Brings the Home page, the tray and screen readers up to the connection's status; a
    /// changed status line is read out. Changes within one turn of the event loop (a lost
    /// tunnel passes through idle on its way to reconnecting) are told once, at its end.
    void StatusChanged();
    void ShowStatus();

    void OnTrayOpen();
    /// The tray's look and the announcements follow the engine's state.
    void OnEngineState(ConnectionState state);
    void OnActivationRequest();
    /// Stores where the window stands, to open there next time (also the sign-in dialog).
    void SavePosition();
    void OnSignOut();
    void OnUpgradeResult(const WorkerMessage& message);
    void OnUpgradeOfferTimer();
    void StartUpgradeCheck();
    void CarryOut(const CUpgradeOffer::Actions& actions);
    void OfferUpgrade();
    void OnInstallResult(const InstallResult& result);
    void EndOpenDialogs();
    // Ends the open dialogs, removes the tray icon, shuts the engine down and ends the window
    // with result; does nothing once the window has ended.
    void ShutDown(int result);
    void EndWindow(int result);

    Environment m_env;
    int m_page = PageHome;
    bool m_signingOut = false;
    bool m_ended = false;
    bool m_installing = false;  // an accepted installer waits for its authorisation

    // The panel and what every page shares.
    QLabel* m_username = nullptr;
    QLabel* m_userPicture = nullptr;
    CImageButton* m_navButtons[4] = {};
    QLabel* m_title = nullptr;
    CImageButtonAutoOffStyles* m_notice = nullptr;
    CTrayIcon* m_tray = nullptr;
    CDesktopNotifier* m_notifier = nullptr;
    ConnectButtonLook m_look = ConnectButtonLook::Idle;
    bool m_tunnelLost = false;
    bool m_justDropped = false;
    ConnectionState m_engineState = ConnectionState::Idle;
    ConnectionFacts m_facts;
    QString m_statusTold;  // the status line last shown and read out
    bool m_statusPending = false;
    CAnnouncer* m_announcer = nullptr;

    CHomePage* m_home = nullptr;
    CSettingPage* m_setting = nullptr;
    CLogPage* m_log = nullptr;
    CAboutPage* m_about = nullptr;

    std::shared_ptr<IConnectionWorkers> m_workers;
    std::unique_ptr<ConnectionStateMachine> m_engine;
    QTimer* m_upgradeCheckTimer;
    QTimer* m_upgradeOfferTimer;
    QTimer* m_positionTimer;
    QPoint m_savedPosition;

    QPointer<CPromptDlg> m_prompt;
    UpgradeCheckRequest m_upgradeRequest;
    std::vector<std::unique_ptr<CWorker>> m_upgradeWorkers;
};
