#include "app/StopSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler; one pipe per process.
volatile sig_atomic_t g_writeFd = -1;

void OnStopSignal(int signalNumber) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a pending stop; losing this one changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &number, 1);
    errno = saved;
}

}  // namespace

void EndProcessWithin(int ms, int status) {
    const auto end = [ms, status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::fputs("The stop did not finish in time; ending now\n", stderr);
        std::fflush(stderr);
        ::_exit(status);
    };
    try {
        std::thread(end).detach();
    } catch (const std::system_error&) {
        ::_exit(status);  // no thread to wait in: end now rather than perhaps never
    }
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    int fds[2];
    if (g_writeFd != -1 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    g_writeFd = fds[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kStopSignals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            return;
        }
    }
    m_readFd = fds[0];
    m_notifier = std::make_unique<QSocketNotifier>(m_readFd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(m_readFd, &number, 1) == 1) {
            emit StopRequested(number);
        }
    });
}

StopSignals::~StopSignals() {
    if (!m_notifier) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kStopSignals) {
        ::sigaction(signalNumber, &action, nullptr);
    }
    m_notifier.reset();
    ::close(m_readFd);
    // The write end stays open: a handler that runs concurrently must not write to a reused
    // descriptor.
}
