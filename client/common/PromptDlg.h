#pragma once

#include <QLabel>

#include "common/ImageButton.h"
#include "common/SkinDialog.h"

/// The texts the prompt shows; the defaults are the sign-out question.
struct PromptTexts {
    QString caption = QStringLiteral("Sign out");
    QString question = QStringLiteral("Do you want to sign out ?");
    QString confirm = QStringLiteral("Confirm");
    QString cancel = QStringLiteral("Cancel");
};

/// The client's confirmation box: a grey title band with the caption, the question, a thin
/// line and two buttons, a green Confirm and a light grey Cancel. exec() returns IDOK when the
/// user confirms and IDCANCEL for Cancel, the title-bar close button, Escape or the window's
/// close.
class CPromptDlg : public CSkinDialog {
    Q_OBJECT
public:
    static constexpr int kQuestionId = 1049;

    using Texts = PromptTexts;
    explicit CPromptDlg(QWidget* owner = nullptr, Texts texts = Texts());

    CImageButton* OkButton() const { return m_ok; }
    CImageButton* CancelButton() const { return m_cancel; }
    QLabel* QuestionLabel() const { return m_question; }
    /// The y of the line between question and buttons, in device pixels.
    int SeparatorY() const;

protected:
    void OnInitDialog() override;
    void RenderBackground(QPainter& p, const QSize& device) override;

private:
    Texts m_texts;
    CImageButton* m_ok = nullptr;
    CImageButton* m_cancel = nullptr;
    QLabel* m_question = nullptr;
};
