#pragma once

#include <QLabel>
#include <QTimer>
#include <functional>

/// Formats a span of seconds: "%D" whole days, "%H" hours in the day, "%M" minutes in the
/// hour, "%S" seconds in the minute (each at least two digits), "%%" a percent sign; any other
/// character is copied. A negative span is shown as zero.
QString FormatSpan(qint64 seconds, const QString& format);

/// A label showing the time since it was started, updated every second: "%H:%M:%S" during the
/// first day, "%D Day %H:%M:%S" after it. It follows the wall clock, so a clock set forward or
/// back changes the shown duration at the next tick.
class CChronometer : public QLabel {
    Q_OBJECT
public:
    using Clock = std::function<qint64()>;  // seconds since 1970-01-01 UTC

    explicit CChronometer(QWidget* parent = nullptr);

    /// Replaces the wall clock (tests).
    void SetClock(Clock clock) { m_clock = std::move(clock); }

    /// Restarts from zero: "00:00:00", shown, ticking every second.
    void StartClock();
    /// Stops the tick; the owner hides the label.
    void StopClock();
    bool IsRunning() const { return m_running; }
    /// Whether the one-second timer runs: only while the running clock is on screen. Hidden
    /// (another page, the window minimised or in the notification area) it sleeps, and it shows
    /// the right time again the moment it is shown.
    bool IsTicking() const { return m_timer.isActive(); }
    qint64 Elapsed() const { return m_elapsed; }

    /// What the one-second timer does: recomputes the elapsed time and the text.
    void Tick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Clock m_clock;
    QTimer m_timer;
    qint64 m_elapsed = 0;
    qint64 m_start = 0;
    bool m_running = false;
};
