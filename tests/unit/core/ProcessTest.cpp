// The core run in fresh processes: a restart, several processes at once, no session bus.

#include "CoreTestSupport.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <climits>
#include <memory>
#include <vector>

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        m_env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        m_env.insert("HOME", m_dir.filePath("home"));
        m_env.remove("DBUS_SESSION_BUS_ADDRESS");
        m_env.remove("XDG_RUNTIME_DIR");
    }

    std::unique_ptr<QProcess> Start(const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        process->start(QStringLiteral(QN_CORE_PROBE), args);
        return process;
    }

    // Runs the probe to its end and returns its standard output; checks it exited with 0.
    QString Run(const QStringList& args) {
        auto process = Start(args);
        return Finish(*process, args);
    }

    static QString Finish(QProcess& process, const QStringList& args) {
        EXPECT_TRUE(process.waitForFinished(60000)) << args.join(' ').toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0)
            << args.join(' ').toStdString() << ": " << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    QString SettingsFile() const { return m_dir.filePath("config/Tavix Networks/Quillnet.conf"); }
    QString LogFile() const { return m_dir.filePath("data/quillnet/log"); }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

TEST_F(ProcessTest, FirstRunReadsDefaults) {
    EXPECT_EQ(Run({"get-string", "CustomerId", ""}), "\n");
    EXPECT_EQ(Run({"get-string", "Password", ""}), "\n");
    EXPECT_EQ(Run({"get-int", "Monitor", "1"}), "1\n");
    EXPECT_EQ(Run({"get-int", "X", QString::number(INT_MIN)}), QString::number(INT_MIN) + "\n");
    EXPECT_FALSE(QFile::exists(SettingsFile()));
}

TEST_F(ProcessTest, SerialSurvivesARestart) {
    const QString first = Run({"serial"}).trimmed();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(first).hasMatch())
        << first.toStdString();
    EXPECT_TRUE(ReadAll(SettingsFile()).contains("Serial=\"" + first.toLatin1() + "\""));
    EXPECT_EQ(Run({"serial"}).trimmed(), first);
    EXPECT_EQ(Run({"get-string", "Serial"}).trimmed(), first);
}

TEST_F(ProcessTest, FirstSerialsCreatedAtOnceAgree) {
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < 4; ++i) {
        processes.push_back(Start({"serial"}));
    }
    QStringList serials;
    for (auto& process : processes) {
        serials.append(Finish(*process, {"serial"}).trimmed());
    }
    serials.removeDuplicates();
    EXPECT_EQ(serials.size(), 1) << serials.join(' ').toStdString();
}

TEST_F(ProcessTest, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kValues = 25;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int p = 0; p < kProcesses; ++p) {
        processes.push_back(
            Start({"write-many", QStringLiteral("P%1_").arg(p), QString::number(kValues)}));
    }
    for (auto& process : processes) {
        Finish(*process, {"write-many"});
    }
    const QByteArray text = ReadAll(SettingsFile());
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kValues; ++i) {
            EXPECT_TRUE(text.contains(QStringLiteral("\nP%1_%2=%2\n").arg(p).arg(i).toLatin1()))
                << p << " " << i;
        }
    }
}

TEST_F(ProcessTest, LinesBeforeInitLogAreDropped) {
    Run({"log-before-init", "early-marker"});
    const QByteArray log = ReadAll(LogFile());
    EXPECT_FALSE(log.contains("early-marker"));
    EXPECT_TRUE(log.contains(" after init\n"));
}

TEST_F(ProcessTest, WithoutAHomeTheLogGoesToAPrivateFolder) {
    m_env.remove("HOME");
    m_env.remove("XDG_DATA_HOME");
    // With no $HOME the password database still knows root's home; only a user without one
    // reaches the /tmp fall-back, which AppPathsTest covers. Here: the data folder is private.
    const QStringList lines = Run({"paths"}).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], lines[0] + "/log");
    EXPECT_EQ(ModeOf(lines[0]) & 0077, 0u) << lines[0].toStdString();
}

TEST_F(ProcessTest, CanarySecretsReachNeitherLogNorFileWithoutASessionBus) {
    const QString password = QStringLiteral("Canary-Pw-5f3e");
    const QString token = QStringLiteral("Canary-Tok-8a1c");
    const QString out = Run({"canary", password, token});
    EXPECT_TRUE(out.contains("roundtrip ok")) << out.toStdString();
    EXPECT_TRUE(out.contains("store memory")) << out.toStdString();

    const QByteArray log = ReadAll(LogFile());
    const QByteArray settings = ReadAll(SettingsFile());
    ASSERT_FALSE(log.isEmpty());
    ASSERT_TRUE(settings.contains("CustomerId"));
    for (const QString& canary : {password, token}) {
        EXPECT_FALSE(log.contains(canary.toLatin1())) << log.constData();
        EXPECT_FALSE(settings.contains(canary.toLatin1())) << settings.constData();
    }
    EXPECT_EQ(log.count("kept in memory for this run only"), 1) << log.constData();

    // The next run does not know them: they lived in memory only.
    EXPECT_EQ(Run({"get-string", "Password", "none"}), "none\n");
}

}  // namespace
