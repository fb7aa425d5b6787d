#pragma once

// An INI text whose values are typed: a string is written in double quotes (with backslash
// escapes), an integer as a bare signed 32-bit decimal number. So a string "1" and the integer 1
// stay apart, as the platform's profile store keeps them apart. Lines the reader does not
// understand are kept verbatim and reported, so rewriting a file never drops anything.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

using IniValue = std::variant<QString, int>;

class IniDocument {
public:
    // Parses `text` (UTF-8). Never fails: malformed lines are kept and listed in Problems().
    static IniDocument Parse(const QByteArray& text);

    // The value of `key` (compared without regard to ASCII case, as profile names are) in
    // `section`; the last one wins if a key is repeated.
    std::optional<IniValue> Value(const QString& section, const QString& key) const;

    // Sets `key` in `section`, replacing an existing value of either type (and dropping
    // repeats), adding the section at the end if it is missing.
    void SetValue(const QString& section, const QString& key, const IniValue& value);

    // The text to store: every line in its original order, changed entries re-encoded.
    QByteArray Serialize() const;

    // One readable description per line that could not be understood ("line 3: ...").
    const QStringList& Problems() const { return m_problems; }

    // Encodes one value as it appears after "=".
    static QByteArray EncodeValue(const IniValue& value);
    // Decodes one value; nothing for a text that is neither a quoted string nor an integer.
    static std::optional<IniValue> DecodeValue(const QByteArray& text);

private:
    struct Line {
        QByteArray raw;
        QString section;  // the section the line belongs to
        QString key;      // set for an understood entry
        std::optional<IniValue> value;
    };

    std::vector<Line> m_lines;
    QStringList m_problems;
};
