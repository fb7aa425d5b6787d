#pragma once

// Reading a file the client does not control the kind of (settings, deployment values): only a
// regular file is read, never through a final symbolic link, never waiting on a FIFO or device,
// and never more than its bound.

#include <QByteArray>
#include <QString>

#include <fcntl.h>

enum class FileRead { Missing, Loaded, Failed };

// Reads `name` (a path, or a name relative to the folder `dirFd`; AT_FDCWD for plain paths).
// Missing: there is no such file. Failed, with the reason in `error` (`label` names the file
// in it): a symbolic link, FIFO, device, socket or folder; more than `limit` bytes (at most
// limit + 1 bytes are read to tell); or an error from the system.
FileRead ReadRegularFile(int dirFd, const QByteArray& name, qint64 limit, const QString& label,
                         QByteArray* data, QString* error);
