/*
 * Keeps the characters typed into password fields out of accessibility events by putting Filter
 * ahead of any previously installed QAccessible update handler. Filter replaces the text of
 * insert, remove and update events from a QLineEdit whose echo mode is not Normal with mask
 * characters, keeping the position and cursor, and passes every other event on unchanged. Forward
 * hands events to the earlier handler, or briefly uninstalls Filter so QAccessible delivers
 * directly. AccessibleTextOf does the masking and is usable on its own.
 */
#include "common/AccessibleSecrets.h"

#include <QAccessible>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

#include <optional>

namespace {

// The handler that was installed before Filter, or null when there was none; every event Filter
// lets through goes to it.
QAccessible::UpdateHandler g_next = nullptr;
bool g_installed = false;

bool HidesItsText(const QObject* object) {
    const auto* field = qobject_cast<const QLineEdit*>(object);
    return field != nullptr && field->echoMode() != QLineEdit::Normal;
}

void Forward(QAccessibleEvent* event);

// The original event of a hidden-text field is never forwarded, only its masked copy. Event types
// other than the three text changes pass unchanged because they carry no typed text.
void Filter(QAccessibleEvent* event) {
    QObject* object = event->object();
    if (!HidesItsText(object)) {
        Forward(event);
        return;
    }
    switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
            // Example: "ab" inserted at position 3 of a Password field whose mask is '•' goes out
            // as "••" at position 3; a NoEcho field sends an empty text.
            QAccessibleTextInsertEvent masked(object, e->changePosition(),
                                              AccessibleTextOf(object, e->textInserted()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        case QAccessible::TextRemoved: {
            auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
            QAccessibleTextRemoveEvent masked(object, e->changePosition(),
                                              AccessibleTextOf(object, e->textRemoved()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        case QAccessible::TextUpdated: {
            auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
            QAccessibleTextUpdateEvent masked(object, e->changePosition(),
                                              AccessibleTextOf(object, e->textRemoved()),
                                              AccessibleTextOf(object, e->textInserted()));
            masked.setCursorPosition(e->cursorPosition());
            Forward(&masked);
            return;
        }
        default:
            Forward(event);
            return;
    }
}

// Hands `event` to the handler installed before this one, or to the platform's accessibility
// bridge: with no handler installed for the time of the call, QAccessible delivers it there.
void Forward(QAccessibleEvent* event) {
    if (g_next != nullptr) {
        g_next(event);
        return;
    }
    // While no handler is installed, updateAccessibility delivers straight to the platform bridge;
    // Filter is reinstalled right after so later events are filtered again.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&Filter);
}

}  // namespace

QString AccessibleTextOf(const QObject* object, const QString& text) {
    if (!HidesItsText(object)) {
        return text;
    }
    // HidesItsText has already established that `object` is a QLineEdit.
    const auto* field = static_cast<const QLineEdit*>(object);
    if (field->echoMode() == QLineEdit::NoEcho) {
        return QString();
    }
    QStyleOptionFrame option;
    option.initFrom(field);
    // The mask comes from the same style hint the field is drawn with, so listeners get what the
    // screen shows.
    const QChar mask(
        field->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, field));
    // One mask character per typed character keeps lengths, and with them the event positions,
    // consistent with the field.
    return QString(text.size(), mask);
}

void KeepPasswordsFromAccessibility() {
    // A second install would record Filter itself as `g_next`, and Forward would hand every event
    // back to Filter in a loop.
    if (g_installed) {
        return;
    }
    g_installed = true;
    g_next = QAccessible::installUpdateHandler(&Filter);
}
