/*
 * Shows elapsed time as text. FormatSpan expands %D, %H, %M, %S and %% codes for a count of
 * seconds, and CChronometer keeps its start from a replaceable clock, recomputing the elapsed time
 * from that clock on every tick rather than counting ticks. The one-second timer runs only while
 * the label is visible: hiding stops it, and showing a running clock ticks at once to catch up and
 * restarts it. StartClock must come before the clock shows anything but zero.
 */
#include "common/Chronometer.h"

#include <QDateTime>

QString FormatSpan(qint64 seconds, const QString& format) {
    if (seconds < 0) {
        seconds = 0;
    }
    // Example: 90061 seconds gives 1 day, 1 hour, 1 minute and 1 second, so "%D Day %H:%M:%S"
    // yields "1 Day 01:01:01".
    const qint64 days = seconds / 86400;
    const qint64 hours = seconds / 3600 % 24;
    const qint64 minutes = seconds / 60 % 60;
    const qint64 secs = seconds % 60;
    auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };

    QString out;
    for (int i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A '%' as the last character has no code after it and is copied as is.
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar code = format[++i];
        switch (code.unicode()) {
            case 'D':
                out += QString::number(days);
                break;
            case 'H':
                out += two(hours);
                break;
            case 'M':
                out += two(minutes);
                break;
            case 'S':
                out += two(secs);
                break;
            case '%':
                out += QLatin1Char('%');
                break;
            default:
                // An unknown code is kept with its percent sign: "%X" stays "%X".
                out += c;
                out += code;
                break;
        }
    }
    return out;
}

CChronometer::CChronometer(QWidget* parent)
    : QLabel(parent), m_clock([] { return QDateTime::currentSecsSinceEpoch(); }) {
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &CChronometer::Tick);
}

void CChronometer::StartClock() {
    m_elapsed = 0;
    m_start = m_clock();
    m_running = true;
    setText(FormatSpan(0, QStringLiteral("%H:%M:%S")));
    show();
    // show() leaves the label invisible while an ancestor is hidden; the timer then starts from
    // showEvent once it becomes visible.
    if (isVisible()) {
        m_timer.start();
    }
}

void CChronometer::StopClock() {
    m_running = false;
    m_timer.stop();
}

void CChronometer::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    if (m_running && !m_timer.isActive()) {
        Tick();  // the time that passed while hidden
        m_timer.start();
    }
}

void CChronometer::hideEvent(QHideEvent* event) {
    QLabel::hideEvent(event);
    m_timer.stop();
}

void CChronometer::Tick() {
    m_elapsed = m_clock() - m_start;
    // Below one day, including a negative span after the clock was set back (shown as zero), the
    // day count is left out.
    if (m_elapsed / 86400 <= 0) {
        setText(FormatSpan(m_elapsed, QStringLiteral("%H:%M:%S")));
    } else {
        setText(FormatSpan(m_elapsed, QStringLiteral("%D Day %H:%M:%S")));
    }
}
