#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

#include "MainWindowSupport.h"
#include "core/Log.h"

namespace mainwin_test {
QString g_shotDir;
double g_factor = 1.0;
QString g_home;
}  // namespace mainwin_test

// Options: --scale=<QT_SCALE_FACTOR>, --shots=<folder>, --qt6ct=<colour scheme> (a dark desktop
// theme, see widget_test::UseDesktopTheme) and --session-bus (keep the session bus
// the caller started, for the tray). Settings, data folder and log are this run's own, in a
// temporary folder; with no session bus secrets stay in memory.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const widget_test::StartOptions options = widget_test::ReadStartOptions(argc, argv);
    bool sessionBus = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--session-bus") {
            sessionBus = true;
        }
    }
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    mainwin_test::g_home = home.path();
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    if (!sessionBus) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (!widget_test::UseDesktopTheme(options, home.filePath("config"))) {
        return 2;
    }
    QApplication app(argc, argv);
    if (!widget_test::DesktopThemeInForce(options)) {
        std::fprintf(stderr, "the desktop theme %s is not in force\n",
                     qPrintable(options.qt6ctScheme));
        return 2;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    InitLog();
    mainwin_test::g_factor = options.factor;
    mainwin_test::g_shotDir = options.shotDir;
    return RUN_ALL_TESTS();
}
