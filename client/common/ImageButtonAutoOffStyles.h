#pragma once

#include <QTimer>

#include "common/ImageButton.h"

/// The notice bar: a hidden button at the top of a dialog that, when told to show a text,
/// sizes itself to the text, centres itself horizontally and takes one of four styles
/// (0 error, 1 warning, 2 information, 3 success) with a matching icon. Styles 1 to 3 hide it
/// again after 4000 ms; style 0 stays until its owner hides it, and does not stop a timer that
/// an earlier notice started.
class CImageButtonAutoOffStyles : public CImageButton {
    Q_OBJECT
public:
    enum Style { Error = 0, Warning = 1, Information = 2, Success = 3 };
    static constexpr int kAutoOffMs = 4000;

    explicit CImageButtonAutoOffStyles(QWidget* parent = nullptr, int controlId = 0);

    /// Sets the bar up for the owner's display scale and hides it. Called once by the owner
    /// after the bar has its parent.
    void PrepareNotice(double scaleX, double scaleY);
    /// Applies a style's colours and icon; a style outside 0 to 3 changes nothing.
    void SetNoticeStyle(int style);
    /// Shows a text in a style, sized and placed for it; styles 1 to 3 (re)start the timer.
    void ShowNotice(const QString& text, int style);

    int NoticeStyle() const { return m_style; }
    bool AutoOffTimerActive() const { return m_timer.isActive(); }
    /// What the timer does when it fires: stops itself and hides the bar.
    void OnAutoOffTimer();

private:
    QFont m_font;
    int m_parentWidth = 0;
    double m_scaleX = 1.0;
    double m_scaleY = 1.0;
    int m_style = Error;
    QTimer m_timer;
};
