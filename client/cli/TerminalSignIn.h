#pragma once

#include <QString>

#include <optional>

#include "account/SignInMachine.h"

// Runs one sign-in through the sign-in state machine on this thread's event loop, the terminal
// standing in for the sign-in and SMS dialogs: a code is sent as soon as the orchestrator asks
// for one and then asked for on the terminal. `manual` stands for the Login button (fields
// checked, discovery always runs); otherwise it is the automatic sign-in with a stored account.
// The session on success; otherwise no value and `notice` says why.
std::optional<SignInSession> SignInOnTerminal(const SignInAccount& account, bool manual,
                                              QString* notice);
