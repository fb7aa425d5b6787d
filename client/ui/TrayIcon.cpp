/*
 * Shows the connection state as a notification-area icon with a menu, and turns its left clicks
 * and menu choices into the OpenRequested, CancelRequested and ExitRequested signals. The
 * constructor sets the first state, then builds and connects the menu's three actions. Afterwards
 * SetState only swaps the picture, the tooltip and whether the cancel action is visible, while Add
 * and Remove show and hide the icon and record it in m_added.
 */
#include "ui/TrayIcon.h"

#include "common/Resources.h"
#include "text/Texts.h"

namespace {
const QString kProductName = QStringLiteral("QuillNET");
}

CTrayIcon::CTrayIcon(QObject* parent) : QObject(parent), m_icon(this) {
    setObjectName(QStringLiteral("trayIcon"));
    m_icon.setObjectName(QStringLiteral("notificationIcon"));
    // SetState runs here before the actions exist, so m_cancel is still null; the cancel action is
    // then created hidden to match the NotConnected state.
    SetState(State::NotConnected);

    m_open = new QAction(Text(kTextTrayOpen, kProductName), this);
    m_open->setObjectName(QStringLiteral("openAction"));
    m_open->setData(kOpenCommand);
    m_menu.addAction(m_open);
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
    // Hiding here takes the icon out of the notification area as this object goes.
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
    const struct {
        int icon;
        const char* words;
    } looks[] = {{ResourceId::kTrayNotConnected, "not connected"},
                 {ResourceId::kTrayConnecting, "connecting"},
                 {ResourceId::kTrayConnected, "connected"}};
    // The enum's value indexes this table, so its entries must stay in the order NotConnected,
    // Connecting, Connected.
    const auto& look = looks[static_cast<int>(state)];
    m_icon.setIcon(Resources::Icon(look.icon));
    // The tooltip is cut to what the notification area keeps.
    m_icon.setToolTip((kProductName + QStringLiteral(": ") + QLatin1String(look.words)).left(127));
}

bool CTrayIcon::IsShown() const {
    // m_added alone is not enough: on a desktop without a notification area an added icon is not
    // shown.
    return m_added && QSystemTrayIcon::isSystemTrayAvailable();
}
