#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QWidget;

// Name of the per-user single-instance endpoint; a second start connects to it to ask the
// running client to come forward.
inline constexpr const char* kInstanceName = "Tavix_Quillnet";

// Process-wide receiver of the activation request that a second start of the client sends.
// Every top-level window that the user may be looking at (the sign-in dialog, the main window)
// connects to activationRequested() and shows and raises itself when it fires. The signal is
// emitted on the UI thread.
class CActivation : public QObject {
    Q_OBJECT
public:
    // The one instance; created on first use, lives until the process ends.
    static CActivation& instance();

    // Convenience for a top-level window: show it, raise it and ask the window system to
    // activate it whenever a second start asks for this client.
    static void bringForwardOnRequest(QWidget* window);

signals:
    void activationRequested();

private:
    friend class CSingleInstance;
    CActivation() = default;
};

// The single-instance guard. Listens on a local socket in a directory only the user can enter
// ($XDG_RUNTIME_DIR when it is private, else a 0700 folder of our own in the temporary
// directory); every accepted connection whose peer has another uid is closed unanswered.
class CSingleInstance {
public:
    CSingleInstance();
    ~CSingleInstance();
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    // Full path of the endpoint socket for this user.
    static QString socketPath();

    // Tries to become the session's one instance. Returns true when this process now holds the
    // endpoint. Returns false when another instance answers; that instance has then been asked
    // to come forward. An endpoint left behind by a crashed instance is removed and taken over.
    // With `force` (a logout start) the endpoint is taken over even from a running instance,
    // which keeps running until it ends by itself.
    bool acquire(bool force);

    // Asks a running instance to come forward. Returns true when one acknowledged the request.
    static bool notifyRunning();

private:
    std::unique_ptr<QLocalServer> m_server;
    quint64 m_inode = 0;  // of the well-known name while this instance holds it
};

// The command-line rules of start-up.
struct StartOptions {
    // True when any argument after the program's name equals "-logout" ignoring letter case.
    static bool isLogoutStart(const QStringList& arguments);
    // True when the arguments after the program's name, joined by blanks, contain the text
    // "logout" (letter case kept); the sign-in dialog skips its update check then.
    static bool mentionsLogout(const QStringList& arguments);
};

// The client's start-up: single instance, deployment values, settings, the sign-in dialog and,
// only after a successful sign-in, the main window. Returns the process exit status.
int RunQuillnet(int argc, char** argv);
