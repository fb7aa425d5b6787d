#pragma once

#include "account/SignInSession.h"

// Creates the main window after a successful sign-in, makes it the application's main window
// and runs it, connecting with `session`, until it closes. Returns the process exit code.
int RunMainWindow(const SignInSession& session);
