#pragma once

#include <QListWidget>

/// The Log page's list: lines are only ever appended, and the horizontal extent (how far the
/// list scrolls sideways) is kept at the width of the widest line, so every line can be read
/// in full.
class CLogListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CLogListBox(QWidget* parent = nullptr);

    /// Appends a non-empty line (a trailing line break is not shown) and widens the extent when
    /// the line is wider than it. An empty line is ignored.
    void AddLine(const QString& line);
    /// Measures every line again and widens the extent to the widest when that is larger.
    void WidenToWidestLine();

    /// The text width the list scrolls over, in pixels of the list's font.
    int horizontalExtent() const { return m_extent; }
    /// The width of a line as the list draws it.
    int textWidth(const QString& text) const;

private:
    void applyExtent();
    QSize rowSize() const;

    int m_extent = 0;
};
