/*
 * Pulls values out of compact JSON by plain substring search, and converts, encodes and compares
 * texts. Each reader first calls RestAfterKey, which returns what follows the key's first
 * occurrence after a fixed skip over the closing quote, the colon and any opening quote or
 * bracket. The reader then cuts the value at the first end sequence it knows; numbers then go
 * through ParseLeadingInt and lists through RemoveQuotes. The functions share no state.
 */
#include "text/TextHelpers.h"

#include <QStringList>

#include <climits>

namespace {

// The rest of `text` after the first occurrence of `key` plus `skip` characters (empty when that
// lies beyond the end); false when the key is missing or either argument is empty.
bool RestAfterKey(const QString& text, const QString& key, int skip, QString* rest) {
    if (text.isEmpty() || key.isEmpty()) {
        return false;
    }
    const qsizetype p = text.indexOf(key, 0, Qt::CaseSensitive);
    if (p < 0) {
        return false;
    }
    // The key is found without its quotes, so skip covers what lies between it and the value. In
    // {"id":"7"} key id sits at 2, and 2 + 2 + 3 is 7, the value's first character, giving rest
    // `7"}`. A start at or past the end still returns true, with an empty rest.
    const qsizetype start = p + key.size() + skip;
    *rest = start < text.size() ? text.mid(start) : QString();
    return true;
}

// Only the six ASCII white-space characters count; a no-break space or any other Unicode space
// ends the skip.
bool IsBlank(QChar c) {
    const char16_t u = c.unicode();
    return u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r';
}

// Only the text is folded, and only A to Z, so word must be lower-case ASCII: "TRUE" and "True"
// match "true", but "true " does not.
bool EqualsIgnoringAsciiCase(const QString& text, const char* word) {
    qsizetype i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i >= text.size()) {
            return false;
        }
        char16_t c = text.at(i).unicode();
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != static_cast<char16_t>(word[i])) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

int ParseLeadingInt(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && IsBlank(text.at(i))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // The accumulator is wider than int and stops growing at INT_MAX + 1, so a long run of digits
    // cannot overflow it and "-2147483648" comes out as INT_MIN exactly. "  +12x" gives 12 and "-"
    // alone gives 0.
    long long value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        value = value * 10 + (text.at(i).unicode() - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;  // saturated; more digits change nothing
        }
    }
    if (negative) {
        return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

QString GetJsonString(const QString& text, const QString& key, const QString& defaultValue) {
    QString rest;
    if (!RestAfterKey(text, key, 3, &rest)) {
        return defaultValue;
    }
    // In rest `ab","c":"d"}` the first `",` is at 2, so the value is "ab"; the `"}` search runs
    // only when no `",` follows anywhere.
    qsizetype end = rest.indexOf(QLatin1String("\","));
    if (end < 0) {
        end = rest.indexOf(QLatin1String("\"}"));
    }
    return end < 0 ? defaultValue : rest.left(end);
}

bool GetJsonBool(const QString& text, const QString& key) {
    QString rest;
    if (!RestAfterKey(text, key, 2, &rest)) {
        return false;
    }
    qsizetype end = rest.indexOf(u',');
    if (end < 0) {
        end = rest.indexOf(u'}');
    }
    return end >= 0 && EqualsIgnoringAsciiCase(rest.left(end), "true");
}

int GetJsonInt(const QString& text, const QString& key, int defaultValue) {
    QString rest;
    if (!RestAfterKey(text, key, 2, &rest)) {
        return defaultValue;
    }
    const qsizetype end = rest.indexOf(u',');
    // The cut may carry more than the number, and ParseLeadingInt stops at the first non-digit. In
    // {"a":{"b":12},"c":1}, key b cuts `12}` and reads 12.
    return end < 0 ? defaultValue : ParseLeadingInt(rest.left(end));
}

QString GetJsonList(const QString& text, const QString& key, const QString& defaultValue) {
    QString rest;
    if (!RestAfterKey(text, key, 4, &rest)) {
        return defaultValue;
    }
    const qsizetype end = rest.indexOf(u']');
    // In `"l":["a","b"]` the skip of 4 passes `":["`, so rest is `a","b"]`, and the cut `a","b"`
    // loses its quotes to give "a,b".
    return end < 0 ? defaultValue : RemoveQuotes(rest.left(end));
}

int GetJsonRouteInt(const QString& text, const QString& key, int defaultValue) {
    QString rest;
    if (!RestAfterKey(text, key, 2, &rest)) {
        return defaultValue;
    }
    qsizetype end = rest.indexOf(u',');
    if (end < 0) {
        end = rest.indexOf(u'}');
    }
    return end < 0 ? defaultValue : ParseLeadingInt(rest.left(end));
}

QString GetJsonRouteList(const QString& text, const QString& key, const QString& defaultValue) {
    QString rest;
    // The key's closing quote and the colon.
    if (!RestAfterKey(text, key, 2, &rest)) {
        return defaultValue;
    }
    // Blanks are skipped so that `"w": [...]` is read; GetJsonList's fixed skip would land inside
    // such a value.
    qsizetype open = 0;
    while (open < rest.size() && IsBlank(rest.at(open))) {
        ++open;
    }
    if (open >= rest.size() || rest.at(open) != u'[') {
        return defaultValue;
    }
    const qsizetype end = rest.indexOf(u']', open + 1);
    if (end < 0) {
        return defaultValue;
    }
    const QString items = RemoveQuotes(rest.mid(open + 1, end - open - 1));
    // Quotes go before the blank test, so `[" "]` and `[ ]` both give an empty text rather than
    // defaultValue.
    return items.trimmed().isEmpty() ? QString() : items;
}

QString RemoveQuotes(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c != u'"') {
            out.append(c);
        }
    }
    return out;
}

QString UnescapeText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\\') {
            continue;
        }
        // The test looks at the input, not the output. In `\\n` both backslashes are dropped, and
        // the n, preceded by a backslash, still becomes CR LF.
        if (c == u'n' && i > 0 && text.at(i - 1) == u'\\') {
            out.append(QLatin1String("\r\n"));
        } else {
            out.append(c);
        }
    }
    return out;
}

QString UrlEncode(const QString& text) {
    // The search skips the array's terminating zero, so U+0000 is not encoded. Each match writes
    // its code as two hex digits: a space becomes %20 and "&" becomes %26.
    static constexpr char16_t kEncoded[] = u"+ \"#%&'()*,-./:;<=>?@[\\]^_`{|}~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        bool encode = false;
        for (const char16_t e : kEncoded) {
            if (e != 0 && e == u) {
                encode = true;
                break;
            }
        }
        if (encode) {
            out.append(u'%');
            out.append(QChar(kHex[(u >> 4) & 0xF]));
            out.append(QChar(kHex[u & 0xF]));
        } else {
            out.append(c);
        }
    }
    return out;
}

int CompareVersions(const QString& first, const QString& second) {
    if (first == second) {
        return 0;
    }
    // "1.10" against "1.9" has two components each, and 10 > 9 gives 1. "2" against "1.0" gives -1
    // on the count alone. "1..2" has two components, and "3a" counts as 3 through ParseLeadingInt.
    const QStringList a = first.split(u'.', Qt::SkipEmptyParts);
    const QStringList b = second.split(u'.', Qt::SkipEmptyParts);
    if (a.size() != b.size()) {
        return a.size() > b.size() ? 1 : -1;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        const int x = ParseLeadingInt(a.at(i));
        const int y = ParseLeadingInt(b.at(i));
        if (x != y) {
            return x > y ? 1 : -1;
        }
    }
    return 0;
}

QByteArray UnicodeToUtf8(const QString& text) {
    return text.toUtf8();
}

QString Utf8ToUnicode(const QByteArray& bytes) {
    const qsizetype zero = bytes.indexOf('\0');
    // The bytes are read as a C string: a buffer padded with zeros decodes without them, and
    // anything after an embedded zero is dropped.
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}
