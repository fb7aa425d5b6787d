/*
 * Reads lines from standard input or from the controlling terminal, the latter with echo turned
 * off for passwords and codes. AskOnTerminal opens /dev/tty itself, so it asks even when standard
 * input is redirected, and keeps the terminal's settings in globals that a signal handler uses to
 * give them back if the process is ended mid-prompt. AskSecret and ObtainPassword choose between
 * the two sources. ReadLine and AskOnTerminal give no value only when not one byte was read, and
 * both drop one trailing carriage return.
 */
#include "cli/TerminalInput.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/OutsideText.h"

namespace {

// A lone newline gives an empty string, not no value; a last line without a newline is still
// returned.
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

// Loops over partial writes and stops quietly at the first write that returns 0 or an error.
void WriteAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0) {
            return;
        }
        done += n;
    }
}

// The terminal's settings while echo is off, so a signal that ends the process gives the
// terminal back as it was.
int g_ttyFd = -1;
struct termios g_saved {};
// Signals that end or stop the process from the keyboard or the session, any of which could
// otherwise leave the terminal without echo.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Puts the saved terminal settings back and ends the line the user was typing on, then resets the
// signal to its default action and raises it again so the process ends or stops as it would have
// without this handler.
void RestoreAndReraise(int signalNumber) {
    ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
    [[maybe_unused]] const ssize_t n = ::write(g_ttyFd, "\n", 1);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

std::optional<QString> AskOnTerminal(const QString& prompt) {
    // O_NOCTTY keeps a process without a controlling terminal from acquiring one here; when there
    // is no terminal the open fails and no value is returned.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    struct termios saved {};
    const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
    // One saved action per signal, indexed alongside kEndingSignals, so each is put back exactly
    // as it was.
    struct sigaction previous[std::size(kEndingSignals)] = {};
    if (isTerminal) {
        // The globals are filled before the handlers are installed, so a signal arriving at any
        // point after that finds settings to restore.
        g_ttyFd = fd;
        g_saved = saved;
        struct sigaction restore {};
        restore.sa_handler = RestoreAndReraise;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &restore, &previous[i]);
        }
        struct termios quiet = saved;
        // Typed characters are no longer shown, but ECHONL still echoes the Return, so the cursor
        // moves to a new line after the answer.
        quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    // Only now: whoever answers the prompt types into a terminal that no longer echoes.
    WriteAll(fd, prompt.toUtf8());
    std::string line;
    bool any = false;
    char c = 0;
    // One byte at a time, so nothing after the newline is consumed from the terminal.
    while (::read(fd, &c, 1) == 1) {
        any = true;
        if (c == '\n') {
            break;
        }
        line.push_back(c);
    }
    // Echo comes back before the handlers are removed, so a signal in between still restores the
    // settings.
    if (isTerminal) {
        ::tcsetattr(fd, TCSANOW, &saved);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previous[i], nullptr);
        }
        g_ttyFd = -1;
    }
    // ECHONL ends the line on Return; at end of input (Ctrl-D) nothing did.
    if (!any || c != '\n') {
        WriteAll(fd, "\n");
    }
    ::close(fd);
    if (!any) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return QString::fromStdString(line);
}

}  // namespace

// Reads up to the next newline from standard input; used for --password-stdin and for codes piped
// in.
std::optional<QString> ReadStdinLine() {
    return ReadLine(stdin);
}

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

// When standard input is not a terminal, the prompt goes to stderr on a line of its own and the
// answer is read from standard input; only if that has no line left does it fall back to asking on
// the terminal.
std::optional<QString> AskSecret(const QString& rawPrompt) {
    // The prompt may carry a server's text (the masked phone number): shown with its control
    // characters written out.
    const QString prompt = EscapeControls(rawPrompt);
    if (!StdinIsTerminal()) {
        std::fprintf(stderr, "%s\n", prompt.trimmed().toUtf8().constData());
        std::fflush(stderr);
        if (std::optional<QString> line = ReadLine(stdin)) {
            return line;
        }
    }
    return AskOnTerminal(prompt);
}

// With the flag only standard input is used, and its end sets the error. Without the flag a
// non-terminal standard input is refused rather than read, so a password is never taken from a
// pipe unless asked for; otherwise the terminal is asked with echo off.
std::optional<QString> ObtainPassword(bool fromStdin, const QString& prompt, QString* error) {
    if (fromStdin) {
        std::optional<QString> password = ReadStdinLine();
        if (!password) {
            *error = QStringLiteral("no password on standard input");
        }
        return password;
    }
    if (!StdinIsTerminal()) {
        *error = QStringLiteral(
            "no password: give it on standard input with --password-stdin, or run on a "
            "terminal to be asked for it");
        return std::nullopt;
    }
    std::optional<QString> password = AskOnTerminal(prompt);
    if (!password) {
        *error = QStringLiteral("no password typed");
    }
    return password;
}
