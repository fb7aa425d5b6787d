#pragma once
// A whole sign-in without a window, as the Login button (or the automatic sign-in at start)
// runs it: discovery and authentication, SMS verification when the account needs it, and the
// account stored on success.

#include <QString>

#include <functional>
#include <optional>

#include "account/AuthThread.h"

struct SignInOutcome {
    bool signedIn = false;
    QString notice;  // what the dialog would show when signedIn is false
};

// Asks the user for the SMS code; gets the phone number as the dialog shows it. No value when no
// code can be had.
using CodePrompt = std::function<std::optional<QString>(const QString& maskedPhone)>;

// Runs one sign-in with `account` (its serviceUrl the stored AuthUrl). `manual` stands for the
// Login button: discovery always runs. On success stores Username, Password, CustomerId and
// AuthUrl (AuthToken is already stored by the worker).
SignInOutcome RunSignIn(const SignInRequest& account, bool manual, const CodePrompt& askCode);
