#include "ui/LogListBox.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QStringEncoder>
#include <QStyledItemDelegate>

#include <algorithm>
#include <climits>

namespace {

constexpr int16_t kUnknownKerning = INT16_MIN;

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
    return parent.isValid() ? 0 : m_rows;
}

QVariant CLogLines::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows ||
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
    // Encoded straight into the buffer, no text made on the way. The room asked for is the
    // line's UTF-8 length (a surrogate pair counts six bytes, not four), so the buffer grows as
    // it would by appending.
    size_t room = size_t(line.size());
    for (const QChar c : line) {
        room += size_t(c.unicode() >= 0x80) + size_t(c.unicode() >= 0x800);
    }
    QStringEncoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const size_t at = m_text.size();
    m_text.resize(at + room);
    char* end = utf8.appendToBuffer(m_text.data() + at, line);
    m_text.resize(size_t(end - m_text.data()));
    m_ends.push_back(m_text.size());
    if (!m_announcing) {
        m_announcing = true;
        QMetaObject::invokeMethod(this, &CLogLines::Announce, Qt::QueuedConnection);
    }
}

void CLogLines::Announce() {
    m_announcing = false;
    const int count = Count();
    if (m_rows == count) {
        return;
    }
    beginInsertRows(QModelIndex(), m_rows, count - 1);
    m_rows = count;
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
    ++m_measured;
    const int w = TextWidth(shown.toString());
    if (w > m_extent) {
        m_extent = w;
        // The row size is read again at the next layout, which the new row has already asked
        // for; a hidden list lays out when it is shown.
        scheduleDelayedItemsLayout();
    }
}

bool CLogListBox::MayWiden(QStringView text) {
    int64_t sum = 0;  // 1/64 px
    char16_t previous = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!Kept(u)) {
            return true;  // outside the kept tables: measured
        }
        sum += m_advance[u] >= 0 ? m_advance[u] : Advance(u);
        if (previous != 0) {
            const int16_t kept =
                m_kerning.empty() ? kUnknownKerning : m_kerning[size_t(previous) * 256 + u];
            sum += kept != kUnknownKerning ? kept : Kerning(previous, u);
        }
        previous = u;
    }
    const int64_t estimate = sum / 64;
    return estimate + estimate / 32 + 4 >= m_extent;
}

int CLogListBox::Advance(char16_t u) {
    if (m_advance[u] < 0) {
        m_advance[u] = qRound(QFontMetricsF(font()).horizontalAdvance(QChar(u)) * 64);
    }
    return m_advance[u];
}

int CLogListBox::Kerning(char16_t a, char16_t b) {
    if (m_kerning.empty()) {
        m_kerning.assign(256 * 256, kUnknownKerning);
    }
    int16_t& kept = m_kerning[size_t(a) * 256 + b];
    if (kept == kUnknownKerning) {
        const QChar pair[] = {QChar(a), QChar(b)};
        const int both = qRound(
            QFontMetricsF(font()).horizontalAdvance(QString(pair, 2)) * 64);
        kept = int16_t(std::clamp(both - Advance(a) - Advance(b), -32767, 32767));
    }
    return kept;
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
    m_kerning.clear();
    int widest = 0;
    for (int i = 0; i < Count(); ++i) {
        widest = std::max(widest, TextWidth(m_lines->Line(i)));
    }
    m_extent = widest;
    scheduleDelayedItemsLayout();
}
