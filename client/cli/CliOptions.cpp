/*
 * Parses a verb's arguments into a CliOptions of named values and flags, and prints the verbs'
 * errors and help. ParseCliOptions walks the arguments once and stops at the first one it cannot
 * use, reporting it through `error`; PrintError writes every text through EscapeControls.
 */
#include "cli/CliOptions.h"

#include <cstdio>

#include "core/OutsideText.h"

std::optional<CliOptions> ParseCliOptions(const QStringList& arguments,
                                          const QSet<QString>& valueOptions,
                                          const QSet<QString>& flagOptions, QString& error) {
    CliOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Help may appear anywhere and any number of times; it is never counted as a repeat.
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            options.help = true;
            continue;
        }
        QString name = argument;
        std::optional<QString> inlineValue;
        if (argument.startsWith(QLatin1String("--"))) {
            const qsizetype equals = argument.indexOf(QLatin1Char('='));
            // Greater than 2 so the "=" must follow at least one name character: "--user=alice"
            // splits into "--user" and "alice", while "--=x" keeps the whole argument as its name
            // and is later rejected as unknown.
            if (equals > 2) {
                name = argument.left(equals);
                inlineValue = argument.mid(equals + 1);
            }
        }
        // Repeats are caught whichever way each was written, so "--user a --user=b" fails as given
        // twice.
        if (options.values.contains(name) || options.flags.contains(name)) {
            error = QStringLiteral("%1 given twice").arg(name);
            return std::nullopt;
        }
        if (valueOptions.contains(name)) {
            if (inlineValue) {
                options.values.insert(name, *inlineValue);
                continue;
            }
            // A value option as the last argument has nothing to take.
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(name);
                return std::nullopt;
            }
            // The next argument is taken as it is, even one starting with "--": "--user
            // --password-stdin" sets the user to "--password-stdin".
            options.values.insert(name, arguments[++i]);
        } else if (flagOptions.contains(name)) {
            if (inlineValue) {
                error = QStringLiteral("%1 takes no value").arg(name);
                return std::nullopt;
            }
            options.flags.insert(name);
        } else {
            // The name only: a mistyped option may carry a secret after its "=".
            error = QStringLiteral("unknown argument: %1").arg(name);
            return std::nullopt;
        }
    }
    return options;
}

void PrintError(const QString& text) {
    // EscapeControls keeps text from the server or the user from driving the terminal; stderr is
    // flushed so the line is not held back behind later output.
    std::fprintf(stderr, "quillnet-cli: %s\n", EscapeControls(text).toUtf8().constData());
    std::fflush(stderr);
}

void PrintHelp(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
