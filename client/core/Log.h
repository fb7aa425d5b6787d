#pragma once

// The client's plain-text log: the file "log" in the data folder, one line per event,
// "%Y-%m-%d %H:%M:%S", a blank, the text, "\n"; UTF-8; mode 0600; appended with one open and
// close per line. At kLogFileCap bytes it is rotated (log -> log.1 -> log.2 ...; kLogFilesKept
// files in all). Each line also goes to the journal (where one runs), with the program's name as
// SYSLOG_IDENTIFIER and the same masking. One lock serialises every write, so lines never interleave. A text
// always makes exactly one line: its control characters are written out (EscapeControls, a
// final line end dropped), and then it passes through MaskSecrets before it is written or
// handed on, so no password, key, code or token reaches the file or the Log page, not even one
// that holds a line end.

#include <QString>

#include <sys/types.h>

#include <functional>

inline constexpr off_t kLogFileCap = 4 * 1024 * 1024;
inline constexpr int kLogFilesKept = 4;  // log, log.1, log.2, log.3

// Fixes the data folder, creates it (0700) and makes the log ready; later calls do nothing.
// Lines written before the first call are dropped. A data folder that is not the user's own (a
// symbolic link, or another user's folder; see OpenOwnFolder) is never used: a warning goes to
// standard error and the private folder of FallbackDataFolder takes its place. The log file is
// only ever a regular file in that folder.
void InitLog();

// Appends one line built from `text`; nothing for an empty text or before InitLog.
void WriteLog(const QString& text);

// WriteLog, then hands every observer its own copy of the full line (also when the file could
// not be written).
void WriteLogAndNotify(const QString& text);

// The per-user data folder ($XDG_DATA_HOME/quillnet; without a known home a private folder
// under /tmp, see AppPaths.h). Empty before InitLog.
QString DataFolder();

// DataFolder() + "/log". Empty before InitLog.
QString LogFilePath();

// An observer gets the line exactly as written (time stamp, blank, text, "\n"). It is called
// with the log lock held, from whichever thread logs: it must only queue the line (for example
// a queued call to a window) and must not log itself.
using LogObserver = std::function<void(const QString& line)>;
// Registers an observer; returns its id.
int AddLogObserver(LogObserver observer);
// Unregisters it; unknown ids are ignored. After the call the observer is not called again.
void RemoveLogObserver(int id);

// The SYSLOG_IDENTIFIER of the journal lines: the file name the program was started under
// (quillnet, quillnet-cli), never the name the application shows to users; "quillnet" without
// an application object.
QByteArray JournalIdentifier();

// The line for `text` at the current local time ("%s %s\n").
QString FormatLogLine(const QString& text);
