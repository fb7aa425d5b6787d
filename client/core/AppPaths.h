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
