#pragma once

#include <QImage>
#include <QLineEdit>
#include <QRgb>

#include "common/Palette.h"
#include "common/UiScale.h"

/// The client's single-line text field: a rounded box with an optional icon cell on the left
/// (separated from the text by a thin vertical line), a vertically centred text area, a grey
/// cue text while the field is empty and unfocused, and a green border with a pale two-pixel
/// glow while it has the focus or holds text.
///
/// The cue is painted over the empty field, never held as its text: text() is always what the
/// user typed (or the saved value), and the cue shows from its first character, elided at its
/// end when the field is too narrow. Lengths are device pixels.
class CImageEdit : public QLineEdit {
    Q_OBJECT
public:
    static constexpr QRgb kCueGrey = Palette::kQuietText;

    explicit CImageEdit(QWidget* parent = nullptr);

    /// Text margin trunc(3 · scale); icon size 16, 24 or 32 by the scale's size class.
    void SetScale(double scale);
    /// Loads the idle and active icons; an unknown number leaves that icon empty.
    void SetIcons(int normalIconId, int focusIconId);

    /// Sets the cue text, shown grey while the field is empty and unfocused.
    void SetCue(const QString& cue);
    /// Fills in a saved value; an empty value leaves the field empty, with its cue and idle look.
    void SetValue(const QString& value);
    /// Lays the text area out again after the owner changed the fields (size, font, icon).
    void FrameChanged();

    /// Whether the cue is painted now: the field is empty and does not have the focus.
    bool ShowingCue() const { return text().isEmpty() && !hasFocus(); }
    QString CueText() const { return m_cueText; }
    /// The look painted now: active with the focus or with text, idle otherwise.
    bool IsActiveLook() const { return hasFocus() || !text().isEmpty(); }
    int TextMargin() const { return m_textMargin; }
    int IconSize() const { return m_iconSize; }
    /// The text area (where the text is laid out) in device pixels of the control.
    QRect TextArea() const;

    // Fields the owners set directly.
    bool m_hasIcon = true;
    bool m_glow = true;
    QRgb m_background = 0xF5FAFF;
    QRgb m_normalBorder = Palette::kFieldBorder;
    QRgb m_focusBorder = Palette::kPanelGreen;
    QRgb m_glowColor = 0xE8F4F0;
    QRgb m_textColor = 0x343A40;
    QRgb m_separatorColor = 0xC8D4E1;
    int m_cornerSize = 7;

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void ApplyColors();
    void UpdateCue();
    void DrawBox(QPainter& p, const QRect& box);

    QString m_cueText;
    int m_textMargin = 3;
    int m_iconSize = 16;
    QImage m_normalIcon;
    QImage m_focusIcon;
    // The pens keep the colours the fields had when the control was made.
    QRgb m_glowPen;
    QRgb m_separatorPen;
    QRect m_textArea;
};
