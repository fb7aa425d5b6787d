#pragma once
// SMS verification: sending a code to the account's phone and signing in again with it.

#include <QString>

#include <memory>

#include "account/AccountMessages.h"
#include "account/Worker.h"

// What one send or verification worker works on; filled afresh before each start.
struct PhoneAuthRequest {
    QString customerId;
    QString userName;
    QString url;
    QString phoneNumber;
    QString code;      // verification only
    QString password;  // verification only
};

// "AuthUrl" cut at its last "/" followed by "/verification/send"; unchanged without a "/".
QString SmsSendUrl(const QString& authUrl);

// {"phoneNumber":"..","customerId":..,"accountName":".."}: the user name percent-encoded.
QString SmsSendBody(const PhoneAuthRequest& request);

// The sign-in body with "verification" added: password, user name and code percent-encoded.
QString SmsVerifyBody(const PhoneAuthRequest& request);

// The phone number as the dialog shows it: 11 to 15 characters with the four characters before
// the last four replaced by "*", anything else "Invalid Number".
QString MaskPhoneNumber(const QString& phoneNumber);

// The terminal's prompt for the code sent to the number shown as `maskedPhone` (as
// MaskPhoneNumber gives it): "Verification code sent to <number>: ", or, for a number that
// cannot be shown, "A verification code was sent: ".
QString SmsCodePrompt(const QString& maskedPhone);

// The send thread: WM_SMS_SEND_RESULT 200 at once, then 0 when the code was sent, else the
// transport code or the status (with the server's text when it has one).
void SmsSendThread(const PhoneAuthRequest& request, const MessageSink& send);

// The verification thread: WM_SMS_VERIFY_RESULT 0 with the token handed over, 100 when a 200
// answer carries no token, else the transport code or the status (with the server's text).
void SmsVerifyThread(const PhoneAuthRequest& request, const MessageSink& send);

std::unique_ptr<CWorker> StartSmsSend(PhoneAuthRequest request, MessageSink sink);
std::unique_ptr<CWorker> StartSmsVerify(PhoneAuthRequest request, MessageSink sink);

// The 60-second wait before "Send" may be pressed again, driven by a 1000 ms timer.
class CSmsCountdown {
public:
    static constexpr int kSeconds = 60;

    struct Step {
        QString label;   // what "Send" shows now
        bool enabled;    // whether "Send" is usable
        bool stopTimer;  // the countdown is over
    };

    // Sending started (result 200): "Send" is disabled and the count set to 60.
    Step Start();
    // One timer tick: shows "60s" .. "1s", then re-enables "Send" and stops.
    Step Tick();
    // A failed send: "Send" usable again at once.
    Step Cancel();

    int Remaining() const { return m_remaining; }

private:
    int m_remaining = 0;
};
