#pragma once

#include <QByteArray>
#include <QString>

#include "account/AccountMessages.h"

// The report of a failed orchestrator POST under the common error-answer rule: a transport
// failure carries its code; otherwise the status, with the server's "%d %s" text when the body
// has a non-empty one.
WorkerMessage FailedRequestMessage(AccountMessage message, int result, int status,
                                   const QByteArray& body);

// The answer as text, as the workers log it: secrets masked, a long answer cut (LoggedBody).
QString AnswerText(const QByteArray& body);
