#pragma once

// Creates the main window after a successful sign-in, makes it the application's main window
// and runs it until it closes. Returns the process exit code.
int RunMainWindow();
