#include "account/SignInNotice.h"

#include "net/ErrorAnswer.h"
#include "net/HttpClient.h"
#include "text/Texts.h"

namespace {

bool HasText(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}

// The customer ID goes into the discovery URL unencoded and into the request bodies unquoted:
// a blank, a control character or one of these would change the request instead of naming a
// customer.
bool UsableInRequests(const QString& customerId) {
    for (const QChar c : customerId) {
        if (c.isSpace() || c.category() == QChar::Other_Control ||
            QStringView(u"\"&#?%+/\\{}[],:").contains(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<QString> CheckSignInFields(const QString& customerId, const QString& accountName,
                                         const QString& password) {
    if (customerId.isEmpty() || customerId.size() > 64 || !UsableInRequests(customerId)) {
        return Text(kTextInvalidCustomerId);
    }
    if (accountName.isEmpty() || accountName.size() > 30) {
        return Text(kTextInvalidUsername);
    }
    if (password.size() < 6 || password.size() > 16) {
        return Text(kTextInvalidPassword);
    }
    return std::nullopt;
}

QString AuthFailureNotice(int code, const std::optional<QString>& serverText) {
    if (code == 501) {
        return Text(kTextUnknownError, 501);
    }
    return RequestFailureNotice(code, serverText.value_or(QString()));
}

QString DiscoveryFailureNotice(int code) {
    if (code == 403 || code == 404) {
        return Text(kTextWrongCustomerId);
    }
    if (code == 12002 || code == 12007 || code == 12029) {
        return Text(kTextRequestTimeout);
    }
    if (code == HttpResult::kInvalidServerResponse) {
        // A 200 answer that names no usable orchestrator (the stored address is kept).
        return Text(kTextUnusableOrchestratorAnswer);
    }
    return Text(kTextAuthFailedCode, code);
}

QString SmsSendFailureNotice(int code, const std::optional<QString>& serverText) {
    return HasText(serverText) ? *serverText : Text(kTextUnknownError, code);
}

QString SmsVerifyFailureNotice(int code, const std::optional<QString>& serverText) {
    if (code == 100) {
        return Text(kTextUnknownError, 100);
    }
    return RequestFailureNotice(code, serverText.value_or(QString()));
}

std::optional<PasswordChangeNotice> PasswordChangeResultNotice(
    int code, const std::optional<QString>& i18nKey) {
    if (code == 0) {
        return PasswordChangeNotice{Text(kTextPasswordChanged), 3};
    }
    if (code != 1) {
        return std::nullopt;
    }
    // An "i18nKey" with an empty value says nothing: it is treated as no text at all.
    return PasswordChangeNotice{HasText(i18nKey) ? *i18nKey : Text(kTextCannotResolve), 0};
}
