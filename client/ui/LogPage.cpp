#include "ui/LogPage.h"

#include <QAction>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QSaveFile>
#include <QScrollBar>

#include <algorithm>

#include "common/Palette.h"
#include "common/SkinDialog.h"
#include "core/Log.h"
#include "core/SecretMask.h"
#include "text/Texts.h"
#include "ui/LogListBox.h"

CLogPage::CLogPage(CSkinDialog& window) : CMainPage(window, "logPage") {
    m_list = Add(new CLogListBox(&window), "logList");
    m_list->setAccessibleName(Text(kTextLog));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SetGroup({m_list});

    // Following: the view stays at its end while it was there when the lines grew.
    QScrollBar* bar = m_list->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this,
            [this, bar](int value) { m_follow = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (m_follow) {
            bar->setValue(maximum);
        }
    });

    auto* copy = new QAction(QStringLiteral("Copy"), m_list);
    copy->setObjectName(QStringLiteral("logCopyAction"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, [this] {
        const QString text = SelectedText();
        if (!text.isEmpty()) {
            QGuiApplication::clipboard()->setText(text);
        }
    });
    auto* selectAll = new QAction(QStringLiteral("Select all"), m_list);
    selectAll->setObjectName(QStringLiteral("logSelectAllAction"));
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetShortcut);
    connect(selectAll, &QAction::triggered, m_list, &QAbstractItemView::selectAll);
    auto* separator = new QAction(m_list);
    separator->setSeparator(true);
    auto* save = new QAction(QStringLiteral("Save log as\u2026"), m_list);
    save->setObjectName(QStringLiteral("logSaveAction"));
    connect(save, &QAction::triggered, this, &CLogPage::SaveLogAs);
    m_list->addActions({copy, selectAll, separator, save});
    m_list->setContextMenuPolicy(Qt::ActionsContextMenu);

    m_askSavePath = [](QWidget* owner) {
        return QFileDialog::getSaveFileName(owner, QStringLiteral("Save log as"),
                                            QStringLiteral("quillnet.log"));
    };
}

QString CLogPage::SelectedText() const {
    QList<int> rows;
    for (const QModelIndex& index : m_list->selectionModel()->selectedRows()) {
        rows << index.row();
    }
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (int row : rows) {
        lines << m_list->model()->index(row, 0).data().toString();
    }
    return lines.join(QLatin1Char('\n'));
}

bool CLogPage::SaveLog(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) {
            *error = file.errorString();
        }
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QAbstractItemModel* model = m_list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        // The lines were masked when written; masking again costs little and keeps a secret
        // from reaching a file the user may share.
        file.write(MaskSecrets(model->index(row, 0).data().toString()).toUtf8());
        file.write("\n");
    }
    if (!file.commit()) {
        if (error) {
            *error = file.errorString();
        }
        return false;
    }
    return true;
}

void CLogPage::SaveLogAs() {
    const QString path = m_askSavePath ? m_askSavePath(&Window()) : QString();
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!SaveLog(path, &error)) {
        QMessageBox::warning(&Window(), QStringLiteral("QuillNET"),
                             QStringLiteral("The log could not be saved: ") + error);
    }
}

CLogPage::~CLogPage() {
    StopObserving();
}

QString CLogPage::Title() const {
    return Text(kTextLog);
}

void CLogPage::Place() {
    PlaceAll({{m_list, 125, 39, 265, 183}});
}

void CLogPage::InitFonts(const MainFonts& fonts) {
    m_list->setFont(fonts.f15);
}

void CLogPage::InitColours() {
    SetTextColour(m_list, Palette::kBodyText);
    // The list draws on the light content brush.
    QPalette pal = m_list->palette();
    pal.setColor(QPalette::Base, Palette::Color(Palette::kContent));
    m_list->setPalette(pal);
    m_list->setFrameShape(QFrame::NoFrame);
}

void CLogPage::ShowGroup(bool show) {
    SetGroupVisible(show);
}

void CLogPage::Paint(QPainter& painter, const UiScale& s, const QSize& device, const QRegion&) {
    Rule(painter, s.Dx(kPanelWidth), device.width(), s.Dy(40));
}

void CLogPage::Observe() {
    if (m_observer) {
        return;
    }
    // The observer runs with the log lock held on any thread: it only queues a copy to the list.
    m_observer = AddLogObserver([list = m_list](const QString& line) {
        QMetaObject::invokeMethod(
            list, [list, line] { list->AddLine(line); }, Qt::QueuedConnection);
    });
}

void CLogPage::StopObserving() {
    if (m_observer) {
        RemoveLogObserver(m_observer);
        m_observer = 0;
    }
}
