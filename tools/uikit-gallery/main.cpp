// Renders each control of the UI kit in each of its states into PNG files, for looking at.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>
#include <cstdio>

#include "common/Chronometer.h"
#include "common/Hyperlink.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/LayerDlg.h"
#include "common/Palette.h"
#include "common/PromptDlg.h"
#include "common/Resources.h"
#include "common/SkinDialog.h"

namespace {

// Output directory; main sets it after the QApplication exists, and save writes
// <g_out>/<name>.png.
QString g_out;

// Processes pending events first so geometry, state and paint changes made just before the call
// show up in the grab. A failed write is reported and the run continues.
void save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QString file = g_out + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!w->grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    }
}

// Sends a synthetic enter event at local point (1,1), or a Leave event, synchronously to the
// widget. This puts a control into or out of its hover look without a real pointer.
void hover(QWidget* w, bool on) {
    if (on) {
        QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
        QApplication::sendEvent(w, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(w, &e);
    }
}

// The main window's skin with its navigation buttons, each in another state.
void mainWindow() {
    CSkinDialog dlg(QSize(400, 231), CSkinDialog::Sidebar, 27);
    dlg.EnsureInitialized();
    const UiScale& s = dlg.DialogScale();
    const char* names[] = {"Home", "Setting", "Log", "Sign out"};
    const int* icons[] = {ResourceId::kNavHome, ResourceId::kNavSetting, ResourceId::kNavLog,
                          ResourceId::kNavSignOut};
    const int tops[] = {94, 123, 152, 181};
    QList<CImageButton*> nav;
    // Four navigation buttons with tops 29 dialog units apart, the same as their height, so they
    // sit edge to edge. Each right edge is then moved to Dx(171) - 1, which replaces the width of
    // 114.
    for (int i = 0; i < 4; ++i) {
        auto* b = new CImageButton(&dlg, 1003 + i);
        QRect r = s.FromDialogUnits(0, tops[i], 114, 29);
        r.setRight(s.Dx(171) - 1);
        b->setText(QString::fromLatin1(names[i]));
        b->m_keepWindowSize = true;
        b->setGeometry(s.ToWidget(r));
        b->SetSize(s.IconSize(), s.IconSize());
        b->SetImageOffset(s.Dx(76), s.Dy(8));
        // Each icons entry is an array indexed by size class, so the icon matches the current
        // scale.
        b->AddIcon(icons[i][static_cast<int>(s.CurrentSizeClass())]);
        b->m_normalBg = Palette::kPanelGreen;
        b->m_hoverBg = b->m_pressedBg = Palette::kPressedGreen;
        b->m_textOffset = QPoint(0, s.Dy(20));
        b->m_textColor = Palette::kWhite;
        b->m_customTextColor = true;
        b->setFocusPolicy(Qt::NoFocus);
        QFont f = dlg.font();
        f.setPixelSize(s.ToWidget(s.Dy(15)));
        b->setFont(f);
        nav.append(b);
    }
    // Each navigation button is captured in a different state: 0 forced pressed, 1 hovered, 2 held
    // down and 3 normal.
    nav[0]->m_forcedPressed = true;
    auto* connect = new CImageButton(&dlg, 1010);
    connect->setText(QStringLiteral("Connect"));
    connect->setGeometry(dlg.DialogRect(315, 100, 59, 19));
    connect->m_rounded = true;
    connect->m_normalBg = connect->m_hoverBg = connect->m_pressedBg = connect->m_disabledBg =
        Palette::kPanelGreen;
    connect->m_textColor = Palette::kWhite;
    connect->m_customTextColor = true;
    connect->m_borderColor = Palette::kFrame;
    auto* clock = new CChronometer(&dlg);
    qint64 now = 0;
    // The chronometer reads a local variable instead of wall time. It starts at 0, then one Tick
    // after setting 86400 + 3723 shows the same elapsed value on every run.
    clock->SetClock([&now] { return now; });
    clock->setGeometry(dlg.DialogRect(202, 130, 62, 10));
    clock->StartClock();
    now = 86400 + 3723;
    clock->Tick();
    auto* link = new CHyperlink(&dlg);
    link->setText(QStringLiteral("Privacy Policy"));
    link->setGeometry(dlg.DialogRect(190, 150, 60, 14));
    link->m_normalColor = link->m_hoverColor = link->m_visitedColor = QColor(109, 188, 101);
    link->setFocusPolicy(Qt::NoFocus);
    auto* notice = new CImageButtonAutoOffStyles(&dlg, 1043);
    notice->setGeometry(dlg.DialogRect(113, 7, 174, 20));
    notice->PrepareNotice(dlg.ScaleX(), dlg.ScaleY());
    // Shown before the hover and press changes, so those events reach laid-out, visible widgets.
    dlg.show();
    hover(nav[1], true);
    nav[2]->setDown(true);
    notice->ShowNotice(QStringLiteral("QuillNET is connected"), 3);
    save(&dlg, QStringLiteral("main-window"));
    {
        CLayerDlg sheet(&dlg);
        save(&dlg, QStringLiteral("main-window-sheet"));
    }
}

void layouts() {
    // One dialog per layout number 0 to 4, with the flags at the same index.
    const quint32 flags[] = {27, 272, 17, 0, 17};
    for (int layout = 0; layout <= 4; ++layout) {
        CSkinDialog dlg(QSize(196, 89), layout, flags[layout]);
        dlg.setWindowTitle(QStringLiteral("Layout %1").arg(layout));
        dlg.show();
        save(&dlg, QStringLiteral("layout-%1").arg(layout));
    }
}

void prompt() {
    CPromptDlg dlg;
    dlg.show();
    // The first image shows no focus. The second shows OK with keyboard focus (TabFocusReason)
    // while Cancel is hovered.
    dlg.OkButton()->clearFocus();
    save(&dlg, QStringLiteral("prompt"));
    hover(dlg.CancelButton(), true);
    dlg.OkButton()->setFocus(Qt::TabFocusReason);
    save(&dlg, QStringLiteral("prompt-keyboard-focus-cancel-hover"));
}

void notices() {
    // One dialog per notice style 0 to 3, each paired with the text at the same index.
    for (int style = 0; style <= 3; ++style) {
        CSkinDialog dlg(QSize(300, 40), CSkinDialog::Plain, 0);
        dlg.EnsureInitialized();
        auto* bar = new CImageButtonAutoOffStyles(&dlg, 1042);
        bar->PrepareNotice(dlg.ScaleX(), dlg.ScaleY());
        dlg.show();
        const char* texts[] = {"Wrong customer ID!", "Something needs attention",
                               "A new version is available", "QuillNET is connected"};
        bar->ShowNotice(QString::fromLatin1(texts[style]), style);
        save(&dlg, QStringLiteral("notice-%1").arg(style));
    }
}

void titleButtons() {
    // Two sets of title buttons. For each set, every button is put in state 0 (normal), 1
    // (hovered) or 2 (held down) before each save. hover(b, false) sends Leave, which clears the
    // hover of the previous state.
    const quint32 sets[] = {1 | 2 | 8, 256};
    const int layouts[] = {CSkinDialog::Plain, CSkinDialog::Banner};
    for (int k = 0; k < 2; ++k) {
        CSkinDialog dlg(QSize(120, 24), layouts[k], sets[k]);
        dlg.show();
        for (int state = 0; state < 3; ++state) {
            for (int i = 0; i < dlg.TitleButtonCount(); ++i) {
                CImageButton* b = dlg.TitleButton(i);
                hover(b, state == 1);
                b->setDown(state == 2);
            }
            save(&dlg, QStringLiteral("title-%1-state-%2").arg(k).arg(state));
        }
    }
}

void edits() {
    CSkinDialog dlg(QSize(200, 130), CSkinDialog::Plain, 0);
    dlg.EnsureInitialized();
    const UiScale& s = dlg.DialogScale();
    // Size class index used to pick each row's icon from its per-class array.
    const int c = static_cast<int>(s.CurrentSizeClass());
    struct Row {
        const int* icon;
        const char* cue;
        const char* value;
        bool hasIcon;
    };
    // Covers a cue with no value, a value over its cue, a password with no cue and a field without
    // an icon. Empty values are skipped so the cue stays visible.
    const Row rows[] = {{ResourceId::kFieldCustomer, "Enter the customer ID", "", true},
                        {ResourceId::kFieldUser, "Enter the username", "alice", true},
                        {ResourceId::kFieldPassword, "", "secret", true},
                        {ResourceId::kFieldCode, "Verification Code", "", false}};
    QList<CImageEdit*> edits;
    for (int i = 0; i < 4; ++i) {
        auto* e = new CImageEdit(&dlg);
        e->setGeometry(dlg.DialogRect(10, 8 + i * 28, 136, 20));
        e->m_hasIcon = rows[i].hasIcon;
        e->SetScale(s.x);
        e->SetIcons(rows[i].icon[c], rows[i].icon[c]);
        if (i == 2) {
            e->setEchoMode(QLineEdit::Password);
        }
        e->SetCue(QString::fromLatin1(rows[i].cue));
        if (*rows[i].value) {
            e->SetValue(QString::fromLatin1(rows[i].value));
        }
        edits.append(e);
    }
    dlg.show();
    // Makes the dialog the active window, so the focus given to the first edit is real focus and
    // its focused look is captured.
    QApplication::setActiveWindow(&dlg);
    edits[0]->setFocus(Qt::TabFocusReason);
    save(&dlg, QStringLiteral("edits"));
}

void pictures() {
    // Every PNG picture at the size class of this scale, on the colour it is shown on.
    const UiScale s = UiScale::Of(nullptr);
    const int c = static_cast<int>(s.CurrentSizeClass());
    struct Pic {
        const int* ids;
        QRgb on;
    };
    const Pic pics[] = {{ResourceId::kPngLoginLogo, Palette::kPanelGreen},
                        {ResourceId::kPngUser, Palette::kPanelGreen},
                        {ResourceId::kPngHomeLogo, Palette::kContent},
                        {ResourceId::kPngAboutLogo, Palette::kContent},
                        {ResourceId::kPngClock, Palette::kContent},
                        {ResourceId::kPngArrowReceive, Palette::kContent},
                        {ResourceId::kPngArrowSend, Palette::kContent},
                        {ResourceId::kPngLink, Palette::kContent},
                        {ResourceId::kPngUpgrade, Palette::kWhite},
                        {ResourceId::kPngPrivacy, Palette::kWhite}};
    // Pictures are stacked from y = 4. Each sits on a backing rectangle 8 px larger in its own
    // colour, with a 4 px inset. A 100 px tall image at y = 4 fills 4 to 112, and the next one
    // starts at 116.
    QImage sheet(520, 900, QImage::Format_RGB32);
    sheet.fill(Qt::darkGray);
    QPainter p(&sheet);
    int y = 4;
    for (const Pic& pic : pics) {
        const QImage img = Resources::Render(Resources::Kind::Png, pic.ids[c]);
        p.fillRect(QRect(4, y, img.width() + 8, img.height() + 8), Palette::Color(pic.on));
        p.drawImage(8, y + 4, img);
        y += img.height() + 12;
    }
    // The window icon and the new-version badge go in a right-hand column at x = 300, beside the
    // stacked pictures.
    const QImage icon = Resources::Render(Resources::Kind::Icon, ResourceId::kWindowIcon);
    p.drawImage(300, 4, icon);
    const QImage badge = Resources::Render(Resources::Kind::Icon, ResourceId::kNewVersion[c]);
    p.fillRect(QRect(300, 80, badge.width() + 8, badge.height() + 8),
               Palette::Color(Palette::kContent));
    p.drawImage(304, 84, badge);
    p.end();
    // Crops the sheet to the used height plus a 4 px margin, capped at the 900 px the sheet has.
    sheet.copy(0, 0, 520, std::min(y + 4, 900)).save(g_out + QStringLiteral("/pictures.png"));
}

}  // namespace

int main(int argc, char** argv) {
    QByteArray scale = "1";
    QString out = QStringLiteral("uikit-gallery");
    // --scale=V and --out=DIR are read; any other argument is ignored here.
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--scale=")) {
            scale = a.mid(8);
        } else if (a.startsWith("--out=")) {
            out = QString::fromLocal8Bit(a.mid(6));
        }
    }
    // Qt reads these variables when QApplication is constructed, so they must be set before it. An
    // existing QT_QPA_PLATFORM is kept; otherwise offscreen rendering needs no display.
    qputenv("QT_SCALE_FACTOR", scale);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    g_out = out;
    // mkpath creates missing parent directories and also succeeds when the directory already
    // exists.
    if (!QDir().mkpath(g_out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(g_out));
        return 1;
    }
    // Each render creates and destroys its own dialogs, so every image is taken from a fresh
    // window.
    mainWindow();
    layouts();
    prompt();
    notices();
    titleButtons();
    edits();
    pictures();
    std::printf("written to %s\n", qPrintable(g_out));
    return 0;
}
