#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include "WidgetTestSupport.h"

namespace uikit_test {
QString g_shotDir;
double g_factor = 1.0;
}  // namespace uikit_test

// Options: --scale=<QT_SCALE_FACTOR> and --shots=<folder>; the scale must be set before the
// application object exists.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QByteArray scale = "1";
    QString shots;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--scale="))
            scale = a.mid(8);
        else if (a.startsWith("--shots="))
            shots = QString::fromLocal8Bit(a.mid(8));
    }
    qputenv("QT_SCALE_FACTOR", scale);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    uikit_test::g_factor = scale.toDouble();
    if (!shots.isEmpty()) {
        uikit_test::g_shotDir =
            shots + QStringLiteral("/%1").arg(qRound(uikit_test::g_factor * 100));
        QDir().mkpath(uikit_test::g_shotDir);
    }
    return RUN_ALL_TESTS();
}
