#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

/// The client's icon in the notification area: its picture shows the connection state and its
/// tooltip the window's status line ("QuillNET: Connected"), a left click asks for the window,
/// and a menu with the status line (not a command), "Open QuillNET", "Connect" (idle) or
/// "Disconnect" (connected or reconnecting), "Cancel connecting" (only while connecting) and
/// "Exit". The icon and the menu's actions are its children, named "notificationIcon",
/// "statusAction", "openAction", "connectAction", "cancelAction" and "exitAction".
class CTrayIcon : public QObject {
    Q_OBJECT
public:
    static constexpr int kOpenCommand = 32774;
    static constexpr int kExitCommand = 32775;

    explicit CTrayIcon(QObject* parent = nullptr);
    ~CTrayIcon() override;

    /// Puts the icon into the notification area (again); harmless when it is there already.
    void Add();
    /// Takes it out.
    void Remove();
    /// Whether the icon has been added and not removed.
    bool IsAdded() const { return m_added; }
    /// Whether the desktop shows it: added, and the desktop has a notification area.
    bool IsShown() const;

    enum class State { NotConnected, Connecting, Connected };
    /// Shows the connection state in the picture and the tooltip.
    void SetState(State state);
    /// Shows the window's status line in the menu and the tooltip.
    void SetStatusLine(const QString& line);
    State CurrentState() const { return m_state; }
    QIcon Icon() const { return m_icon.icon(); }
    QString ToolTip() const { return m_icon.toolTip(); }

signals:
    /// A left click or the menu's "Open".
    void OpenRequested();
    /// The menu's "Exit".
    void ExitRequested();
    /// The menu's "Cancel connecting", shown while connecting.
    void CancelRequested();
    /// The menu's "Connect" or "Disconnect".
    void ConnectRequested();

private:
    void ShowStatus();

    QSystemTrayIcon m_icon;
    QMenu m_menu;
    QAction* m_open = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_cancel = nullptr;
    QAction* m_status = nullptr;
    QAction* m_connect = nullptr;
    QString m_statusLine;
    bool m_added = false;
    State m_state = State::NotConnected;
};
