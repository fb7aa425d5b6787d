#pragma once

// Where the client keeps its per-user files. Paths follow the XDG base directories; they are
// computed from the environment on every call, so a process sees a changed environment at once.

#include <QString>

// The environment values the paths depend on, passed in so the rules can be checked in tests.
struct PathEnvironment {
    QString xdgConfigHome;
    QString xdgDataHome;
    QString home;  // $HOME, else the password database's home directory for the user
    unsigned uid = 0;
};

// The current process's environment.
PathEnvironment CurrentPathEnvironment();

// $XDG_CONFIG_HOME/Tavix Networks/Quillnet.conf (XDG_CONFIG_HOME unset, empty or relative:
// ~/.config). Empty when neither XDG_CONFIG_HOME nor a home directory is known.
QString SettingsFilePath(const PathEnvironment& env);
QString SettingsFilePath();

// The session's autostart entry for the desktop file id `desktopId`:
// $XDG_CONFIG_HOME/autostart/<desktopId>.desktop (XDG_CONFIG_HOME unset, empty or relative:
// ~/.config). Empty when neither XDG_CONFIG_HOME nor a home directory is known.
QString AutostartFilePath(const PathEnvironment& env, const QString& desktopId);

// $XDG_DATA_HOME/quillnet (unset, empty or relative: ~/.local/share/quillnet). Empty when no
// home directory is known either; see FallbackDataFolder.
QString PreferredDataFolder(const PathEnvironment& env);

// A folder only this user can write, for when no home directory is known: /tmp/quillnet-<uid>,
// created 0700, used only if it is a real directory owned by the user that no one else can
// write; otherwise a fresh private folder from mkdtemp. Empty only if /tmp is unusable.
QString FallbackDataFolder(unsigned uid, const QString& tempRoot = QStringLiteral("/tmp"));

// Creates `path` and any missing parents with mode 0700 (existing folders are left as they
// are). True when `path` is a directory afterwards.
bool MakePrivateDirectories(const QString& path);

// Opens the absolute `path` as a folder of this user's own and returns its descriptor (the
// caller closes it), or -1 with the reason in `error`. Walking from "/", a component that is a
// symbolic link is followed only when the link belongs to the user or to root; the folder
// itself must be a real directory, not a link, owned by the user. With `create`, missing
// components are made (0700); without it a missing one sets `*missing` (may be null). Files
// are then opened relative to the descriptor, so a folder renamed or swapped for a link later
// is never written through.
int OpenOwnFolder(const QString& path, bool create, QString* error, bool* missing = nullptr);
