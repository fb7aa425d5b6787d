#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

/// The client's icon in the notification area: its picture and tooltip show the connection
/// state ("QuillNET: connected", "QuillNET: connecting", "QuillNET: not connected"), a left
/// click asks for the window, and a menu with "Open QuillNET", "Cancel connecting" (only while
/// connecting) and "Exit". The icon and the menu's actions are its children, named
/// "notificationIcon", "openAction", "cancelAction" and "exitAction".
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

private:
    QSystemTrayIcon m_icon;
    QMenu m_menu;
    QAction* m_open = nullptr;
    QAction* m_exit = nullptr;
    QAction* m_cancel = nullptr;
    bool m_added = false;
    State m_state = State::NotConnected;
};
