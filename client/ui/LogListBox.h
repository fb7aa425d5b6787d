#pragma once

#include <QListWidget>

#include <array>

/// The Log page's list: lines are only ever appended, and the horizontal extent (how far the
/// list scrolls sideways) is kept at the width of the widest line, so every line can be read
/// in full. Every row has the same size (the extent by one line's height), so a line costs at most
/// one measurement when it arrives and none when the list is shown, however many lines it holds.
class CLogListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CLogListBox(QWidget* parent = nullptr);

    /// Appends a non-empty line (a trailing line break is not shown) and widens the extent when
    /// the line is wider than it. An empty line is ignored.
    void AddLine(const QString& line);

    /// The text width the list scrolls over, in pixels of the list's font.
    int HorizontalExtent() const { return m_extent; }
    /// The width of a line as the list draws it.
    int TextWidth(const QString& text) const;
    /// The size of every row.
    QSize RowSize() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    // Measures every line again; only a new font makes the kept extent wrong.
    void Remeasure();
    // Whether a line may be wider than the extent, judged from the sum of its characters'
    // advances (kept per character of Latin-1). Shaping (kerning, ligatures) moves a Latin line's
    // width by far less than an eighth of it, so a line whose sum stays that far under the extent
    // cannot widen it and is not measured; every other line is measured as drawn, so the extent
    // is always a measured width.
    bool MayWiden(const QString& text);

    int m_extent = 0;
    std::array<int, 256> m_advance{};  // -1: not measured yet
};
