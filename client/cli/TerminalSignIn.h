#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <variant>

#include "account/SignInMachine.h"

// Runs one sign-in through the sign-in state machine on this thread's event loop, the terminal
// standing in for the sign-in and SMS dialogs: a code is sent as soon as the orchestrator asks
// for one and then asked for on the terminal. It stands for the Login button (fields checked,
// discovery always runs). The session on success; otherwise no value and `notice` says why.
std::optional<SignInSession> SignInOnTerminal(const SignInAccount& account, QString* notice);

// The automatic sign-in with the stored account, its opening ordered by the sign-in state
// machine: the privacy consent first (`ensureConsent`, called only while none is stored), then
// the stored password from the keyring (not read when `readKeyring` is false), then the sign-in.
// When no stored password is used, `withPassword` completes the account (from standard input or
// the terminal) or gives the exit status to end with.
struct StoredSignIn {
    std::optional<SignInSession> session;
    std::optional<int> status;  // an exit status from `ensureConsent` refused or `withPassword`
    QString notice;             // why the sign-in failed
};
StoredSignIn SignInWithStoredAccount(
    const SignInAccount& stored, bool readKeyring, const std::function<bool()>& ensureConsent,
    int consentRefusedStatus,
    const std::function<std::variant<SignInAccount, int>(const SignInAccount&)>& withPassword);
