#pragma once
// The dial watchdog: armed when a dial starts and disarmed when it ends; when it fires, the
// connection state machine sets the dial-timeout flag and hangs the dial up, so the dial ends
// and reports 800.

#include <QObject>
#include <QTimer>

// What the dial needs of a watchdog. Arm and Disarm may be called from any thread.
class IWatchdog {
public:
    virtual ~IWatchdog() = default;
    virtual void Arm() = 0;
    virtual void Disarm() = 0;
};

// A single-shot timer living in the thread that created it (the main thread); Expired() is
// emitted there, so its handler runs beside the rest of the state machine.
class DialWatchdog : public QObject, public IWatchdog {
    Q_OBJECT
public:
    static constexpr int kDefaultMs = 120000;

    explicit DialWatchdog(int durationMs = kDefaultMs, QObject* parent = nullptr);

    // Starts (or restarts) the countdown; queued to the watchdog's thread.
    void Arm() override;
    // Stops the countdown; queued, so it takes effect after an Arm from the same thread.
    void Disarm() override;

    bool IsArmed() const;

signals:
    void Expired();

private:
    QTimer m_timer;
};
