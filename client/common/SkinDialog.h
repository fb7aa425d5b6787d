#pragma once

#include <QDialog>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QVector>

#include "common/UiScale.h"

class CImageButton;

/// Base of every dialog of the client: frameless, a rounded 6 × 6 outline, a flat background in
/// one of five layouts rendered once per size, small image buttons in the top right corner in
/// place of the caption buttons, and dragging by any free part of the surface.
///
/// Derived dialogs build their controls in OnInitDialog after calling the base's, which runs
/// once before the dialog is first shown (or when EnsureInitialized() is called). Commands of
/// buttons reach OnCommand(); the results of exec() are IDOK and IDCANCEL.
class CSkinDialog : public QDialog {
    Q_OBJECT
public:
    enum Layout { Sidebar = 0, Banner = 1, Titled = 2, Plain = 3, PlainSecond = 4 };
    enum StyleFlag : quint32 {
        CloseButton = 1,
        MinimizeButton = 2,
        AboutButton = 8,
        NoEffect = 16,  // carried by most dialogs' flags; creates nothing
        AltCloseButton = 256,
    };
    enum Command { IDOK = 1, IDCANCEL = 2, ID_SKIN_MINIMIZE = 46023, ID_SKIN_ABOUT = 46024 };

    /// `templateUnits` is the dialog's size in dialog units; `layout` 0 to 4; `styleFlags` the
    /// title buttons to create.
    CSkinDialog(QSize templateUnits, int layout, quint32 styleFlags, QWidget* owner = nullptr);
    ~CSkinDialog() override;

    double ScaleX() const { return m_scale.x; }
    double ScaleY() const { return m_scale.y; }
    const UiScale& DialogScale() const { return m_scale; }
    int SkinLayout() const { return m_layout; }
    quint32 StyleFlags() const { return m_styleFlags; }

    int TitleButtonCount() const { return m_titleButtons.size(); }
    CImageButton* TitleButton(int i) const { return m_titleButtons.value(i); }

    /// The font layout 2 draws the caption in; the derived dialog sets it before the first paint.
    void SetTitleFont(const QFont& font) { m_titleFont = font; }
    QFont TitleFont() const { return m_titleFont; }

    /// Runs OnInitDialog once if it has not run yet.
    void EnsureInitialized();
    bool IsInitialized() const { return m_initialized; }

    /// A rectangle of the dialog template in widget coordinates.
    QRect DialogRect(int x, int y, int w, int h) const;

    /// How many times the background has been rendered (it is rendered once per size).
    int BackgroundRenderCount() const { return m_renderCount; }
    /// The background as last rendered, in device pixels.
    QImage Background() const { return m_background; }

    /// The client area in device pixels.
    QSize DeviceSize() const;
    /// The radius of the window's rounded corners in device pixels: 3 design pixels, scaled.
    int CornerRadius() const;
    /// The window's outline (its mask) in widget coordinates: a rectangle with corners of
    /// CornerRadius() device pixels.
    QRegion Outline() const;

    /// Ends the dialog with IDOK / IDCANCEL (Escape and the window's close end with IDCANCEL).
    void accept() override;
    void reject() override;

signals:
    /// A command of a button of this dialog, before OnCommand handles it.
    void CommandIssued(int id);

protected:
    /// Computes the scale, creates the title buttons and sets the outline. Derived dialogs call
    /// it first in their own OnInitDialog.
    virtual void OnInitDialog();
    /// IDOK and IDCANCEL end the dialog with that result, ID_SKIN_MINIMIZE minimises it; other
    /// commands do nothing here.
    virtual void OnCommand(int id);
    /// Connects a button's clicks to OnCommand with an ID.
    void BindCommand(CImageButton* button, int id);

    void setVisible(bool visible) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

    /// The keyboard's tab order, set once the dialog is initialised: by default the focusable
    /// controls from top to bottom, left to right within a row.
    virtual QList<QWidget*> TabOrder() const;

    /// Renders the layout's background, separators, frame and panel in device pixels.
    virtual void RenderBackground(QPainter& p, const QSize& device);

private:
    void CreateTitleButtons();
    /// Before the first show, a dialog with an owner window stands centred on it (within the
    /// owner's screen).
    void CentreOnOwner();
    void UpdateOutline();
    void DrawFrame(QPainter& p, const QSize& device) const;
    void Issue(int id);

    UiScale m_scale;
    QSize m_templateUnits;
    int m_layout;
    quint32 m_styleFlags;
    QFont m_titleFont;
    QVector<CImageButton*> m_titleButtons;
    QImage m_separator;
    QImage m_background;
    QSize m_backgroundSize;
    int m_renderCount = 0;
    bool m_initialized = false;
    bool m_dragging = false;
    QPoint m_dragOffset;
};
