#include "ui/MainWindowRunner.h"

// Until the main window exists, a successful sign-in ends the client cleanly.
int RunMainWindow() { return 0; }
