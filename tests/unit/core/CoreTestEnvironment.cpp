#include "CoreTestSupport.h"

#include "core/Log.h"

#include <cstdlib>

namespace {

QTemporaryDir* g_root = nullptr;

// Runs before any test: private folders, no session bus (tests that want one start their own),
// and the log initialised once for the whole process.
class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = new QTemporaryDir();
        ASSERT_TRUE(g_root->isValid());
        setenv("XDG_DATA_HOME", QFile::encodeName(g_root->filePath("data")).constData(), 1);
        setenv("XDG_CONFIG_HOME", QFile::encodeName(g_root->filePath("config")).constData(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
        InitLog();
    }
    void TearDown() override {
        delete g_root;
        g_root = nullptr;
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace

QString ProcessDataHome() {
    return g_root ? g_root->filePath("data") : QString();
}
