#include "engine/RateMeter.h"

#include <QDateTime>

#include <chrono>

namespace {

// Reads a signed decimal number leniently: surrounding white space is ignored and reading
// stops at the first character that is not a digit; no digits give 0, overflow saturates.
int64_t ParseCounter(QStringView text) {
    text = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    uint64_t value = 0;
    constexpr uint64_t kLimit = uint64_t(INT64_MAX) + 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + uint64_t(text[i].unicode() - u'0');
        if (value >= kLimit) {
            value = kLimit;
            // Skip the remaining digits of an overlong number.
            while (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9') {
                ++i;
            }
        }
    }
    if (negative) {
        return value == kLimit ? INT64_MIN : -int64_t(value);
    }
    return value == kLimit ? INT64_MAX : int64_t(value);
}

}  // namespace

RateText FormatRate(int64_t bitsPerSecond) {
    const double k = double(bitsPerSecond) / 1000;
    double value = k;
    QString unit = QStringLiteral("Kbps");
    if (k / 1000000 > 1.0) {
        value = k / 1000000;
        unit = QStringLiteral("Gbps");
    } else if (k / 1000 > 1.0) {
        value = k / 1000;
        unit = QStringLiteral("Mbps");
    }
    return {QString::asprintf("%.1f", value), unit};
}

RateText RestingRate() {
    return {QStringLiteral("0"), QStringLiteral("Kbps")};
}

bool RateMeter::OnReading(const QString& reading, int64_t nowMs, RateDisplay* display,
                          int64_t unchangedForMs) {
    const qsizetype comma = reading.indexOf(u',');
    if (comma < 0) {
        return false;
    }
    if (unchangedForMs > 0 && m_previousTimeMs != 0) {
        m_previousTimeMs = nowMs - unchangedForMs;
    }
    const int64_t sent = ParseCounter(QStringView(reading).left(comma));
    const int64_t received = ParseCounter(QStringView(reading).mid(comma + 1));
    const int64_t elapsed = (nowMs - m_previousTimeMs) / 1000;

    if (received < m_previousReceived || sent < m_previousSent || m_previousTimeMs == 0 ||
        elapsed == 0) {
        m_sendRate = 0;
        m_receiveRate = 0;
        m_atZero = false;
        display->send = RestingRate();
        display->receive = RestingRate();
    } else {
        m_sendRate = ((sent - m_previousSent) * 8 / elapsed) / 8 + (m_sendRate * 7) / 8;
        m_receiveRate =
            ((received - m_previousReceived) * 8 / elapsed) / 8 + (m_receiveRate * 7) / 8;
        display->send = FormatRate(m_sendRate);
        display->receive = FormatRate(m_receiveRate);
        m_atZero = m_sendRate == 0 && m_receiveRate == 0;
    }
    m_previousReceived = received;
    m_previousSent = sent;
    m_previousTimeMs = nowMs;
    return true;
}

void RateMeter::Reset() {
    m_atZero = false;
    m_previousTimeMs = 0;
    m_sendRate = 0;
    m_receiveRate = 0;
}

int64_t RateClockNowMs() {
    // Counted from boot: a wall clock set back (by hand or by time sync) would make the elapsed
    // time negative and the rates with it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t WallClockNowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}
