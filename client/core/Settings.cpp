/*
 * Routes each named setting either to the process secret vault or to the settings file. A value
 * whose name IsSecretSetting accepts, in the "Settings" section, goes only to ProcessSecretVault.
 * Every other name is first checked by ValidName and then read or written through a new
 * SettingsFile on SettingsFilePath(), created for that one call. The problems that SettingsFile
 * collects, such as parse, lock or write failures, all go to ReportProblems, which logs each
 * distinct message once per process. GetDeviceSerial reads without the lock first and takes the
 * locked Update path only when no non-empty serial is stored.
 */
#include "core/Settings.h"

#include "core/AppPaths.h"
#include "core/DeviceSerial.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/SettingsFile.h"

#include <QDebug>
#include <QSet>

#include <mutex>

namespace {

// Each distinct problem is reported once per run, so a malformed file does not flood the log.
void ReportProblems(const QString& path, const QStringList& problems) {
    // Both statics live for the whole process, and the mutex guards `reported` against calls from
    // several threads, so each distinct line is logged at most once per run.
    static std::mutex mutex;
    static QSet<QString> reported;
    for (const QString& problem : problems) {
        // The full line, path included, is the key for repeats, so the same problem in two
        // different files is reported once for each file.
        const QString line =
            QStringLiteral(
                "Warning: settings file %1: %2; defaults are used for what cannot be read")
                .arg(path, problem);
        {
            // The lock covers only the check-and-insert step, so qWarning and WriteLog never run
            // while it is held.
            std::lock_guard<std::mutex> lock(mutex);
            if (reported.contains(line)) {
                continue;
            }
            reported.insert(line);
        }
        qWarning().noquote() << line;
        WriteLog(line);
    }
}

// Names that would break the file's line structure are refused.
bool ValidName(const QString& name) {
    // For example, "", " X", "X ", ";X", "#X" and "[X" are all refused before the character scan.
    if (name.isEmpty() || name != name.trimmed() || name.startsWith(u';') ||
        name.startsWith(u'#') || name.startsWith(u'[')) {
        return false;
    }
    for (const QChar c : name) {
        // Control characters include newline and carriage return, which would split a line; '='
        // would be read as the key separator and ']' would end a section header.
        if (c == u'=' || c == u']' || c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return false;
        }
    }
    return true;
}

// Only the "Settings" section, in any letter case, can hold secrets; the same name in any other
// section goes to the file.
bool IsSecret(const QString& section, const QString& value) {
    return section.compare(QLatin1String(kSettingsSection), Qt::CaseInsensitive) == 0 &&
           IsSecretSetting(value);
}

// An invalid name reads as absent, with nothing reported and the file never opened. Parse problems
// are gathered on every read, and ReportProblems drops the repeats.
std::optional<IniValue> ReadValue(const QString& section, const QString& value) {
    if (!ValidName(section) || !ValidName(value)) {
        return std::nullopt;
    }
    SettingsFile file(SettingsFilePath());
    QStringList problems;
    std::optional<IniValue> stored = file.Read(section, value, &problems);
    ReportProblems(file.Path(), problems);
    return stored;
}

// The file object is built even for an invalid name, so that its path can label the report.
void StoreValue(const QString& section, const QString& value, const IniValue& data) {
    SettingsFile file(SettingsFilePath());
    QStringList problems;
    QString error;
    if (!ValidName(section) || !ValidName(value)) {
        problems.append(QStringLiteral("the name \"%1\" in section \"%2\" cannot be stored")
                            .arg(value, section));
    } else if (!file.Write(section, value, data, &error, &problems)) {
        problems.append(QStringLiteral("%1 was not saved: %2").arg(value, error));
    }
    ReportProblems(file.Path(), problems);
}

}  // namespace

// Secrets never touch the file; an absent secret (an empty optional from Get) gives
// `defaultValue`.
QString GetProfileString(const QString& section, const QString& value,
                         const QString& defaultValue) {
    if (IsSecret(section, value)) {
        return ProcessSecretVault().Get(value).value_or(defaultValue);
    }
    const std::optional<IniValue> stored = ReadValue(section, value);
    // A value stored as an integer counts as absent here: if "Monitor" is held as the int 1, a
    // string read of it returns `defaultValue`.
    if (stored && std::holds_alternative<QString>(*stored)) {
        return std::get<QString>(*stored);
    }
    return defaultValue;
}

void WriteProfileString(const QString& section, const QString& value, const QString& text) {
    if (IsSecret(section, value)) {
        ProcessSecretVault().Set(value, text);
        return;
    }
    StoreValue(section, value, IniValue(text));
}

// Secrets go to the vault one at a time, in the order given, and invalid names are reported. The
// rest are gathered into one WriteValues call, so they share one lock and at most one rewrite.
// When nothing is left to store, the file is not opened.
void WriteProfileStrings(const QString& section,
                         const std::vector<std::pair<QString, QString>>& values) {
    SettingsFile file(SettingsFilePath());
    SettingsFile::Values stored;
    QStringList problems;
    for (const auto& [value, text] : values) {
        if (IsSecret(section, value)) {
            ProcessSecretVault().Set(value, text);
        } else if (!ValidName(section) || !ValidName(value)) {
            problems.append(QStringLiteral("the name \"%1\" in section \"%2\" cannot be stored")
                                .arg(value, section));
        } else {
            stored.emplace_back(value, IniValue(text));
        }
    }
    QString error;
    // On failure the report names the whole batch, for example "CustomerId, Username were not
    // saved: <error>".
    if (!stored.empty() && !file.WriteValues(section, stored, &error, &problems)) {
        QStringList names;
        for (const auto& entry : stored) {
            names.append(entry.first);
        }
        problems.append(
            QStringLiteral("%1 were not saved: %2").arg(names.join(QStringLiteral(", ")), error));
    }
    ReportProblems(file.Path(), problems);
}

int GetProfileInt(const QString& section, const QString& value, int defaultValue) {
    if (IsSecret(section, value)) {
        return defaultValue;  // secrets are texts; they never have an integer form
    }
    const std::optional<IniValue> stored = ReadValue(section, value);
    if (stored && std::holds_alternative<int>(*stored)) {
        return std::get<int>(*stored);
    }
    return defaultValue;
}

void WriteProfileInt(const QString& section, const QString& value, int number) {
    // A number written under a secret name is refused and logged; it reaches neither the vault nor
    // the file.
    if (IsSecret(section, value)) {
        ReportProblems(
            SettingsFilePath(),
            {QStringLiteral("%1 is a secret text and was not stored as a number").arg(value)});
        return;
    }
    StoreValue(section, value, IniValue(number));
}

// This first read takes no lock. The lock is used only when no non-empty string serial is stored
// yet.
QString GetDeviceSerial() {
    const QString key = QString::fromLatin1(SettingKey::kSerial);
    const QString section = QLatin1String(kSettingsSection);
    const std::optional<IniValue> stored = ReadValue(section, key);
    if (stored && std::holds_alternative<QString>(*stored) &&
        !std::get<QString>(*stored).isEmpty()) {
        return std::get<QString>(*stored);
    }
    // Create under the settings lock, so a serial stored meanwhile by another thread or
    // process wins and every caller returns the same text.
    SettingsFile file(SettingsFilePath());
    QString serial;
    QString error;
    QStringList problems;
    // Update runs the lambda under the lock with the current value. Returning nullopt keeps the
    // stored serial and leaves the file alone; returning a value asks Update to write the new
    // serial.
    const bool saved = file.Update(
        section, key,
        [&serial](const std::optional<IniValue>& current) -> std::optional<IniValue> {
            if (current && std::holds_alternative<QString>(*current) &&
                !std::get<QString>(*current).isEmpty()) {
                serial = std::get<QString>(*current);
                return std::nullopt;
            }
            serial = CreateDeviceSerial(RandomGuid);
            return IniValue(serial);
        },
        &error, &problems);
    if (!saved) {
        problems.append(QStringLiteral("Serial was not saved: %1").arg(error));
    }
    ReportProblems(file.Path(), problems);
    // `serial` is empty only when Rewrite returned before calling the lambda: there was no path,
    // or the folder could not be opened or locked, or the file could not be read.
    if (serial.isEmpty()) {
        // Not stored (the file could not be locked or written): a serial for this call only,
        // created anew next time, as a failed write allows.
        serial = CreateDeviceSerial(RandomGuid);
    }
    return serial;
}
