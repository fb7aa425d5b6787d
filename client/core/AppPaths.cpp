/*
 * Works out the client's per-user file locations from the XDG variables or the home directory, and
 * creates or opens folders while checking owners, modes and links. CurrentPathEnvironment gathers
 * the inputs once. The path functions depend only on the PathEnvironment given to them and never
 * touch the disk. FallbackDataFolder, MakePrivateDirectories and OpenOwnFolder act on the file
 * system through POSIX calls. OpenOwnFolder walks its path one component at a time through
 * directory descriptors.
 */
#include "core/AppPaths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

QString EnvValue(const char* name) {
    // An unset variable gives a null string, which IsAbsolute treats like a relative one.
    const char* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

bool IsAbsolute(const QString& path) {
    return path.startsWith(u'/');
}

QString BaseFolder(const QString& xdgValue, const QString& home, const char* homeRelative) {
    // A variable that is set but relative is ignored, as the XDG rules require. Example: an empty
    // XDG value with home "/home/u/" gives "/home/u/.config". With neither usable, the empty
    // result makes every caller return an empty path.
    if (IsAbsolute(xdgValue)) {
        return QDir::cleanPath(xdgValue);
    }
    if (IsAbsolute(home)) {
        return QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(homeRelative));
    }
    return QString();
}

// A folder in a shared place is only ours if nobody else owns or can write it.
bool IsPrivateDirectory(const QByteArray& path, uid_t uid) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path fails S_ISDIR and is refused.
    // The 0077 mask requires that no group or other permission bit is set.
    if (lstat(path.constData(), &st) != 0) {
        return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0077) == 0;
}

}  // namespace

PathEnvironment CurrentPathEnvironment() {
    PathEnvironment env;
    env.xdgConfigHome = EnvValue("XDG_CONFIG_HOME");
    env.xdgDataHome = EnvValue("XDG_DATA_HOME");
    env.uid = static_cast<unsigned>(getuid());
    env.home = EnvValue("HOME");
    // The password database is asked only when HOME is unset or relative. If that lookup fails,
    // `home` stays unusable and BaseFolder yields an empty folder.
    if (!IsAbsolute(env.home)) {
        struct passwd pwd {};
        struct passwd* result = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &pwd, buffer, sizeof buffer, &result) == 0 && result &&
            result->pw_dir) {
            env.home = QString::fromLocal8Bit(result->pw_dir);
        }
    }
    return env;
}

QString SettingsFilePath(const PathEnvironment& env) {
    const QString base = BaseFolder(env.xdgConfigHome, env.home, ".config");
    return base.isEmpty() ? QString() : base + QStringLiteral("/Tavix Networks/Quillnet.conf");
}

QString SettingsFilePath() {
    return SettingsFilePath(CurrentPathEnvironment());
}

QString AutostartFilePath(const PathEnvironment& env, const QString& desktopId) {
    const QString base = BaseFolder(env.xdgConfigHome, env.home, ".config");
    return base.isEmpty() ? QString()
                          : base + QStringLiteral("/autostart/") + desktopId +
                                QStringLiteral(".desktop");
}

QString PreferredDataFolder(const PathEnvironment& env) {
    const QString base = BaseFolder(env.xdgDataHome, env.home, ".local/share");
    return base.isEmpty() ? QString() : base + QStringLiteral("/quillnet");
}

QString FallbackDataFolder(unsigned uid, const QString& tempRoot) {
    const QString fixed = tempRoot + QStringLiteral("/quillnet-") + QString::number(uid);
    const QByteArray fixedPath = QFile::encodeName(fixed);
    // An existing folder (EEXIST) is accepted only after IsPrivateDirectory checks its type, owner
    // and mode. A umask can only clear bits of 0700, never widen it.
    if (mkdir(fixedPath.constData(), 0700) == 0 || errno == EEXIST) {
        if (IsPrivateDirectory(fixedPath, static_cast<uid_t>(uid))) {
            return fixed;
        }
    }
    // Someone else holds the usual name (or it is unsafe): take a fresh folder of our own.
    QByteArray pattern = QFile::encodeName(fixed) + "-XXXXXX";
    // mkdtemp replaces the trailing Xs in place and creates the folder with mode 0700. A null
    // result means even this failed, and the empty string reports it.
    if (mkdtemp(pattern.data()) != nullptr) {
        return QFile::decodeName(pattern);
    }
    return QString();
}

bool MakePrivateDirectories(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    const QString clean = QDir::cleanPath(path);
    qsizetype pos = 0;
    while (pos >= 0) {
        // Each pass finds the next '/' after the previous one. "/a/b" therefore creates "/a" and
        // then "/a/b", and the loop ends once indexOf returns -1.
        pos = clean.indexOf(u'/', pos + 1);
        const QString part = pos < 0 ? clean : clean.left(pos);
        if (part.isEmpty()) {
            continue;
        }
        const QByteArray bytes = QFile::encodeName(part);
        // EEXIST is accepted for every component, even a non-directory; the final stat decides.
        // When the last component exists as a file, false is returned with errno still EEXIST,
        // which WriteAutostartEntry relies on.
        if (mkdir(bytes.constData(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return stat(QFile::encodeName(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OpenOwnFolder(const QString& path, bool create, QString* error, bool* missing) {
    QString localError;
    // A null `error` is redirected to a local string, so the error paths below need no null
    // checks.
    QString& err = error ? *error : localError;
    if (missing) {
        *missing = false;
    }
    if (!IsAbsolute(path)) {
        err = QStringLiteral("the folder \"%1\" is not an absolute path").arg(path);
        return -1;
    }
    const uid_t uid = getuid();
    const QStringList parts = QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts);
    // Each step opens the next component relative to the previous descriptor and then closes that
    // one. Only one descriptor is held at a time, and renaming a parent during the walk cannot
    // redirect the later steps.
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = QStringLiteral("cannot open \"/\": %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    QString walked;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const QByteArray name = QFile::encodeName(parts[i]);
        walked += QLatin1Char('/') + parts[i];
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link itself rather than its target. Only ENOENT leads to
        // creation; other failures fall through to the second fstatat, which reports them.
        if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            if (!create) {
                close(fd);
                if (missing) {
                    *missing = true;
                }
                err = QStringLiteral("the folder \"%1\" does not exist").arg(walked);
                return -1;
            }
            // EEXIST is tolerated because another process may have created the folder between the
            // two calls.
            if (mkdirat(fd, name.constData(), 0700) != 0 && errno != EEXIST) {
                err = QStringLiteral("cannot create the folder \"%1\": %2")
                          .arg(walked, QString::fromLocal8Bit(strerror(errno)));
                close(fd);
                return -1;
            }
        }
        // The entry is examined again because it may have just been created or may have changed
        // since the first look.
        if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = QStringLiteral("cannot look at \"%1\": %2")
                      .arg(walked, QString::fromLocal8Bit(strerror(errno)));
            close(fd);
            return -1;
        }
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
        if (S_ISLNK(st.st_mode)) {
            // A link in the middle of the path is followed only if the user or root (uid 0) owns
            // it. A link as the last component is always refused. Clearing O_NOFOLLOW lets openat
            // follow an accepted link, while O_DIRECTORY still requires its target to be a
            // directory.
            if (last || (st.st_uid != uid && st.st_uid != 0)) {
                err = last
                          ? QStringLiteral("the folder \"%1\" is a symbolic link").arg(walked)
                          : QStringLiteral("\"%1\" is a symbolic link of another user").arg(walked);
                close(fd);
                return -1;
            }
            flags &= ~O_NOFOLLOW;
        } else if (!S_ISDIR(st.st_mode)) {
            err = QStringLiteral("\"%1\" is not a folder").arg(walked);
            close(fd);
            return -1;
        }
        const int next = openat(fd, name.constData(), flags);
        // errno is saved because close may overwrite it before the message is built.
        const int savedErrno = errno;
        close(fd);
        if (next < 0) {
            err = QStringLiteral("cannot open the folder \"%1\": %2")
                      .arg(walked, QString::fromLocal8Bit(strerror(savedErrno)));
            return -1;
        }
        fd = next;
    }
    struct stat st {};
    // The check is made on the opened descriptor, so it covers the directory actually reached,
    // including through a followed link. Earlier components may belong to anyone. Example:
    // "/home/u/data" opens "/", "home", "u" and "data" in turn, and only "data" must belong to the
    // user.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
        err = QStringLiteral("the folder \"%1\" belongs to another user").arg(walked);
        close(fd);
        return -1;
    }
    return fd;
}
