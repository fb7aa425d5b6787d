#include "ui/LogListBox.h"

#include <QScrollBar>

CLogListBox::CLogListBox(QWidget* parent) : QListWidget(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
}

int CLogListBox::textWidth(const QString& text) const {
    return fontMetrics().horizontalAdvance(text);
}

void CLogListBox::AddLine(const QString& line) {
    QString shown = line;
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r'))) {
        shown.chop(1);
    }
    if (shown.isEmpty()) {
        return;
    }
    auto* row = new QListWidgetItem(shown);
    row->setSizeHint(rowSize());
    addItem(row);
    const int w = textWidth(shown);
    if (w > m_extent) {
        m_extent = w;
        applyExtent();
    }
}

void CLogListBox::WidenToWidestLine() {
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        widest = std::max(widest, textWidth(item(i)->text()));
    }
    if (widest > m_extent) {
        m_extent = widest;
        applyExtent();
    }
}

QSize CLogListBox::rowSize() const {
    const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 4;
    return QSize(m_extent + margin, fontMetrics().height() + 2);
}

void CLogListBox::applyExtent() {
    // Every row is as wide as the widest line, so the view scrolls exactly over the extent.
    const QSize row = rowSize();
    for (int i = 0; i < count(); ++i) {
        item(i)->setSizeHint(row);
    }
}
