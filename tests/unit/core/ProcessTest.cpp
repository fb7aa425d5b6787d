// The core run in fresh processes: a restart, several processes at once, no session bus.

#include "CoreTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Each test gets a fresh temporary folder and runs the probe binary with its config, data and home
// folders pointed there. Tests may change m_env before calling Start, and each later Start uses
// the changed copy.
class ProcessTest : public ::testing::Test {
protected:
    // Removing DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR leaves the probe with no session bus,
    // so no keyring can answer and secrets must go to the memory fall-back. Redirecting the
    // config, data and home folders keeps every run away from the real user's files.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        m_env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        m_env.insert("HOME", m_dir.filePath("home"));
        m_env.remove("DBUS_SESSION_BUS_ADDRESS");
        m_env.remove("XDG_RUNTIME_DIR");
    }

    // Returns without waiting, so several Starts in a row run side by side; the caller must wait
    // for each process itself or pass it to Finish.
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

    // Waits up to 60 seconds, expects a normal exit with code 0 (stderr goes into the failure
    // text), and returns stdout decoded as UTF-8. args only labels failures. These are EXPECTs, so
    // a run that hangs or fails still returns whatever output it produced.
    static QString Finish(QProcess& process, const QStringList& args) {
        EXPECT_TRUE(process.waitForFinished(60000)) << args.join(' ').toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0)
            << args.join(' ').toStdString() << ": " << process.readAllStandardError().toStdString();
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // Both paths follow XDG_CONFIG_HOME and XDG_DATA_HOME as SetUp sets them; tests that repoint
    // these build their own paths instead.
    QString SettingsFile() const { return m_dir.filePath("config/Tavix Networks/Quillnet.conf"); }
    QString LogFile() const { return m_dir.filePath("data/quillnet/log"); }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};

// Each get prints the default it was given, followed by a newline, so an empty default prints "\n"
// and INT_MIN comes back as its decimal text. Reading alone must not create the settings file.
TEST_F(ProcessTest, FirstRunReadsDefaults) {
    EXPECT_EQ(Run({"get-string", "CustomerId", ""}), "\n");
    EXPECT_EQ(Run({"get-string", "Password", ""}), "\n");
    EXPECT_EQ(Run({"get-int", "Monitor", "1"}), "1\n");
    EXPECT_EQ(Run({"get-int", "X", QString::number(INT_MIN)}), QString::number(INT_MIN) + "\n");
    EXPECT_FALSE(QFile::exists(SettingsFile()));
}

// The serial, 32 uppercase hex digits, is stored quoted under Serial, and two later processes read
// back the same value through both the serial and get-string commands.
TEST_F(ProcessTest, SerialSurvivesARestart) {
    const QString first = Run({"serial"}).trimmed();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(first).hasMatch())
        << first.toStdString();
    EXPECT_TRUE(ReadAll(SettingsFile()).contains("Serial=\"" + first.toLatin1() + "\""));
    EXPECT_EQ(Run({"serial"}).trimmed(), first);
    EXPECT_EQ(Run({"get-string", "Serial"}).trimmed(), first);
}

// All four probes start before any is waited on, so they race to create the first serial. Only one
// value may remain after duplicates are removed: each process ends with the serial that was
// stored, not one of its own.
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

// Four probes each write 25 keys under their own prefix at once. Process 2's key 7, for example,
// must appear as the whole line "P2_7=7"; the newlines on both sides rule out a match on a
// fragment. A write undone by another process rewriting the file would leave some of the 100 lines
// missing.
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

// The probe logs the marker before the log is set up and then a line ending in " after init"; only
// the second may reach the log file.
TEST_F(ProcessTest, LinesBeforeInitLogAreDropped) {
    Run({"log-before-init", "early-marker"});
    const QByteArray log = ReadAll(LogFile());
    EXPECT_FALSE(log.contains("early-marker"));
    EXPECT_TRUE(log.contains(" after init\n"));
}

// Both HOME and XDG_DATA_HOME are removed, so the probe must pick its data folder some other way.
// The paths command prints the data folder, then the log path inside it, and the folder must grant
// nothing to group or others (mode & 0077 == 0).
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

// With no session bus the probe keeps secrets in memory and reports both the round trip and the
// memory store. Both files must exist, and the settings file must hold CustomerId, so the
// canaries' absence proves they were kept out, not that nothing was written. The memory notice
// appears in the log exactly once.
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

// Whatever sits where a settings file, deployment file, log or folder should be, every run
// ends with a clear message, and nothing is read or written through it.
TEST_F(ProcessTest, SpecialFilesAndForeignFoldersAreRefused) {
    // Making a folder belong to another user needs chown, so cases marked needsRoot are skipped
    // unless running as root.
    const bool root = geteuid() == 0;
    constexpr uid_t kOtherUser = 65534;
    // The ASSERTs inside these helpers return only from the lambda, so a failed setup records a
    // failure but the case still runs.
    auto fifo = [](const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path.toStdString();
    };
    auto link = [](const QString& target, const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
    };
    auto foreignFolder = [](const QString& path) {
        QDir().mkpath(path);
        ASSERT_EQ(chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0);
    };
    // A label starting with "/dev/zero" also makes that device the deployment file. mentions is
    // looked for in stdout, stderr and a regular log file together; an empty mentions matches any
    // text, so the FIFO-log case only checks that the run ends and leaks nothing.
    const struct {
        const char* what;
        std::function<void(const QString& root)> prepare;
        QStringList args;  // run after `set-string CustomerId 1234` unless empty
        QString mentions;
        bool needsRoot = false;
    } cases[] = {
        {"FIFO as the settings file",
         [&](const QString& r) { fifo(r + "/config/Tavix Networks/Quillnet.conf"); },
         {"get-string", "CustomerId", "dflt"},
         "not a regular file"},
        {"link as the settings file",
         [&](const QString& r) {
             // target.conf must still hold exactly this text after both runs, proving nothing was
             // written through the link.
             WriteFile(r + "/target.conf", "[Settings]\nCustomerId=\"other\"\n");
             link(r + "/target.conf", r + "/config/Tavix Networks/Quillnet.conf");
         },
         {"get-string", "CustomerId", "dflt"},
         "symbolic link"},
        {"link as the settings folder",
         [&](const QString& r) {
             QDir().mkpath(r + "/elsewhere");
             WriteFile(r + "/elsewhere/Quillnet.conf", "[Settings]\nCustomerId=\"other\"\n");
             link(r + "/elsewhere", r + "/config/Tavix Networks");
         },
         {"get-string", "CustomerId", "dflt"},
         "is a symbolic link"},
        {"settings folder of another user",
         [&](const QString& r) { foreignFolder(r + "/config/Tavix Networks"); },
         {"get-string", "CustomerId", "dflt"},
         "belongs to another user",
         true},
        {"FIFO as the log",
         [&](const QString& r) { fifo(r + "/data/quillnet/log"); },
         {"log", "line"},
         ""},
        {"link as the data folder",
         [&](const QString& r) {
             QDir().mkpath(r + "/elsewhere");
             WriteFile(r + "/elsewhere/log", "kept\n");
             // Mode 0644 and the "kept" line are checked afterwards; a write or chmod made through
             // the linked data folder would change one of them.
             chmod(QFile::encodeName(r + "/elsewhere/log").constData(), 0644);
             link(r + "/elsewhere", r + "/data/quillnet");
         },
         {"paths"},
         "is a symbolic link"},
        {"data folder of another user",
         [&](const QString& r) { foreignFolder(r + "/data/quillnet"); },
         {"paths"},
         "belongs to another user",
         true},
        {"/dev/zero as the deployment file",
         [](const QString&) {},
         {"deployment"},
         "not a regular file"},
        {"FIFO as the deployment file",
         [&](const QString& r) { fifo(r + "/deployment.conf"); },
         {"deployment"},
         "not a regular file"},
    };
    // Only cases that actually run take an index, so their folders stay numbered in sequence when
    // root-only cases are skipped.
    int index = 0;
    for (const auto& c : cases) {
        if (c.needsRoot && !root) {
            continue;
        }
        const QString r = m_dir.filePath(QStringLiteral("case%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(r));
        c.prepare(r);
        // m_env carries over between iterations, so all three variables are set anew for every
        // case.
        m_env.insert("XDG_CONFIG_HOME", r + "/config");
        m_env.insert("XDG_DATA_HOME", r + "/data");
        m_env.insert("QUILLNET_DEPLOYMENT", QString(c.what).startsWith("/dev/zero")
                                                ? QStringLiteral("/dev/zero")
                                                : r + "/deployment.conf");
        QString output;
        QString errors;
        // The first run tries to store CustomerId 1234 through whatever prepare left behind; the
        // second runs the case's own command. A run still going after 60 seconds, as a blocked
        // read of a FIFO would be, is killed, and the case stops there. Only a normal exit is
        // required; the exit code is not checked.
        for (const QStringList& args : {QStringList{"set-string", "CustomerId", "1234"}, c.args}) {
            auto process = Start(args);
            if (!process->waitForFinished(60000)) {
                ADD_FAILURE() << c.what << ": still running";
                process->kill();
                process->waitForFinished();
                break;
            }
            EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << c.what;
            output += QString::fromUtf8(process->readAllStandardOutput());
            errors += QString::fromUtf8(process->readAllStandardError());
        }
        // lstat does not follow a link at the log path, and only a regular file is read, so a FIFO
        // there is never opened and cannot block the test.
        struct stat logStat {};
        const QString logPath = r + "/data/quillnet/log";
        const bool regularLog = lstat(QFile::encodeName(logPath).constData(), &logStat) == 0 &&
                                S_ISREG(logStat.st_mode);
        const QString logText = regularLog ? QString::fromUtf8(ReadAll(logPath)) : QString();
        EXPECT_TRUE((output + errors + logText).contains(c.mentions))
            << c.what << ": " << (output + errors).toStdString();
        // "1234" in stdout would mean the second run read back the value through the file or
        // folder it should have refused.
        EXPECT_FALSE(output.contains("1234")) << c.what;
        // Nothing was written through a link or into another user's folder.
        for (const QString& target : {r + "/target.conf", r + "/elsewhere/Quillnet.conf"}) {
            if (QFile::exists(target)) {
                EXPECT_EQ(ReadAll(target), "[Settings]\nCustomerId=\"other\"\n") << c.what;
            }
        }
        // The linked log must keep its mode and content, and the output must not name the linked
        // path as the data folder.
        if (QFile::exists(r + "/elsewhere/log")) {
            EXPECT_EQ(ModeOf(r + "/elsewhere/log"), 0644u) << c.what;
            EXPECT_EQ(ReadAll(r + "/elsewhere/log"), "kept\n") << c.what;
            EXPECT_FALSE(output.contains(r + "/data/quillnet")) << c.what;
        }
        // A real folder owned by the other uid must have gained no files from either run.
        for (const QString& folder : {r + "/config/Tavix Networks", r + "/data/quillnet"}) {
            const QFileInfo info(folder);
            if (info.isDir() && !info.isSymLink() && info.ownerId() == kOtherUser) {
                EXPECT_TRUE(QDir(folder).isEmpty()) << c.what;
            }
        }
    }
}

}  // namespace
