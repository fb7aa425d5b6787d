/*
 * Builds the worker message for a failed request from ReadFailedRequest's code and text, leaving
 * the text unset when it is empty, and turns an answer body into logged text.
 */
#include "account/FailedRequest.h"

#include "net/ErrorAnswer.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

WorkerMessage FailedRequestMessage(AccountMessage message, int result, int status,
                                   const QByteArray& body) {
    const FailedRequest failed = ReadFailedRequest(result, status, body);
    WorkerMessage report{message, failed.code, {}, {}};
    if (!failed.text.isEmpty()) {
        report.text = failed.text;
    }
    return report;
}

QString AnswerText(const QByteArray& body) {
    return LoggedBody(Utf8ToUnicode(body));
}
