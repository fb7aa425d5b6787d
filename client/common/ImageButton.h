#pragma once

#include <QImage>
#include <QPoint>
#include <QPushButton>
#include <QRgb>
#include <QSize>
#include <QStringList>
#include <QVector>

#include "common/Palette.h"
#include "common/UiScale.h"

/// The client's owner-drawn button: a flat or rounded coloured rectangle with an optional image
/// per state, an optional text and border, a hover state, and a focus rectangle only when the
/// focus came from the keyboard.
///
/// Colour fields take Palette::kNoColor for "none". A button without a normal background shows
/// its parent's painting through. All lengths (rectangles, sizes, offsets, corner) are device
/// pixels; geometry is converted to widget coordinates with the button's display scale.
class CImageButton : public QPushButton {
    Q_OBJECT
public:
    enum State { Normal = 0, Hover = 1, Pressed = 2, Disabled = 3 };

    explicit CImageButton(QWidget* parent = nullptr, int controlId = 0);

    int ControlId() const { return m_controlId; }
    void SetControlId(int id) { m_controlId = id; }

    /// Empties the image list and sizes it to the rectangle (device pixels, parent coordinates);
    /// moves and sizes the button there unless keep window size is set.
    void SetRect(const QRect& deviceRect);
    /// The same with a size; the button keeps its position.
    void SetSize(int width, int height);
    /// SetRect with a rectangle of the given size centred in the button's current rectangle.
    void SetSizeCentered(int width, int height);
    /// Stores the image offset; only with keep window size set and a point inside the button.
    bool SetImageOffset(int x, int y);
    /// Appends an icon resource scaled to the image size; returns its index, -1 if the icon
    /// is unknown (the list is unchanged then).
    int AddIcon(int iconId);
    /// Replaces image 0 with an icon resource (appends when the list is empty); false if unknown.
    bool ReplaceIcon(int iconId);
    /// Appends an image scaled to the image size; returns its index.
    int AddImage(const QImage& image);

    /// The state DrawItem paints in now (forced pressed, disabled, pressed, hover, normal).
    State DrawState() const;
    /// The image drawn for a state: the state's index, or the last image.
    int ImageIndexFor(State state) const;
    int ImageCount() const { return m_images.size(); }
    QSize ImageSize() const { return m_imageSize; }
    QPoint ImageOffset() const { return m_imageOffset; }
    bool IsHovering() const { return m_hover; }
    bool HasMouseFocus() const { return m_mouseFocus; }
    /// Whether the focus rectangle is drawn now.
    bool ShowsFocusRect() const { return m_tabStop && m_focused && !m_mouseFocus; }

    // Fields the owners set directly (see the data model of the button).
    QRgb m_borderColor = Palette::kNoColor;
    QRgb m_normalBg = Palette::kNoColor;
    QRgb m_pressedBg = Palette::kNoColor;
    QRgb m_hoverBg = Palette::kNoColor;
    QRgb m_textColor = 0x000000;
    QRgb m_disabledBg = Palette::kNoColor;
    bool m_tabStop = false;
    bool m_keepWindowSize = false;
    bool m_customTextColor = false;
    bool m_rounded = false;
    bool m_drawImages = true;
    bool m_forcedPressed = false;
    bool m_centerText = true;
    /// Added to the text rectangle's top-left corner only (the bottom-right corner stays).
    QPoint m_textOffset;
    int m_cornerSize = 8;

    /// Texts the button may show besides its present one (a text that changes as it works);
    /// the text font is sized so the widest of them fits, and keeps its size as they change.
    QStringList m_fitTexts;

    /// The rectangle the text is laid out in, in device pixels of the button: the button
    /// less its text offset and, for left-aligned text with an image to its right, up to the
    /// image.
    QRect TextRect() const;
    /// The font the text is drawn in: the button's font, made smaller only as far as needed
    /// for the text (and every fit text) to show whole in TextRect().
    QFont TextFont() const;

    /// Takes the tab-stop flag from the focus policy, as binding a template control does.
    void TakeTabStopFromStyle();
    UiScale Scale() const { return UiScale::Of(this); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    bool hitButton(const QPoint& pos) const override;

    /// Paints the button in device pixels (the painter is set up for them).
    virtual void DrawItem(QPainter& p, const QRect& item);

private:
    QRgb BackgroundFor(State state) const;

    int m_controlId = 0;
    QVector<QImage> m_images;
    QSize m_imageSize;
    QPoint m_imageOffset;
    bool m_focused = false;
    bool m_mouseFocus = false;
    bool m_hover = false;
};
