/*
 * Implements SettingsFile on a directory descriptor from OpenOwnFolder, reading the file by name
 * relative to that folder through ReadRegularFile. Update, WriteValues and Write are thin editors
 * handed to Rewrite. Rewrite takes the process mutex and then an flock on the folder, re-reads and
 * parses the file, and lets the editor change the IniDocument. Only when the editor reports a
 * change does it write the text to a new O_EXCL temporary, fsync it, rename it over the file and
 * fsync the folder. The folder is closed and the lock and mutex are released on every return path,
 * in reverse order of acquisition.
 */
#include "core/SettingsFile.h"

#include "core/AppPaths.h"
#include "core/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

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

// This is the total time FolderLock retries a busy lock; with 2 ms sleeps that is at most about
// 2500 attempts.
constexpr auto kLockWait = std::chrono::seconds(5);

QString Errno(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

// The lock is taken on the folder, not the file, because each write renames a new inode over the
// file, and a lock on the old file's descriptor would not cover the replacement. FolderLock does
// not own the descriptor; ScopedFd closes it.
class FolderLock {
public:
    FolderLock(int folderFd, QString* error) : m_fd(folderFd) {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        // The non-blocking flock is polled so that the wait has a bound. Both EWOULDBLOCK and
        // EINTR lead to another try until the deadline.
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                *error = errno == EWOULDBLOCK
                             ? QStringLiteral("another program holds the settings lock")
                             : Errno("cannot lock the settings folder");
                // Setting -1 marks the lock as not held, so Held() is false and the destructor
                // does not unlock.
                m_fd = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A negative descriptor means there is nothing to close, so the wrapper can hold the result of a
// failed open.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// A new file beside the settings file, never one that was there before: "<name>.XXXXXX".
int CreateTemporary(int folderFd, const QByteArray& name, QByteArray* tempName) {
    // With 62 characters and six of them per name there are 62^6, about 5.7e10, possible suffixes.
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        *tempName = name + '.';
        for (int i = 0; i < 6; ++i) {
            tempName->append(kChars[QRandomGenerator::system()->bounded(62)]);
        }
        // O_EXCL fails on any existing name and O_NOFOLLOW refuses a symlink. Only EEXIST leads to
        // another try, up to 100 of them; any other error returns at once with errno left for the
        // caller's Errno.
        const int fd = openat(folderFd, tempName->constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// write may take fewer bytes than asked, so the loop goes on from `done`. For example, 10 bytes
// may go as 4 and then 6. EINTR is retried.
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

// The name is opened relative to the checked folder descriptor. FileRead::Failed falls through the
// switch to Load::Failed.
SettingsFile::Load SettingsFile::LoadText(int folderFd, QByteArray* text, QString* error) const {
    switch (ReadRegularFile(folderFd, QFile::encodeName(QFileInfo(m_path).fileName()), kMaxSize,
                            QStringLiteral("the settings file"), text, error)) {
        case FileRead::Missing:
            return Load::Missing;
        case FileRead::Loaded:
            return Load::Loaded;
        case FileRead::Failed:
            break;
    }
    return Load::Failed;
}

std::optional<IniValue> SettingsFile::Read(const QString& section, const QString& key,
                                           QStringList* problems) const {
    QString error;
    bool missing = false;
    // Passing false means the folder is not created, and a missing folder is not a problem: the
    // value just reads as absent.
    const ScopedFd folder(OpenOwnFolder(QFileInfo(m_path).path(), false, &error, &missing));
    if (folder.Get() < 0) {
        if (!missing && problems) {
            problems->append(error);
        }
        return std::nullopt;
    }
    QByteArray text;
    const Load load = LoadText(folder.Get(), &text, &error);
    // A missing file is silent; only a failed read is reported.
    if (load == Load::Failed && problems) {
        problems->append(error);
    }
    if (load != Load::Loaded) {
        return std::nullopt;
    }
    IniDocument doc = IniDocument::Parse(text);
    if (problems) {
        // Parse problems are added even when the wanted key is present.
        problems->append(doc.Problems());
    }
    return doc.Value(section, key);
}

bool SettingsFile::Update(const QString& section, const QString& key, const Change& change,
                          QString* error, QStringList* problems) {
    return Rewrite(
        [&](IniDocument& doc) {
            const std::optional<IniValue> current = doc.Value(section, key);
            const std::optional<IniValue> next = change(current);
            // If the change yields nothing, or the same value already stored, Rewrite gets false
            // and returns true without writing.
            if (!next || next == current) {
                return false;
            }
            doc.SetValue(section, key, *next);
            return true;
        },
        error, problems);
}

bool SettingsFile::WriteValues(const QString& section, const Values& values, QString* error,
                               QStringList* problems) {
    return Rewrite(
        [&](IniDocument& doc) {
            bool changed = false;
            for (const auto& [key, value] : values) {
                // An absent key compares unequal to any value, so it is always set; a key already
                // equal is skipped.
                if (doc.Value(section, key) != value) {
                    doc.SetValue(section, key, value);
                    changed = true;
                }
            }
            return changed;
        },
        error, problems);
}

bool SettingsFile::Rewrite(const std::function<bool(IniDocument& doc)>& edit, QString* error,
                           QStringList* problems) {
    QString localError;
    // `err` refers to the caller's string or a local one, so the assignments below work when
    // `error` is null.
    QString& err = error ? *error : localError;
    if (m_path.isEmpty()) {
        err = QStringLiteral("no settings file location is known");
        return false;
    }
    // Passing true lets OpenOwnFolder create a missing folder.
    const ScopedFd folder(OpenOwnFolder(QFileInfo(m_path).path(), true, &err));
    if (folder.Get() < 0) {
        return false;
    }

    // The mutex is taken before flock, so threads of this process wait here with no limit, and
    // only one at a time polls flock against the 5-second deadline.
    std::lock_guard<std::mutex> threadLock(g_writeMutex);
    FolderLock lock(folder.Get(), &err);
    if (!lock.Held()) {
        return false;
    }

    QByteArray text;
    // A missing file is not an error here: the edit goes on and the file is created.
    if (LoadText(folder.Get(), &text, &err) == Load::Failed) {
        return false;  // never replace a file we could not read: its values would be lost
    }
    IniDocument doc = IniDocument::Parse(text);
    if (problems) {
        problems->append(doc.Problems());
    }
    // No change counts as success, and the file stays untouched.
    if (!edit(doc)) {
        return true;
    }
    const QByteArray serialized = doc.Serialize();
    // kMaxSize is 1 << 20, that is 1048576 bytes.
    if (serialized.size() > kMaxSize) {
        // The reader would refuse such a file, and every later value with it.
        err = QStringLiteral("the settings file would grow beyond %1 bytes").arg(kMaxSize);
        return false;
    }

    const QByteArray name = QFile::encodeName(QFileInfo(m_path).fileName());
    QByteArray temp;
    const int fd = CreateTemporary(folder.Get(), name, &temp);
    if (fd < 0) {
        err = Errno("cannot create a temporary settings file");
        return false;
    }
    // The data is synced before the rename, so the name never points at a copy whose contents are
    // not yet on disk.
    const bool written = WriteAll(fd, serialized) && fsync(fd) == 0;
    // close may change errno, so the errno from write or fsync is kept first.
    const int savedErrno = errno;
    close(fd);
    if (!written || renameat(folder.Get(), temp.constData(), folder.Get(), name.constData()) != 0) {
        // After a failed rename, errno is the one renameat set; after a failed write or fsync, it
        // is the saved value.
        errno = written ? errno : savedErrno;
        err = Errno("cannot write the settings file");
        // The temporary is removed so that a failed attempt leaves no extra copy beside the file.
        unlinkat(folder.Get(), temp.constData(), 0);
        return false;
    }
    fsync(folder.Get());  // make the rename itself durable
    return true;
}

bool SettingsFile::Write(const QString& section, const QString& key, const IniValue& value,
                         QString* error, QStringList* problems) {
    // The lambda ignores the current value, but Update still skips the rewrite when the value
    // equals the stored one.
    return Update(
        section, key, [&value](const std::optional<IniValue>&) { return value; }, error, problems);
}
