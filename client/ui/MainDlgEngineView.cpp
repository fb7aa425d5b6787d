// What the connection engine shows in the main window: the Connect button, the notice bar in
// the title row, the clock and rates on the Home page, the tray's look and the desktop
// announcements while the window is out of sight.
#include <QFontMetrics>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "common/Announcer.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "ui/DesktopNotifier.h"
#include "ui/HomePage.h"
#include "ui/MainDlg.h"
#include "ui/MainPage.h"
#include "ui/TrayIcon.h"

// What the engine shows ---------------------------------------------------------------

void CMainDlg::SetConnectButtonLook(ConnectButtonLook look, const QString& text) {
    m_home->SetConnectButtonLook(look, text);
    m_look = look;
}

void CMainDlg::OnEngineState(ConnectionState state) {
    using S = ConnectionState;
    // A lost tunnel goes from connected to idle and at once (in the same turn of the event
    // loop) to connecting again, as the engine reconnects; a stop stays idle.
    if (m_engineState == S::Connected && state == S::Idle) {
        m_justDropped = true;
        QTimer::singleShot(0, this, [this] { m_justDropped = false; });
    }
    if (m_justDropped && state == S::Connecting) {
        m_justDropped = false;
        m_tunnelLost = true;
        Announce(QStringLiteral("Connection lost"),
                 QStringLiteral("The secure tunnel went down. QuillNET is reconnecting."));
    } else if (state == S::Connected && m_tunnelLost) {
        m_tunnelLost = false;
        Announce(QStringLiteral("Reconnected"), QStringLiteral("The secure tunnel is up again."));
    } else if (state == S::Idle && !m_justDropped) {
        m_tunnelLost = false;
    }
    // "QuillNET is connected" is no longer true once the connection has gone.
    if (m_engineState == S::Connected && state != S::Connected && m_notice->isVisible() &&
        m_notice->NoticeStyle() == CImageButtonAutoOffStyles::Success) {
        HideNotice();
    }
    m_engineState = state;
    m_facts.state = state;
    m_facts.reconnecting = m_tunnelLost || state == S::Waiting || state == S::Sleeping;
    if (state == S::Connecting || state == S::Connected) {
        m_facts.failure.clear();
    }
    StatusChanged();
}

void CMainDlg::RouteStateChanged(RouteState state) {
    m_facts.routes = state;
    StatusChanged();
}

void CMainDlg::ConnectStepChanged(ConnectStep step) {
    m_facts.step = step;
    StatusChanged();
}

void CMainDlg::StatusChanged() {
    if (m_statusPending) {
        return;
    }
    m_statusPending = true;
    QTimer::singleShot(0, this, [this] {
        m_statusPending = false;
        ShowStatus();
    });
}

void CMainDlg::ShowStatus() {
    const HomeStatus status = Status();
    m_home->ShowStatus(status);
    if (m_tray) {
        using S = ConnectionState;
        const S state = m_facts.state;
        m_tray->SetState(state == S::Connected ? CTrayIcon::State::Connected
                         : state == S::Connecting || state == S::Waiting
                             ? CTrayIcon::State::Connecting
                             : CTrayIcon::State::NotConnected);
        m_tray->SetStatusLine(status.line);
    }
    if (status.line != m_statusTold) {
        m_statusTold = status.line;
        if (m_announcer) {
            m_announcer->Announce(status.line);
        }
    }
    emit ConnectionStatusChanged();
}

bool CMainDlg::UserSeesWindow() const {
    return isVisible() && !isMinimized();
}

void CMainDlg::Announce(const QString& summary, const QString& body) {
    if (!UserSeesWindow() && m_notifier) {
        m_notifier->Notify(summary, body);
    }
}

void CMainDlg::SetConnectButtonText(const QString& text) {
    m_home->SetConnectButtonText(text);
}

void CMainDlg::ShowNotice(const QString& text, NoticeStyle style) {
    if (style == NoticeStyle::Error && m_engineState == ConnectionState::Idle) {
        // The attempt ended: the status line tells why until the next one starts.
        m_facts.failure = text;
        StatusChanged();
    }
    Notice(text, static_cast<int>(style));
    // While the window is hidden, the engine's outcome is heard from the desktop: a reconnect
    // on its way, and an attempt that failed for good.
    if (style == NoticeStyle::Error && m_look != ConnectButtonLook::Connected) {
        Announce(QStringLiteral("QuillNET could not connect"), text);
    } else if (style == NoticeStyle::Information && m_tunnelLost) {
        Announce(QStringLiteral("Reconnecting"), text);
    }
}

void CMainDlg::Notice(const QString& text, int style) {
    m_notice->ShowNotice(text, style);
    PlaceNotice();
}

// The notice lies in the title row, between the page title and the title buttons, and never
// covers either: a notice too wide for the room beside the title takes the title's place
// while it shows (the title comes back with the notice's end); one wider than the whole row
// is drawn in a smaller font.
void CMainDlg::PlaceNotice() {
    const UiScale s = UiScale::Of(this);
    const int gap = s.Dx(6);
    int right = s.ToDevice(width()) - gap;
    for (int i = 0; i < TitleButtonCount(); ++i) {
        right = std::min(right, s.ToDevice(TitleButton(i)->x()) - gap);
    }
    const int rowLeft = s.Dx(kPanelWidth) + gap;
    int left = rowLeft;
    CMainPage* page = ShownPage();
    const bool titled = page && !page->Title().isEmpty();
    if (titled) {
        const int titleEnd =
            s.ToDevice(m_title->x()) +
            s.ToDevice(QFontMetrics(m_title->font()).horizontalAdvance(m_title->text()));
        left = titleEnd + gap;
    }
    QRect bar = s.ToDevice(m_notice->geometry());
    if (bar.width() > right - left) {
        left = rowLeft;
        m_title->setVisible(false);
    } else if (titled) {
        m_title->setVisible(true);
    }
    bar.setWidth(std::min(bar.width(), right - left));
    bar.moveLeft(left + (right - left - bar.width()) / 2);
    m_notice->setGeometry(s.ToWidget(bar));
    // A text too long for one line at a readable size wraps: the bar grows downwards to hold
    // every line.
    const QFontMetricsF metrics(m_notice->TextFont());
    const qreal room = m_notice->TextRect().width() / s.dpr;
    if (room > 0 && metrics.horizontalAdvance(m_notice->text()) > room) {
        const qreal textHeight =
            metrics.boundingRect(QRectF(0, 0, room, 1e6), Qt::TextWordWrap, m_notice->text())
                .height();
        const int needed = static_cast<int>(std::ceil(textHeight * s.dpr)) + s.Dy(10);
        bar.setHeight(std::max(bar.height(), needed));
        m_notice->setGeometry(s.ToWidget(bar));
    }
}

void CMainDlg::HideNotice() {
    m_notice->hide();
}

void CMainDlg::OnNoticeHidden() {
    CMainPage* page = ShownPage();
    if (page && !page->Title().isEmpty()) {
        m_title->setVisible(true);
    }
}

void CMainDlg::StartClock() {
    m_home->StartClock(ShownPage() == m_home);
}

void CMainDlg::StopClock() {
    m_home->StopClock();
}

void CMainDlg::ShowRates(const RateDisplay& rates) {
    m_home->ShowRates(rates);
}
