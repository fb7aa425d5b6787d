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
    const widget_test::StartOptions options = widget_test::ReadStartOptions(argc, argv);
    QApplication app(argc, argv);
    uikit_test::g_factor = options.factor;
    uikit_test::g_shotDir = options.shotDir;
    return RUN_ALL_TESTS();
}
