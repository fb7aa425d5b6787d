#pragma once

#include <QLabel>

#include "common/Hyperlink.h"
#include "common/ImageButton.h"
#include "common/Palette.h"
#include "common/SkinDialog.h"

/// The privacy-policy consent dialog: a short statement, a link to the full policy and an
/// "Accept" button. exec() returns IDOK when the user accepted and IDCANCEL when the window was
/// closed; recording the answer is the caller's part.
class CPrivacyPolicyDlg : public CSkinDialog {
    Q_OBJECT
public:
    enum ControlId {
        kAcceptId = 1,
        kPictureId = 1056,
        kTitleId = 1057,
        kStatementId = 1059,
        kLeadInId = 1061,
        kLinkId = 1060,
    };
    static constexpr QRgb kStatementGrey = Palette::kQuietText;

    explicit CPrivacyPolicyDlg(QWidget* owner = nullptr);

    CImageButton* AcceptButton() const { return m_accept; }
    QLabel* Picture() const { return m_picture; }
    QLabel* TitleLabel() const { return m_title; }
    QLabel* StatementLabel() const { return m_statement; }
    QLabel* LeadInLabel() const { return m_leadIn; }
    CHyperlink* Link() const { return m_link; }

protected:
    void OnInitDialog() override;

private:
    CImageButton* m_accept = nullptr;
    QLabel* m_picture = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_statement = nullptr;
    QLabel* m_leadIn = nullptr;
    CHyperlink* m_link = nullptr;
};
