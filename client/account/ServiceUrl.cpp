/*
 * Finds where the path begins in a service URL: it checks for a valid ASCII scheme before "://",
 * then scans the authority up to its first "/", "?" or "#".
 */
#include "account/ServiceUrl.h"

qsizetype ServiceUrlPathStart(const QString& url) {
    const qsizetype separator = url.indexOf(QStringLiteral("://"));
    if (separator <= 0 || !url.at(0).isLetter()) {
        return 0;
    }
    for (qsizetype i = 1; i < separator; ++i) {
        const QChar c = url.at(i);
        const bool schemeChar = c.isLetterOrNumber() || c == QLatin1Char('+') ||
                                c == QLatin1Char('-') || c == QLatin1Char('.');
        if (!schemeChar || c.unicode() > 0x7f) {
            return 0;
        }
    }
    const qsizetype authority = separator + 3;
    for (qsizetype i = authority; i < url.size(); ++i) {
        const QChar c = url.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            return i;
        }
    }
    return url.size();
}
