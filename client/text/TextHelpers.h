#pragma once

// Readers and writers for the compact JSON the orchestrator speaks, by plain substring search.
// Their literal behaviour is part of the contract with the orchestrator's answers: a key is
// found at its first occurrence anywhere in the text (also inside a longer key or a value), and
// values end at the first of a few fixed sequences. Positions count UTF-16 code units. None of
// these functions fails or throws on any input.

#include <QByteArray>
#include <QString>

// The text after `"key":"` up to the first `",` (else the first `"}`); `defaultValue` when the
// text or key is empty, the key is absent, or neither end sequence follows.
QString GetJsonString(const QString& text, const QString& key,
                      const QString& defaultValue = QString());

// True only when the text after `"key":` up to the first "," (else "}") is "true" in any
// letter case; false otherwise, also for a blank before the value or a quoted "true".
bool GetJsonBool(const QString& text, const QString& key);

// The decimal number after `"key":` read up to the first ","; there is deliberately no
// fall-back to "}", so a last member yields `defaultValue`. A text that does not start with a
// number (after blanks and a sign) gives 0; out-of-range numbers saturate.
int GetJsonInt(const QString& text, const QString& key, int defaultValue);

// The items of `"key":["a","b"]` joined by commas ("a,b"): the text four characters after the
// key up to the first "]", with every double quote removed; `defaultValue` without a "]".
QString GetJsonList(const QString& text, const QString& key,
                    const QString& defaultValue = QString());

// The readers the route policy uses (ipSetMode, whiteIpSet, blackIpSet). They answer as
// GetJsonInt and GetJsonList do where those answers can be used, and mend the two they cannot:
// GetJsonRouteInt reads a last member up to "}" when no "," follows, and GetJsonRouteList reads
// the list from its "[" (blanks before it allowed) to its "]", so an empty list ("[]", or only
// blanks inside) is an empty text rather than the text that follows it. A value that is not a list gives `defaultValue`.
int GetJsonRouteInt(const QString& text, const QString& key, int defaultValue);
QString GetJsonRouteList(const QString& text, const QString& key,
                         const QString& defaultValue = QString());

// The text with every double quote left out.
QString RemoveQuotes(const QString& text);

// Backslashes are left out and an "n" right after a backslash becomes CR LF; so \n is a line
// break, \t is "t", \" is a quote and a doubled backslash disappears.
QString UnescapeText(const QString& text);

// Percent-encodes the 31 characters of the encode table (upper-case hex). Everything else,
// every character above U+007F included, is copied unchanged.
QString UrlEncode(const QString& text);

// Compares dotted version texts: identical texts are equal; otherwise the text with more
// non-empty components is greater whatever their values; equal counts compare component by
// component as decimal numbers. Returns -1, 0 or 1.
int CompareVersions(const QString& first, const QString& second);

// The UTF-8 bytes of the text, without a terminator.
QByteArray UnicodeToUtf8(const QString& text);

// The text decoded from UTF-8 up to the first zero byte; invalid sequences become U+FFFD.
QString Utf8ToUnicode(const QByteArray& bytes);

// The leading decimal number of a text as the JSON readers take it: white space skipped, an
// optional sign, digits up to the first non-digit; 0 without digits; saturates at the int range.
int ParseLeadingInt(const QString& text);
