#pragma once

// The client's numbered user texts, in one table. Numbers are the string IDs the dialogs and
// workers refer to; a text is looked up once and filled with FillText.

#include <QString>
#include <QVariant>

#include <initializer_list>

enum TextId : int {
    kTextHome = 160,
    kTextSetting = 161,
    kTextConnectedNotice = 162,  // "%s is connected"
    kTextEnterCustomerId = 163,
    kTextEnterUsername = 164,
    kTextMakerName = 166,
    kTextWrongCredentials = 167,
    kTextUnknownError = 168,  // "2009 Unknown error code=%d"
    kTextCannotStartThread = 169,
    kTextInvalidCustomerId = 170,
    kTextSaveChanges = 171,
    kTextInvalidUsername = 172,
    kTextInvalidPassword = 173,
    kTextRequestTimeout = 175,
    kTextConnect = 176,
    kTextConnecting = 177,
    kTextTrayOpen = 178,   // "Open %s"
    kTextUserLogin = 179,  // "User %s login"
    kTextChangePassword = 180,
    kTextLog = 181,
    kTextWrongCustomerId = 182,
    kTextAuthFailedCode = 183,  // "Authentication failed code=%d "
    kTextAlreadyDialing = 185,
    kTextPasswordChanged = 187,
    kTextCannotResolve = 188,
    kTextJustDisconnected = 189,
    kTextConfirm = 190,
    kTextCancel = 192,
    kTextGatewayUnreachable = 193,
    kTextPrivacyTitle = 194,  // "%s Privacy Policy"
    kTextAbout = 195,
    kTextAccept = 196,
    kTextPrivacyStatement = 197,
    kTextVerificationCode = 198,
    kTextStop = 200,
    kTextTokenLost = 201,
    kTextInputVerificationCode = 202,
    kTextSignOut = 205,
    kTextLogin = 225,
    kTextVersion = 230,  // "Version %s"
    kTextDialTimeout = 298,
    kTextServerNameUnresolved = 299,  // remote access error 868
    kTextRouteServiceUnreachable = 300,
    kTextRouteServiceRefused = 301,
    kTextRouteServiceFailed = 302,  // "... %s" the HRESULT
    kTextReconnectingIn = 305,      // "Reconnecting in %d s"
    kTextMayNotActivateVpn = 306,   // NetworkManager's policy refused activating the connection
    kTextMayNotAddVpn = 307,        // NetworkManager's policy refused adding the connection
    kTextCredentialsRefused = 308,  // the gateway refused the user name or password
    kTextUnusableOrchestratorAnswer = 309,
    kTextRouteInfoFailed = 310,  // "... %s" why
    kTextIpsecFailed = 311,      // remote access error 788
    kTextPppEnded = 312,         // remote access error 734
};

// The text with that number; an empty text for a number the table does not hold.
QString Text(int id);

// Fills a printf-style format in order: %d and %i (integers), %u, %x and %X (hexadecimal),
// %s (text), %% (a percent sign). A directive without a value, or one it does not know,
// stays as written.
QString FillText(const QString& format, std::initializer_list<QVariant> values);

// Text(id) filled with values.
template <typename... Values>
QString Text(int id, const Values&... values) {
    return FillText(Text(id), {QVariant::fromValue(values)...});
}
