#include "cli/TerminalInput.h"

#include <cstdio>
#include <string>

#include "core/OutsideText.h"

namespace {

std::optional<QString> ReadLine(std::FILE* stream) {
    std::string line;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(stream)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return QString::fromStdString(line);
}

}  // namespace

std::optional<QString> ReadStdinLine() {
    return ReadLine(stdin);
}

std::optional<QString> AskLine(const QString& prompt) {
    std::fprintf(stderr, "%s", EscapeControls(prompt).toUtf8().constData());
    std::fflush(stderr);
    if (std::optional<QString> line = ReadLine(stdin)) {
        return line;
    }
    std::FILE* terminal = std::fopen("/dev/tty", "r");
    if (terminal == nullptr) {
        return std::nullopt;
    }
    std::optional<QString> line = ReadLine(terminal);
    std::fclose(terminal);
    return line;
}
