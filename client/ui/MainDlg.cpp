#include "ui/MainDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontMetrics>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QProcess>
#include <QWindow>

#include <climits>

#include "account/PasswordChange.h"
#include "account/UpdateInstaller.h"
#include "account/UpgradeOffer.h"
#include "account/Worker.h"
#include "common/Chronometer.h"
#include "common/Hyperlink.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/LayerDlg.h"
#include "common/Palette.h"
#include "common/PromptDlg.h"
#include "common/Resources.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "engine/EngineWorkers.h"
#include "engine/linux/NetlinkInterfaceTable.h"
#include "engine/linux/SystemWatchers.h"
#include "net/Texts.h"
#include "ui/CheckUpgradeDlg.h"
#include "ui/LogListBox.h"
#include "ui/QuillnetApp.h"
#include "ui/TrayIcon.h"
#include "ui/UiThreadSink.h"

namespace {

const QString kProductName = QStringLiteral("QuillNET");
const QString kMakerName = QStringLiteral("Tavix Networks");
const QString kCopyright = QStringLiteral("Copyright \u00A9 2024 Tavix Networks");
constexpr int kPanelWidth = 171;  // design pixels

// Colours of the labels (text colour; the background is always the content's).
constexpr QRgb kReceiveGreen = 0x6DBC65;
constexpr QRgb kSendMagenta = 0xF948F3;
constexpr QRgb kGreyText = 0x999999;
constexpr QRgb kMakerText = 0x3A403B;
constexpr QRgb kCopyrightText = 0x666666;

// The control groups: shown and hidden together.
const int kHomeGroup[] = {1000, 1008, 1013, 1009, 1011, 1014, 1012, 1010};
const int kSettingGroup[] = {1016, 1019, 1020, 1021, 1022, 1023, 1024, 1025};
const int kLogGroup[] = {1016, 1040};
const int kAboutGroup[] = {1016, 1026, 1027, 1028, 1029, 1062, 1060};

// A button's image list emptied and sized 0 × 0 without moving or sizing the button.
void clearImages(CImageButton* b) {
    const bool keep = b->m_keepWindowSize;
    b->m_keepWindowSize = true;
    b->SetSize(0, 0);
    b->m_keepWindowSize = keep;
}

void setTextColour(QWidget* w, QRgb colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, Palette::color(colour));
    pal.setColor(QPalette::Text, Palette::color(colour));
    w->setPalette(pal);
}

}  // namespace

CMainDlg::Environment CMainDlg::Environment::Default() {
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
    env.makeWorkers = [] {
        std::shared_ptr<RemoteAccess> ras = CreateRemoteAccess(Deployment().dialer);
        if (!ras)
            ras = CreateRemoteAccess(QStringLiteral("networkmanager"));
        EngineWorkersConfig config;
        config.ras = ras;
        config.interfaces = std::make_shared<NetlinkInterfaceTable>();
        config.shared = &Engine();
        config.connect = ConnectConfigFromDeployment();
        return std::make_shared<EngineWorkers>(std::move(config));
    };
    env.engineShared = &Engine();
    env.watchSystem = WatchSystemEvents;
    env.startUpgradeCheck = [](UpgradeCheckRequest request, MessageSink sink) {
        return StartUpgradeCheck(std::move(request), std::move(sink));
    };
    return env;
}

CMainDlg::CMainDlg(Environment environment, QWidget* owner)
    : CSkinDialog(QSize(400, 231), Sidebar, CloseButton | MinimizeButton | AboutButton | NoEffect,
                  owner),
      m_env(std::move(environment)) {
    setObjectName(QStringLiteral("mainWindow"));
    createControls();
    connect(&m_upgradeCheckTimer, &QTimer::timeout, this, &CMainDlg::startUpgradeCheck);
    m_upgradeOfferTimer.setSingleShot(true);
    connect(&m_upgradeOfferTimer, &QTimer::timeout, this, &CMainDlg::onUpgradeOfferTimer);
}

CMainDlg::~CMainDlg() {
    // The engine goes first: it still talks to this window while it shuts down.
    m_engine.reset();
    // After this no log line is handed to the window any more.
    if (m_logObserver)
        RemoveLogObserver(m_logObserver);
    qApp->removeEventFilter(this);
    m_passwordWorkers.clear();
    m_upgradeWorkers.clear();
}

void CMainDlg::createControls() {
    // The template's controls, each at its template place; OnInitDialog sets them up.
    auto add = [this](int id, QWidget* w) {
        w->setObjectName(QStringLiteral("ctl%1").arg(id));
        m_controls.insert(id, w);
        return w;
    };
    auto label = [&](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        add(id, l);
        return l;
    };
    label(IDC_LOGO, QString());
    m_username = label(IDC_USERNAME, QStringLiteral("Username"));
    m_username->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label(IDC_USER_PICTURE, QString());
    const int navIds[4] = {IDC_NAV_HOME, IDC_NAV_SETTING, IDC_NAV_LOG, IDC_NAV_SIGNOUT};
    for (int i = 0; i < 4; ++i)
        m_navButtons[i] =
            static_cast<CImageButton*>(add(navIds[i], new CImageButton(this, navIds[i])));
    label(IDC_RECEIVE_RATE, QStringLiteral("0"))->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label(IDC_RECEIVE_UNIT, QStringLiteral("Kbps"))->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label(IDC_SEND_RATE, QStringLiteral("0"))->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label(IDC_SEND_UNIT, QStringLiteral("Kbps"))->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_connect = static_cast<CImageButton*>(add(IDC_CONNECT, new CImageButton(this, IDC_CONNECT)));
    label(IDC_RECEIVE_ARROW, QString());
    label(IDC_SEND_ARROW, QString());
    label(IDC_PICTURE_1015, QString());
    m_title = label(IDC_TITLE, QStringLiteral("Change Password"));
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label(IDC_OLD_CAPTION, QStringLiteral("Old Password"));
    label(IDC_NEW_CAPTION, QStringLiteral("New Password"));
    label(IDC_CONFIRM_CAPTION, QStringLiteral("Confirm Password"));
    const int editIds[3] = {IDC_OLD_PASSWORD, IDC_NEW_PASSWORD, IDC_CONFIRM_PASSWORD};
    for (int i = 0; i < 3; ++i) {
        m_passwords[i] = static_cast<CImageEdit*>(add(editIds[i], new CImageEdit(this)));
        m_passwords[i]->setEchoMode(QLineEdit::Password);
    }
    m_save = static_cast<CImageButton*>(add(IDC_SAVE, new CImageButton(this, IDC_SAVE)));
    m_save->setText(QStringLiteral("Save"));
    label(IDC_ABOUT_LOGO, QString());
    label(IDC_VERSION, QStringLiteral("Version"));
    label(IDC_MAKER, QString());
    label(IDC_COPYRIGHT, QString());
    m_logList = static_cast<CLogListBox*>(add(IDC_LOG_LIST, new CLogListBox(this)));
    m_notice = static_cast<CImageButtonAutoOffStyles*>(
        add(IDC_NOTICE, new CImageButtonAutoOffStyles(this, IDC_NOTICE)));
    label(IDC_CLOCK_ICON, QString())->hide();
    m_clock = static_cast<CChronometer*>(add(IDC_CLOCK, new CChronometer(this)));
    m_clock->setText(QStringLiteral("00:00:00"));
    m_clock->hide();
    label(IDC_PICTURE_1047, QString())->hide();
    m_newVersion =
        static_cast<CImageButton*>(add(IDC_NEW_VERSION, new CImageButton(this, IDC_NEW_VERSION)));
    m_newVersion->setText(QStringLiteral("Button1"));
    label(IDC_LINK_ICON, QString());
    m_privacyLink = static_cast<CHyperlink*>(add(IDC_PRIVACY_LINK, new CHyperlink(this)));
    m_privacyLink->setText(QStringLiteral("Privacy Policy"));

    for (QWidget* w : std::as_const(m_controls)) {
        if (auto* b = qobject_cast<QPushButton*>(w))
            b->setAutoDefault(false);
    }
}

void CMainDlg::OnInitDialog() {
    WriteLog(QStringLiteral("Before CSkinDialog OnInitDialog"));
    CSkinDialog::OnInitDialog();
    WriteLog(QStringLiteral("After CSkinDialog OnInitDialog"));

    // Template positions, now that the display scale is known.
    struct Place {
        int id, x, y, w, h;
    };
    const Place places[] = {
        {1000, 154, 28, 15, 13},   {1001, 34, 61, 50, 10},    {1002, 40, 24, 20, 20},
        {1003, 0, 94, 114, 29},    {1005, 0, 123, 114, 29},   {1006, 0, 152, 114, 29},
        {1007, 0, 181, 114, 29},   {1008, 129, 91, 45, 17},   {1009, 179, 92, 25, 11},
        {1011, 210, 91, 45, 17},   {1012, 261, 92, 25, 11},   {1010, 315, 100, 59, 19},
        {1013, 179, 103, 15, 13},  {1014, 261, 103, 15, 13},  {1015, 114, 147, 284, 82},
        {1016, 124, 8, 78, 12},    {1019, 181, 49, 80, 10},   {1020, 181, 85, 80, 10},
        {1021, 182, 122, 80, 10},  {1022, 181, 62, 147, 17},  {1023, 181, 98, 147, 17},
        {1024, 181, 135, 147, 17}, {1025, 180, 169, 149, 19}, {1026, 153, 60, 20, 20},
        {1027, 181, 81, 76, 10},   {1028, 181, 116, 105, 15}, {1029, 181, 133, 151, 15},
        {1040, 125, 39, 265, 183}, {1043, 113, 7, 174, 20},   {1045, 186, 130, 20, 20},
        {1046, 202, 130, 62, 10},  {1047, 114, 147, 284, 82}, {1055, 181, 108, 150, 14},
        {1062, 181, 150, 20, 20},  {1060, 190, 150, 60, 14},
    };
    for (const Place& p : places)
        control(p.id)->setGeometry(dialogRect(p.x, p.y, p.w, p.h));

    setWindowIcon(QIcon(QPixmap::fromImage(
        Resources::render(Resources::Kind::Icon, ResourceId::kWindowIcon, QSize(64, 64)))));
    setWindowTitle(QStringLiteral("QuillNet_mainWindow"));

    // The Log page shows every WriteLogAndNotify line from here on. The observer runs with the
    // log lock held on any thread: it only queues a copy to this window.
    m_logObserver = AddLogObserver([this](const QString& line) {
        QMetaObject::invokeMethod(
            this, [this, line] { onLogLine(line); }, Qt::QueuedConnection);
    });

    WriteLog(QStringLiteral("Before InitBrush"));
    WriteLog(QStringLiteral("Before InitFont"));
    InitFont();
    WriteLog(QStringLiteral("Before InitImageBtn"));
    InitImageBtn();
    WriteLog(QStringLiteral("Before InitImages"));
    InitImages();
    WriteLog(QStringLiteral("Before InitCtlText"));
    InitCtlText();
    WriteLog(QStringLiteral("Before InitEditCtl"));
    InitEditCtl();
    setControlColours();

    SelectPage(PageHome);
    ShowSettingGroup(false);
    ShowLogGroup(false);
    ShowAboutGroup(false);
    ShowHomeGroup(true);

    const int x = GetProfileInt(kSettingsSection, QStringLiteral("X"), INT_MIN);
    const int y = GetProfileInt(kSettingsSection, QStringLiteral("Y"), INT_MIN);
    if (x != INT_MIN && y != INT_MIN && x > 0 && y > 0)
        move(x, y);

    if (!m_env.engineShared)
        m_env.engineShared = &Engine();
    m_workers = m_env.makeWorkers ? m_env.makeWorkers() : nullptr;
    if (m_workers)
        m_engine = std::make_unique<ConnectionStateMachine>(*this, *m_workers, *m_env.engineShared,
                                                            m_env.engineTimings);
    if (m_engine && m_env.watchSystem) {
        m_env.watchSystem(*m_engine);
    }

    m_tray = new CTrayIcon(this);
    connect(m_tray, &CTrayIcon::openRequested, this, &CMainDlg::onTrayOpen);
    connect(m_tray, &CTrayIcon::exitRequested, this, &CMainDlg::onTrayExit);
    m_tray->Add();

    if (m_env.clientFolder.isEmpty())
        m_env.clientFolder = QCoreApplication::applicationDirPath();

    // Enter and Escape are swallowed for the window and every control in it.
    qApp->installEventFilter(this);
    connect(&CActivation::instance(), &CActivation::activationRequested, this,
            &CMainDlg::onActivationRequest);

    WriteLog(QStringLiteral("OnInitDialog finish"));

    m_upgradeRequest.authUrl = GetProfileString(kSettingsSection, QStringLiteral("AuthUrl"));
    m_upgradeRequest.ownVersion = m_ownVersion;
    m_upgradeRequest.customerId = GetProfileString(kSettingsSection, QStringLiteral("CustomerId"));

    m_privacyLink->SetURL(QUrl(Deployment().privacyPolicyUrl));
    m_privacyLink->m_normalColor = m_privacyLink->m_visitedColor = m_privacyLink->m_hoverColor =
        Palette::color(Palette::kPanelGreen);
    m_privacyLink->update();

    for (int i = 0; i < 4; ++i)
        bindCommand(m_navButtons[i], m_navButtons[i]->controlId());
    bindCommand(m_connect, IDC_CONNECT);
    bindCommand(m_save, IDC_SAVE);
    bindCommand(m_newVersion, IDC_NEW_VERSION);

    // No control starts with the keyboard focus, so no focus rectangle shows until the user
    // tabs.
    setFocus(Qt::OtherFocusReason);

    if (m_env.autoStart) {
        OnCommand(IDC_CONNECT);
        startUpgradeCheck();
    }
}

QFont CMainDlg::fontOfHeight(int designHeight) const {
    // The design's font heights are cell heights (ascent plus descent), not em sizes: pick the
    // pixel size whose line height comes closest without exceeding it.
    const UiScale& s = uiScale();
    const int cell = std::max(1, s.toWidget(s.dy(designHeight)));
    QFont f = font();
    f.setPixelSize(cell);
    const int height = QFontMetrics(f).height();
    if (height > cell) {
        int size = std::max(1, cell * cell / height);
        f.setPixelSize(size);
        while (size > 1 && QFontMetrics(f).height() > cell)
            f.setPixelSize(--size);
    }
    return f;
}

void CMainDlg::InitFont() {
    m_font16 = fontOfHeight(16);
    m_font15 = fontOfHeight(15);
    m_font30 = fontOfHeight(30);
    m_font17 = fontOfHeight(17);
    for (int id : {1001, 1016, 1019, 1020, 1021, 1027, 1028, 1029})
        control(id)->setFont(m_font16);
    for (int id : {1040, 1046})
        control(id)->setFont(m_font15);
    // The design's font is sized for narrow digits; with wider ones a reading such as "400.0"
    // would lose its first digit, so the numbers take the largest size that still shows the
    // widest reading of up to three digits whole.
    QString widest;
    int widestAdvance = -1;
    const QFontMetrics metrics(m_font30);
    for (QChar digit = u'0'; digit <= u'9'; digit = QChar(digit.unicode() + 1)) {
        const int advance = metrics.horizontalAdvance(digit);
        if (advance > widestAdvance) {
            widestAdvance = advance;
            widest = QString(3, digit) + u'.' + digit;
        }
    }
    m_rateFont = fittingFont(m_font30, widest, static_cast<QLabel*>(control(IDC_RECEIVE_RATE)));
    for (int id : {1008, 1011})
        control(id)->setFont(m_rateFont);
    for (int id : {1009, 1012})
        control(id)->setFont(m_font17);
}

void CMainDlg::InitImageBtn() {
    const UiScale& s = uiScale();
    const SizeClass c = s.sizeClass();
    struct Nav {
        CImageButton* button;
        int text;
        const int* icons;
    };
    const Nav navs[4] = {
        {m_navButtons[0], kTextHome, ResourceId::kNavHome},
        {m_navButtons[1], kTextSetting, ResourceId::kNavSetting},
        {m_navButtons[2], kTextLog, ResourceId::kNavLog},
        {m_navButtons[3], kTextSignOut, ResourceId::kNavSignOut},
    };
    for (const Nav& n : navs) {
        CImageButton* b = n.button;
        b->setText(Text(n.text));
        QRect r = s.toDevice(b->geometry());
        r.setRight(s.dx(kPanelWidth) - 1);
        clearImages(b);
        b->takeTabStopFromStyle();
        b->m_keepWindowSize = true;
        b->SetSize(s.iconSize(), s.iconSize());
        b->setGeometry(s.toWidget(r));
        b->SetImageOffset(s.dx(76), s.dy(8));
        b->AddIcon(Resources::pick(c, n.icons[0], n.icons[1], n.icons[2]));
        b->m_normalBg = Palette::kPanelGreen;
        b->m_hoverBg = b->m_pressedBg = Palette::kPressedGreen;
        b->m_rounded = false;
        // The text is centred in the part of the button below the offset, under the icon.
        b->m_textOffset = QPoint(0, s.dy(20));
        b->m_textColor = Palette::kWhite;
        b->m_customTextColor = true;
        b->setFont(m_font15);
        b->setAccessibleName(b->text());
    }

    m_connect->setText(Text(kTextConnect));
    clearImages(m_connect);
    m_connect->takeTabStopFromStyle();
    m_connect->m_rounded = true;
    m_connect->m_keepWindowSize = false;
    m_connect->m_normalBg = m_connect->m_hoverBg = m_connect->m_pressedBg =
        m_connect->m_disabledBg = Palette::kPanelGreen;
    m_connect->m_textColor = Palette::kWhite;
    m_connect->m_customTextColor = true;
    m_connect->m_borderColor = Palette::kFrame;
    m_connect->setFont(m_font17);

    m_save->setText(Text(kTextSaveChanges));
    clearImages(m_save);
    m_save->takeTabStopFromStyle();
    m_save->m_rounded = true;
    m_save->m_keepWindowSize = false;
    m_save->m_normalBg = m_save->m_hoverBg = m_save->m_pressedBg = Palette::kPanelGreen;
    m_save->m_borderColor = Palette::kFrame;
    m_save->m_textColor = Palette::kWhite;
    m_save->m_customTextColor = true;
    m_save->setFont(m_font16);

    m_notice->PrepareNotice(scaleX(), scaleY());
    m_notice->SetNoticeStyle(CImageButtonAutoOffStyles::Information);

    clearImages(m_newVersion);
    m_newVersion->takeTabStopFromStyle();
    m_newVersion->m_keepWindowSize = true;
    m_newVersion->m_normalBg = m_newVersion->m_pressedBg = Palette::kContent;
    m_newVersion->m_hoverBg = 0xE9E9E9;
    m_newVersion->SetImageOffset(s.dx(190), s.dy(3));
    m_newVersion->m_rounded = false;
    m_newVersion->m_centerText = false;
    m_newVersion->setFont(m_font16);
    m_newVersion->hide();
    if (c == SizeClass::Double)
        m_newVersion->SetSize(48, 22);
    else
        m_newVersion->SetSize(24, 11);
    m_newVersion->AddIcon(Resources::pick(c, ResourceId::kNewVersion[0], ResourceId::kNewVersion[1],
                                          ResourceId::kNewVersion[2]));
}

void CMainDlg::InitImages() {
    const UiScale& s = uiScale();
    const SizeClass c = s.sizeClass();
    struct Picture {
        int id;
        const int* pngs;
    };
    const Picture pictures[] = {
        {1002, ResourceId::kPngUser},         {1000, ResourceId::kPngHomeLogo},
        {1045, ResourceId::kPngClock},        {1026, ResourceId::kPngAboutLogo},
        {1013, ResourceId::kPngArrowReceive}, {1014, ResourceId::kPngArrowSend},
        {1062, ResourceId::kPngLink},
    };
    for (const Picture& p : pictures) {
        const int png = Resources::pick(c, p.pngs[0], p.pngs[1], p.pngs[2]);
        QImage image = Resources::render(Resources::Kind::Png, png);
        image.setDevicePixelRatio(s.dpr);
        auto* l = static_cast<QLabel*>(control(p.id));
        l->setPixmap(QPixmap::fromImage(image));
        // A picture control takes the size of its bitmap.
        l->resize(s.toWidget(Resources::nativeSize(Resources::Kind::Png, png)));
    }
    if (std::fabs(scaleX() - 1.0) > 0.1) {
        QWidget* clock = control(IDC_CLOCK_ICON);
        clock->move(clock->x(), s.toWidget(s.toDevice(clock->y()) + s.dy(4)));
    }
    for (int id : {IDC_USER_PICTURE, IDC_USERNAME}) {
        QWidget* w = control(id);
        const QRect r = s.toDevice(w->geometry());
        w->move(s.toWidget(s.dx(kPanelWidth) / 2 - r.width() / 2), w->y());
    }
    control(IDC_PICTURE_1015)->hide();
}

void CMainDlg::InitCtlText() {
    static_cast<QLabel*>(control(IDC_MAKER))->setText(Text(kTextMakerName));
    m_ownVersion = QStringLiteral(QN_VERSION);
    if (!m_ownVersion.isEmpty())
        static_cast<QLabel*>(control(IDC_VERSION))->setText(Text(kTextVersion, m_ownVersion));
    QString user = GetProfileString(kSettingsSection, QStringLiteral("Username"));
    const int at = user.indexOf(QLatin1Char('@'));
    if (at >= 0)
        user = user.left(at);
    m_username->setText(user);
    WriteLogAndNotify(Text(kTextUserLogin, user));
    WriteLogAndNotify(QStringLiteral("Serial ") + GetDeviceSerial());
}

void CMainDlg::InitEditCtl() {
    for (CImageEdit* e : m_passwords) {
        e->setFont(m_font16);
        e->m_hasIcon = false;
        e->m_normalBorder = Palette::kFrame;
        e->m_focusBorder = Palette::kPanelGreen;
        e->setValue(QString());
        e->FrameChanged();
    }
}

void CMainDlg::setControlColours() {
    for (int id : {1001, 1002})
        setTextColour(control(id), Palette::kWhite);
    for (int id : {1016, 1019, 1020, 1021, 1040})
        setTextColour(control(id), Palette::kBodyText);
    for (int id : {1008, 1009})
        setTextColour(control(id), kReceiveGreen);
    for (int id : {1011, 1012})
        setTextColour(control(id), kSendMagenta);
    for (int id : {1027, 1046})
        setTextColour(control(id), kGreyText);
    setTextColour(control(1028), kMakerText);
    setTextColour(control(1029), kCopyrightText);
    // The list draws on the light content brush.
    QPalette pal = m_logList->palette();
    pal.setColor(QPalette::Base, Palette::color(Palette::kContent));
    m_logList->setPalette(pal);
    m_logList->setFrameShape(QFrame::NoFrame);
}

// Pages --------------------------------------------------------------------------------

void CMainDlg::SelectPage(int index) {
    m_page = index;
    for (int i = 0; i < 4; ++i) {
        m_navButtons[i]->m_forcedPressed = (i == index);
        m_navButtons[i]->update();
    }
}

void CMainDlg::ShowHomeGroup(bool show) {
    for (int id : kHomeGroup)
        control(id)->setVisible(show);
    if (!show) {
        for (int id : {IDC_CLOCK_ICON, IDC_CLOCK, IDC_PICTURE_1047})
            control(id)->hide();
    } else if (m_engine && m_engine->State() == ConnectionState::Connected) {
        control(IDC_CLOCK_ICON)->show();
        m_clock->show();
    } else {
        control(IDC_PICTURE_1047)->hide();
    }
}

void CMainDlg::ShowSettingGroup(bool show) {
    m_title->setText(Text(kTextChangePassword));
    for (int id : kSettingGroup)
        control(id)->setVisible(show);
}

void CMainDlg::ShowLogGroup(bool show) {
    m_title->setText(Text(kTextLog));
    for (int id : kLogGroup)
        control(id)->setVisible(show);
    if (show)
        m_logList->WidenToWidestLine();
}

void CMainDlg::ShowAboutGroup(bool show) {
    m_title->setText(Text(kTextAbout));
    for (int id : kAboutGroup)
        control(id)->setVisible(show);
    control(IDC_LINK_ICON)->hide();
    m_privacyLink->hide();
    static_cast<QLabel*>(control(IDC_MAKER))->setText(kMakerName);
    static_cast<QLabel*>(control(IDC_COPYRIGHT))->setText(kCopyright);
    if (!show)
        m_newVersion->hide();
    else
        layoutAbout();
}

void CMainDlg::layoutAbout() {
    const UiScale& s = uiScale();
    const int Y = s.dy(180);
    const auto& last = UpgradeOffer().Last();
    const bool newer = last && last->newer;
    auto top = [&](int id, int offset) {
        QWidget* w = control(id);
        const int dev = offset >= 0 ? Y + s.dy(offset) : Y - s.dy(-offset);
        w->move(w->x(), s.toWidget(dev));
    };
    if (newer) {
        top(IDC_NEW_VERSION, -35);
        m_newVersion->show();
        top(IDC_VERSION, -55);
        top(IDC_ABOUT_LOGO, -90);
    } else {
        m_newVersion->hide();
        top(IDC_VERSION, -30);
        top(IDC_ABOUT_LOGO, -70);
    }
    top(IDC_MAKER, 15);
    top(IDC_COPYRIGHT, 40);
    top(IDC_LINK_ICON, 70);
    top(IDC_PRIVACY_LINK, 62);
}

void CMainDlg::emptyPasswordFields() {
    for (CImageEdit* e : m_passwords)
        e->setValue(QString());
}

void CMainDlg::showPage(int page) {
    // The page's own group comes last, so its title wins.
    switch (page) {
        case PageHome:
            ShowSettingGroup(false);
            ShowLogGroup(false);
            ShowAboutGroup(false);
            ShowHomeGroup(true);
            break;
        case PageSetting:
            ShowHomeGroup(false);
            ShowLogGroup(false);
            ShowAboutGroup(false);
            ShowSettingGroup(true);
            break;
        case PageLog:
            ShowHomeGroup(false);
            ShowSettingGroup(false);
            ShowAboutGroup(false);
            ShowLogGroup(true);
            break;
        case PageAbout:
            ShowHomeGroup(false);
            ShowSettingGroup(false);
            ShowLogGroup(false);
            ShowAboutGroup(true);
            break;
        default:
            break;
    }
}

void CMainDlg::InvalidateContent() {
    const UiScale& s = uiScale();
    const int left = s.toWidget(s.dx(kPanelWidth));
    update(QRect(left, 0, width() - left, height()));
}

void CMainDlg::OnCommand(int id) {
    switch (id) {
        case IDC_NAV_HOME:
            SelectPage(PageHome);
            showPage(PageHome);
            emptyPasswordFields();
            HideNotice();
            InvalidateContent();
            break;
        case IDC_NAV_SETTING:
            SelectPage(PageSetting);
            showPage(PageSetting);
            HideNotice();
            InvalidateContent();
            break;
        case IDC_NAV_LOG:
            SelectPage(PageLog);
            showPage(PageLog);
            emptyPasswordFields();
            HideNotice();
            InvalidateContent();
            break;
        case ID_SKIN_ABOUT:
            SelectPage(PageAbout);
            showPage(PageAbout);
            HideNotice();
            InvalidateContent();
            break;
        case IDC_NAV_SIGNOUT:
            onSignOut();
            break;
        case IDC_CONNECT:
            if (m_engine)
                m_engine->OnConnectCommand();
            break;
        case IDC_SAVE:
            onSavePassword();
            break;
        case IDC_NEW_VERSION:
            showUpgrade(true);
            break;
        case ID_SKIN_MINIMIZE:
            showMinimized();
            HideNotice();
            break;
        case IDCANCEL:
            // The close button keeps the client running; where nothing in the notification
            // area could bring the window back, it goes to the task bar instead.
            if (closeButtonHides())
                hide();
            else
                showMinimized();
            break;
        default:
            break;
    }
}

bool CMainDlg::closeButtonHides() const {
    return m_tray && m_tray->isShown();
}

// Painting --------------------------------------------------------------------------------

void CMainDlg::paintEvent(QPaintEvent* e) {
    CSkinDialog::paintEvent(e);
    if (isMinimized())
        return;
    const UiScale s = UiScale::of(this);
    const QSize device = deviceSize();
    QPainter p(this);
    p.scale(1.0 / s.dpr, 1.0 / s.dpr);
    const QColor rule = Palette::color(Palette::kFrame);
    auto hline = [&](int x1, int x2, int y) { p.fillRect(QRect(x1, y, x2 - x1, 1), rule); };
    const int left = s.dx(kPanelWidth);
    switch (m_page) {
        case PageHome: {
            hline(left, device.width(), s.dy(120));
            const char* file = s.sizeClass() == SizeClass::Standard       ? "anim.png"
                               : s.sizeClass() == SizeClass::Intermediate ? "anim15.png"
                                                                          : "anim2x.png";
            const QString path =
                QDir(m_env.clientFolder).filePath(QStringLiteral("res/") + QLatin1String(file));
            QImageReader reader(path);
            const QImage picture = reader.read();
            m_homePictureLoaded = !picture.isNull();
            if (!m_homePictureLoaded) {
                WriteLog(QStringLiteral("No png loaded"));
                break;
            }
            const int y = static_cast<int>(device.height() * 0.65);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRect(left, y, device.width() - left, picture.height()), picture);
            break;
        }
        case PageSetting:
        case PageLog:
            hline(left, device.width(), s.dy(40));
            break;
        case PageAbout:
            hline(left, device.width(), s.dy(40));
            hline(s.dx(270), s.dx(250) + s.dx(270), s.dy(180));
            break;
        default:
            break;
    }
}

// Keys, closing, activation ------------------------------------------------------------

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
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
    shutDown(IDCANCEL);
}

void CMainDlg::onActivationRequest() {
    // A minimised window stays minimised; a hidden one comes back.
    if (isMinimized())
        setVisible(true);
    else
        show();
    raise();
    activateWindow();
}

void CMainDlg::onTrayOpen() {
    if (m_page != PageHome)
        HideNotice();
    showNormal();
    raise();
    activateWindow();
    setFocus();
}

void CMainDlg::onTrayExit() {
    shutDown(IDOK);
}

void CMainDlg::shutDown(int result) {
    if (m_ended)
        return;
    endOpenDialogs();
    if (m_tray)
        m_tray->Remove();
    // Stop the monitor, hang up, go idle, remove the bypass routes, wait for the workers.
    if (m_engine)
        m_engine->Shutdown();
    endWindow(result);
}

void CMainDlg::endOpenDialogs() {
    if (m_prompt)
        m_prompt->done(IDCANCEL);
    // The new-version dialog runs with this window as its owner.
    for (QDialog* d : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
        if (d->isVisible() && d != m_prompt)
            d->done(IDCANCEL);
    }
}

void CMainDlg::endWindow(int result) {
    m_ended = true;
    m_upgradeCheckTimer.stop();
    m_upgradeOfferTimer.stop();
    done(result);
}

int CMainDlg::run() {
    ensureInitialized();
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

void CMainDlg::onSignOut() {
    if (m_page == PageSigningOut)
        return;
    HideNotice();
    const int previous = m_page;
    SelectPage(PageSigningOut);

    auto* sheet = new CLayerDlg(this);
    sheet->show();
    CPromptDlg prompt(this);
    m_prompt = &prompt;
    const int result = prompt.exec();
    m_prompt = nullptr;

    if (result == IDOK && !m_ended) {
        delete sheet;
        WriteProfileString(kSettingsSection, QStringLiteral("Password"), QString());
        const QString program = QCoreApplication::applicationFilePath();
        if (m_engine)
            m_engine->Shutdown();
        if (m_tray)
            m_tray->Remove();
        m_upgradeCheckTimer.stop();
        if (m_env.startProcess && m_env.startProcess(program, {QStringLiteral("-logout")})) {
            endWindow(IDOK);
            return;
        }
        WriteLog(QStringLiteral("Failed to start ") + program);
        return;
    }
    delete sheet;
    if (m_ended)
        return;
    SelectPage(previous);
    showPage(previous);
    InvalidateContent();
}

// Password change -----------------------------------------------------------------------

void CMainDlg::onSavePassword() {
    HideNotice();
    auto value = [](CImageEdit* e) { return e->showingCue() ? QString() : e->text(); };
    const QString oldPassword = value(m_passwords[0]);
    const QString newPassword = value(m_passwords[1]);
    const QString confirmation = value(m_passwords[2]);
    const QString problem = CheckPasswordChange(oldPassword, newPassword, confirmation);
    if (!problem.isEmpty()) {
        ShowNotice(problem, CImageButtonAutoOffStyles::Error);
        return;
    }
    // Finished requests are let go; a request still running keeps its own thread.
    std::erase_if(m_passwordWorkers, [](const std::unique_ptr<CWorker>& w) {
        return w->Wait(std::chrono::milliseconds(0));
    });
    auto worker = StartPasswordChange(PasswordChangeRequest{oldPassword, newPassword},
                                      UiThreadSink(this, &CMainDlg::onPasswordChangeResult));
    if (!worker || !worker->Started()) {
        ShowNotice(Text(kTextCannotStartThread), CImageButtonAutoOffStyles::Error);
        return;
    }
    m_passwordWorkers.push_back(std::move(worker));
}

void CMainDlg::onPasswordChangeResult(const WorkerMessage& m) {
    if (m.message != AccountMessage::WM_PASSWORD_CHANGE_RESULT)
        return;
    if (m.code == 0)
        ShowNotice(Text(kTextPasswordChanged), CImageButtonAutoOffStyles::Success);
    else if (m.code == 1 && m.text)
        ShowNotice(*m.text, CImageButtonAutoOffStyles::Error);
    else if (m.code == 1)
        ShowNotice(Text(kTextCannotResolve), CImageButtonAutoOffStyles::Error);
}

// Upgrade offer -------------------------------------------------------------------------

void CMainDlg::startUpgradeCheck() {
    if (!m_env.startUpgradeCheck)
        return;
    std::erase_if(m_upgradeWorkers, [](const std::unique_ptr<CWorker>& w) {
        return w->Wait(std::chrono::milliseconds(0));
    });
    auto worker =
        m_env.startUpgradeCheck(m_upgradeRequest, UiThreadSink(this, &CMainDlg::onUpgradeResult));
    if (worker)
        m_upgradeWorkers.push_back(std::move(worker));
}

void CMainDlg::onUpgradeResult(const WorkerMessage& m) {
    if (m.message != AccountMessage::WM_UPGRADE_RESULT || !m.upgrade || m_ended)
        return;
    UpgradeOffer().OnMainWindowResult(*m.upgrade);
    m_upgradeOfferTimer.start(CUpgradeOffer::kOfferDelayMs);
}

void CMainDlg::onUpgradeOfferTimer() {
    m_upgradeOfferTimer.stop();
    const auto& last = UpgradeOffer().Last();
    if (last && last->newer && !last->ignore)
        m_newVersion->setText(NewVersionTitle(last->newVersion));
    showUpgrade(false);
}

void CMainDlg::showUpgrade(bool onDemand) {
    const CUpgradeOffer::Actions actions = UpgradeOffer().ShowUpgrade(onDemand);
    if (actions.stopPeriodicTimer)
        m_upgradeCheckTimer.stop();
    if (actions.showDialog) {
        showNormal();
        raise();
        activateWindow();
        const UpgradeInfo info = *UpgradeOffer().Last();
        auto* sheet = new CLayerDlg(this);
        sheet->show();
        bool accepted = false;
        if (m_env.runUpgradeDialog)
            accepted = m_env.runUpgradeDialog(info, this);
        delete sheet;
        if (m_ended)
            return;
        if (accepted) {
            if (m_engine)
                m_engine->Shutdown();
            if (m_tray)
                m_tray->Remove();
            WriteLogAndNotify(QStringLiteral("The path of new version is ") + DataFolder());
            const InstallResult r =
                InstallUpdate(InstallerPath(), InstallerSignaturePath(),
                              Deployment().updatePublicKey, *m_env.installerLauncher);
            if (r.outcome == InstallOutcome::Started) {
                endWindow(IDOK);
                return;
            }
            // Not started: the client goes on. A refused installer says why.
            if (!r.text.isEmpty())
                ShowNotice(r.text, CImageButtonAutoOffStyles::Error);
        }
    }
    if (actions.startPeriodicTimer && !m_ended)
        m_upgradeCheckTimer.start(actions.periodicTimerMs);
}

// What the engine shows ---------------------------------------------------------------

void CMainDlg::SetConnectButtonLook(ConnectButtonLook look, const QString& text) {
    CImageButton* b = m_connect;
    switch (look) {
        case ConnectButtonLook::Connecting:
            b->setEnabled(false);
            break;
        case ConnectButtonLook::Connected:
            b->m_textColor = Palette::kBodyText;
            b->m_normalBg = b->m_hoverBg = b->m_pressedBg = Palette::kLightGrey;
            b->m_borderColor = Palette::kGreyBorder;
            b->m_customTextColor = true;
            b->setEnabled(true);
            break;
        case ConnectButtonLook::Idle:
            b->m_textColor = Palette::kWhite;
            b->m_normalBg = b->m_hoverBg = b->m_pressedBg = Palette::kPanelGreen;
            b->m_borderColor = Palette::kGreyBorder;
            b->m_customTextColor = true;
            b->setEnabled(true);
            break;
    }
    SetConnectButtonText(text);
}

void CMainDlg::SetConnectButtonText(const QString& text) {
    m_connect->setText(text);
    m_connect->setAccessibleName(text);
    m_connect->update();
}

void CMainDlg::ShowNotice(const QString& text, NoticeStyle style) {
    ShowNotice(text, static_cast<int>(style));
}

void CMainDlg::ShowNotice(const QString& text, int style) {
    m_notice->ShowNotice(text, style);
}

void CMainDlg::HideNotice() {
    m_notice->hide();
}

void CMainDlg::StartClock() {
    m_clock->StartClock();
    control(IDC_CLOCK_ICON)->show();
    if (m_page != PageHome) {
        m_clock->hide();
        control(IDC_CLOCK_ICON)->hide();
    }
}

void CMainDlg::StopClock() {
    control(IDC_CLOCK_ICON)->hide();
    m_clock->hide();
    m_clock->StopClock();
}

void CMainDlg::ShowRates(const RateDisplay& rates) {
    auto show = [this](int id, const QString& number) {
        auto* label = static_cast<QLabel*>(control(id));
        // A reading wider than usual ("1000.0", a huge Gbps value) is shrunk rather than cut.
        label->setFont(fittingFont(m_rateFont, number, label));
        label->setText(number);
    };
    show(IDC_RECEIVE_RATE, rates.receive.number);
    static_cast<QLabel*>(control(IDC_RECEIVE_UNIT))->setText(rates.receive.unit);
    show(IDC_SEND_RATE, rates.send.number);
    static_cast<QLabel*>(control(IDC_SEND_UNIT))->setText(rates.send.unit);
}

QFont CMainDlg::fittingFont(const QFont& base, const QString& text, const QLabel* label) {
    const int room = label->contentsRect().width();
    QFont f = base;
    int size = f.pixelSize();
    while (size > 1 && QFontMetrics(f).horizontalAdvance(text) > room)
        f.setPixelSize(--size);
    return f;
}

bool CMainDlg::isTimerActive(int id) const {
    switch (id) {
        case kDotsTimer:
            return m_engine && m_engine->DotsTimerActive();
        case kUpgradeCheckTimer:
            return m_upgradeCheckTimer.isActive();
        case kUpgradeOfferTimer:
            return m_upgradeOfferTimer.isActive();
        default:
            return false;
    }
}

// Log page ------------------------------------------------------------------------------

void CMainDlg::onLogLine(const QString& line) {
    m_logList->AddLine(line);
    emit logLineAdded(line);
}
