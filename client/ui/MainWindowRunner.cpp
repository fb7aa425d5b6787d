#include "ui/MainWindowRunner.h"

#include <QApplication>

#include "ui/MainDlg.h"

int RunMainWindow(const SignInSession& session, const std::function<void(CMainDlg&)>& started) {
    // The window hides into the tray; that must not end the client.
    QApplication::setQuitOnLastWindowClosed(false);
    CMainDlg window(CMainDlg::Environment::Default(session));
    if (started) {
        started(window);
    }
    const int result = window.Run();
    return result == CSkinDialog::IDOK || result == CSkinDialog::IDCANCEL ? 0 : 1;
}
