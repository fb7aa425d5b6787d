#pragma once
// The notice texts the sign-in and SMS dialogs show for worker results; the command-line front
// end prints the same texts.

#include <QString>

#include <optional>

// The Login button's field checks, in order: the text of the first failing one, or no value.
// customerId and accountName are expected trimmed already; lengths count UTF-16 code units. A
// customer ID with a blank, a control character or a character that would change the requests
// it goes into (" & # ? % + / \ { } [ ] , :) is an invalid customer ID.
std::optional<QString> CheckSignInFields(const QString& customerId, const QString& accountName,
                                         const QString& password);

// WM_AUTH_RESULT with a non-zero code.
QString AuthFailureNotice(int code, const std::optional<QString>& serverText);

// WM_DISCOVERY_FAILED.
QString DiscoveryFailureNotice(int code);

// WM_SMS_SEND_RESULT with a code other than 0 and 200.
QString SmsSendFailureNotice(int code, const std::optional<QString>& serverText);

// WM_SMS_VERIFY_RESULT with a non-zero code.
QString SmsVerifyFailureNotice(int code, const std::optional<QString>& serverText);

// WM_PASSWORD_CHANGE_RESULT: the text and the notice style (0 error, 3 success); no value for a
// code the main window ignores.
struct PasswordChangeNotice {
    QString text;
    int style;
};
std::optional<PasswordChangeNotice> PasswordChangeResultNotice(
    int code, const std::optional<QString>& i18nKey);
