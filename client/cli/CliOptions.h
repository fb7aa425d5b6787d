#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// The options of one verb: "--name value" (or "--name=value") pairs and bare "--flag"s, each at
// most once. "-h" and "--help" are always known and set `help`.
struct CliOptions {
    QMap<QString, QString> values;
    QSet<QString> flags;
    bool help = false;
};

// Parses `arguments` against the option names a verb knows. No value, with `error` set, for an
// unknown or repeated option, a value option without its value, or a value given to a flag.
std::optional<CliOptions> ParseCliOptions(const QStringList& arguments,
                                          const QSet<QString>& valueOptions,
                                          const QSet<QString>& flagOptions, QString& error);

// Prints "quillnet-cli: <text>" on stderr.
void PrintError(const QString& text);

// Prints a verb's help text on stdout.
void PrintHelp(const char* text);
