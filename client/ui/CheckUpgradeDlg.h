#pragma once

#include <QLabel>
#include <QScrollArea>

#include "account/UpgradeInfo.h"
#include "common/ImageButton.h"
#include "common/SkinDialog.h"

/// The new-version dialog: the new version's title, a picture, the release note and either
/// "Later" and "Upgrade", or, when the upgrade is forced, one wide "Upgrade". exec() returns
/// IDOK when the user accepted and IDCANCEL for "Later" or a closed window; Enter and Escape
/// do nothing.
class CCheckUpgradeDlg : public CSkinDialog {
    Q_OBJECT
public:
    enum ControlId {
        kUpgradeId = 1,
        kLaterId = 2,
        kTitleId = 1051,
        kPictureId = 1052,
        kNoteId = 1053,
        kForcedUpgradeId = 1054,
    };

    explicit CCheckUpgradeDlg(const UpgradeInfo& info, QWidget* owner = nullptr);

    CImageButton* UpgradeButton() const { return m_upgrade; }
    CImageButton* LaterButton() const { return m_later; }
    CImageButton* ForcedUpgradeButton() const { return m_forcedUpgrade; }
    QLabel* TitleLabel() const { return m_title; }
    QLabel* NoteLabel() const { return m_note; }
    /// The note's box: the note wraps to its width and scrolls when it is taller.
    QScrollArea* NoteArea() const { return m_noteArea; }
    QLabel* Picture() const { return m_picture; }

protected:
    void OnInitDialog() override;
    void OnCommand(int id) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void StyleButton(CImageButton* button, QSize device, bool accept);

    UpgradeInfo m_info;
    CImageButton* m_upgrade = nullptr;
    CImageButton* m_later = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_picture = nullptr;
    QLabel* m_note = nullptr;
    QScrollArea* m_noteArea = nullptr;
    CImageButton* m_forcedUpgrade = nullptr;
    QFont m_buttonFont;
};
