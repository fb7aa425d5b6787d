#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// The Log page's lines, kept compactly: their UTF-8 text end to end in one buffer and where each
/// line ends, the text of a row made only when a view asks for it. Lines are only ever appended.
class CLogLines : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    /// Appends one line as one new row.
    void Append(QStringView line);
    int Count() const { return static_cast<int>(m_ends.size()); }
    QString Line(int row) const;

private:
    std::string m_text;            // every line's UTF-8, end to end
    std::vector<uint64_t> m_ends;  // where each line's text ends in m_text
};

/// The Log page's list: lines are only ever appended, and the horizontal extent (how far the
/// list scrolls sideways) is kept at the width of the widest line, so every line can be read
/// in full. Every row has the same size (the extent by one line's height), so a line costs at most
/// one measurement when it arrives and none when the list is shown, however many lines it holds.
class CLogListBox : public QListView {
    Q_OBJECT
public:
    explicit CLogListBox(QWidget* parent = nullptr);

    /// How many lines the list holds.
    int Count() const { return m_lines->Count(); }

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
    bool MayWiden(QStringView text);

    CLogLines* m_lines;
    int m_extent = 0;
    std::array<int, 256> m_advance{};  // -1: not measured yet
};
