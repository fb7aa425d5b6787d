#include "ui/TrayIcon.h"

#include "common/Resources.h"
#include "text/Texts.h"

namespace {
const QString kProductName = QStringLiteral("QuillNET");
}

CTrayIcon::CTrayIcon(QObject* parent) : QObject(parent), m_icon(this) {
    setObjectName(QStringLiteral("trayIcon"));
    m_icon.setObjectName(QStringLiteral("notificationIcon"));
    m_status = new QAction(this);
    m_status->setObjectName(QStringLiteral("statusAction"));
    m_status->setEnabled(false);
    m_menu.addAction(m_status);
    m_menu.addSeparator();
    m_open = new QAction(Text(kTextTrayOpen, kProductName), this);
    m_open->setObjectName(QStringLiteral("openAction"));
    m_open->setData(kOpenCommand);
    m_menu.addAction(m_open);
    m_connect = new QAction(QStringLiteral("Connect"), this);
    m_connect->setObjectName(QStringLiteral("connectAction"));
    m_menu.addAction(m_connect);
    m_cancel = new QAction(QStringLiteral("Cancel connecting"), this);
    m_cancel->setObjectName(QStringLiteral("cancelAction"));
    m_cancel->setVisible(false);
    m_menu.addAction(m_cancel);
    m_exit = new QAction(QStringLiteral("Exit"), this);
    m_exit->setObjectName(QStringLiteral("exitAction"));
    m_exit->setData(kExitCommand);
    m_menu.addAction(m_exit);
    connect(m_open, &QAction::triggered, this, &CTrayIcon::OpenRequested);
    connect(m_exit, &QAction::triggered, this, &CTrayIcon::ExitRequested);
    connect(m_cancel, &QAction::triggered, this, &CTrayIcon::CancelRequested);
    connect(m_connect, &QAction::triggered, this, &CTrayIcon::ConnectRequested);
    SetState(State::NotConnected);
    SetStatusLine(QStringLiteral("Not connected"));
    m_icon.setContextMenu(&m_menu);

    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A left click (Trigger); the context menu is the desktop's to show.
                if (reason == QSystemTrayIcon::Trigger) {
                    emit OpenRequested();
                }
            });
}

CTrayIcon::~CTrayIcon() {
    m_icon.hide();
}

void CTrayIcon::Add() {
    m_added = true;
    m_icon.show();
}

void CTrayIcon::Remove() {
    m_added = false;
    m_icon.hide();
}

void CTrayIcon::SetState(State state) {
    m_state = state;
    if (m_cancel != nullptr) {
        m_cancel->setVisible(state == State::Connecting);
    }
    if (m_connect != nullptr) {
        m_connect->setText(state == State::NotConnected ? QStringLiteral("Connect")
                                                        : QStringLiteral("Disconnect"));
        m_connect->setVisible(state != State::Connecting);
    }
    const int icons[] = {ResourceId::kTrayNotConnected, ResourceId::kTrayConnecting,
                         ResourceId::kTrayConnected};
    m_icon.setIcon(Resources::Icon(icons[static_cast<int>(state)]));
}

void CTrayIcon::SetStatusLine(const QString& line) {
    m_statusLine = line;
    m_status->setText(line);
    // The tooltip is cut to what the notification area keeps.
    m_icon.setToolTip((kProductName + QStringLiteral(": ") + line).left(127));
}

bool CTrayIcon::IsShown() const {
    return m_added && QSystemTrayIcon::isSystemTrayAvailable();
}
