/*
 * Reads and writes INI text line by line while keeping each line's original bytes. Parse splits
 * the text into Line records, each tagged with its section; entries it understands also carry the
 * key and decoded value. Value and SetValue search those records, and SetValue rewrites or inserts
 * raw lines. Serialize joins the raw bytes back together. EncodeValue and DecodeValue round-trip
 * every string and int: an integer is bare decimal and a string is quoted, which keeps them apart.
 */
#include "core/IniDocument.h"

#include <climits>

namespace {

// Case-insensitive comparison, used for both section and key names.
bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::optional<int> DecodeInt(const QByteArray& text) {
    // Eleven characters cover "-2147483648", so the long long below cannot overflow, and the range
    // check then refuses values such as "2147483648". Leading zeros are accepted ("007" gives 7),
    // and a lone "-" gives nothing.
    if (text.isEmpty() || text.size() > 11) {
        return std::nullopt;
    }
    qsizetype i = text.at(0) == '-' ? 1 : 0;
    if (i == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text.at(i) < '0' || text.at(i) > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text.at(i) - '0');
    }
    if (text.at(0) == '-') {
        value = -value;
    }
    if (value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accepts what EncodeValue writes, plus upper-case hex digits after \x. Any other escape, a
// dangling backslash or a bare quote inside means the text is not a string. Example: quoted a\tb
// gives a, tab, b.
std::optional<QString> DecodeString(const QByteArray& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    QByteArray out;
    for (qsizetype i = 1; i < text.size() - 1; ++i) {
        const char c = text.at(i);
        if (c == '"') {
            return std::nullopt;  // an unescaped quote inside: not our encoding
        }
        if (c != '\\') {
            out.append(c);
            continue;
        }
        if (++i >= text.size() - 1) {
            return std::nullopt;
        }
        switch (text.at(i)) {
            case '\\':
                out.append('\\');
                break;
            case '"':
                out.append('"');
                break;
            case 'n':
                out.append('\n');
                break;
            case 'r':
                out.append('\r');
                break;
            case 't':
                out.append('\t');
                break;
            case 'x': {
                // Here i is on the 'x', so the two digits sit at i+1 and i+2, and the last byte
                // (size-1) is the closing quote; i+2 may therefore be at most size-2. For the
                // 6-byte text "\x41" with its quotes, i is 2 and 4 ≤ 4 passes.
                if (i + 2 > text.size() - 2) {  // both digits before the closing quote
                    return std::nullopt;
                }
                const int hi = HexDigit(text.at(i + 1));
                const int lo = HexDigit(text.at(i + 2));
                if (hi < 0 || lo < 0) {
                    return std::nullopt;
                }
                out.append(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return QString::fromUtf8(out);
}

}  // namespace

QByteArray IniDocument::EncodeValue(const IniValue& value) {
    if (const int* number = std::get_if<int>(&value)) {
        return QByteArray::number(*number);
    }
    // Bytes of 0x80 and above are copied as they are, so multi-byte UTF-8 characters pass through
    // unchanged. Only ASCII controls and DEL become \xHH in lower case; for example, byte 0x01
    // becomes \x01.
    static constexpr char kHex[] = "0123456789abcdef";
    const QByteArray utf8 = std::get<QString>(value).toUtf8();
    QByteArray out = "\"";
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<IniValue> IniDocument::DecodeValue(const QByteArray& text) {
    // Integers are tried first: the text 42 is an int, while 42 in quotes is a string.
    if (std::optional<int> number = DecodeInt(text)) {
        return IniValue(*number);
    }
    if (std::optional<QString> string = DecodeString(text)) {
        return IniValue(*string);
    }
    return std::nullopt;
}

IniDocument IniDocument::Parse(const QByteArray& text) {
    IniDocument doc;
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) {
        lines.removeLast();  // the final line feed ends the last line, it does not open another
    }
    QString section;
    int number = 0;
    // `raw` is a copy, so chopping the carriage return changes only this line's stored bytes;
    // Serialize then ends every line with a line feed alone.
    for (QByteArray raw : lines) {
        ++number;
        if (raw.endsWith('\r')) {
            raw.chop(1);
        }
        // Every line is stored, even blank and unreadable ones, so Serialize reproduces them all.
        // Only lines with both a key and a value are seen by Value and SetValue.
        Line line{raw, section, QString(), std::nullopt};
        const QByteArray trimmed = (raw).trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#')) {
            // blank or comment
        } else if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
            // The header line itself carries the new section name, which lets SetValue insert
            // after a section that holds nothing but its header. Lines before any header belong to
            // the empty section.
            section = QString::fromUtf8(trimmed.mid(1, trimmed.size() - 2)).trimmed();
            line.section = section;
        } else {
            const qsizetype eq = trimmed.indexOf('=');
            const QString key =
                eq > 0 ? QString::fromUtf8((trimmed.left(eq)).trimmed()) : QString();
            std::optional<IniValue> value =
                eq > 0 ? DecodeValue((trimmed.mid(eq + 1)).trimmed()) : std::nullopt;
            // A line without '=', with '=' first, or with a value that is neither quoted nor an
            // integer (e.g. name=abc) is reported and kept untouched.
            if (key.isEmpty() || !value) {
                doc.m_problems.append(QStringLiteral("line %1: cannot read \"%2\"")
                                          .arg(number)
                                          .arg(QString::fromUtf8(trimmed.left(80))));
            } else {
                line.key = key;
                line.value = std::move(value);
            }
        }
        doc.m_lines.push_back(std::move(line));
    }
    return doc;
}

std::optional<IniValue> IniDocument::Value(const QString& section, const QString& key) const {
    std::optional<IniValue> found;
    for (const Line& line : m_lines) {
        // Every line is scanned instead of stopping at the first match, so the last matching entry
        // is returned.
        if (line.value && SameName(line.section, section) && SameName(line.key, key)) {
            found = line.value;
        }
    }
    return found;
}

void IniDocument::SetValue(const QString& section, const QString& key, const IniValue& value) {
    const QByteArray encoded = EncodeValue(value);
    bool replaced = false;
    std::vector<Line> kept;
    kept.reserve(m_lines.size() + 2);
    for (Line& line : m_lines) {
        if (line.value && SameName(line.section, section) && SameName(line.key, key)) {
            if (replaced) {
                continue;  // a repeated key would shadow the new value: drop it
            }
            // The first match keeps its position and its key spelling from the file. Its whole raw
            // line is rebuilt from key, '=' and the new encoding, so any former indentation is
            // dropped.
            line.raw = line.key.toUtf8() + '=' + encoded;
            line.value = value;
            replaced = true;
        }
        kept.push_back(std::move(line));
    }
    m_lines = std::move(kept);
    if (replaced) {
        return;
    }
    Line entry{key.toUtf8() + '=' + encoded, section, key, value};
    // After the last non-blank line of the section, so the entry stays inside it.
    qsizetype insertAt = -1;
    for (qsizetype i = 0; i < static_cast<qsizetype>(m_lines.size()); ++i) {
        const Line& line = m_lines[i];
        if (SameName(line.section, section) && !(line.raw).trimmed().isEmpty()) {
            insertAt = i + 1;
        }
    }
    if (insertAt < 0) {
        m_lines.push_back(Line{'[' + section.toUtf8() + ']', section, QString(), std::nullopt});
        m_lines.push_back(std::move(entry));
    } else {
        m_lines.insert(m_lines.begin() + insertAt, std::move(entry));
    }
}

QByteArray IniDocument::Serialize() const {
    QByteArray out;
    // Each line gets a '\n', so a text without a final line feed gains one.
    for (const Line& line : m_lines) {
        out += line.raw;
        out += '\n';
    }
    return out;
}
