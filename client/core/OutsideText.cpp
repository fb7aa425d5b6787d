/*
 * Writes control characters out as visible escapes, returning the text unchanged when HasControls
 * finds none; both functions use the one IsEscaped test, so they always agree.
 */
#include "core/OutsideText.h"

namespace {

bool IsEscaped(char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

QString EscapeControls(QStringView text) {
    if (!HasControls(text)) {
        return text.toString();
    }
    static const char kHex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 16);
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!IsEscaped(c)) {
            continue;
        }
        // Each run of plain characters is copied in a single append; copied marks the first
        // character not yet written.
        out.append(text.mid(copied, i - copied));
        copied = i + 1;
        if (c == u'\n') {
            out.append(QLatin1String("\\n"));
        } else if (c == u'\r') {
            out.append(QLatin1String("\\r"));
        } else {
            // For U+009B this gives (0x9B >> 4) & 0xF = 9 and 0xB, so "\x9b"; two digits always
            // suffice because IsEscaped stops at 0x9F.
            const char escaped[] = {'\\', 'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
            out.append(QLatin1String(escaped, 4));
        }
    }
    out.append(text.mid(copied));
    return out;
}

bool HasControls(QStringView text) {
    for (const QChar ch : text) {
        if (IsEscaped(ch.unicode())) {
            return true;
        }
    }
    return false;
}
