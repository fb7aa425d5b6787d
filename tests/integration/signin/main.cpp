#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include "SignInTestSupport.h"

namespace signin_test {
QString g_shotDir;
double g_factor = 1.0;
}  // namespace signin_test

// Options: --scale=<QT_SCALE_FACTOR>, --shots=<folder> and --qt6ct=<colour scheme>; the scale
// and the theme must be set before the application object exists.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const widget_test::StartOptions options = widget_test::ReadStartOptions(argc, argv);
    // Settings, secrets and the log of this run stay in folders of its own.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    QDir().mkpath(home.filePath(QStringLiteral("run")));
    QFile::setPermissions(home.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("run"))));
    if (!widget_test::UseDesktopTheme(options, home.filePath(QStringLiteral("config")))) {
        return 2;
    }
    QApplication app(argc, argv);
    if (!widget_test::DesktopThemeInForce(options)) {
        std::fprintf(stderr, "the desktop theme %s is not in force\n",
                     qPrintable(options.qt6ctScheme));
        return 2;
    }
    signin_test::g_factor = options.factor;
    signin_test::g_shotDir = options.shotDir;
    return RUN_ALL_TESTS();
}
