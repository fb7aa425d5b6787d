#pragma once

// The window's start at login: an XDG autostart entry in the user's configuration folder
// (autostart/<desktop id>.desktop). Present and not hidden means the desktop session starts
// the window when the user logs in; turning it off removes the file.

#include <QByteArray>
#include <QString>

// The Exec value that starts `program` with no arguments, quoted and escaped as desktop entries
// require: the whole path in double quotes when it holds a reserved character, `"`, `` ` ``,
// `$` and `\` escaped inside them, `%` doubled, then the value's own escapes (`\\`, `\n`, ...).
QString DesktopExecValue(const QString& program);

// The entry's text for `program` (an absolute path): Type, Name, Comment, TryExec, Exec, Icon
// `iconName`, Terminal=false.
QByteArray AutostartEntryText(const QString& program, const QString& iconName);

// Whether the entry at `path` starts the window: a regular file whose [Desktop Entry] group
// says neither Hidden=true nor X-GNOME-Autostart-enabled=false. A missing file, a folder, a
// link or an unreadable file is "off".
bool AutostartEnabled(const QString& path);

// Writes the entry for `program` to `path` in one step (a temporary file renamed over it),
// creating its folder (0700) when missing; the file is 0644. False with the reason in `error`:
// no path, a program path that is not absolute or not representable in the file's encoding,
// or an error from the system.
bool WriteAutostartEntry(const QString& path, const QString& program, const QString& iconName,
                         QString* error);

// Removes the entry at `path`; a missing entry is already off. False with the reason in `error`.
bool RemoveAutostartEntry(const QString& path, QString* error);
