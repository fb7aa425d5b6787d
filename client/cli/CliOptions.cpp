#include "cli/CliOptions.h"

#include <cstdio>

#include "core/OutsideText.h"

std::optional<CliOptions> ParseCliOptions(const QStringList& arguments,
                                          const QSet<QString>& valueOptions,
                                          const QSet<QString>& flagOptions, QString& error) {
    CliOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (options.values.contains(name) || options.flags.contains(name)) {
            error = QStringLiteral("%1 given twice").arg(name);
            return std::nullopt;
        }
        if (valueOptions.contains(name)) {
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(name);
                return std::nullopt;
            }
            options.values.insert(name, arguments[++i]);
        } else if (flagOptions.contains(name)) {
            options.flags.insert(name);
        } else {
            error = QStringLiteral("unknown argument: %1").arg(name);
            return std::nullopt;
        }
    }
    return options;
}

void PrintError(const QString& text) {
    std::fprintf(stderr, "quillnet-cli: %s\n", EscapeControls(text).toUtf8().constData());
    std::fflush(stderr);
}
