#pragma once

// The one way every receiver reads a failed orchestrator request (sign-in, SMS send and
// verification, connect) and picks the notice the user sees for it.

#include <QByteArray>
#include <QString>

// What a failed request reports to its window: code goes out as the result (wParam), text
// along with it when not empty.
struct FailedRequest {
    int code = 0;  // the transport result when not 0, else the HTTP status
    QString text;  // the orchestrator's error text; empty when there is none
};

// The error text of an orchestrator answer body: empty unless the body contains the bytes
// "message"; then the "message" value, preceded by the "code" value and a blank ("%d %s") when
// "code" reads as a number other than 0. Values are read with the substring readers of the
// text helpers, so a "code" that is the last member is not read. The text is shown to the user
// as a notice or on a terminal, so its control characters are written out (EscapeControls).
QString ErrorAnswerText(const QByteArray& body);

// A failed request (a transport result other than 0, or a status other than 200): the
// transport result alone, or the status with the answer's error text.
FailedRequest ReadFailedRequest(int result, int status, const QByteArray& body);

// The notice that the sign-in, SMS verification and connect receivers share for a failure
// code and the text that came with it: 12002 and 12029 the time-out text, 12007 the
// unresolved-address text, 403 and 405 the server's text or the wrong-credentials text, any
// other code the server's text or the unknown-error text filled with the code.
QString RequestFailureNotice(int code, const QString& serverText);
