#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/SingleInstance.h"

class QWidget;

// Process-wide receiver of the activation request that a second start of the client sends.
// Every top-level window that the user may be looking at (the sign-in dialog, the main window)
// connects to ActivationRequested() and shows and raises itself when it fires. The signal is
// emitted on the UI thread.
class CActivation : public QObject {
    Q_OBJECT
public:
    // The one instance; created on first use, lives until the process ends.
    static CActivation& Instance();

    // Convenience for a top-level window: show it, raise it and ask the window system to
    // activate it whenever a second start asks for this client.
    static void BringForwardOnRequest(QWidget* window);

    // Makes `endpoint` answer a second start's "activate" request by emitting
    // ActivationRequested().
    static void AnswerOn(CSingleInstance& endpoint);

signals:
    void ActivationRequested();

private:
    CActivation() = default;
};

// The command-line rules of start-up.
struct StartOptions {
    // True when any argument after the program's name equals "-logout" ignoring letter case.
    static bool IsLogoutStart(const QStringList& arguments);
    // True when the arguments after the program's name, joined by blanks, contain the text
    // "logout" (letter case kept); the sign-in dialog skips its update check then.
    static bool MentionsLogout(const QStringList& arguments);
};

// The name of the client's desktop entry (quillnet.desktop), which the desktop matches its
// windows with.
inline constexpr const char* kDesktopFileName = "quillnet";

// The product's name as users see it; also the application name, which the tray entry shows
// as its title. Nothing stored or matched derives from it: the journal identifier is the
// program's file name (JournalIdentifier) and the data and settings paths are fixed.
inline constexpr const char* kProductName = "QuillNET";

// Gives the application the product's name, its desktop entry name and the product icon for
// every window.
void ApplyDesktopIdentity();

// The usage text of `quillnet --help`.
QString QuillnetUsage();

// What a start says when the running instance holds the endpoint but does not answer; `pid`
// is that instance's, 0 when unknown.
QString UnresponsiveInstanceText(qint64 pid);

// The client's start-up: --help and --version (no display needed), the display, single
// instance, deployment values, settings, the sign-in dialog and, only after a successful
// sign-in, the main window. SIGTERM, SIGINT and SIGHUP end it the way closing the window does
// (disconnected, routes removed). Returns the process exit status: 0, or 1 without a display
// or while quillnet-cli connect holds the session, 2 for a bad deployment file.
int RunQuillnet(int argc, char** argv);
