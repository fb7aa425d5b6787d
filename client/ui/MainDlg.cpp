#include "ui/MainDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QTransform>

#include "account/UpdateInstaller.h"
#include "account/Worker.h"
#include "app/ClientRuntime.h"
#include "common/Announcer.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/LayerDlg.h"
#include "common/Palette.h"
#include "common/PromptDlg.h"
#include "common/Resources.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "engine/linux/SystemWatchers.h"
#include "text/Texts.h"
#include "ui/AboutPage.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/DesktopNotifier.h"
#include "ui/HomePage.h"
#include "ui/LogPage.h"
#include "ui/MainPage.h"
#include "ui/QuillnetApp.h"
#include "ui/SettingPage.h"
#include "ui/TrayIcon.h"
#include "ui/UiThreadSink.h"
#include "ui/WindowPlacement.h"

CMainDlg::Environment CMainDlg::Environment::Default(const SignInSession& session) {
    Environment env;
    env.clientFolder = QCoreApplication::applicationDirPath();
    env.startProcess = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    env.runUpgradeDialog = [](const UpgradeInfo& info, QWidget* owner) {
        CCheckUpgradeDlg dialog(info, owner);
        return dialog.exec() == CSkinDialog::IDOK;
    };
    env.installerLauncher = std::make_shared<CPkexecLauncher>();
    env.makeWorkers = [session]() -> std::shared_ptr<IConnectionWorkers> {
        // The start has refused a deployment without a usable dialer already; no other dialer
        // ever takes its place.
        QString error;
        std::shared_ptr<EngineWorkers> workers = MakeEngineWorkers(Deployment(), session, &error);
        if (!workers) {
            WriteLog(error);
        }
        return workers;
    };
    env.watchSystem = WatchSystemEvents;
    env.startUpgradeCheck = [](UpgradeCheckRequest request, MessageSink sink) {
        return ::StartUpgradeCheck(std::move(request), std::move(sink));
    };
    return env;
}

CMainDlg::CMainDlg(Environment environment, QWidget* owner)
    : CSkinDialog(QSize(400, 231), Sidebar, CloseButton | MinimizeButton | AboutButton | NoEffect,
                  owner),
      m_env(std::move(environment)),
      m_upgradeCheckTimer(new QTimer(this)),
      m_upgradeOfferTimer(new QTimer(this)),
      m_positionTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("mainWindow"));
    // The controls stack in the order they are made: the title lies below the notice bar.
    CreatePanel();
    m_home = new CHomePage(
        *this, [this] { return m_engine && m_engine->State() == ConnectionState::Connected; });
    m_title = new QLabel(QStringLiteral("Change Password"), this);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_setting = new CSettingPage(*this);
    connect(m_setting, &CSettingPage::NoticeRequested, this, &CMainDlg::Notice);
    connect(m_setting, &CSettingPage::NoticeHidden, this, &CMainDlg::HideNotice);
    m_log = new CLogPage(*this);
    m_notice = new CImageButtonAutoOffStyles(this, IDC_NOTICE);
    m_notice->setObjectName(QStringLiteral("noticeBar"));
    m_notice->setAutoDefault(false);
    m_notice->installEventFilter(this);
    m_about = new CAboutPage(*this);

    m_upgradeCheckTimer->setObjectName(QStringLiteral("upgradeCheckTimer"));
    connect(m_upgradeCheckTimer, &QTimer::timeout, this, &CMainDlg::StartUpgradeCheck);
    m_upgradeOfferTimer->setObjectName(QStringLiteral("upgradeOfferTimer"));
    m_upgradeOfferTimer->setSingleShot(true);
    connect(m_upgradeOfferTimer, &QTimer::timeout, this, &CMainDlg::OnUpgradeOfferTimer);
    // A drag moves the window many times; its place is stored once it has come to rest.
    m_positionTimer->setObjectName(QStringLiteral("positionTimer"));
    m_positionTimer->setSingleShot(true);
    m_positionTimer->setInterval(500);
    connect(m_positionTimer, &QTimer::timeout, this, &CMainDlg::SavePosition);
}

CMainDlg::~CMainDlg() {
    // The engine goes first: it still talks to this window while it shuts down.
    m_engine.reset();
    // After this no log line is handed to the window any more.
    m_log->StopObserving();
    qApp->removeEventFilter(this);
    m_upgradeWorkers.clear();
}

void CMainDlg::CreatePanel() {
    m_username = new QLabel(QStringLiteral("Username"), this);
    m_username->setObjectName(QStringLiteral("userName"));
    m_username->setTextFormat(Qt::PlainText);
    m_username->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_userPicture = new QLabel(this);
    m_userPicture->setObjectName(QStringLiteral("userPicture"));
    const struct {
        int id;
        const char* name;
    } nav[4] = {{IDC_NAV_HOME, "homeButton"},
                {IDC_NAV_SETTING, "settingButton"},
                {IDC_NAV_LOG, "logButton"},
                {IDC_NAV_SIGNOUT, "signOutButton"}};
    for (int i = 0; i < 4; ++i) {
        m_navButtons[i] = new CImageButton(this, nav[i].id);
        m_navButtons[i]->setObjectName(QLatin1String(nav[i].name));
        m_navButtons[i]->setAutoDefault(false);
    }
}

void CMainDlg::OnInitDialog() {
    WriteLog(QStringLiteral("Before CSkinDialog OnInitDialog"));
    CSkinDialog::OnInitDialog();
    WriteLog(QStringLiteral("After CSkinDialog OnInitDialog"));

    PlaceControls();
    setWindowTitle(QStringLiteral("QuillNET"));
    // The Log page shows every WriteLogAndNotify line from here on.
    m_log->Observe();
    InitControls();

    SetPage(PageHome);

    // Where the user left it, on a screen that is there now.
    if (const std::optional<QPoint> at = SavedWindowPosition()) {
        move(PlaceOnScreens(*at, frameGeometry().size()));
    }

    m_workers = m_env.makeWorkers ? m_env.makeWorkers() : nullptr;
    if (m_workers) {
        m_engine = std::make_unique<ConnectionStateMachine>(*this, *m_workers,
                                                            m_env.engineTimings);
    }
    if (m_engine) {
        connect(m_engine.get(), &ConnectionStateMachine::StateChanged, this,
                &CMainDlg::OnEngineState);
    }
    if (m_engine && m_env.watchSystem) {
        m_env.watchSystem(*m_engine);
    }

    m_notifier = new CDesktopNotifier(this);
    m_tray = new CTrayIcon(this);
    connect(m_tray, &CTrayIcon::OpenRequested, this, &CMainDlg::OnTrayOpen);
    connect(m_tray, &CTrayIcon::ExitRequested, this, [this] { ShutDown(IDOK); });
    connect(m_tray, &CTrayIcon::CancelRequested, this, [this] {
        // As the window's Cancel: an attempt being made, or the pause before a reconnect.
        const ConnectionState state = m_engine ? m_engine->State() : ConnectionState::Idle;
        if (state == ConnectionState::Connecting || state == ConnectionState::Waiting ||
            state == ConnectionState::Sleeping) {
            m_engine->OnConnectCommand();
        }
    });
    connect(m_tray, &CTrayIcon::ConnectRequested, this, [this] { OnCommand(IDC_CONNECT); });
    m_tray->Add();
    m_announcer = new CAnnouncer(this);
    m_statusTold = Status().line;
    ShowStatus();

    if (m_env.clientFolder.isEmpty()) {
        m_env.clientFolder = QCoreApplication::applicationDirPath();
    }
    m_home->SetPictureFolder(m_env.clientFolder);

    // Enter and Escape are swallowed for the window and every control in it.
    qApp->installEventFilter(this);
    connect(&CActivation::Instance(), &CActivation::ActivationRequested, this,
            &CMainDlg::OnActivationRequest);

    WriteLog(QStringLiteral("OnInitDialog finish"));

    m_upgradeRequest.authUrl = GetProfileString(kSettingsSection, SettingKey::kAuthUrl);
    m_upgradeRequest.ownVersion = CAboutPage::OwnVersion();
    m_upgradeRequest.customerId = GetProfileString(kSettingsSection, SettingKey::kCustomerId);

    for (CImageButton* b : m_navButtons) {
        BindCommand(b, b->ControlId());
    }
    BindCommand(m_home->ConnectButton(), IDC_CONNECT);
    BindCommand(m_setting->SaveButton(), IDC_SAVE);
    BindCommand(m_about->NewVersionButton(), IDC_NEW_VERSION);

    // No control starts with the keyboard focus, so no focus rectangle shows until the user
    // tabs.
    setFocus(Qt::OtherFocusReason);

    if (m_env.autoStart) {
        OnCommand(IDC_CONNECT);
        StartUpgradeCheck();
    }
}

void CMainDlg::PlaceControls() {
    // Template positions, now that the display scale is known.
    const struct {
        QWidget* control;
        int x, y, w, h;
    } places[] = {
        {m_username, 34, 61, 50, 10},       {m_userPicture, 40, 24, 20, 20},
        {m_navButtons[0], 0, 94, 114, 29},  {m_navButtons[1], 0, 123, 114, 29},
        {m_navButtons[2], 0, 152, 114, 29}, {m_navButtons[3], 0, 181, 114, 29},
        {m_title, 124, 8, 78, 12},          {m_notice, 113, 7, 174, 20},
    };
    for (const auto& p : places) {
        p.control->setGeometry(DialogRect(p.x, p.y, p.w, p.h));
    }
    for (CMainPage* page : Pages()) {
        page->Place();
    }
}

// The panel and the pages are set up in the same phases, each announced in the log.
void CMainDlg::InitControls() {
    WriteLog(QStringLiteral("Before InitBrush"));
    WriteLog(QStringLiteral("Before InitFont"));
    const MainFonts fonts = MainFonts::For(font(), DialogScale());
    m_username->setFont(fonts.f16);
    m_title->setFont(fonts.f16);
    for (CMainPage* page : Pages()) {
        page->InitFonts(fonts);
    }
    WriteLog(QStringLiteral("Before InitImageBtn"));
    InitNavigation(fonts.f15);
    for (CMainPage* page : Pages()) {
        page->InitButtons(fonts);
    }
    m_notice->PrepareNotice(ScaleX(), ScaleY());
    m_notice->SetNoticeStyle(CImageButtonAutoOffStyles::Information);
    WriteLog(QStringLiteral("Before InitImages"));
    for (CMainPage* page : Pages()) {
        page->InitImages();
    }
    WriteLog(QStringLiteral("Before InitCtlText"));
    for (CMainPage* page : Pages()) {
        page->InitTexts();
    }
    InitPanel();
    WriteLog(QStringLiteral("Before InitEditCtl"));
    for (CMainPage* page : Pages()) {
        page->InitEdits(fonts);
        page->InitColours();
    }
}

void CMainDlg::InitNavigation(const QFont& font) {
    const UiScale& s = DialogScale();
    const SizeClass c = s.CurrentSizeClass();
    const struct {
        int text;
        const int* icons;
    } navs[4] = {
        {kTextHome, ResourceId::kNavHome},
        {kTextSetting, ResourceId::kNavSetting},
        {kTextLog, ResourceId::kNavLog},
        {kTextSignOut, ResourceId::kNavSignOut},
    };
    for (int i = 0; i < 4; ++i) {
        CImageButton* b = m_navButtons[i];
        b->setText(Text(navs[i].text));
        // The buttons span the panel and keep their template tops and heights.
        QRect r = s.ToDevice(b->geometry());
        r.setRight(s.Dx(kPanelWidth) - 1);
        ClearImages(b);
        b->TakeTabStopFromStyle();
        b->m_keepWindowSize = true;
        b->SetSize(s.IconSize(), s.IconSize());
        b->setGeometry(s.ToWidget(r));
        b->SetImageOffset(s.Dx(76), s.Dy(8));
        b->AddIcon(Resources::Pick(c, navs[i].icons[0], navs[i].icons[1], navs[i].icons[2]));
        b->m_normalBg = Palette::kPanelGreen;
        b->m_hoverBg = b->m_pressedBg = Palette::kPressedGreen;
        b->m_rounded = false;
        // The text is centred in the part of the button below the offset, under the icon.
        b->m_textOffset = QPoint(0, s.Dy(20));
        b->m_textColor = Palette::kWhite;
        b->m_customTextColor = true;
        b->setFont(font);
        b->setAccessibleName(b->text());
    }
}

void CMainDlg::InitPanel() {
    const UiScale& s = DialogScale();
    SetPicture(m_userPicture, s, ResourceId::kPngUser);
    // The user's picture and name are centred in the panel.
    for (QWidget* w : {static_cast<QWidget*>(m_userPicture), static_cast<QWidget*>(m_username)}) {
        const QRect r = s.ToDevice(w->geometry());
        w->move(s.ToWidget(s.Dx(kPanelWidth) / 2 - r.width() / 2), w->y());
    }
    SetTextColour(m_username, Palette::kWhite);
    SetTextColour(m_userPicture, Palette::kWhite);
    SetTextColour(m_title, Palette::kBodyText);

    QString user = GetProfileString(kSettingsSection, SettingKey::kUsername);
    const int at = user.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        user = user.left(at);
    }
    // The name spans the panel less a margin; a longer one is elided at its end and shown whole
    // in the tooltip and to assistive technology.
    const int margin = s.Dx(8);
    m_username->setGeometry(
        s.ToWidget(QRect(margin, s.ToDevice(m_username->y()), s.Dx(kPanelWidth) - 2 * margin,
                         s.ToDevice(m_username->height()))));
    const QString shown = QFontMetrics(m_username->font())
                              .elidedText(user, Qt::ElideRight, m_username->contentsRect().width());
    m_username->setText(shown);
    m_username->setToolTip(shown == user ? QString() : user);
    m_username->setAccessibleName(user);
    WriteLogAndNotify(Text(kTextUserLogin, user));
    WriteLogAndNotify(QStringLiteral("Serial ") + GetDeviceSerial());
}

// Pages --------------------------------------------------------------------------------

void CMainDlg::SetPage(int index) {
    CMainPage* shown = PageAt(index);
    if (!shown) {
        return;
    }
    m_page = index;
    HighlightNavigation();
    for (CMainPage* page : Pages()) {
        if (page != shown) {
            page->ShowGroup(false);
        }
    }
    const QString title = shown->Title();
    m_title->setVisible(!title.isEmpty());
    if (!title.isEmpty()) {
        m_title->setText(title);
        // The label is as wide as its text needs, so the title always shows whole.
        m_title->resize(m_title->sizeHint().width(), m_title->height());
    }
    shown->ShowGroup(true);
    InvalidateContent();
}

void CMainDlg::HighlightNavigation() {
    // The panel's buttons: Home, Setting, Log, Sign out; About has none.
    const int lit = m_signingOut ? 3 : (m_page == PageAbout ? -1 : m_page);
    for (int i = 0; i < 4; ++i) {
        m_navButtons[i]->m_forcedPressed = (i == lit);
        m_navButtons[i]->update();
    }
}

QList<QWidget*> CMainDlg::TabOrder() const {
    // The title buttons from left to right, the panel from top to bottom, then the page's own
    // controls from top to bottom (hidden pages' controls are skipped by the keyboard).
    QList<QWidget*> order;
    for (int i = TitleButtonCount() - 1; i >= 0; --i) {
        order << TitleButton(i);
    }
    for (CImageButton* b : m_navButtons) {
        order << b;
    }
    QList<QWidget*> content;
    for (QWidget* w : CSkinDialog::TabOrder()) {
        if (!order.contains(w)) {
            content << w;
        }
    }
    return order + content;
}

CMainPage* CMainDlg::PageAt(int index) const {
    switch (index) {
        case PageHome:
            return m_home;
        case PageSetting:
            return m_setting;
        case PageLog:
            return m_log;
        case PageAbout:
            return m_about;
        default:
            return nullptr;
    }
}

CMainPage* CMainDlg::ShownPage() const {
    return m_signingOut ? nullptr : PageAt(m_page);
}

std::array<CMainPage*, 4> CMainDlg::Pages() const {
    return {m_home, m_setting, m_log, m_about};
}

void CMainDlg::InvalidateContent() {
    const UiScale& s = DialogScale();
    const int left = s.ToWidget(s.Dx(kPanelWidth));
    update(QRect(left, 0, width() - left, height()));
}

void CMainDlg::OnCommand(int id) {
    switch (id) {
        case IDC_NAV_HOME:
        case IDC_NAV_SETTING:
        case IDC_NAV_LOG:
        case ID_SKIN_ABOUT:
            SetPage(id == IDC_NAV_HOME      ? PageHome
                    : id == IDC_NAV_SETTING ? PageSetting
                    : id == IDC_NAV_LOG     ? PageLog
                                            : PageAbout);
            // Leaving for Home or Log forgets what was typed on the Setting page.
            if (m_page == PageHome || m_page == PageLog) {
                m_setting->EmptyFields();
            }
            HideNotice();
            break;
        case IDC_NAV_SIGNOUT:
            OnSignOut();
            break;
        case IDC_CONNECT:
            if (m_engine) {
                m_engine->OnConnectCommand();
            }
            break;
        case IDC_SAVE:
            m_setting->Save();
            break;
        case IDC_NEW_VERSION:
            CarryOut(UpgradeOffer().ShowUpgrade(true));
            break;
        case ID_SKIN_MINIMIZE:
            showMinimized();
            HideNotice();
            break;
        case IDCANCEL:
            // The close button keeps the client running; where nothing in the notification
            // area could bring the window back, it goes to the task bar instead.
            if (CloseButtonHides()) {
                hide();
            } else {
                showMinimized();
            }
            break;
        default:
            break;
    }
}

bool CMainDlg::CloseButtonHides() const {
    return m_tray && m_tray->IsShown();
}

void CMainDlg::paintEvent(QPaintEvent* e) {
    CSkinDialog::paintEvent(e);
    CMainPage* page = ShownPage();
    if (isMinimized() || !page) {
        return;
    }
    const UiScale s = UiScale::Of(this);
    QPainter p(this);
    p.scale(1.0 / s.dpr, 1.0 / s.dpr);
    page->Paint(p, s, DeviceSize(), QTransform::fromScale(s.dpr, s.dpr).map(e->region()));
}

// Keys, closing, activation ------------------------------------------------------------

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_notice && event->type() == QEvent::Hide) {
        OnNoticeHidden();
    }
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
                event->accept();
                return true;
            }
        }
    }
    return CSkinDialog::eventFilter(watched, event);
}

void CMainDlg::keyPressEvent(QKeyEvent* e) {
    const int key = e->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        e->accept();
        return;
    }
    CSkinDialog::keyPressEvent(e);
}

void CMainDlg::closeEvent(QCloseEvent* e) {
    e->ignore();
    ShutDown(IDCANCEL);
}

void CMainDlg::OnActivationRequest() {
    // A second start is the user asking for the window: a hidden or minimised one comes back
    // and to the front.
    if (isMinimized()) {
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

void CMainDlg::moveEvent(QMoveEvent* e) {
    CSkinDialog::moveEvent(e);
    if (isVisible() && !isMinimized()) {
        m_positionTimer->start();
    }
}

void CMainDlg::hideEvent(QHideEvent* e) {
    SavePosition();
    CSkinDialog::hideEvent(e);
}

void CMainDlg::SavePosition() {
    m_positionTimer->stop();
    if (!isVisible() || isMinimized()) {
        return;
    }
    const QPoint at = frameGeometry().topLeft();
    if (at != m_savedPosition) {
        m_savedPosition = at;
        SaveWindowPosition(at);
    }
}

void CMainDlg::OnTrayOpen() {
    if (ShownPage() != m_home) {
        HideNotice();
    }
    showNormal();
    raise();
    activateWindow();
    setFocus();
}

void CMainDlg::ShutDown(int result) {
    if (m_ended) {
        return;
    }
    EndOpenDialogs();
    if (m_tray) {
        m_tray->Remove();
    }
    // Stop the monitor, hang up, go idle, remove the bypass routes, wait for the workers.
    if (m_engine) {
        m_engine->Shutdown();
    }
    EndWindow(result);
}

void CMainDlg::EndOpenDialogs() {
    if (m_prompt) {
        m_prompt->done(IDCANCEL);
    }
    // The new-version dialog runs with this window as its owner.
    for (QDialog* d : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
        if (d->isVisible() && d != m_prompt) {
            d->done(IDCANCEL);
        }
    }
}

void CMainDlg::EndWindow(int result) {
    SavePosition();
    m_ended = true;
    m_upgradeCheckTimer->stop();
    m_upgradeOfferTimer->stop();
    done(result);
}

int CMainDlg::Run() {
    EnsureInitialized();
    show();
    if (!m_ended) {
        // Not exec(): a dialog's own loop ends when the dialog is hidden, and this window
        // hides into the tray while the client goes on.
        QEventLoop loop;
        connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::DialogExec);
    }
    return result();
}

// Sign-out ------------------------------------------------------------------------------

void CMainDlg::OnSignOut() {
    if (m_signingOut) {
        return;
    }
    HideNotice();
    m_signingOut = true;
    HighlightNavigation();

    auto* sheet = new CLayerDlg(this);
    sheet->show();
    PromptTexts texts;
    if (m_engineState != ConnectionState::Idle) {
        // Signing out ends the connection; say so before the user confirms.
        texts.question = QStringLiteral("The VPN will disconnect. Sign out?");
    }
    CPromptDlg prompt(this, texts);
    prompt.setObjectName(QStringLiteral("signOutPrompt"));
    m_prompt = &prompt;
    const int result = prompt.exec();
    m_prompt = nullptr;

    if (result == IDOK && !m_ended) {
        delete sheet;
        WriteProfileString(kSettingsSection, SettingKey::kPassword, QString());
        const QString program = QCoreApplication::applicationFilePath();
        if (m_engine) {
            m_engine->Shutdown();
        }
        if (m_tray) {
            m_tray->Remove();
        }
        m_upgradeCheckTimer->stop();
        if (m_env.startProcess && m_env.startProcess(program, {QStringLiteral("-logout")})) {
            EndWindow(IDOK);
            return;
        }
        WriteLog(QStringLiteral("Failed to start ") + program);
        return;
    }
    delete sheet;
    if (m_ended) {
        return;
    }
    m_signingOut = false;
    SetPage(m_page);
}
