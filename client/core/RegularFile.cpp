/*
 * Opens a file relative to a folder descriptor, refuses anything but a regular file within the
 * size bound, and reads it in 8 KiB chunks into the caller's buffer. The kind of file is judged by
 * fstat on the descriptor already open, so the file checked is the file read. Each failing exit
 * closes the descriptor and fills error; Missing leaves both error and data untouched.
 */
#include "core/RegularFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

QString SystemError(const QString& label, const char* what, int error) {
    return QStringLiteral("%1 %2: %3")
        .arg(label, QLatin1String(what), QString::fromLocal8Bit(strerror(error)));
}

}  // namespace

FileRead ReadRegularFile(int dirFd, const QByteArray& name, qint64 limit, const QString& label,
                         QByteArray* data, QString* error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
    const int fd = openat(dirFd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return FileRead::Missing;
        }
        *error = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(label)
                                : SystemError(label, "cannot be opened", errno);
        return FileRead::Failed;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(label);
        close(fd);
        return FileRead::Failed;
    }
    // The size from fstat rejects a large file before any read; the loop below still checks, since
    // the file may grow.
    if (st.st_size > limit) {
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(label).arg(limit);
        close(fd);
        return FileRead::Failed;
    }
    // Data is cleared only after the checks, so a refused open leaves the caller's buffer as it
    // was.
    data->clear();
    data->reserve(static_cast<qsizetype>(st.st_size));
    char buffer[8192];
    for (;;) {
        // Never more than limit + 1 bytes, however the file grows while it is read.
        const qint64 wanted = qMin<qint64>(sizeof buffer, limit + 1 - data->size());
        // With limit 10 and 8 bytes already read, wanted is 3, so a growing file yields 11 bytes
        // and then fails.
        const ssize_t n = read(fd, buffer, static_cast<size_t>(wanted));
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = SystemError(label, "cannot be read", errno);
            close(fd);
            return FileRead::Failed;
        }
        if (n == 0) {
            break;
        }
        data->append(buffer, n);
        if (data->size() > limit) {
            *error = QStringLiteral("%1 is larger than %2 bytes").arg(label).arg(limit);
            close(fd);
            return FileRead::Failed;
        }
    }
    close(fd);
    return FileRead::Loaded;
}
