#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The options of one verb: "--name value" pairs and bare "--flag"s, each at most once.
struct CliOptions {
    QMap<QString, QString> values;
    QSet<QString> flags;
};

// Parses `arguments` against the option names a verb knows. No value, with `error` set, for an
// unknown or repeated option or a value option without its value.
std::optional<CliOptions> ParseCliOptions(const QStringList& arguments,
                                          const QSet<QString>& valueOptions,
                                          const QSet<QString>& flagOptions, QString& error);

// Prints "quillnet-cli: <text>" on stderr.
void PrintError(const QString& text);
