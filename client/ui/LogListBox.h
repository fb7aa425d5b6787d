#pragma once

#include <QListWidget>

/// The Log page's list: lines are only ever appended, and the horizontal extent (how far the
/// list scrolls sideways) is kept at the width of the widest line, so every line can be read
/// in full. Every row has the same size (the extent by one line's height), so a line costs one
/// measurement when it arrives and none when the list is shown, however many lines it holds.
class CLogListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CLogListBox(QWidget* parent = nullptr);

    /// Appends a non-empty line (a trailing line break is not shown) and widens the extent when
    /// the line is wider than it. An empty line is ignored.
    void AddLine(const QString& line);

    /// The text width the list scrolls over, in pixels of the list's font.
    int horizontalExtent() const { return m_extent; }
    /// The width of a line as the list draws it.
    int textWidth(const QString& text) const;
    /// The size of every row.
    QSize rowSize() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    // Measures every line again; only a new font makes the kept extent wrong.
    void remeasure();

    int m_extent = 0;
};
