// The Log page in use: it follows new lines at its end and stays where the user scrolled to,
// several lines are selected and copied with the keyboard, and "Save log as…" writes the lines.

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <malloc.h>

#include "ContrastCheck.h"
#include "MainWindowSupport.h"
#include "ui/LogPage.h"

using namespace mainwin_test;

namespace {

TEST_F(MainWindowTest, LogPageFollowsSelectsCopiesAndSaves) {
    env.autoStart = false;
    CMainDlg& w = open();
    click("logButton");
    CLogListBox* list = logList();
    QScrollBar* bar = list->verticalScrollBar();
    EXPECT_EQ(list->accessibleName(), QStringLiteral("Log"));

    // At its end, the list follows: after many lines the last one is in view.
    for (int i = 0; i < 400; ++i) {
        WriteLogAndNotify(QStringLiteral("line %1").arg(i));
    }
    waitUntil([&] { return logPageHas(QStringLiteral("line 399")); });
    QApplication::processEvents();
    waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); });
    EXPECT_EQ(bar->value(), bar->maximum());
    const QModelIndex last = list->model()->index(list->Count() - 1, 0);
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(last)));
    shot(&w, QStringLiteral("log-following"));

    // Scrolled up, it stays put while lines arrive.
    bar->setValue(0);
    for (int i = 400; i < 450; ++i) {
        WriteLogAndNotify(QStringLiteral("line %1").arg(i));
    }
    waitUntil([&] { return logPageHas(QStringLiteral("line 449")); });
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);

    // Ctrl+A, Ctrl+C copies every line, in order.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = logPage();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines.join(QLatin1Char('\n')));

    // Two lines picked with the mouse (Ctrl+click) copy as two lines.
    list->clearSelection();
    list->selectionModel()->setCurrentIndex(list->model()->index(3, 0),
                                            QItemSelectionModel::Select);
    list->selectionModel()->setCurrentIndex(list->model()->index(1, 0),
                                            QItemSelectionModel::Select);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines[1] + QLatin1Char('\n') + lines[3]);

    // The context menu offers the three actions; saving writes every line.
    QStringList menu;
    for (QAction* a : list->actions()) {
        if (!a->isSeparator()) {
            menu << a->text();
        }
    }
    EXPECT_EQ(menu, (QStringList{QStringLiteral("Copy"), QStringLiteral("Select all"),
                                 QString::fromUtf8("Save log as\u2026")}));
    EXPECT_EQ(list->contextMenuPolicy(), Qt::ActionsContextMenu);
    // A right click opens it over the list, its entries readable; it is saved for looking at.
    QStringList shown;
    QTimer::singleShot(0, &w, [&] {
        waitUntil([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; });
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (popup == nullptr) {
            return;
        }
        for (QAction* a : popup->actions()) {
            if (!a->isSeparator()) {
                shown << a->text();
            }
        }
        const QImage img = render(popup);
        widget_test::saveShot(g_shotDir, img, QStringLiteral("log-menu"));
        QImage both = render(&w);
        QPainter(&both).drawImage((popup->pos() - w.mapToGlobal(QPoint(0, 0))) * g_factor, img);
        widget_test::saveShot(g_shotDir, both, QStringLiteral("log-menu-over-page"));
        EXPECT_EQ(widget_test::ReadingProblems(QStringLiteral("log menu"),
                                               widget_test::MenuContrasts(popup, img)),
                  "");
        popup->close();
    });
    const QPoint at = list->viewport()->rect().center();
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &rightClick);
    EXPECT_EQ(shown, menu);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("saved.log"));
    auto* page = w.findChild<CLogPage*>(QStringLiteral("logPage"));
    ASSERT_NE(page, nullptr);
    page->m_askSavePath = [&](QWidget*) { return path; };
    list->findChild<QAction*>(QStringLiteral("logSaveAction"))->trigger();
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()),
              lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_EQ(saved.permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    // A folder that cannot be written leaves nothing behind and reports it.
    QString error;
    EXPECT_FALSE(page->SaveLog(dir.filePath(QStringLiteral("missing/saved.log")), &error));
    EXPECT_FALSE(error.isEmpty());
}

// The list keeps its lines compactly: the heap it takes for 50 000 lines stays within twice their
// UTF-8 (the buffer grows by doubling) and 32 bytes a line for the rest, and every line reads
// back as it came.
TEST(LogListBox, KeepsLinesCompactly) {
    CLogListBox list;
    QStringList lines;
    qsizetype utf8 = 0;
    for (int i = 0; i < 50000; ++i) {
        lines << QStringLiteral("2024-05-01 12:00:%1 Connected to gateway %2 \u00e9")
                     .arg(i % 60, 2, 10, QLatin1Char('0'))
                     .arg(i);
        utf8 += lines.back().toUtf8().size();
    }
    const size_t before = mallinfo2().uordblks;
    for (const QString& line : lines) {
        list.AddLine(line);
    }
    const double perLine = double(mallinfo2().uordblks - before) / double(lines.size());
    const double utf8PerLine = double(utf8) / double(lines.size());
    EXPECT_LE(perLine, 2 * utf8PerLine + 32) << "UTF-8 alone: " << utf8PerLine;
    ASSERT_EQ(list.Count(), lines.size());
    for (int row : {0, 1, 24999, 49999}) {
        EXPECT_EQ(list.model()->index(row, 0).data().toString(), lines[row]);
    }
}

// Lines that arrive in one turn of the event loop reach the views as one insertion of rows, and
// each later turn's lines as one more; every line is a row once control returns to the loop.
TEST(LogListBox, LinesOfOneTurnBecomeRowsTogether) {
    CLogListBox list;
    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < 1000; ++i) {
        list.AddLine(QStringLiteral("first turn %1").arg(i));
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 999);
    for (int i = 0; i < 5; ++i) {
        list.AddLine(QStringLiteral("second turn %1").arg(i));
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted[1][1].toInt(), 1000);
    EXPECT_EQ(inserted[1][2].toInt(), 1004);
    EXPECT_EQ(list.model()->rowCount(), 1005);
    EXPECT_EQ(list.model()->index(999, 0).data().toString(), QStringLiteral("first turn 999"));
    EXPECT_EQ(list.model()->index(1004, 0).data().toString(), QStringLiteral("second turn 4"));
}

// Whatever the lines hold (kerned pairs, ligatures, a soft hyphen that shaping hides, letters
// outside Latin-1), the extent is the width of the widest line as drawn.
TEST(LogListBox, ExtentIsTheWidestLineWhateverItHolds) {
    const QString base = QStringLiteral("2024-05-01 12:00:00 Connected to gateway ") +
                         QString(60, QLatin1Char('x'));
    const QList<QStringList> cases = {
        {QString(90, QLatin1Char('x')), QStringLiteral("AVAVAVAVAVAVAVAVAV To Ty Wa Yo ") +
                                            QString(60, QLatin1Char('W'))},
        {QStringLiteral("office ffi ffl fi fl ") + QString(80, QLatin1Char('f'))},
        {QStringLiteral("W\u00adW\u00adW\u00adW\u00adW\u00ad").repeated(12)},
        {QString(40, QChar(0x00e9)) + QString(60, QChar(0x00c6)),
         QString(70, QChar(0x03a9)) + QStringLiteral(" gateway")},
        {QStringLiteral("tab\there ") + QString(100, QLatin1Char('m'))},
    };
    for (const QStringList& lines : cases) {
        CLogListBox list;
        list.AddLine(base);
        int widest = list.TextWidth(base);
        for (const QString& line : lines) {
            list.AddLine(line);
            widest = std::max(widest, list.TextWidth(line));
            EXPECT_EQ(list.HorizontalExtent(), widest) << line.toStdString();
        }
    }
}

// A line whose width stays clearly under the widest is not measured again, however close to it
// it comes: a hundred lines at 94 % of the widest cost no measurement; a wider one is measured
// and widens the extent.
TEST(LogListBox, LinesClearlyUnderTheWidestAreNotMeasured) {
    CLogListBox list;
    const QString widest = QStringLiteral("gateway ") + QString(200, QLatin1Char('a'));
    list.AddLine(widest);
    ASSERT_EQ(list.MeasuredLines(), 1);
    for (int i = 0; i < 100; ++i) {
        list.AddLine(QStringLiteral("gateway ") + QString(188, QLatin1Char('a')));
    }
    EXPECT_EQ(list.MeasuredLines(), 1);
    const QString wider = widest + QStringLiteral("aa");
    list.AddLine(wider);
    EXPECT_EQ(list.MeasuredLines(), 2);
    EXPECT_EQ(list.HorizontalExtent(), list.TextWidth(wider));
}

}  // namespace
