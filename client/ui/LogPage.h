#pragma once

#include "ui/MainPage.h"

class CLogListBox;

// The Log page: every line written with notification during the window's life, in order.
class CLogPage : public CMainPage {
    Q_OBJECT
public:
    explicit CLogPage(CSkinDialog& window);
    ~CLogPage() override;

    QString Title() const override;
    void Place() override;
    void InitFonts(const MainFonts& fonts) override;
    void InitColours() override;
    void ShowGroup(bool show) override;
    void Paint(QPainter& painter, const UiScale& scale, const QSize& device,
               const QRegion& dirty) override;

    // From here on the list receives the log's notified lines; StopObserving ends that before
    // the window goes.
    void Observe();
    void StopObserving();

private:
    CLogListBox* m_list;
    int m_observer = 0;
};
