#include "core/SecretMask.h"

#include <array>

namespace {

constexpr std::array<const char*, 7> kSecretKeys = {
    "password",         "oldPassword", "newPassword",  "verification",
    "X-LW-AUTH-HEADER", "psk",         "ipsecPassword"};

constexpr char kTokenHeader[] = "X-LW-AUTH-HEADER";

bool MatchesAt(const QString& text, qsizetype pos, QLatin1String word) {
    return pos >= 0 && pos + word.size() <= text.size() &&
           QStringView(text).mid(pos, word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

bool MatchesCaseAt(const QString& text, qsizetype pos, QLatin1String word) {
    return pos >= 0 && pos + word.size() <= text.size() &&
           QStringView(text).mid(pos, word.size()) == word;
}

bool IsSpace(QChar c) {
    return c == u' ' || c == u'\t';
}

bool IsLineEnd(QChar c) {
    return c == u'\r' || c == u'\n';
}

bool IsNameChar(QChar c) {
    return c.isLetterOrNumber() || c == u'-' || c == u'_';
}

// Every secret name and log phrase starts with one of these letters (in either case); the
// many positions where none starts are passed over at once.
bool MayStartName(QChar c) {
    switch (c.unicode() | 0x20) {
        case u'i':
        case u'n':
        case u'o':
        case u'p':
        case u'v':
        case u'x':
            return true;
        default:
            return false;
    }
}

bool IsHexDigit(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The log writes control characters out ("\n", "\r", "\x1b"), so a name that followed a line
// end in the original text follows such a sequence in the logged one: it starts a name too.
bool StartsName(const QString& text, qsizetype pos) {
    if (pos == 0 || !IsNameChar(text.at(pos - 1))) {
        return true;
    }
    if (pos >= 2 && text.at(pos - 2) == u'\\' &&
        (text.at(pos - 1) == u'n' || text.at(pos - 1) == u'r')) {
        return true;
    }
    return pos >= 4 && text.at(pos - 4) == u'\\' && text.at(pos - 3) == u'x' &&
           IsHexDigit(text.at(pos - 2)) && IsHexDigit(text.at(pos - 1));
}

qsizetype SkipSpaces(const QString& text, qsizetype pos) {
    while (pos < text.size() && IsSpace(text.at(pos))) {
        ++pos;
    }
    return pos;
}

// A value span to replace: [begin, end).
struct Span {
    qsizetype begin = -1;
    qsizetype end = -1;
};

// `"key":"value"` or `"key":bare`, also with escaped quotes; `pos` is at the opening quote.
Span JsonValue(const QString& text, qsizetype pos, QLatin1String key) {
    const bool escaped = pos > 0 && text.at(pos - 1) == u'\\';
    qsizetype p = pos + 1;
    if (!MatchesAt(text, p, key)) {
        return {};
    }
    p += key.size();
    if (escaped) {
        if (!MatchesAt(text, p, QLatin1String("\\\""))) {
            return {};
        }
        p += 2;
    } else {
        if (p >= text.size() || text.at(p) != u'"') {
            return {};
        }
        ++p;
    }
    p = SkipSpaces(text, p);
    if (p >= text.size() || text.at(p) != u':') {
        return {};
    }
    p = SkipSpaces(text, p + 1);
    if (escaped && MatchesAt(text, p, QLatin1String("\\\""))) {
        const qsizetype close = text.indexOf(QLatin1String("\\\""), p + 2);
        return {p + 2, close < 0 ? text.size() : close};
    }
    if (p < text.size() && text.at(p) == u'"') {
        qsizetype q = p + 1;
        while (q < text.size() && text.at(q) != u'"' && !IsLineEnd(text.at(q))) {
            q += text.at(q) == u'\\' ? 2 : 1;
        }
        return {p + 1, qMin(q, text.size())};
    }
    qsizetype q = p;
    while (q < text.size() && text.at(q) != u',' && text.at(q) != u'}' && text.at(q) != u']' &&
           !text.at(q).isSpace() && !(escaped && text.at(q) == u'\\')) {
        ++q;
    }
    return {p, q};
}

// `key=value` in a form body or query; `pos` is at the key.
Span FormValue(const QString& text, qsizetype pos, QLatin1String key) {
    const qsizetype p = pos + key.size();
    if (!MatchesAt(text, pos, key) || p >= text.size() || text.at(p) != u'=') {
        return {};
    }
    qsizetype q = p + 1;
    while (q < text.size() && text.at(q) != u'&' && text.at(q) != u'"' && !text.at(q).isSpace()) {
        ++q;
    }
    return {p + 1, q};
}

// `X-LW-AUTH-HEADER:token` up to the end of the line; `pos` is at the name.
Span HeaderValue(const QString& text, qsizetype pos) {
    const QLatin1String name(kTokenHeader);
    if (!MatchesAt(text, pos, name)) {
        return {};
    }
    qsizetype p = SkipSpaces(text, pos + name.size());
    if (p >= text.size() || text.at(p) != u':') {
        return {};
    }
    p = SkipSpaces(text, p + 1);
    qsizetype q = p;
    while (q < text.size() && !IsLineEnd(text.at(q))) {
        ++q;
    }
    while (q > p && IsSpace(text.at(q - 1))) {
        --q;
    }
    return {p, q};
}

// " Password v PSK k" as the connect thread logs the tunnel credentials; `pos` is at the word.
// Each value ends at the first line end, and Password's also at the first " PSK " before it:
// the search never looks past that, so a text of many phrases is masked in one pass.
Span PhraseValue(const QString& text, qsizetype pos) {
    if (pos == 0 || text.at(pos - 1) != u' ') {
        return {};
    }
    const QLatin1String password("Password ");
    const QLatin1String psk("PSK ");
    const QLatin1String pskAfterPassword(" PSK ");
    qsizetype p = -1;
    bool isPassword = false;
    if (MatchesCaseAt(text, pos, password)) {
        p = pos + password.size();
        isPassword = true;
    } else if (MatchesCaseAt(text, pos, psk)) {
        p = pos + psk.size();
    } else {
        return {};
    }
    qsizetype end = p;
    while (end < text.size() && !IsLineEnd(text.at(end)) &&
           !(isPassword && text.at(end) == u' ' && MatchesCaseAt(text, end, pskAfterPassword))) {
        ++end;
    }
    return {p, end};
}

}  // namespace

QString MaskSecrets(const QString& text) {
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        Span span;
        const QChar c = text.at(i);
        if (c == u'"') {
            if (i + 1 >= text.size() || !MayStartName(text.at(i + 1))) {
                ++i;
                continue;
            }
            for (const char* key : kSecretKeys) {
                span = JsonValue(text, i, QLatin1String(key));
                if (span.begin >= 0) {
                    break;
                }
            }
        } else if (MayStartName(c) && StartsName(text, i)) {
            span = HeaderValue(text, i);
            for (const char* key : kSecretKeys) {
                if (span.begin >= 0) {
                    break;
                }
                span = FormValue(text, i, QLatin1String(key));
            }
            if (span.begin < 0) {
                span = PhraseValue(text, i);
            }
        }
        if (span.begin < 0) {
            ++i;
            continue;
        }
        out.append(QStringView(text).mid(copied, span.begin - copied));
        if (span.end > span.begin) {
            out.append(QLatin1String(kSecretMask));
        }
        copied = span.end;
        i = qMax(span.end, i + 1);
    }
    out.append(QStringView(text).mid(copied));
    return out;
}
