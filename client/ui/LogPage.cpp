/*
 * Builds the Log page: one list on the content area, styled with body text on the content brush,
 * with a rule drawn under the title. Observe registers one log observer that queues each notified
 * line to the list. StopObserving removes that observer, and the destructor calls it so no line
 * reaches a destroyed page.
 */
#include "ui/LogPage.h"

#include <QLabel>

#include "common/Palette.h"
#include "common/SkinDialog.h"
#include "core/Log.h"
#include "text/Texts.h"
#include "ui/LogListBox.h"

CLogPage::CLogPage(CSkinDialog& window) : CMainPage(window, "logPage") {
    m_list = Add(new CLogListBox(&window), "logList");
    SetGroup({m_list});
}

CLogPage::~CLogPage() {
    StopObserving();
}

QString CLogPage::Title() const {
    return Text(kTextLog);
}

void CLogPage::Place() {
    PlaceAll({{m_list, 125, 39, 265, 183}});
}

void CLogPage::InitFonts(const MainFonts& fonts) {
    m_list->setFont(fonts.f15);
}

void CLogPage::InitColours() {
    SetTextColour(m_list, Palette::kBodyText);
    // The list draws on the light content brush.
    QPalette pal = m_list->palette();
    pal.setColor(QPalette::Base, Palette::Color(Palette::kContent));
    m_list->setPalette(pal);
    m_list->setFrameShape(QFrame::NoFrame);
}

void CLogPage::ShowGroup(bool show) {
    SetGroupVisible(show);
}

void CLogPage::Paint(QPainter& painter, const UiScale& s, const QSize& device, const QRegion&) {
    // The rule runs from the panel's right edge to the window's right edge, at a scaled height of
    // 40.
    Rule(painter, s.Dx(kPanelWidth), device.width(), s.Dy(40));
}

void CLogPage::Observe() {
    // A second Observe keeps the registered observer, so each line is added once.
    if (m_observer) {
        return;
    }
    // The observer runs with the log lock held on any thread: it only queues a copy to the list.
    m_observer = AddLogObserver([list = m_list](const QString& line) {
        QMetaObject::invokeMethod(
            list, [list, line] { list->AddLine(line); }, Qt::QueuedConnection);
    });
}

void CLogPage::StopObserving() {
    if (m_observer) {
        RemoveLogObserver(m_observer);
        // Zero marks that no observer is registered, so Observe can register again and a repeated
        // StopObserving does nothing.
        m_observer = 0;
    }
}
