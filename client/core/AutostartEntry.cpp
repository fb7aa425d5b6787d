/*
 * Builds, reads, writes and deletes the desktop entry that starts the client at login.
 * AutostartEntryText assembles the text, using EscapeValue for string keys and DesktopExecValue
 * for the Exec key's quoting. WriteAutostartEntry checks the program path, creates the folder
 * privately and writes the text through QSaveFile. AutostartEnabled reads the file back under a
 * size limit and looks only at keys in the [Desktop Entry] group. An empty path stands for "no
 * configuration folder known" throughout.
 */
#include "core/AutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "core/AppPaths.h"
#include "core/RegularFile.h"

namespace {

// A desktop entry is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kEntryLimit = 64 * 1024;

// The escapes of a desktop entry's string values.
QString EscapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        // Only the backslash and the three control characters are escaped; every other character,
        // including ';', passes through unchanged.
        switch (c.unicode()) {
            case u'\\': out += QLatin1String("\\\\"); break;
            case u'\n': out += QLatin1String("\\n"); break;
            case u'\t': out += QLatin1String("\\t"); break;
            case u'\r': out += QLatin1String("\\r"); break;
            default: out += c;
        }
    }
    return out;
}

bool IsReservedInExec(QChar c) {
    // These characters put the whole Exec argument in double quotes, following the desktop entry
    // specification's list of reserved characters.
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return kReserved.contains(c);
}

QString SystemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

// Two layers apply in turn: Exec quoting, then string escaping, which doubles backslashes once
// more. Example: "/x y/a\b" contains a space, so it is quoted and its backslash becomes two;
// EscapeValue then makes those four. A '%' is doubled even without quoting, because '%' starts a
// field code.
QString DesktopExecValue(const QString& program) {
    bool quote = false;
    for (const QChar c : program) {
        quote = quote || IsReservedInExec(c);
    }
    QString argument;
    for (const QChar c : program) {
        if (c == u'%') {
            argument += QLatin1String("%%");
        } else if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\')) {
            argument += QLatin1Char('\\');
            argument += c;
        } else {
            argument += c;
        }
    }
    if (quote) {
        argument = QLatin1Char('"') + argument + QLatin1Char('"');
    }
    return EscapeValue(argument);
}

QByteArray AutostartEntryText(const QString& program, const QString& iconName) {
    QString text = QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=QuillNET\n"
        "Comment=Start the QuillNET VPN client when you log in\n");
    // TryExec is a plain path, not a command line, so it gets only the string escaping.
    text += QStringLiteral("TryExec=") + EscapeValue(program) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + DesktopExecValue(program) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + EscapeValue(iconName) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

bool AutostartEnabled(const QString& path) {
    if (path.isEmpty()) {
        return false;
    }
    QByteArray data;
    QString error;
    // AT_FDCWD resolves a relative path against the current directory. Any outcome other than
    // Loaded reports the entry as disabled.
    if (ReadRegularFile(AT_FDCWD, QFile::encodeName(path), kEntryLimit, path, &data, &error) !=
        FileRead::Loaded) {
        return false;
    }
    bool inEntry = false;
    for (const QByteArray& raw : data.split('\n')) {
        const QByteArray line = raw.trimmed();
        // A group header switches parsing on only for [Desktop Entry], so keys in other groups are
        // ignored. A file with no such group counts as enabled.
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) {
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        // Lines without '=' or starting with '=' are skipped, which covers blank lines and most
        // comments.
        if (eq <= 0) {
            continue;
        }
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        // Only the exact values "true" and "false" count. If a key appears more than once, any
        // disabling line wins.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

bool WriteAutostartEntry(const QString& path, const QString& program, const QString& iconName,
                         QString* error) {
    if (path.isEmpty()) {
        *error = QStringLiteral("no configuration folder is known (neither XDG_CONFIG_HOME nor a "
                                "home directory)");
        return false;
    }
    if (!program.startsWith(QLatin1Char('/'))) {
        *error = QStringLiteral("the program's path is not absolute: %1").arg(program);
        return false;
    }
    // The entry is UTF-8: a path whose bytes are not UTF-8 could not be written back as it is.
    if (QFile::encodeName(program) != program.toUtf8() ||
        program.contains(QChar::ReplacementCharacter)) {
        *error = QStringLiteral("the program's path cannot be written in a desktop entry: %1")
                     .arg(program);
        return false;
    }
    // Missing parent folders are created 0700 and existing ones are left as they are. EEXIST after
    // a failure means a component exists but is not a folder.
    const QString folder = QFileInfo(path).absolutePath();
    if (!MakePrivateDirectories(folder)) {
        if (errno == EEXIST) {
            *error = QStringLiteral("%1 (or a folder above it) is not a folder").arg(folder);
            return false;
        }
        *error = QStringLiteral("cannot create the folder %1: %2").arg(folder, SystemError(errno));
        return false;
    }
    // QSaveFile writes to a temporary file and renames it over the entry on commit, so a failed
    // write leaves any old entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    // The mode is rw-r--r--: writable by the owner only, readable by everyone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                        QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QByteArray text = AutostartEntryText(program, iconName);
    // A short write or a failed commit is reported. The uncommitted temporary file is discarded
    // when `file` goes out of scope.
    if (file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool RemoveAutostartEntry(const QString& path, QString* error) {
    // An empty path means no entry can exist, so there is nothing to remove and the call succeeds.
    if (path.isEmpty()) {
        return true;
    }
    // ENOENT counts as success, so removing an entry that is already gone, or removing it twice,
    // does not fail.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        *error = QStringLiteral("cannot remove %1: %2").arg(path, SystemError(errno));
        return false;
    }
    return true;
}
