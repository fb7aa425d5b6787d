#pragma once

#include <QAbstractListModel>
#include <QListView>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/// The Log page's lines, kept compactly: their UTF-8 text end to end in one buffer and where each
/// line ends, the text of a row made only when a view asks for it. Lines are only ever appended.
/// A line is kept at once; the views hear of the lines that came during one turn of the event
/// loop together, as one insertion of rows, when control returns to the loop (or when Announce
/// is called).
class CLogLines : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    /// Keeps one line; it becomes a row at the next Announce.
    void Append(QStringView line);
    /// Makes every kept line a row the views know of.
    void Announce();
    /// How many lines are kept (rows, and lines still to be announced).
    int Count() const { return static_cast<int>(m_ends.size()); }
    QString Line(int row) const;

private:
    std::string m_text;            // every line's UTF-8, end to end
    std::vector<uint64_t> m_ends;  // where each line's text ends in m_text
    int m_rows = 0;                // lines the views know of as rows
    bool m_announcing = false;     // an Announce is queued
};

/// The Log page's list: lines are only ever appended, and the horizontal extent (how far the
/// list scrolls sideways) is kept at the width of the widest line, so every line can be read
/// in full. Every row has the same size (the extent by one line's height), so a line costs at most
/// one measurement when it arrives and none when the list is shown, however many lines it holds.
class CLogListBox : public QListView {
    Q_OBJECT
public:
    explicit CLogListBox(QWidget* parent = nullptr);

    /// How many lines the list holds; lines added in this turn of the event loop become rows
    /// first.
    int Count() const {
        m_lines->Announce();
        return m_lines->Count();
    }

    /// Appends a non-empty line (a trailing line break is not shown) and widens the extent when
    /// the line is wider than it. An empty line is ignored.
    void AddLine(const QString& line);

    /// The text width the list scrolls over, in pixels of the list's font.
    int HorizontalExtent() const { return m_extent; }
    /// The width of a line as the list draws it.
    int TextWidth(const QString& text) const;
    /// The size of every row.
    QSize RowSize() const;
    /// How many lines were measured as drawn when they arrived (the rest were judged unable to
    /// widen the extent from their estimate).
    int MeasuredLines() const { return m_measured; }

protected:
    void changeEvent(QEvent* event) override;

private:
    // Measures every line again; only a new font makes the kept extent wrong.
    void Remeasure();
    // Whether a line may be wider than the extent, judged from an estimate of its width: the sum
    // of its characters' advances and of the kerning of each neighbouring pair, each measured
    // once and kept (1/64 px) for printable Latin-1. With pairs counted, what shaping still
    // changes (ligatures of three letters, rounding) moves a line by a pixel or two, so a line
    // whose estimate stays a 32nd and 4 px under the extent cannot widen it and is not
    // measured; every other line (and every line with another character) is measured as drawn,
    // so the extent is always a measured width.
    bool MayWiden(QStringView text);
    // Whether a character's advance and pairs are kept: printable Latin-1 without the soft
    // hyphen, which shaping hides between letters.
    static bool Kept(char16_t u) {
        return (u >= 0x20 && u < 0x7f) || (u >= 0xa0 && u <= 0xff && u != 0xad);
    }
    int Advance(char16_t u);
    int Kerning(char16_t a, char16_t b);

    CLogLines* m_lines;
    int m_extent = 0;
    int m_measured = 0;
    std::array<int, 256> m_advance{};  // 1/64 px; -1: not measured yet
    std::vector<int16_t> m_kerning;    // 256 x 256 pairs, 1/64 px; kUnknown: not measured yet
};
