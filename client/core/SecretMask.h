#pragma once

// The one place that decides what of a logged text is secret. Every body, answer, header line
// or value that is logged passes through MaskSecrets (the log applies it to every line too).

#include <QString>

inline constexpr char kSecretMask[] = "******";

// `text` with the value of every secret replaced by kSecretMask. Secrets are the values of
// "password", "oldPassword", "newPassword", "verification", "X-LW-AUTH-HEADER", "psk" and
// "ipsecPassword" (names in any letter case) in these shapes:
//   JSON members      "password":"v"   "psk": "v"   \"password\":\"v\"   "code":123
//   form and query    password=v&...   ?psk=v
//   the token header  X-LW-AUTH-HEADER:v    (to the end of the line)
//   log phrases       ... Password v PSK v   (a blank before the word; Password's value runs
//                     to " PSK " or the end of the line, PSK's to the end of the line)
// A value ends at a line end, so a value holding CR or LF is only masked whole in a text whose
// control characters are written out first (see OutsideText.h): the log does that before it
// masks a line. Written-out line ends ("\n", "\r", "\x0b" ...) count as breaks before a name.
// Empty values stay empty. Applying it twice changes nothing more. Time is linear in the size
// of the text.
QString MaskSecrets(const QString& text);
