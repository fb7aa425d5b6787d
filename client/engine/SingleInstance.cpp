#include "engine/SingleInstance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/Log.h"

namespace {

constexpr int kProbeWaitMs = 3000;
// A logout start asks a silent instance again after this long, until kHandOverWaitMs.
constexpr int kSilentRetryMs = 500;
constexpr qint64 kMaxRequest = 64;

// True when `path` is a directory of this user that no one else may enter or change.
bool IsPrivateDirectory(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The folder the endpoint lives in: $XDG_RUNTIME_DIR when it is private to the user, else
// /tmp/quillnet-<uid> made 0700. Empty when neither can be had.
QString EndpointFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && IsPrivateDirectory(runtime)) {
        return runtime;
    }
    const QString own = QStringLiteral("/tmp/quillnet-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return IsPrivateDirectory(own) ? own : QString();
}

// The uid of the process at the other end of a local socket, or -1.
long PeerUid(qintptr descriptor) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return -1;
    }
    return static_cast<long>(cred.uid);
}

// Holds an exclusive lock on a file while it exists; serialises concurrent start-ups.
class FileLock {
public:
    explicit FileLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_EX);
        }
    }
    ~FileLock() {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

// The process id of whoever listens at the endpoint `path`, or 0.
qint64 ListenerPid(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (name.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return 0;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return 0;
    }
    qint64 pid = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            pid = cred.pid;
        }
    }
    ::close(fd);
    return pid;
}

quint64 InodeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return 0;
    }
    return st.st_ino;
}

void Answer(QLocalSocket* peer, const QByteArray& line) {
    peer->write(line + '\n');
    // The holder may end right after answering (a disconnect); the answer must be out first.
    peer->waitForBytesWritten(kProbeWaitMs);
    peer->disconnectFromServer();
}

}  // namespace

CSingleInstance::CSingleInstance() : m_handlers(std::make_shared<Handlers>()) {}

CSingleInstance::~CSingleInstance() {
    if (!m_server) {
        return;
    }
    // Remove the well-known name only while it is still ours: a logout start may have taken
    // it over, and that instance keeps it after this one ends.
    // Stop listening first: a logout start waiting for this instance to let go sees the
    // endpoint refuse connections, takes the start-up lock and takes the endpoint over.
    m_server->close();
    const QString path = socketPath();
    FileLock lock(path + QStringLiteral(".lock"));
    if (m_inode != 0 && InodeOf(path) == m_inode) {
        ::unlink(QFile::encodeName(path).constData());
    }
}

QString CSingleInstance::socketPath() {
    const QString folder = EndpointFolder();
    if (folder.isEmpty()) {
        return QString();
    }
    return folder + QLatin1Char('/') + QLatin1String(kInstanceName);
}

void CSingleInstance::setActivateHandler(std::function<QByteArray()> handler) {
    m_handlers->activate = std::move(handler);
}

void CSingleInstance::setActivationHandler(
    std::function<QByteArray(const QByteArray& token)> handler) {
    m_handlers->activateWithToken = std::move(handler);
}

namespace {
// An activation token is an opaque word of printable characters; anything else is dropped.
bool SoundToken(const QByteArray& token) {
    if (token.isEmpty() || token.size() > 512) {
        return false;
    }
    for (char c : token) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}
}  // namespace

QByteArray CSingleInstance::activateRequest() {
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    return SoundToken(token) ? QByteArray("activate ") + token : QByteArray("activate");
}

void CSingleInstance::setStatusHandler(std::function<QByteArray()> handler) {
    m_handlers->status = std::move(handler);
}

void CSingleInstance::setDisconnectHandler(
    std::function<void(std::function<void(const QByteArray&)> answer)> handler) {
    m_handlers->disconnect = std::move(handler);
}

std::optional<QByteArray> CSingleInstance::request(const QByteArray& line, int waitMs,
                                                   QString* error, qint64 maxBytes, NoAnswer* why) {
    NoAnswer ignored = NoAnswer::Silent;
    NoAnswer& reason = why != nullptr ? *why : ignored;
    reason = NoAnswer::Silent;
    const QString path = socketPath();
    if (path.isEmpty()) {
        *error = QStringLiteral("no private folder for the client's endpoint");
        reason = NoAnswer::NoInstance;
        return std::nullopt;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kProbeWaitMs)) {
        // Only a missing name or a refused connection mean that no process listens; a
        // connection that cannot be completed (a full backlog) belongs to one that hangs.
        const QLocalSocket::LocalSocketError e = socket.error();
        if (e == QLocalSocket::ServerNotFoundError || e == QLocalSocket::ConnectionRefusedError) {
            reason = NoAnswer::NoInstance;
            *error = QStringLiteral("no Quillnet client is running");
        } else {
            *error = QStringLiteral("the running Quillnet client does not take connections");
        }
        return std::nullopt;
    }
    socket.write(line + '\n');
    if (!socket.waitForBytesWritten(kProbeWaitMs)) {
        *error = QStringLiteral("the running client did not take the request");
        return std::nullopt;
    }
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        if (answer.size() > maxBytes) {
            *error = QStringLiteral("the running client's answer is too long");
            return std::nullopt;
        }
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(waitMs)) {
            *error = socket.state() == QLocalSocket::ConnectedState
                         ? QStringLiteral("the running client did not answer")
                         : QStringLiteral("the running client ended without an answer");
            return std::nullopt;
        }
        answer += socket.read(maxBytes + 1 - answer.size());
    }
    answer.chop(1);
    return answer;
}

bool CSingleInstance::notifyRunning() {
    QString error;
    const std::optional<QByteArray> answer = request("activate", kProbeWaitMs, &error, 256);
    return answer && *answer == "ok";
}

bool CSingleInstance::acquire(bool force) {
    return acquireEndpoint(force, "activate") == Acquired::Yes;
}

CSingleInstance::Acquired CSingleInstance::acquireEndpoint(bool force, const QByteArray& probe,
                                                           QByteArray* answer) {
    const QString path = socketPath();
    if (path.isEmpty()) {
        WriteLog(
            QStringLiteral("No private folder for the single-instance endpoint; running "
                           "without it"));
        return Acquired::Yes;
    }
    FileLock lock(path + QStringLiteral(".lock"));
    QString error;
    NoAnswer why = NoAnswer::NoInstance;
    if (!force) {
        if (const std::optional<QByteArray> running =
                request(probe, kProbeWaitMs, &error, 64 << 20, &why)) {
            if (answer) {
                *answer = *running;
            }
            return Acquired::Running;
        }
    } else {
        // A logout start: a running instance that answers is taken over; a silent one may be
        // ending (the sign-out that started this one), so wait for it to let go.
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            if (request("status", kSilentRetryMs, &error, 64 << 20, &why)) {
                why = NoAnswer::NoInstance;  // it answers: it is taken over
                break;
            }
            if (why != NoAnswer::Silent || waited.elapsed() >= kHandOverWaitMs) {
                break;
            }
            QThread::msleep(100);
        }
    }
    if (why == NoAnswer::Silent) {
        m_silentPid = ListenerPid(path);
        WriteLog(QStringLiteral("The running instance (pid %1) holds the endpoint but does not "
                                "answer (%2)")
                     .arg(m_silentPid)
                     .arg(error));
        return Acquired::Unresponsive;
    }

    // Listen under a name of this process and move it into place, so the well-known name
    // always points at a live endpoint and an older instance that closes later removes only
    // its own name.
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString own = path + QStringLiteral(".%1").arg(::getpid());
    QLocalServer::removeServer(own);
    if (!server->listen(own)) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1").arg(server->errorString()));
        return Acquired::Yes;
    }
    if (::rename(QFile::encodeName(own).constData(), QFile::encodeName(path).constData()) != 0) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::unlink(QFile::encodeName(own).constData());
        return Acquired::Yes;
    }
    m_inode = InodeOf(path);

    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [this, raw] {
        while (QLocalSocket* peer = raw->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            if (PeerUid(peer->socketDescriptor()) != static_cast<long>(::getuid())) {
                peer->abort();
                continue;
            }
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > kMaxRequest) {
                        peer->abort();
                    }
                    return;
                }
                QByteArray line = peer->readLine(kMaxRequest + 1);
                line.chop(1);
                // One request per connection.
                QObject::disconnect(peer, &QLocalSocket::readyRead, nullptr, nullptr);
                serve(peer, line);
            });
        }
    });
    m_server = std::move(server);
    return Acquired::Yes;
}

void CSingleInstance::serve(QLocalSocket* peer, const QByteArray& line) {
    const std::shared_ptr<Handlers> handlers = m_handlers;
    const bool activate = line == "activate" || line.startsWith("activate ");
    if (activate && handlers->activateWithToken) {
        const QByteArray token = line.mid(9);
        Answer(peer, handlers->activateWithToken(SoundToken(token) ? token : QByteArray()));
    } else if (activate && handlers->activate) {
        Answer(peer, handlers->activate());
    } else if (line == "status" && handlers->status) {
        Answer(peer, handlers->status());
    } else if (line == "disconnect" && handlers->disconnect) {
        QPointer<QLocalSocket> guarded(peer);
        handlers->disconnect([guarded](const QByteArray& answer) {
            if (guarded) {
                Answer(guarded, answer);
            }
        });
    } else {
        Answer(peer, "error not supported");
    }
}
