#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Log.h"

namespace {

constexpr int kProbeWaitMs = 3000;
// A logout start asks a silent instance again after this long, until kHandOverWaitMs.
constexpr int kSilentRetryMs = 500;
constexpr qint64 kMaxRequest = 64;
// Connections that have not sent their request yet: at most this many, each for this long. A
// new one beyond the bound takes the place of the oldest of them.
constexpr size_t kMaxSilentPeers = 16;
constexpr int kSilentPeerMs = 2000;
// Out of descriptors: the endpoint stops accepting for this long instead of spinning.
constexpr int kAcceptPauseMs = 200;

// True when `path` is a directory of this user that no one else may enter or change.
bool IsPrivateDirectory(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The first (by name) private folder of this user among /tmp/quillnet-<uid>-*, or empty.
QString SharedFallbackFolder(const QString& prefix) {
    const QFileInfo base(prefix);
    const QStringList names =
        QDir(base.path()).entryList({base.fileName() + QStringLiteral("-*")},
                                    QDir::Dirs | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString path = base.path() + QLatin1Char('/') + name;
        if (IsPrivateDirectory(path)) {
            return path;
        }
    }
    return QString();
}

// The folder the endpoint lives in: $XDG_RUNTIME_DIR when it is private to the user, else
// /tmp/quillnet-<uid> made 0700. When another user holds that name (or it is unsafe), a fresh
// private folder /tmp/quillnet-<uid>-XXXXXX beside it, found again by every process of the
// user: nobody else can make a folder that is this user's. Empty when none can be had.
QString EndpointFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && IsPrivateDirectory(runtime)) {
        return runtime;
    }
    const QString own = QStringLiteral("/tmp/quillnet-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (IsPrivateDirectory(own)) {
        return own;
    }
    if (const QString found = SharedFallbackFolder(own); !found.isEmpty()) {
        return found;
    }
    QByteArray pattern = QFile::encodeName(own) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return QString();
    }
    // Two first starts at once each made one: both take the first by name.
    return SharedFallbackFolder(own);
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

// The address of the endpoint `path`; false when the path is too long for one.
bool AddressOf(const QString& path, sockaddr_un* address) {
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty() || name.size() >= static_cast<qsizetype>(sizeof(address->sun_path))) {
        return false;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name.constData(), name.size());
    return true;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out or error.
bool WaitReady(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, int(deadline.remainingTime()));
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Writes all of `data` to the non-blocking socket `fd` before `deadline`.
bool SendAll(int fd, const QByteArray& data, const QDeadlineTimer& deadline) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n =
            ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && WaitReady(fd, POLLOUT, deadline)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// One accepted connection: its socket, the notifier that reads its request line, what has come
// so far. Closed when it goes.
struct CSingleInstance::Peer {
    explicit Peer(int descriptor) : fd(descriptor), readable(descriptor, QSocketNotifier::Read) {}
    ~Peer() { ::close(fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd;
    QSocketNotifier readable;
    QByteArray received;
    bool watching = false;  // a "watch" request: kept open, sent a line for each change
    bool requested = false;  // its request line is whole: it is being served
    QTimer silence;          // drops it when no request came in time
};

namespace {

// Sends the answer line and closes the connection. The holder may end right after answering
// (a disconnect); the answer must be out first.
void Answer(CSingleInstance::Peer& peer, const QByteArray& line) {
    SendAll(peer.fd, line + '\n', QDeadlineTimer(kProbeWaitMs));
    ::shutdown(peer.fd, SHUT_RDWR);
}

}  // namespace

CSingleInstance::CSingleInstance() : m_handlers(std::make_shared<Handlers>()) {}

CSingleInstance::~CSingleInstance() {
    if (m_listenFd < 0) {
        return;
    }
    // Remove the well-known name only while it is still ours: a logout start may have taken
    // it over, and that instance keeps it after this one ends.
    // Stop listening first: a logout start waiting for this instance to let go sees the
    // endpoint refuse connections, takes the start-up lock and takes the endpoint over.
    m_listener.reset();
    m_peers.clear();
    ::close(m_listenFd);
    const QString path = SocketPath();
    FileLock lock(path + QStringLiteral(".lock"));
    if (m_inode != 0 && InodeOf(path) == m_inode) {
        ::unlink(QFile::encodeName(path).constData());
    }
}

QString CSingleInstance::SocketPath() {
    const QString folder = EndpointFolder();
    if (folder.isEmpty()) {
        return QString();
    }
    return folder + QLatin1Char('/') + QLatin1String(kInstanceName);
}

void CSingleInstance::SetActivateHandler(std::function<QByteArray()> handler) {
    m_handlers->activate = std::move(handler);
}

void CSingleInstance::SetActivationHandler(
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

QByteArray CSingleInstance::ActivateRequest() {
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    return SoundToken(token) ? QByteArray("activate ") + token : QByteArray("activate");
}

void CSingleInstance::SetStatusHandler(std::function<QByteArray()> handler) {
    m_handlers->status = std::move(handler);
}

void CSingleInstance::SetWatchHandler(
    std::function<void(std::function<bool(const QByteArray&)> send)> handler) {
    m_handlers->watch = std::move(handler);
}

void CSingleInstance::SetDisconnectHandler(
    std::function<void(std::function<void(const QByteArray&)> answer)> handler) {
    m_handlers->disconnect = std::move(handler);
}

int CSingleInstance::ConnectEndpoint(QString* error, NoAnswer* why) {
    NoAnswer& reason = *why;
    reason = NoAnswer::Silent;
    const QString path = SocketPath();
    if (path.isEmpty()) {
        *error = QStringLiteral("no private folder for the client's endpoint");
        reason = NoAnswer::NoInstance;
        return -1;
    }
    sockaddr_un address{};
    if (!AddressOf(path, &address)) {
        *error = QStringLiteral("the client's endpoint path is too long");
        reason = NoAnswer::NoInstance;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("no socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    // A full backlog refuses with EAGAIN for a while; only a missing name or a refused
    // connection mean that no process listens, one that cannot be completed in time belongs to
    // one that hangs.
    const QDeadlineTimer connectBy(kProbeWaitMs);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            break;
        }
        const int e = errno;
        if (e == ENOENT || e == ECONNREFUSED) {
            reason = NoAnswer::NoInstance;
            *error = QStringLiteral("no QuillNET client is running");
            ::close(fd);
            return -1;
        }
        if ((e != EAGAIN && e != EINTR) || connectBy.hasExpired()) {
            *error = QStringLiteral("the running QuillNET client does not take connections");
            ::close(fd);
            return -1;
        }
        QThread::msleep(10);
    }
    return fd;
}

std::optional<QByteArray> CSingleInstance::Request(const QByteArray& line, int waitMs,
                                                   QString* error, qint64 maxBytes, NoAnswer* why) {
    NoAnswer ignored = NoAnswer::Silent;
    NoAnswer& reason = why != nullptr ? *why : ignored;
    const int fd = ConnectEndpoint(error, &reason);
    if (fd < 0) {
        return std::nullopt;
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!SendAll(fd, line + '\n', QDeadlineTimer(kProbeWaitMs))) {
        *error = QStringLiteral("the running client did not take the request");
        return std::nullopt;
    }
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        if (answer.size() > maxBytes) {
            *error = QStringLiteral("the running client's answer is too long");
            return std::nullopt;
        }
        if (!WaitReady(fd, POLLIN, QDeadlineTimer(waitMs))) {
            *error = QStringLiteral("the running client did not answer");
            return std::nullopt;
        }
        char chunk[4096];
        const qint64 room = std::min<qint64>(sizeof chunk, maxBytes + 1 - answer.size());
        const ssize_t n = ::recv(fd, chunk, size_t(room), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            *error = QStringLiteral("the running client ended without an answer");
            return std::nullopt;
        }
        answer.append(chunk, n);
    }
    answer.chop(1);
    return answer;
}

bool CSingleInstance::Watch(const std::function<bool(const QByteArray& line)>& onLine,
                            QString* error, NoAnswer* why) {
    NoAnswer ignored = NoAnswer::Silent;
    NoAnswer& reason = why != nullptr ? *why : ignored;
    const int fd = ConnectEndpoint(error, &reason);
    if (fd < 0) {
        return false;
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!SendAll(fd, QByteArrayLiteral("watch\n"), QDeadlineTimer(kProbeWaitMs))) {
        *error = QStringLiteral("the running client did not take the request");
        return false;
    }
    QByteArray received;
    for (;;) {
        if (!WaitReady(fd, POLLIN, QDeadlineTimer(QDeadlineTimer::Forever))) {
            *error = QStringLiteral("the running client's endpoint failed");
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return true;  // the client ended (or stopped the watch)
        }
        received.append(chunk, n);
        for (qsizetype end = received.indexOf('\n'); end >= 0; end = received.indexOf('\n')) {
            const QByteArray line = received.left(end);
            received.remove(0, end + 1);
            if (line.startsWith("error ")) {
                *error = QString::fromUtf8(line.mid(6));
                return false;
            }
            if (!onLine(line)) {
                return true;
            }
        }
        if (received.size() > kMaxWatchLine) {
            *error = QStringLiteral("the running client's line is too long");
            return false;
        }
    }
}

bool CSingleInstance::NotifyRunning() {
    QString error;
    const std::optional<QByteArray> answer = Request("activate", kProbeWaitMs, &error, 256);
    return answer && *answer == "ok";
}

bool CSingleInstance::Acquire(bool force) {
    return AcquireEndpoint(force, "activate") == Acquired::Yes;
}

CSingleInstance::Acquired CSingleInstance::AcquireEndpoint(bool force, const QByteArray& probe,
                                                           QByteArray* answer) {
    const QString path = SocketPath();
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
                Request(probe, kProbeWaitMs, &error, 64 << 20, &why)) {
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
            if (Request("status", kSilentRetryMs, &error, 64 << 20, &why)) {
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
    const QString own = path + QStringLiteral(".%1").arg(::getpid());
    const QByteArray ownName = QFile::encodeName(own);
    sockaddr_un address{};
    const int fd = AddressOf(own, &address)
                       ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                       : -1;
    ::unlink(ownName.constData());
    // Bound, then made the user's alone, then listening: no one can connect in between.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(ownName.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(ownName.constData());
        }
        return Acquired::Yes;
    }
    if (::rename(ownName.constData(), QFile::encodeName(path).constData()) != 0) {
        WriteLog(QStringLiteral("Single-instance endpoint failed: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        ::unlink(ownName.constData());
        return Acquired::Yes;
    }
    m_inode = InodeOf(path);
    m_listenFd = fd;
    m_listener = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_listener.get(), &QSocketNotifier::activated, m_listener.get(),
                     [this] { AcceptPeers(); });
    return Acquired::Yes;
}

void CSingleInstance::AcceptPeers() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection stays queued and the notifier would fire at once
                // again: stop listening for a moment, and free a place held by a silent peer.
                WriteLog(QStringLiteral("Single-instance endpoint: no descriptor for a new "
                                        "connection; pausing"));
                DropOldestSilentPeer();
                m_listener->setEnabled(false);
                QTimer::singleShot(kAcceptPauseMs, m_listener.get(), [this] {
                    if (m_listener) {
                        m_listener->setEnabled(true);
                    }
                });
            }
            return;  // none left (or none can be taken now; the notifier tells again)
        }
        if (PeerUid(fd) != static_cast<long>(::getuid())) {
            ::close(fd);
            continue;
        }
        const auto silent = std::count_if(m_peers.begin(), m_peers.end(),
                                          [](const auto& p) { return !p->requested; });
        if (static_cast<size_t>(silent) >= kMaxSilentPeers) {
            DropOldestSilentPeer();
        }
        auto peer = std::make_shared<Peer>(fd);
        m_peers.push_back(peer);
        const std::weak_ptr<Peer> weak = peer;
        QObject::connect(&peer->readable, &QSocketNotifier::activated, &peer->readable,
                         [this, weak] { ReadRequest(weak); });
        peer->silence.setSingleShot(true);
        QObject::connect(&peer->silence, &QTimer::timeout, &peer->silence, [this, weak] {
            if (const std::shared_ptr<Peer> p = weak.lock(); p && !p->requested) {
                DropPeer(p.get());
            }
        });
        peer->silence.start(kSilentPeerMs);
    }
}

void CSingleInstance::DropOldestSilentPeer() {
    // Oldest first; one whose request is already waiting is served rather than dropped.
    std::vector<std::weak_ptr<Peer>> silent;
    for (const auto& p : m_peers) {
        if (!p->requested) {
            silent.push_back(p);
        }
    }
    for (const auto& weak : silent) {
        ReadRequest(weak);
        const std::shared_ptr<Peer> p = weak.lock();
        if (p && !p->requested && std::find(m_peers.begin(), m_peers.end(), p) != m_peers.end()) {
            DropPeer(p.get());
            return;
        }
    }
}

void CSingleInstance::DropPeer(const Peer* peer) {
    const auto it =
        std::find_if(m_peers.begin(), m_peers.end(),
                     [peer](const std::shared_ptr<Peer>& p) { return p.get() == peer; });
    if (it == m_peers.end()) {
        return;
    }
    std::shared_ptr<Peer> gone = std::move(*it);
    m_peers.erase(it);
    // Called from the peer's own notifier or timer: it goes once that has returned.
    gone->readable.setEnabled(false);
    gone->silence.stop();
    QTimer::singleShot(0, [gone = std::move(gone)] {});
}

void CSingleInstance::ReadRequest(const std::weak_ptr<Peer>& weak) {
    const std::shared_ptr<Peer> peer = weak.lock();
    if (!peer) {
        return;
    }
    char chunk[kMaxRequest + 1];
    const ssize_t n = ::recv(peer->fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (peer->watching) {
        DropPeer(peer.get());  // a watcher that leaves or sends anything is done
        return;
    }
    if (n <= 0) {
        DropPeer(peer.get());  // gone before its request was whole
        return;
    }
    peer->received.append(chunk, n);
    const qsizetype end = peer->received.indexOf('\n');
    if (end < 0) {
        if (peer->received.size() > kMaxRequest) {
            DropPeer(peer.get());
        }
        return;
    }
    if (end > kMaxRequest) {
        DropPeer(peer.get());
        return;
    }
    // One request per connection.
    peer->readable.setEnabled(false);
    peer->requested = true;
    peer->silence.stop();
    Serve(peer, peer->received.left(end));
}

void CSingleInstance::Serve(const std::shared_ptr<Peer>& peer, const QByteArray& line) {
    const std::shared_ptr<Handlers> handlers = m_handlers;
    const bool activate = line == "activate" || line.startsWith("activate ");
    const auto answer = [this, peer](const QByteArray& text) {
        Answer(*peer, text);
        DropPeer(peer.get());
    };
    if (activate && handlers->activateWithToken) {
        const QByteArray token = line.mid(9);
        answer(handlers->activateWithToken(SoundToken(token) ? token : QByteArray()));
    } else if (activate && handlers->activate) {
        answer(handlers->activate());
    } else if (line == "status" && handlers->status) {
        answer(handlers->status());
    } else if (line == "watch" && handlers->watch) {
        // The connection stays: a line for each change, until either side goes. A watcher that
        // cannot take a whole line at once is dropped rather than waited for.
        peer->watching = true;
        peer->readable.setEnabled(true);
        const std::weak_ptr<Peer> weak = peer;
        handlers->watch([this, weak](const QByteArray& text) {
            const std::shared_ptr<Peer> watcher = weak.lock();
            if (!watcher) {
                return false;
            }
            const QByteArray out = text + '\n';
            const ssize_t sent =
                ::send(watcher->fd, out.constData(), size_t(out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent != out.size()) {
                DropPeer(watcher.get());
                return false;
            }
            return true;
        });
    } else if (line == "disconnect" && handlers->disconnect) {
        // Answered later; the connection is kept until then, unless this holder goes first.
        const std::weak_ptr<Peer> weak = peer;
        handlers->disconnect([this, weak](const QByteArray& text) {
            if (const std::shared_ptr<Peer> waiting = weak.lock()) {
                Answer(*waiting, text);
                DropPeer(waiting.get());
            }
        });
    } else {
        answer("error not supported");
    }
}
