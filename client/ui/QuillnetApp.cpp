#include "ui/QuillnetApp.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QWidget>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/Deployment.h"
#include "core/Log.h"
#include "ui/LoginDlg.h"
#include "ui/MainWindowRunner.h"

namespace {

const QByteArray kActivateRequest = "activate\n";
const QByteArray kActivateAnswer = "ok\n";
constexpr int kNotifyWaitMs = 3000;

// True when `path` is a directory of this user that no one else may enter or change.
bool IsPrivateDirectory(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The folder the endpoint lives in: $XDG_RUNTIME_DIR when it is private to the user, else
// /tmp/quillnet-<uid> made 0700. Empty when neither can be had.
QString EndpointFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && IsPrivateDirectory(runtime))
        return runtime;
    const QString own = QStringLiteral("/tmp/quillnet-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return IsPrivateDirectory(own) ? own : QString();
}

// The uid of the process at the other end of a local socket, or -1.
long PeerUid(qintptr descriptor) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return static_cast<long>(cred.uid);
}

// Holds an exclusive lock on a file while it exists; serialises concurrent start-ups.
class FileLock {
public:
    explicit FileLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FileLock() {
        if (m_fd >= 0)
            ::close(m_fd);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

quint64 InodeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

}  // namespace

CActivation& CActivation::instance() {
    static CActivation* one = new CActivation();  // lives until the process ends
    return *one;
}

void CActivation::bringForwardOnRequest(QWidget* window) {
    QObject::connect(&instance(), &CActivation::activationRequested, window, [window] {
        if (window->isMinimized())
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->activateWindow();
    });
}

CSingleInstance::CSingleInstance() = default;

CSingleInstance::~CSingleInstance() {
    if (!m_server)
        return;
    // Remove the well-known name only while it is still ours: a logout start may have taken
    // it over, and that instance keeps it after this one ends.
    const QString path = socketPath();
    FileLock lock(path + QStringLiteral(".lock"));
    if (m_inode != 0 && InodeOf(path) == m_inode)
        ::unlink(QFile::encodeName(path).constData());
    m_server->close();
}

QString CSingleInstance::socketPath() {
    const QString folder = EndpointFolder();
    if (folder.isEmpty())
        return QString();
    return folder + QLatin1Char('/') + QLatin1String(kInstanceName);
}

bool CSingleInstance::notifyRunning() {
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kNotifyWaitMs))
        return false;
    socket.write(kActivateRequest);
    if (!socket.waitForBytesWritten(kNotifyWaitMs))
        return false;
    QByteArray answer;
    while (!answer.endsWith('\n') && answer.size() < 16) {
        if (!socket.waitForReadyRead(kNotifyWaitMs))
            break;
        answer += socket.readAll();
    }
    return answer == kActivateAnswer;
}

bool CSingleInstance::acquire(bool force) {
    const QString path = socketPath();
    if (path.isEmpty()) {
        WriteLog(
            QStringLiteral("No private folder for the single-instance endpoint; running "
                           "without it"));
        return true;
    }
    FileLock lock(path + QStringLiteral(".lock"));
    if (!force && notifyRunning())
        return false;

    // Listen under a name of this process and move it into place, so the well-known name
    // always points at a live endpoint and an older instance that closes later removes only
    // its own name.
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString own = path + QStringLiteral(".%1").arg(::getpid());
    QLocalServer::removeServer(own);
    if (!server->listen(own)) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1").arg(server->errorString()));
        return true;
    }
    if (::rename(QFile::encodeName(own).constData(), QFile::encodeName(path).constData()) != 0) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::unlink(QFile::encodeName(own).constData());
        return true;
    }
    m_inode = InodeOf(path);

    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw] {
        while (QLocalSocket* peer = raw->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (PeerUid(peer->socketDescriptor()) != static_cast<long>(::getuid())) {
                peer->abort();
                continue;
            }
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > 64)
                        peer->abort();
                    return;
                }
                const QByteArray line = peer->readLine(64);
                if (line == kActivateRequest) {
                    WriteLog(QStringLiteral("A second start asked this instance to come forward"));
                    emit CActivation::instance().activationRequested();
                    peer->write(kActivateAnswer);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    m_server = std::move(server);
    return true;
}

bool StartOptions::isLogoutStart(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).compare(QLatin1String("-logout"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool StartOptions::mentionsLogout(const QStringList& arguments) {
    return arguments.mid(1).join(QLatin1Char(' ')).contains(QLatin1String("logout"));
}

namespace {

// A start-up failure before any window: on standard error and, where there is a screen to
// show it on, in a message box.
void ReportStartFailure(const QString& text) {
    std::fprintf(stderr, "quillnet: %s\n", text.toLocal8Bit().constData());
    WriteLog(text);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("Quillnet"), text);
}

}  // namespace

int RunQuillnet(int argc, char** argv) {
    // The rules look at the arguments exactly as given, before Qt takes its own out.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    InitLog();

    CSingleInstance guard;
    if (!guard.acquire(StartOptions::isLogoutStart(arguments)))
        return 0;

    DeploymentConfig deployment;
    QString error;
    if (!LoadDeployment(&deployment, &error)) {
        ReportStartFailure(error);
        return 2;
    }
    SetDeployment(deployment);

    int result = 0;
    SignInSession session;
    {
        CLoginDlg login(StartOptions::mentionsLogout(arguments));
        result = login.exec();
        session = login.session();
    }
    if (result != CSkinDialog::IDOK)
        return 0;
    return RunMainWindow(session);
}
