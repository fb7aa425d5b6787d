#pragma once

#include <memory>
#include <vector>

#include "account/AccountMessages.h"
#include "ui/MainPage.h"

class CImageButton;
class QCheckBox;
class CImageEdit;
class CWorker;

// The Setting page: the old, new and confirmation password fields and "Save Changes", which
// checks the fields and sends the change to the orchestrator. Its outcome goes to the window's
// notice bar. Below them, "Start QuillNET when I log in": the user's XDG autostart entry for
// this program, shown as the file is each time the page opens.
class CSettingPage : public CMainPage {
    Q_OBJECT
public:
    explicit CSettingPage(CSkinDialog& window);
    ~CSettingPage() override;

    QString Title() const override;
    void Place() override;
    void InitFonts(const MainFonts& fonts) override;
    void InitButtons(const MainFonts& fonts) override;
    void InitEdits(const MainFonts& fonts) override;
    void InitColours() override;
    void ShowGroup(bool show) override;
    void Paint(QPainter& painter, const UiScale& scale, const QSize& device,
               const QRegion& dirty) override;

    CImageButton* SaveButton() const { return m_save; }

    // "Save Changes": the field checks, then the request on a worker of its own.
    void Save();
    void EmptyFields();

    // The start-at-login box shows whether the autostart entry is there and on.
    void ShowAutostartState();

signals:
    // The notice bar shows `text` in `style` (0 error, 3 success), or hides.
    void NoticeRequested(const QString& text, int style);
    void NoticeHidden();

private:
    void OnResult(const WorkerMessage& message);
    // Writes or removes the autostart entry; a failure is shown and the box shows the file.
    void SetAutostart(bool on);

    QLabel* m_captions[3];
    CImageEdit* m_fields[3];
    CImageButton* m_save;
    QCheckBox* m_autostart;
    std::vector<std::unique_ptr<CWorker>> m_workers;
};
