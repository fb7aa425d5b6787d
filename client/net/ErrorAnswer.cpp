/*
 * Turns a failed orchestrator request into a code and an error text, and picks the notice the user
 * sees for them.
 */
#include "net/ErrorAnswer.h"

#include "core/OutsideText.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"
#include "text/Texts.h"

QString ErrorAnswerText(const QByteArray& body) {
    // The byte search skips decoding bodies that cannot hold a message.
    if (body.isEmpty() || !body.contains("message")) {
        return QString();
    }
    const QString text = QString::fromUtf8(body);
    const QString message = EscapeControls(GetJsonString(text, "message", QString()));
    const int code = GetJsonInt(text, "code", 0);
    // Example: code 7 and message "x" give "7 x"; a missing or zero code gives the message alone.
    if (code != 0) {
        return QString("%1 %2").arg(code).arg(message);
    }
    return message;
}

FailedRequest ReadFailedRequest(int result, int status, const QByteArray& body) {
    FailedRequest failed;
    // A transport failure keeps its code and leaves text empty; status and body are not read.
    if (result != HttpResult::kOk) {
        failed.code = result;
        return failed;
    }
    failed.code = status;
    failed.text = ErrorAnswerText(body);
    return failed;
}

QString RequestFailureNotice(int code, const QString& serverText) {
    switch (code) {
        case HttpResult::kTimeout:
        case HttpResult::kCannotConnect:
            return Text(kTextRequestTimeout);
        case HttpResult::kNameNotResolved:
            return Text(kTextCannotResolve);
        case 403:
        case 405:
            return serverText.isEmpty() ? Text(kTextWrongCredentials) : serverText;
        default:
            return serverText.isEmpty() ? Text(kTextUnknownError, code) : serverText;
    }
}
