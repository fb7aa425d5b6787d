// Loaded with LD_PRELOAD into a Qt program: once the first paint of any widget has been done
// (the event loop comes back after the first paint event), prints the microseconds since
// QN_T0_US (wall clock, as bash's EPOCHREALTIME gives it) on stderr as "first-paint <us>" and
// ends the program at once.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, [] {
                timeval now{};
                gettimeofday(&now, nullptr);
                const char* t0 = std::getenv("QN_T0_US");
                const long long us = now.tv_sec * 1000000LL + now.tv_usec;
                std::fprintf(stderr, "first-paint %lld\n", t0 ? us - std::atoll(t0) : us);
                std::fflush(stderr);
                _exit(0);
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

void Install() {
    QCoreApplication::instance()->installEventFilter(new FirstPaint);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
