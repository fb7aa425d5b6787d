#include "core/SettingsFile.h"

#include "core/AppPaths.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Threads of this process queue here before they compete with other processes for flock.
std::mutex g_writeMutex;

constexpr auto kLockWait = std::chrono::seconds(5);

QString Errno(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

class FolderLock {
public:
    FolderLock(const QByteArray& folder, QString* error) {
        m_fd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            *error = Errno("cannot open the settings folder");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                *error = errno == EWOULDBLOCK
                             ? QStringLiteral("another program holds the settings lock")
                             : Errno("cannot lock the settings folder");
                close(m_fd);
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            close(m_fd);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool Held() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

bool WriteAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

SettingsFile::SettingsFile(QString path) : m_path(std::move(path)) {}

SettingsFile::Load SettingsFile::LoadText(QByteArray* text, QString* error) const {
    const QByteArray path = QFile::encodeName(m_path);
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Load::Missing;
        }
        *error = Errno("cannot open the settings file");
        return Load::Failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
        *error = QStringLiteral("the settings file is not a regular file of at most %1 bytes")
                     .arg(kMaxSize);
        close(fd);
        return Load::Failed;
    }
    text->clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = Errno("cannot read the settings file");
            close(fd);
            return Load::Failed;
        }
        if (n == 0) {
            break;
        }
        text->append(buffer, n);
        if (text->size() > kMaxSize) {
            *error = QStringLiteral("the settings file grew beyond %1 bytes").arg(kMaxSize);
            close(fd);
            return Load::Failed;
        }
    }
    close(fd);
    return Load::Loaded;
}

std::optional<IniValue> SettingsFile::Read(const QString& section, const QString& key,
                                           QStringList* problems) const {
    QByteArray text;
    QString error;
    const Load load = LoadText(&text, &error);
    if (load == Load::Failed && problems) {
        problems->append(error);
    }
    if (load != Load::Loaded) {
        return std::nullopt;
    }
    IniDocument doc = IniDocument::Parse(text);
    if (problems) {
        problems->append(doc.Problems());
    }
    return doc.Value(section, key);
}

bool SettingsFile::Update(const QString& section, const QString& key, const Change& change,
                          QString* error, QStringList* problems) {
    QString localError;
    QString& err = error ? *error : localError;
    if (m_path.isEmpty()) {
        err = QStringLiteral("no settings file location is known");
        return false;
    }
    const QString folder = QFileInfo(m_path).path();
    if (!MakePrivateDirectories(folder)) {
        err = Errno("cannot create the settings folder");
        return false;
    }

    std::lock_guard<std::mutex> threadLock(g_writeMutex);
    FolderLock lock(QFile::encodeName(folder), &err);
    if (!lock.Held()) {
        return false;
    }

    QByteArray text;
    if (LoadText(&text, &err) == Load::Failed) {
        return false;  // never replace a file we could not read: its values would be lost
    }
    IniDocument doc = IniDocument::Parse(text);
    if (problems) {
        problems->append(doc.Problems());
    }
    const std::optional<IniValue> next = change(doc.Value(section, key));
    if (!next) {
        return true;
    }
    doc.SetValue(section, key, *next);
    const QByteArray serialized = doc.Serialize();
    if (serialized.size() > kMaxSize) {
        // The reader would refuse such a file, and every later value with it.
        err = QStringLiteral("the settings file would grow beyond %1 bytes").arg(kMaxSize);
        return false;
    }

    QByteArray temp = QFile::encodeName(m_path) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = Errno("cannot create a temporary settings file");
        return false;
    }
    const bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, serialized) && fsync(fd) == 0;
    const int savedErrno = errno;
    close(fd);
    if (!written || rename(temp.constData(), QFile::encodeName(m_path).constData()) != 0) {
        errno = written ? errno : savedErrno;
        err = Errno("cannot write the settings file");
        unlink(temp.constData());
        return false;
    }
    fsync(lock.Fd());  // make the rename itself durable
    return true;
}

bool SettingsFile::Write(const QString& section, const QString& key, const IniValue& value,
                         QString* error, QStringList* problems) {
    return Update(
        section, key, [&value](const std::optional<IniValue>&) { return value; }, error, problems);
}
