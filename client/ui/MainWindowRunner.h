#pragma once

#include <functional>

#include "account/SignInSession.h"

class CMainDlg;

// Creates the main window after a successful sign-in, makes it the application's main window
// and runs it, connecting with `session`, until it closes. Returns the process exit code.
// `started` (when given) gets the window before it runs.
int RunMainWindow(const SignInSession& session, const std::function<void(CMainDlg&)>& started = {});
