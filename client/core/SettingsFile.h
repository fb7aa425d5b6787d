#pragma once

// One typed INI file, read and written as a whole. Every write is a read-modify-write under an
// exclusive lock (a process-wide mutex plus flock on the file's folder), and replaces the file
// by renaming a fully written, synced temporary copy, so a crash leaves the old or the new file
// and concurrent writers in any threads or processes never lose each other's values. The folder
// A value that is already stored as it is leaves the file untouched. The folder
// must be the user's own (see OpenOwnFolder) and the file a regular file of at most kMaxSize
// bytes: anything else (a link, a FIFO, a device) is reported and never read or replaced.

#include "core/IniDocument.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class SettingsFile {
public:
    explicit SettingsFile(QString path);

    const QString& Path() const { return m_path; }

    // The stored value, or nothing when the file, section or key is absent or the file cannot
    // be read. Lines that could not be understood are added to `problems` (may be null).
    std::optional<IniValue> Read(const QString& section, const QString& key,
                                 QStringList* problems) const;

    // Under the lock, hands `change` the current value and stores what it returns (nothing:
    // leave the file as it is). Creates the folder (0700) and the file (0600) when missing.
    // Returns false with a reason in `error` when the file could not be locked, read or
    // replaced, or when the new file would be larger than kMaxSize; the old file is then
    // unchanged.
    using Change = std::function<std::optional<IniValue>(const std::optional<IniValue>& current)>;
    bool Update(const QString& section, const QString& key, const Change& change, QString* error,
                QStringList* problems);

    // Update that always stores `value`.
    bool Write(const QString& section, const QString& key, const IniValue& value, QString* error,
               QStringList* problems);

    // Stores every value of `values` in `section` under one lock with one replacement of the
    // file. Values already stored as they are change nothing; when none changes the file is not
    // rewritten. The same results as Update.
    using Values = std::vector<std::pair<QString, IniValue>>;
    bool WriteValues(const QString& section, const Values& values, QString* error,
                     QStringList* problems);

    // Files larger than this are not ours: they are neither parsed nor replaced.
    static constexpr qint64 kMaxSize = 1 << 20;

private:
    enum class Load { Missing, Loaded, Failed };
    Load LoadText(int folderFd, QByteArray* text, QString* error) const;
    // Under the lock, hands `edit` the parsed file; when it answers true (changed), the file is
    // replaced by the edited document.
    bool Rewrite(const std::function<bool(IniDocument& doc)>& edit, QString* error,
                 QStringList* problems);

    QString m_path;
};
