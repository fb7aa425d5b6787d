#pragma once
// Screen readers hear what is typed into a text field through the field's text-change events;
// those of a password field would carry the typed characters in clear. Once installed, every
// text-change event of a QLineEdit that hides its text (any echo mode but Normal) reaches the
// accessibility clients with each character replaced by the field's mask character, as the field
// shows it (nothing at all for NoEcho), for every field of the program.

class QObject;
class QString;

// Installs the filter; further calls do nothing. Call on the GUI thread.
void KeepPasswordsFromAccessibility();

// What accessibility clients receive for `text` changed in `field`: `text` itself unless the
// field is a QLineEdit hiding its text.
QString AccessibleTextOf(const QObject* field, const QString& text);
