#pragma once

// Texts that come from outside the program (server answers and messages, values from files or
// the user) are shown through EscapeControls wherever a terminal, the log or a notice shows
// them, so such a text cannot move the cursor, change the terminal, or start a line of its own.

#include <QString>
#include <QStringView>

// `text` with every control character written out: LF as "\n", CR as "\r", any other C0 or C1
// control character and DEL as "\x" and two hex digits (ESC is "\x1b"). Tabs stay: they only
// move forward on the same line. Backslashes are left as they are, so applying it twice
// changes nothing more.
QString EscapeControls(QStringView text);

// True when `text` holds a character that EscapeControls would write out.
bool HasControls(QStringView text);
