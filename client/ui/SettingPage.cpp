/*
 * Builds the password-change page and its start-at-login box, and carries out both. The
 * constructor makes the three password edits with their captions, the Save button and the check
 * box, and the window's Init calls then restyle them. ShowGroup refreshes the box from the
 * autostart file each time the page is shown, and toggling the box writes or removes that file
 * through SetAutostart. Save checks the fields on the UI thread and hands the request to a worker
 * whose answer comes back to OnResult on this page's thread. The user sees each outcome only
 * through the NoticeRequested and NoticeHidden signals.
 */
#include "ui/SettingPage.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSignalBlocker>

#include "account/PasswordChange.h"
#include "account/SignInNotice.h"
#include "account/Worker.h"
#include "common/ImageButton.h"
#include "common/ImageButtonAutoOffStyles.h"
#include "common/ImageEdit.h"
#include "common/Palette.h"
#include "common/SkinDialog.h"
#include "core/AppPaths.h"
#include "core/AutostartEntry.h"
#include "core/Log.h"
#include "text/Texts.h"
#include "ui/QuillnetApp.h"
#include "ui/UiThreadSink.h"

CSettingPage::CSettingPage(CSkinDialog& window) : CMainPage(window, "settingPage") {
    m_captions[0] = Label("oldPasswordCaption", QStringLiteral("Old Password"));
    m_captions[1] = Label("newPasswordCaption", QStringLiteral("New Password"));
    m_captions[2] = Label("confirmPasswordCaption", QStringLiteral("Confirm Password"));
    const char* fieldNames[3] = {"oldPasswordEdit", "newPasswordEdit", "confirmPasswordEdit"};
    const char* descriptions[3] = {"The password you sign in with now",
                                   "The password you want from now on",
                                   "The new password once more"};
    // Index i ties together caption i, field i, its object name and its description: 0 is the old
    // password, 1 the new one, 2 the confirmation, and Save relies on that order.
    for (int i = 0; i < 3; ++i) {
        m_fields[i] = Add(new CImageEdit(&window), fieldNames[i]);
        m_fields[i]->setEchoMode(QLineEdit::Password);
        // Each caption names its field, for the keyboard and for assistive technology.
        m_captions[i]->setBuddy(m_fields[i]);
        m_fields[i]->setAccessibleName(m_captions[i]->text());
        m_fields[i]->setAccessibleDescription(QLatin1String(descriptions[i]));
    }
    m_save = Add(new CImageButton(&window, IDC_SAVE), "saveButton");
    m_save->setText(QStringLiteral("Save"));
    m_save->setAutoDefault(false);
    m_autostart = Add(new QCheckBox(QStringLiteral("Start QuillNET when I log in"), &window),
                      "autostartCheck");
    m_autostart->setAccessibleDescription(
        QStringLiteral("Opens this window each time you log in to the desktop"));
    // Only user toggles reach SetAutostart, because ShowAutostartState blocks the box's signals
    // while it sets the box from the file.
    connect(m_autostart, &QCheckBox::toggled, this, &CSettingPage::SetAutostart);
    // These eight widgets are the ones SetGroupVisible shows and hides together in ShowGroup.
    SetGroup({m_captions[0], m_captions[1], m_captions[2], m_fields[0], m_fields[1], m_fields[2],
              m_save, m_autostart});
}

namespace {

QString AutostartPath() {
    // The path is worked out afresh from the current environment at each call, and the same path
    // serves reading, writing and removing the entry.
    return AutostartFilePath(CurrentPathEnvironment(), QLatin1String(kDesktopFileName));
}

}  // namespace

CSettingPage::~CSettingPage() = default;

QString CSettingPage::Title() const {
    return Text(kTextChangePassword);
}

void CSettingPage::Place() {
    // Each caption's top sits 13 above its field's top (49 and 62, 85 and 98, 122 and 135), and
    // the Save button and the box follow below the last field.
    PlaceAll({
        {m_captions[0], 181, 49, 80, 10},
        {m_captions[1], 181, 85, 80, 10},
        {m_captions[2], 182, 122, 80, 10},
        {m_fields[0], 181, 62, 147, 17},
        {m_fields[1], 181, 98, 147, 17},
        {m_fields[2], 181, 135, 147, 17},
        {m_save, 180, 169, 149, 19},
        {m_autostart, 180, 198, 149, 12},
    });
}

void CSettingPage::InitFonts(const MainFonts& fonts) {
    for (QLabel* caption : m_captions) {
        caption->setFont(fonts.f16);
    }
    m_autostart->setFont(fonts.f16);
}

void CSettingPage::InitButtons(const MainFonts& fonts) {
    CImageButton* b = m_save;
    b->setText(Text(kTextSaveChanges));
    // The images are cleared so the button is drawn from the colours set below, and its
    // constructor text "Save" is replaced by the Save Changes text.
    ClearImages(b);
    b->TakeTabStopFromStyle();
    b->m_rounded = true;
    b->m_keepWindowSize = false;
    b->m_normalBg = b->m_hoverBg = b->m_pressedBg = Palette::kPanelGreen;
    b->m_borderColor = Palette::kFrame;
    b->m_textColor = Palette::kWhite;
    b->m_customTextColor = true;
    b->setFont(fonts.f16);
}

void CSettingPage::InitEdits(const MainFonts& fonts) {
    for (CImageEdit* e : m_fields) {
        e->setFont(fonts.f16);
        e->m_hasIcon = false;
        e->m_normalBorder = Palette::kFieldBorder;
        e->m_focusBorder = Palette::kPanelGreen;
        // Each field is emptied whenever the edits are initialised, so no password typed earlier
        // is left in them.
        e->SetValue(QString());
        e->FrameChanged();
    }
}

void CSettingPage::InitColours() {
    for (QLabel* caption : m_captions) {
        SetTextColour(caption, Palette::kBodyText);
    }
    SetTextColour(m_autostart, Palette::kBodyText);
}

void CSettingPage::ShowGroup(bool show) {
    if (show) {
        // The box is brought up to date before the page becomes visible, so an entry added or
        // removed outside this page since it was last shown is reflected at once.
        ShowAutostartState();
    }
    SetGroupVisible(show);
}

void CSettingPage::ShowAutostartState() {
    // Without the blocker, setChecked would emit toggled and SetAutostart would write or remove
    // the file that was just read.
    const QSignalBlocker quiet(m_autostart);
    m_autostart->setChecked(AutostartEnabled(AutostartPath()));
}

void CSettingPage::SetAutostart(bool on) {
    // Any earlier notice is hidden first, so the bar shows only this attempt's failure, if there
    // is one.
    emit NoticeHidden();
    const QString path = AutostartPath();
    QString error;
    bool done = false;
    if (on) {
        // The entry starts this very program; one replaced or removed since it started (an
        // upgrade) has no file to name until the window is started again.
        const QString program = QCoreApplication::applicationFilePath();
        if (!QFileInfo(program).isExecutable()) {
            error = QStringLiteral("this program's file %1 is gone (replaced by an upgrade?); "
                                   "start QuillNET again and retry")
                        .arg(program);
        } else {
            done = WriteAutostartEntry(path, program, QLatin1String(kDesktopFileName), &error);
        }
    } else {
        done = RemoveAutostartEntry(path, &error);
    }
    if (!done) {
        const QString text = (on ? QStringLiteral("Cannot turn on start at login: ")
                                 : QStringLiteral("Cannot turn off start at login: ")) +
                             error;
        // The log keeps the full text with the whole path; only the notice is shortened.
        WriteLog(text);
        // The notice bar is short: the home folder is written as "~".
        QString shown = text;
        const QString home = QDir::homePath();
        // A home of just "/" is left alone; with home "/home/u",
        // "/home/u/.config/autostart/x.desktop" is shown as "~/.config/autostart/x.desktop".
        if (home.size() > 1) {
            shown.replace(home + QLatin1Char('/'), QStringLiteral("~/"));
        }
        emit NoticeRequested(shown, CImageButtonAutoOffStyles::Error);
    }
    // Run on success and on failure alike, so after a failed change the box returns to what the
    // file says, e.g. unchecked again when writing the entry failed.
    ShowAutostartState();
}

void CSettingPage::Paint(QPainter& painter, const UiScale& s, const QSize& device, const QRegion&) {
    Rule(painter, s.Dx(kPanelWidth), device.width(), s.Dy(40));
}

void CSettingPage::EmptyFields() {
    for (CImageEdit* e : m_fields) {
        e->SetValue(QString());
    }
}

void CSettingPage::Save() {
    emit NoticeHidden();
    // A field showing its cue text counts as empty, so the cue is never taken for a password.
    auto value = [](CImageEdit* e) { return e->ShowingCue() ? QString() : e->text(); };
    const PasswordChangeRequest request{value(m_fields[0]), value(m_fields[1])};
    // The confirmation is only compared here; it never goes into the request.
    const QString problem =
        CheckPasswordChange(request.oldPassword, request.newPassword, value(m_fields[2]));
    if (!problem.isEmpty()) {
        // Fields that fail the checks start no worker.
        emit NoticeRequested(problem, CImageButtonAutoOffStyles::Error);
        return;
    }
    // Finished requests are let go; a request still running keeps its own thread.
    std::erase_if(m_workers, [](const std::unique_ptr<CWorker>& w) {
        // A zero timeout only polls: workers reported as done are destroyed, while running ones
        // stay owned by m_workers.
        return w->Wait(std::chrono::milliseconds(0));
    });
    // The result is posted to this page's thread through UiThreadSink and dropped if the page is
    // destroyed before it arrives.
    auto worker = StartPasswordChange(request, UiThreadSink(this, &CSettingPage::OnResult));
    // A worker that was not created, or whose thread did not start, is not kept.
    if (!worker || !worker->Started()) {
        emit NoticeRequested(Text(kTextCannotStartThread), CImageButtonAutoOffStyles::Error);
        return;
    }
    m_workers.push_back(std::move(worker));
}

void CSettingPage::OnResult(const WorkerMessage& m) {
    // Any other message arriving through the same sink is ignored.
    if (m.message != AccountMessage::WM_PASSWORD_CHANGE_RESULT) {
        return;
    }
    // A result for which PasswordChangeResultNotice gives no notice leaves the bar as it is.
    if (const auto notice = PasswordChangeResultNotice(m.code, m.text)) {
        emit NoticeRequested(notice->text, notice->style);
    }
}
