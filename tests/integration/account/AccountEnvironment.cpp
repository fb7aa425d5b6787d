/*
 * Runs each account test inside its own temporary folder. SetUp points the XDG config, data and
 * runtime variables at m_dir and drops the session bus address before InitLog, so the settings,
 * the log and the data all land there; it then records an earlier privacy consent. Deployment
 * values reach the code under test in two ways. UseDeployment parses generated text and installs
 * it in this process, while RunCli writes the same text to a file that the child process finds
 * through QUILLNET_DEPLOYMENT. Collect gathers worker messages synchronously, and SettingsText and
 * LogText read back what a run wrote.
 */
#include "AccountEnvironment.h"

#include <unistd.h>
#include <QFile>
#include <QProcessEnvironment>

#include "core/AppPaths.h"
#include "core/Deployment.h"
#include "core/Log.h"
#include "core/Settings.h"

namespace {

// One text serves both UseDeployment and RunCli, so the in-process workers and the command-line
// child see the same discovery hosts; %1 takes the primary URL and %2 the backup.
QByteArray DeploymentText(const QString& primary, const QString& backup) {
    return QStringLiteral(
               "[Deployment]\nDiscoveryUrl=%1\nDiscoveryBackupUrl=%2\nFixedHost1=203.0.113.10\n"
               "FixedHost2=203.0.113.11\nDialer=simulated\nModel=windows\n")
        .arg(primary, backup)
        .toUtf8();
}

QString ReadAll(const QString& path) {
    QFile file(path);
    // An unreadable or absent file reads as an empty string, so a test that never produced a log
    // or settings file compares against "" instead of failing here.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

void AccountTest::SetUp() {
    ASSERT_TRUE(m_dir.isValid());
    qputenv("XDG_CONFIG_HOME", m_dir.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", m_dir.filePath("data").toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // InitLog runs only after the variables change, so the log path resolves inside m_dir.
    InitLog();
    // Stops the test at once if the data folder did not resolve under this test's folder, before
    // anything is written.
    ASSERT_EQ(DataFolder(), m_dir.filePath("data/quillnet"));
    // The user accepted the privacy policy at an earlier start.
    WriteProfileInt(kSettingsSection, "AgreePrivacyPolicy", 1);
}

void AccountTest::UseDeployment(const QString& primary, const QString& backup,
                                const QString& updateKey) {
    DeploymentConfig config;
    // The generated text always carries no update key, so updatePublicKey is set after parsing; a
    // parse failure stops the test.
    ASSERT_TRUE(ParseDeployment(DeploymentText(primary, backup), "test", &config, nullptr));
    config.updatePublicKey = updateKey;
    SetDeployment(config);
}

std::vector<WorkerMessage> AccountTest::Collect(
    const std::function<void(const MessageSink&)>& body) {
    std::vector<WorkerMessage> messages;
    // The body runs on this thread, so every message has been appended, in order, by the time it
    // returns.
    body([&messages](const WorkerMessage& message) { messages.push_back(message); });
    return messages;
}

CliRun AccountTest::RunCli(const QStringList& arguments, const QByteArray& input,
                           const QString& primary, const QString& backup, bool onTerminal) {
    const QString deployment = m_dir.filePath("deployment.conf");
    QFile file(deployment);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(DeploymentText(primary, backup));
        file.close();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLNET_DEPLOYMENT", deployment);
    // The child gets no session bus either, matching SetUp.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    QProcess cli;
    cli.setProcessEnvironment(env);
    // As from a script: no controlling terminal to ask on, whoever runs the tests.
    cli.setChildProcessModifier([] { setsid(); });
    if (onTerminal) {
        // A terminal of its own: standard input and the questions asked on /dev/tty both go
        // through it, one line at a time.
        QStringList command{QStringLiteral(QUILLNET_CLI_PATH)};
        command += arguments;
        // The arguments are joined with single spaces into one shell command for script, so in
        // this mode they are split again on blanks and must hold none.
        cli.start(QStringLiteral("script"), {"-qec", command.join(' '), "/dev/null"});
    } else {
        cli.start(QStringLiteral(QUILLNET_CLI_PATH), arguments);
    }
    CliRun run;
    // A child that fails to start within 10 s leaves the run at exit code -1 with empty out and
    // err.
    if (!cli.waitForStarted(10000)) {
        return run;
    }
    // All input is written at once and stdin is then closed, so a prompt that reads past the given
    // lines meets end of input.
    cli.write(input);
    cli.closeWriteChannel();
    if (!cli.waitForFinished(120000)) {
        cli.kill();
        cli.waitForFinished();
    }
    // A child killed after the 2-minute bound ends abnormally and is reported as -1.
    run.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    run.out = QString::fromUtf8(cli.readAllStandardOutput());
    run.err = QString::fromUtf8(cli.readAllStandardError());
    return run;
}

QString AccountTest::SettingsText() const {
    return ReadAll(SettingsFilePath());
}

QString AccountTest::LogText() const {
    return ReadAll(LogFilePath());
}
