/*
 * Checks the change-password form, builds the set-password URL and form body from the stored
 * sign-in settings, and runs the POST on a worker that reports one WM_PASSWORD_CHANGE_RESULT.
 * Passwords are trimmed the same way in the length check, in the body and in the stored copy, so
 * what is checked, what is sent and what is kept all match. A failure's text comes from the
 * answer's "i18nKey" value.
 */
#include "account/PasswordChange.h"

#include "account/ServiceUrl.h"
#include "core/OutsideText.h"
#include "core/Settings.h"
#include "net/HttpClient.h"
#include "text/TextHelpers.h"

QString CheckPasswordChange(const QString& oldPassword, const QString& newPassword,
                            const QString& confirmation) {
    if (oldPassword.isEmpty()) {
        return QStringLiteral("Old password is a required field");
    }
    if (newPassword.isEmpty()) {
        return QStringLiteral("New password is a required field");
    }
    if (confirmation.isEmpty()) {
        return QStringLiteral("Confirm password is a required field");
    }
    // The length that counts is that of the password as it is sent and stored: trimmed.
    const qsizetype sentLength = newPassword.trimmed().size();
    // Example: "  abc12 " trims to 5 characters and is refused; lengths 6 and 16 are both
    // accepted.
    if (sentLength < 6 || sentLength > 16) {
        return QStringLiteral("Invalid new password");
    }
    // The comparison is on the untrimmed texts, so the confirmation must match any blanks at the
    // ends too.
    if (newPassword != confirmation) {
        return QStringLiteral("The passwords entered don't match");
    }
    return QString();
}

QString PasswordChangeUrl(const QString& authUrl) {
    const qsizetype api = authUrl.indexOf(QStringLiteral("/api"), ServiceUrlPathStart(authUrl));
    const QString base = api < 0 ? QString() : authUrl.left(api);
    return base + QStringLiteral("/api/mobile/v1/setpassword");
}

QString PasswordChangeBody(const QString& customerId, const QString& userName,
                           const PasswordChangeRequest& request) {
    return QStringLiteral("customerId=%1&userName=%2&oldPassword=%3&newPassword=%4")
        .arg(customerId, UrlEncode(userName), UrlEncode(request.oldPassword.trimmed()),
             UrlEncode(request.newPassword.trimmed()));
}

QString ExtractI18nKey(const QByteArray& body) {
    static const QByteArray kKey = "i18nKey";
    const qsizetype key = body.indexOf(kKey);
    if (key < 0) {
        return QString();
    }
    // The key, its closing quote, the colon and the value's opening quote.
    const qsizetype start = key + kKey.size() + 3;
    // For {"i18nKey":"error.x"} the key is found at 2, start is 12, and the next quote ends the
    // value "error.x". The value is read only when it is written right after the key, colon and
    // quote with no blanks. A start past the end means the body ends inside that prefix.
    if (start > body.size()) {
        return QString();
    }
    const qsizetype end = body.indexOf('"', start);
    if (end < 0) {
        return QString();
    }
    return EscapeControls(QString::fromUtf8(body.mid(start, end - start)));
}

void PasswordChangeThread(const PasswordChangeRequest& request, const MessageSink& send) {
    const QString userName = GetProfileString(kSettingsSection, SettingKey::kUsername, {});
    const QString customerId = GetProfileString(kSettingsSection, SettingKey::kCustomerId, {});
    const QString authUrl = GetProfileString(kSettingsSection, SettingKey::kAuthUrl, {});

    CHttpClient http;
    QByteArray answer;
    int status = 0;
    const int result =
        http.Post(PasswordChangeUrl(authUrl), PasswordChangeBody(customerId, userName, request),
                  answer, status, false, QString());
    // Only a completed transport with status 200 counts as success; any other status, even another
    // 2xx, is reported as code 1.
    if (result == 0 && status == 200) {
        // The next automatic sign-in must use the password the account has now, as it was sent.
        WriteProfileString(kSettingsSection, SettingKey::kPassword, request.newPassword.trimmed());
        send(WorkerMessage{AccountMessage::WM_PASSWORD_CHANGE_RESULT, 0, {}, {}});
        return;
    }
    WorkerMessage failed{AccountMessage::WM_PASSWORD_CHANGE_RESULT, 1, {}, {}};
    // Without the key the failure's text stays unset, so only the code reaches the receiver.
    if (answer.contains("i18nKey")) {
        failed.text = ExtractI18nKey(answer);
    }
    send(failed);
}

std::unique_ptr<CWorker> StartPasswordChange(PasswordChangeRequest request, MessageSink sink) {
    return std::make_unique<CWorker>(
        [request = std::move(request)](const MessageSink& send) {
            PasswordChangeThread(request, send);
        },
        std::move(sink));
}
