#pragma once
// Traffic rates from the monitor's counter readings, smoothed so the newest reading weighs one
// eighth, and their display texts.

#include <QString>
#include <cstdint>

struct RateText {
    QString number;  // "%.1f", or "0" at rest
    QString unit;    // "Kbps", "Mbps" or "Gbps"
    bool operator==(const RateText&) const = default;
};

// The number and unit for `bitsPerSecond`: decimal units, the largest whose value exceeds 1.0
// (exactly 1000000 bit/s shows 1000.0 Kbps).
RateText FormatRate(int64_t bitsPerSecond);

// The rest texts of the rate labels: "0" and "Kbps".
RateText RestingRate();

// What the four rate labels show.
struct RateDisplay {
    RateText send;
    RateText receive;
};

// The rate state of the window that shows the rates. Touched only on that window's thread.
class RateMeter {
public:
    // Applies one reading "sent,received" taken at `nowMs` (milliseconds by a steady clock).
    // Returns false (and changes nothing) for a text without a comma; otherwise fills `display`.
    // The first reading, a reading less than a second after the previous one, or a counter
    // that went down, shows rest and zeroes both rates.
    // `unchangedForMs` > 0: the counters read the same as the previous reading until that long
    // before `nowMs` (readings kept back while nothing changed), so the rates are taken over the
    // time since then, as if those readings had been applied.
    bool OnReading(const QString& reading, int64_t nowMs, RateDisplay* display,
                   int64_t unchangedForMs = 0);

    // Whether both rates are zero and shown as "0.0": a reading equal to the previous one would
    // leave the display and the rates as they are.
    bool AtZero() const { return m_atZero; }

    // The tunnel is lost: no previous reading, both rates 0. The display shows rest.
    void Reset();

    // Forgets the previous reading time only (a disconnect), keeping the rest of the state.
    void ForgetPreviousReading() { m_previousTimeMs = 0; }

    int64_t sendRate() const { return m_sendRate; }
    int64_t receiveRate() const { return m_receiveRate; }

private:
    int64_t m_previousSent = 0;
    int64_t m_previousReceived = 0;
    int64_t m_previousTimeMs = 0;
    int64_t m_sendRate = 0;
    int64_t m_receiveRate = 0;
    bool m_atZero = false;
};

// Milliseconds by a steady clock (from an arbitrary fixed start, never going back), as the rate
// arithmetic takes them.
int64_t RateClockNowMs();

// Milliseconds since the epoch by the wall clock.
int64_t WallClockNowMs();
