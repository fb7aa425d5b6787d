#pragma once

#include <functional>

#include "ui/MainPage.h"

class CLogListBox;
class QAction;

// The Log page: every line written with notification during the window's life, in order. The
// list follows new lines while it is scrolled to its end and stays put while the user reads
// further up. Lines can be selected (several at once) and copied (Ctrl+A, Ctrl+C); its context
// menu has "Copy", "Select all" and "Save log as…", which writes the lines shown (secrets are
// masked before a line reaches the page) to a file of the user's choice.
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

    // The selected lines, in list order, one a line.
    QString SelectedText() const;
    // Writes every line of the page to `path`, whole or not at all (mode 0600); false with
    // `error` set when it cannot.
    bool SaveLog(const QString& path, QString* error = nullptr) const;
    // Asks for the file "Save log as…" writes to; empty when the user cancels. Tests replace it.
    std::function<QString(QWidget* owner)> m_askSavePath;

private:
    void SaveLogAs();

    CLogListBox* m_list;
    // Whether the list keeps its last line in view as lines arrive.
    bool m_follow = true;
    int m_observer = 0;
};
