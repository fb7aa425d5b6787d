#pragma once
// Password change from the settings page.

#include <QByteArray>
#include <QString>

#include <memory>

#include "account/AccountMessages.h"
#include "account/Worker.h"

struct PasswordChangeRequest {
    QString oldPassword;  // as typed
    QString newPassword;  // as typed
};

// The field checks, in order; the text of the first failing one, or an empty text when all pass.
// The new password's length is that of what is sent: the text without blanks at its ends, so a
// password the sign-in check would refuse once trimmed is refused here too.
QString CheckPasswordChange(const QString& oldPassword, const QString& newPassword,
                            const QString& confirmation);

// What stands before the first "/api" in the path of AuthUrl, followed by
// "/api/mobile/v1/setpassword"; the bare "/api/mobile/v1/setpassword" when the path has none.
QString PasswordChangeUrl(const QString& authUrl);

// The form body: customer ID as stored, user name and both trimmed passwords percent-encoded.
QString PasswordChangeBody(const QString& customerId, const QString& userName,
                           const PasswordChangeRequest& request);

// The value of "i18nKey" in a failure answer: the text from ten characters after the key up to
// the next double quote, control characters written out (EscapeControls), as the notice shows
// it. Empty when the body has no "i18nKey" or no closing quote.
QString ExtractI18nKey(const QByteArray& body);

// The worker: reads Username, CustomerId and AuthUrl, POSTs the change and sends
// WM_PASSWORD_CHANGE_RESULT 0 on success, after storing the new password (as sent) in place of
// the old one, else 1 with the "i18nKey" text when the body has one.
void PasswordChangeThread(const PasswordChangeRequest& request, const MessageSink& send);

std::unique_ptr<CWorker> StartPasswordChange(PasswordChangeRequest request, MessageSink sink);
