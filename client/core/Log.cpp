#include "core/Log.h"

#include "core/AppPaths.h"
#include "core/OutsideText.h"
#include "core/SecretMask.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace {

struct LogState {
    std::mutex lock;  // the log lock: held for the whole of each write
    bool initialised = false;
    QString dataFolder;
    QString logFilePath;
    int folderFd = -1;  // the data folder, open for the whole run: the log is opened in it
    QByteArray identifier;  // the program's name in the journal
    std::map<int, LogObserver> observers;
    int nextObserverId = 1;
};

LogState& State() {
    static LogState state;
    return state;
}

constexpr char kLogName[] = "log";

// Rotates the log at its cap: "log" becomes "log.1", an older "log.1" becomes "log.2" and so
// on; the oldest goes. The file never grows past the cap by more than one line.
void RotateIfFull(int folderFd, off_t size) {
    if (size < kLogFileCap) {
        return;
    }
    char from[16];
    char to[16];
    for (int i = kLogFilesKept - 1; i >= 1; --i) {
        std::snprintf(from, sizeof from, "%s.%d", kLogName, i);
        std::snprintf(to, sizeof to, "%s.%d", kLogName, i + 1);
        if (i + 1 > kLogFilesKept - 1) {
            unlinkat(folderFd, from, 0);
        } else {
            renameat(folderFd, from, folderFd, to);
        }
    }
    std::snprintf(to, sizeof to, "%s.1", kLogName);
    renameat(folderFd, kLogName, folderFd, to);
}

// One field of journald's native protocol: "NAME=value\n", or, for a value holding a newline,
// "NAME\n", its length as 64-bit little-endian, the value and "\n".
void AppendJournalField(QByteArray& datagram, const char* name, const QByteArray& value) {
    datagram += name;
    if (!value.contains('\n')) {
        datagram += '=';
        datagram += value;
    } else {
        datagram += '\n';
        uint64_t length = static_cast<uint64_t>(value.size());
        for (int i = 0; i < 8; ++i) {
            datagram += static_cast<char>(length & 0xff);
            length >>= 8;
        }
        datagram += value;
    }
    datagram += '\n';
}

// The line to the journal, as the file has it (masked), without its time stamp, which the
// journal keeps itself: one datagram to journald's native socket, written directly so the
// programs load no journal library. Nothing happens where no journal runs; a line the socket
// does not take is lost (the log never reports its own failures). Called under the log lock.
void SendToJournal(const QByteArray& identifier, const QString& text) {
    static int journal = -1;
    if (journal < 0) {
        journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (journal < 0) {
            return;
        }
    }
    QByteArray datagram;
    AppendJournalField(datagram, "MESSAGE", text.toUtf8());
    AppendJournalField(datagram, "PRIORITY", QByteArray::number(LOG_INFO));
    AppendJournalField(datagram, "SYSLOG_IDENTIFIER", identifier);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
    std::memcpy(address.sun_path, kJournalSocket, sizeof kJournalSocket);
    sendto(journal, datagram.constData(), static_cast<size_t>(datagram.size()), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void AppendToFile(int folderFd, const QByteArray& line) {
    if (folderFd < 0) {
        return;
    }
    struct stat current {};
    if (fstatat(folderFd, kLogName, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(current.st_mode)) {
        RotateIfFull(folderFd, current.st_size);
    }
    // A FIFO or device put in the log's place is neither waited on nor written to.
    const int fd =
        openat(folderFd, kLogName,
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return;  // the line is lost; the log never reports its own failures
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t n =
            write(fd, line.constData() + done, static_cast<size_t>(line.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    close(fd);
}

// An existing log from an older run may be readable by others: close it to the owner.
void RestrictExistingLog(int folderFd) {
    const int fd = openat(folderFd, kLogName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 0077) != 0) {
        fchmod(fd, 0600);
    }
    close(fd);
}

// One line whatever the text holds: its own final line end is dropped (the line gets one), every
// other control character is written out, and only then are secrets masked, so a secret that
// holds a line end is masked whole and no text can forge a line of its own.
QString LogText(const QString& text) {
    QStringView body(text);
    if (body.endsWith(u'\n')) {
        body.chop(body.endsWith(QLatin1String("\r\n")) ? 2 : 1);
    }
    return MaskSecrets(EscapeControls(body));
}

void Write(const QString& text, bool notify) {
    if (text.isEmpty()) {
        return;
    }
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    if (!state.initialised) {
        return;
    }
    const QString body = LogText(text);
    const QString line = FormatLogLine(body);
    AppendToFile(state.folderFd, line.toUtf8());
    SendToJournal(state.identifier, body);
    if (notify) {
        for (const auto& [id, observer] : state.observers) {
            const QString copy(line.constData(), line.size());  // each observer owns its text
            observer(copy);
        }
    }
}

}  // namespace

QByteArray JournalIdentifier() {
    const QStringList arguments = QCoreApplication::instance() != nullptr
                                      ? QCoreApplication::arguments()
                                      : QStringList();
    const QString program =
        arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    return program.isEmpty() ? QByteArray("quillnet") : program.toUtf8();
}

QString FormatLogLine(const QString& text) {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        stamp[0] = '\0';
    }
    return QString::fromLatin1(stamp) + QLatin1Char(' ') + text + QLatin1Char('\n');
}

void InitLog() {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.initialised) {
        return;
    }
    const PathEnvironment env = CurrentPathEnvironment();
    QString folder = PreferredDataFolder(env);
    if (!folder.isEmpty()) {
        QString error;
        state.folderFd = OpenOwnFolder(folder, true, &error);
        if (state.folderFd < 0) {
            // Not the user's own (a link, another user's folder): nothing of ours goes there.
            std::fprintf(stderr, "Warning: data folder %s: %s; a private folder in /tmp is used\n",
                         EscapeControls(folder).toUtf8().constData(),
                         EscapeControls(error).toUtf8().constData());
            folder.clear();
        }
    }
    if (folder.isEmpty()) {
        folder = FallbackDataFolder(env.uid);
        state.folderFd = folder.isEmpty() ? -1 : OpenOwnFolder(folder, false, nullptr);
    }
    state.dataFolder = folder;
    state.logFilePath = folder.isEmpty() ? QString() : folder + QLatin1Char('/') + kLogName;
    if (state.folderFd >= 0) {
        RestrictExistingLog(state.folderFd);
    }
    state.identifier = JournalIdentifier();
    state.initialised = true;
}

void WriteLog(const QString& text) {
    Write(text, false);
}

void WriteLogAndNotify(const QString& text) {
    Write(text, true);
}

QString DataFolder() {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.dataFolder;
}

QString LogFilePath() {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.logFilePath;
}

int AddLogObserver(LogObserver observer) {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    const int id = state.nextObserverId++;
    state.observers.emplace(id, std::move(observer));
    return id;
}

void RemoveLogObserver(int id) {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.observers.erase(id);
}
