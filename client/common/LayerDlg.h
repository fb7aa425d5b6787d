#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

/// The translucent dark sheet laid over the main window while a modal dialog runs above it:
/// black at alpha 114 of 255, with the window's rounded outline.
///
/// It is a child of the window it covers, so it needs no compositing window manager and
/// follows the window's size; it also keeps mouse input from reaching the window below.
class CLayerDlg : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAlpha = 114;

    /// Covers `window` (its whole client area) and shows itself.
    explicit CLayerDlg(QWidget* window);

    int RenderCount() const { return m_renderCount; }

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Follow();

    QPointer<QWidget> m_window;
    QImage m_sheet;
    int m_renderCount = 0;
};
