#include "ui/LogListBox.h"

#include <QEvent>
#include <QStyledItemDelegate>

namespace {

// Rows take their size from the list, not from each line, so a wider line changes one number
// instead of every row.
class UniformRowDelegate : public QStyledItemDelegate {
public:
    explicit UniformRowDelegate(CLogListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return m_list->RowSize();
    }

private:
    CLogListBox* m_list;
};

}  // namespace

int CLogLines::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

QVariant CLogLines::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= Count() ||
        (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::AccessibleTextRole)) {
        return {};
    }
    return Line(index.row());
}

QString CLogLines::Line(int row) const {
    const uint64_t begin = row == 0 ? 0 : m_ends[size_t(row) - 1];
    return QString::fromUtf8(m_text.data() + begin, qsizetype(m_ends[size_t(row)] - begin));
}

void CLogLines::Append(QStringView line) {
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    const QByteArray utf8 = line.toUtf8();
    m_text.append(utf8.constData(), size_t(utf8.size()));
    m_ends.push_back(m_text.size());
    endInsertRows();
}

CLogListBox::CLogListBox(QWidget* parent) : QListView(parent), m_lines(new CLogLines(this)) {
    setModel(m_lines);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
    setUniformItemSizes(true);
    setItemDelegate(new UniformRowDelegate(this));
    m_advance.fill(-1);
}

int CLogListBox::TextWidth(const QString& text) const {
    return fontMetrics().horizontalAdvance(text);
}

void CLogListBox::AddLine(const QString& line) {
    // A view of the line without its line end: no copy of the text is made for it.
    QStringView shown = line;
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r'))) {
        shown.chop(1);
    }
    if (shown.isEmpty()) {
        return;
    }
    m_lines->Append(shown);
    if (!MayWiden(shown)) {
        return;
    }
    const int w = TextWidth(shown.toString());
    if (w > m_extent) {
        m_extent = w;
        // The row size is read again at the next layout, which the new row has already asked
        // for; a hidden list lays out when it is shown.
        scheduleDelayedItemsLayout();
    }
}

bool CLogListBox::MayWiden(QStringView text) {
    int estimate = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u >= m_advance.size()) {
            return true;  // outside the kept table: measured
        }
        if (m_advance[u] < 0) {
            m_advance[u] = fontMetrics().horizontalAdvance(c);
        }
        estimate += m_advance[u];
    }
    return estimate + estimate / 8 + 4 >= m_extent;
}

QSize CLogListBox::RowSize() const {
    const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 4;
    return QSize(m_extent + margin, fontMetrics().height() + 2);
}

void CLogListBox::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        Remeasure();
    }
}

void CLogListBox::Remeasure() {
    m_advance.fill(-1);
    int widest = 0;
    for (int i = 0; i < Count(); ++i) {
        widest = std::max(widest, TextWidth(m_lines->Line(i)));
    }
    m_extent = widest;
    scheduleDelayedItemsLayout();
}
