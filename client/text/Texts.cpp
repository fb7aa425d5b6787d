/*
 * Keeps the client's numbered user texts in one read-only table and fills their printf-style
 * directives. Text(id) looks a number up, and the variadic Text in the header hands that format
 * and its values to FillText. FillText walks the format once, takes a value for each directive it
 * recognises in order, and leaves unmatched directives as written.
 */
#include "text/Texts.h"

#include <QHash>

namespace {

const QHash<int, QString>& Table() {
    // A function-local static: it is built on the first call and initialised once even when
    // several threads arrive together, as the language guarantees, and is only read afterwards.
    static const QHash<int, QString> table = {
        {kTextHome, "Home"},
        {kTextSetting, "Setting"},
        {kTextConnectedNotice, "%s is connected"},
        {kTextEnterCustomerId, "Enter the customer ID"},
        {kTextEnterUsername, "Enter the username"},
        {kTextMakerName, "Tavix Networks"},
        {kTextWrongCredentials, "2001 Wrong username or password!"},
        {kTextUnknownError, "2009 Unknown error code=%d"},
        {kTextCannotStartThread, "Can not start thread"},
        {kTextInvalidCustomerId, "Invalid customer ID"},
        {kTextSaveChanges, "Save Changes"},
        {kTextInvalidUsername, "Invalid username"},
        {kTextInvalidPassword, "Invalid password"},
        {kTextRequestTimeout, "2002 Request time out. The network might be unavailable"},
        {kTextConnect, "Connect"},
        {kTextConnecting, "Connecting"},
        {kTextTrayOpen, "Open %s"},
        {kTextUserLogin, "User %s login"},
        {kTextChangePassword, "Change Password"},
        {kTextLog, "Log"},
        {kTextWrongCustomerId, "Wrong customer ID!"},
        {kTextAuthFailedCode, "Authentication failed code=%d "},
        {kTextAlreadyDialing, "2005 The connection is already being dialed!"},
        {kTextPasswordChanged, "Password changed"},
        {kTextCannotResolve, "2003 Can not resolve server address"},
        {kTextJustDisconnected,
         "Just disconnected, may need to wait a little longer for re-connection"},
        {kTextConfirm, "Confirm"},
        {kTextCancel, "Cancel"},
        {kTextGatewayUnreachable, "2004 Server may be unreachable!"},
        {kTextPrivacyTitle, "%s Privacy Policy"},
        {kTextAbout, "About"},
        {kTextAccept, "Accept"},
        {kTextPrivacyStatement,
         "We respect your privacy. Please read the following to learn more about our Privacy "
         "Policy. This Policy explains which personal data we collect and process through "
         "interactions with you or your use of our services."},
        {kTextVerificationCode, "Verification Code"},
        {kTextStop, "Stop"},
        {kTextTokenLost, "2011 The token is lost, please sign out and log in again"},
        {kTextInputVerificationCode, "Please input verification code"},
        {kTextSignOut, "Sign out"},
        {kTextLogin, "Login"},
        {kTextVersion, "Version %s"},
        {kTextDialTimeout, "2007 Server may be unreachable!"},
        // A failed dial must never show an empty notice; this one names what went wrong.
        {kTextServerNameUnresolved, "2008 Can not resolve the VPN server name"},
        {kTextRouteServiceUnreachable,
         "2016 The route service (wayhelm) cannot be reached: the split-tunnel routes are not "
         "installed"},
        {kTextRouteServiceRefused,
         "2017 The route service (wayhelm) refused the split-tunnel routes: this user is not "
         "authorised (polkit)"},
        {kTextRouteServiceFailed,
         "2018 The route service (wayhelm) could not install the split-tunnel routes (%s)"},
        {kTextReconnectingIn, "Reconnecting in %d s"},
        {kTextMayNotActivateVpn,
         "2019 This user may not start VPN connections on this computer (NetworkManager's "
         "policy). Ask your administrator to allow the polkit action "
         "org.freedesktop.NetworkManager.network-control for you"},
        {kTextMayNotAddVpn,
         "2020 This user may not add VPN connections on this computer (NetworkManager's "
         "policy). Ask your administrator to allow the polkit action "
         "org.freedesktop.NetworkManager.settings.modify.own for you"},
        {kTextCredentialsRefused, "2021 The VPN server refused the user name or password"},
        {kTextUnusableOrchestratorAnswer, "2022 The orchestrator's answer could not be used"},
        {kTextRouteInfoFailed,
         "2023 The split-tunnel route list could not be fetched (%s); the routes of the last "
         "list fetched, if any, are used"},
        {kTextIpsecFailed, "2024 IPsec could not be set up with the VPN server"},
        {kTextPppEnded, "2025 The VPN server ended the session before the tunnel was up"},
    };
    return table;
}

}  // namespace

QString Text(int id) {
    // QHash::value yields a default-constructed QString for an absent number, which is where the
    // empty text comes from.
    return Table().value(id);
}

QString FillText(const QString& format, std::initializer_list<QVariant> values) {
    QString out;
    out.reserve(format.size() + 16);
    auto next = values.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A "%" that ends the format has no directive letter after it and is copied as a plain
        // character.
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar d = format[i + 1];
        // An escaped percent consumes no value.
        if (d == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Only a bare letter after "%" is recognised. For "%5d" or "%ld", the "%" is copied here
        // and the following characters on later passes, unchanged, and no value is taken, so a
        // later directive receives the value meant for them.
        const bool known = d == 'd' || d == 'i' || d == 'u' || d == 'x' || d == 'X' || d == 's';
        // When values run out, the rest stays literal: FillText("%d of %d", {3}) gives "3 of %d".
        if (!known || next == values.end()) {
            out += c;
            continue;
        }
        const QVariant& v = *next++;
        if (d == 's') {
            out += v.toString();
        } else if (d == 'x' || d == 'X') {
            // A 32-bit value such as an HRESULT prints as its 32 bits, not sign-extended.
            const quint64 n =
                v.typeId() == QMetaType::Int ? static_cast<quint32>(v.toInt()) : v.toULongLong();
            // An int -1 becomes the 32-bit 4294967295 and prints "ffffffff", or "FFFFFFFF" for %X.
            QString hex = QString::number(n, 16);
            out += d == 'X' ? hex.toUpper() : hex;
        } else if (d == 'u') {
            out += QString::number(v.toULongLong());
        } else {
            // %d and %i go through a 64-bit conversion, so wider integer types print in full.
            out += QString::number(v.toLongLong());
        }
        // Steps over the directive letter so that the loop's own increment resumes after it.
        ++i;
    }
    return out;
}
