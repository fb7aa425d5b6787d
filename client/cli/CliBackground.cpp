// quillnet-cli connect --wait / --background: the connection is made by a second quillnet-cli
// connect that stays behind; this process only waits for its word.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/CliVerbs.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int signalNumber) {
    g_stopSignal = signalNumber;
}

// The descriptor the started process reports on.
constexpr int kReadyFd = 3;

// Starts this program with `arguments`: standard input and error shared with this process,
// standard output on /dev/null (the state lines have no reader once this process is gone), the
// write end of `ready` as descriptor 3. Returns the process id, or -1.
pid_t StartConnect(const QStringList& arguments, int readyWrite) {
    std::vector<std::string> argumentText{"quillnet-cli", "connect"};
    for (const QString& argument : arguments) {
        argumentText.push_back(argument.toStdString());
    }
    std::vector<char*> argv;
    for (std::string& text : argumentText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::string readyVariable = std::string(kReadyFdVariable) + "=" + std::to_string(kReadyFd);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kReadyFdVariable, std::strlen(kReadyFdVariable)) != 0) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(readyVariable.data());
    envp.push_back(nullptr);

    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    // Only async-signal-safe calls from here to exec.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(readyWrite, kReadyFd) < 0) {
        ::_exit(kExitFailure);
    }
    ::fcntl(kReadyFd, F_SETFD, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(kExitFailure);
}

int ExitStatusOf(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return kExitFailure;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

}  // namespace

int RunConnectInBackground(const QStringList& childArguments, int waitSeconds, bool json,
                           bool quiet) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        PrintError(QStringLiteral("connect: cannot start the background connection: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return kExitFailure;
    }
    // A stop asked of this process goes to the connection being made, which cleans up; this
    // process ends once that one has. (Ctrl-C reaches both: they share the process group.)
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    const pid_t child = StartConnect(childArguments, ready[1]);
    ::close(ready[1]);
    if (child < 0) {
        ::close(ready[0]);
        PrintError(QStringLiteral("connect: cannot start the background connection"));
        return kExitFailure;
    }

    const qint64 deadline =
        waitSeconds > 0 ? QDateTime::currentMSecsSinceEpoch() + qint64(waitSeconds) * 1000 : 0;
    QByteArray word;
    bool stopSent = false;
    bool timedOut = false;
    for (;;) {
        if (g_stopSignal != 0 && !stopSent) {
            ::kill(child, SIGTERM);
            stopSent = true;
        }
        int waitMs = -1;
        if (deadline != 0 && !stopSent) {
            const qint64 left = deadline - QDateTime::currentMSecsSinceEpoch();
            if (left <= 0) {
                timedOut = true;
                ::kill(child, SIGTERM);
                stopSent = true;
                continue;
            }
            waitMs = static_cast<int>(left);
        }
        pollfd fd{ready[0], POLLIN, 0};
        const int polled = ::poll(&fd, 1, waitMs);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled == 0) {
            continue;
        }
        char buffer[64];
        const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        word.append(buffer, n);
        if (word.contains('\n')) {
            break;
        }
    }
    ::close(ready[0]);

    if (word.startsWith("connected") && !stopSent) {
        if (json) {
            std::printf("%s\n", QJsonDocument(QJsonObject{
                                                  {QStringLiteral("event"), QStringLiteral("connected")},
                                                  {QStringLiteral("pid"), qint64(child)},
                                                  {QStringLiteral("time"),
                                                   QDateTime::currentDateTimeUtc().toString(
                                                       Qt::ISODateWithMs)},
                                              })
                                    .toJson(QJsonDocument::Compact)
                                    .constData());
        } else if (!quiet) {
            std::printf(
                "Connected (quillnet-cli connect, pid %lld, goes on in the background; see "
                "quillnet-cli status, end it with quillnet-cli disconnect).\n",
                static_cast<long long>(child));
        }
        std::fflush(stdout);
        return kExitSuccess;
    }
    const int status = ExitStatusOf(child);
    if (timedOut) {
        PrintError(QStringLiteral("connect: not connected within %1 s; the attempt was stopped")
                       .arg(waitSeconds));
        return kExitTimeout;
    }
    // Connected while a stop was on its way: the stop has taken it down again.
    if (word.startsWith("connected")) {
        return kExitAborted;
    }
    return status == kExitSuccess ? kExitAborted : status;
}
