// Adds N lines to the Log page while it is hidden, then opens it, and does the same with a plain
// QListWidget of uniform rows in the same window, the floor the page is held to. Prints
// min/median/max over the runs and the ratio of the medians.

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "common/SkinDialog.h"
#include "ui/LogListBox.h"
#include "ui/LogPage.h"

namespace {

// One run's figures: seconds to add, seconds to open, and heap growth per line.
struct Times {
    double add = 0;
    double open = 0;
    double bytesPerLine = 0;  // heap in use after the adds, less before, per line
};

// mallinfo2's uordblks is the bytes held in allocated chunks, so the difference also counts
// whatever Settle's event handling allocates.
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// Log lines as the client writes them, of widths that grow and shrink as real ones do.
QStringList MakeLines(int n) {
    QStringList lines;
    lines.reserve(n);
    // A fixed seed gives every run, and both lists, the same lines.
    quint32 seed = 12345;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Pads 0 to 159 characters. Lines whose index divides by 3 use 'W', the others 'x', so the
        // pixel widths vary as well as the lengths.
        const int extra = static_cast<int>((seed >> 16) % 160);
        lines << QStringLiteral("2024-05-01 12:%1:%2 line %3 ")
                         .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                         .arg(i % 60, 2, 10, QLatin1Char('0'))
                         .arg(i) +
                     QString(extra, QLatin1Char(i % 3 ? 'x' : 'W')) + QLatin1Char('\n');
    }
    return lines;
}

void Settle() {
    // Several passes let events posted while handling earlier ones, such as layout and paint, run
    // before the timer stops.
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
    }
}

double Seconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// The page is hidden with ShowGroup(false) before the window shows, so the adds go to a hidden
// list. The heap is read after the first Settle, so building the window is not counted.
Times RunLogPage(const QStringList& lines) {
    CSkinDialog window(QSize(400, 240), CSkinDialog::Sidebar, 0);
    window.EnsureInitialized();
    CLogPage page(window);
    page.Place();
    page.ShowGroup(false);
    window.show();
    Settle();
    auto* list = window.findChild<CLogListBox*>(QStringLiteral("logList"));
    Times t;
    const size_t heap = HeapInUse();
    t.add = Seconds([&] {
        for (const QString& line : lines) {
            list->AddLine(line);
        }
        Settle();
    });
    // Example: 100000 lines and 12 MB of growth give 120 bytes per line.
    t.bytesPerLine = double(HeapInUse() - heap) / double(lines.size());
    t.open = Seconds([&] {
        page.ShowGroup(true);
        Settle();
    });
    return t;
}

// Measuring every line in the list's font alone: what a list that keeps the widest width pays
// at the least when each line is measured once.
double MeasureOnly(const QStringList& lines) {
    // A standalone list that is never shown, used only for TextWidth; the widest value is thrown
    // away.
    CLogListBox list;
    return Seconds([&] {
        int widest = 0;
        for (const QString& line : lines) {
            widest = std::max(widest, list.TextWidth(line));
        }
        (void)widest;
    });
}

Times RunPlainList(const QStringList& lines) {
    CSkinDialog window(QSize(400, 240), CSkinDialog::Sidebar, 0);
    window.EnsureInitialized();
    // Parented to the window, so it is destroyed with it at the end of the function. It is hidden
    // before the window shows, like the page's list.
    auto* list = new QListWidget(&window);
    // Uniform sizes let the view take every row's height from one item, the cheapest case a list
    // has.
    list->setUniformItemSizes(true);
    list->setGeometry(window.DialogRect(125, 39, 265, 183));
    list->hide();
    window.show();
    Settle();
    Times t;
    const size_t heap = HeapInUse();
    t.add = Seconds([&] {
        for (const QString& line : lines) {
            list->addItem(line);
        }
        Settle();
    });
    t.bytesPerLine = double(HeapInUse() - heap) / double(lines.size());
    t.open = Seconds([&] {
        list->show();
        Settle();
    });
    return t;
}

struct Spread {
    double min, median, max;
};

// Takes the vector by value because it sorts it. For an even count the median is the upper middle:
// {1,2,3,4} gives 3.
Spread Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void Row(const char* what, const Spread& s) {
    std::printf("  %-44s %8.3f %8.3f %8.3f\n", what, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs headless unless a platform is already chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // At least 3 runs and 1 line, so Of never sees an empty vector and the per-line divisions are
    // never by zero; a non-numeric argument gives atoi 0, raised to those floors.
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 5;
    const int count = argc > 2 ? std::max(1, atoi(argv[2])) : 100000;
    const QStringList lines = MakeLines(count);

    std::vector<double> pageAdd, pageOpen, plainAdd, plainOpen, measure, pageBytes, plainBytes;
    // Each run builds and destroys both windows afresh, page first, then the plain list, so no run
    // inherits another's widgets.
    for (int r = 0; r < runs; ++r) {
        const Times page = RunLogPage(lines);
        const Times plain = RunPlainList(lines);
        pageAdd.push_back(page.add);
        pageOpen.push_back(page.open);
        plainAdd.push_back(plain.add);
        plainOpen.push_back(plain.open);
        pageBytes.push_back(page.bytesPerLine);
        plainBytes.push_back(plain.bytesPerLine);
        measure.push_back(MeasureOnly(lines));
    }
    const Spread pa = Of(pageAdd), po = Of(pageOpen), la = Of(plainAdd), lo = Of(plainOpen);
    std::printf("Log page with %d lines, %d runs (seconds)         min   median      max\n", count,
                runs);
    std::printf("add %d lines while the page is hidden\n", count);
    Row("Log page", pa);
    Row("plain QListWidget, uniform rows (floor)", la);
    std::printf("  %-44s %8.2fx\n", "ratio of medians", pa.median / la.median);
    Row("of which measuring each line once", Of(measure));
    std::printf("open the page (layout and first paint)\n");
    Row("Log page", po);
    Row("plain QListWidget, uniform rows (floor)", lo);
    std::printf("  %-44s %8.2fx\n", "ratio of medians", po.median / lo.median);
    double textBytes = 0;
    for (const QString& line : lines) {
        // Each line's size includes its '\n', so this baseline counts it too.
        textBytes += double(line.toUtf8().size());
    }
    std::printf("heap per line after the adds (bytes; the lines' UTF-8 alone: %.1f)\n",
                textBytes / double(count));
    Row("Log page", Of(pageBytes));
    Row("plain QListWidget, uniform rows", Of(plainBytes));
    return 0;
}
