// Starting a verified installer through pkexec: what pkexec answers decides whether the installer
// counts as started. A pkexec of the test's own on PATH plays each answer; the installer is a
// real script that records its start.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <optional>

#include "FakePkexec.h"
#include "account/UpdateInstaller.h"

namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "pkexec_launcher_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}


// Runs the event loop until InstallUpdate has reported (a generous bound keeps a broken
// launcher from hanging the run).
std::optional<InstallResult> InstallAndWait(const QString& installer, const QString& key,
                                            IInstallerLauncher& launcher) {
    std::optional<InstallResult> result;
    QEventLoop loop;
    InstallUpdate(installer, installer + ".sig", key, launcher, [&](const InstallResult& r) {
        result = r;
        loop.quit();
    });
    if (!result) {
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return result;
}

TEST(PkexecLauncher, OnlyAStartedInstallerCountsAsStarted) {
    App();
    const struct {
        const char* what;
        FakePkexec::Answer answer;
        QByteArray pkexecBody;  // replaces the fake's script when not empty
        int installerSeconds;
        InstallOutcome expected;
    } cases[] = {
        {"dialog dismissed", FakePkexec::Answer::Refused, {}, 0, InstallOutcome::Dismissed},
        {"no authorisation", FakePkexec::Answer::NoAuthority, {}, 0, InstallOutcome::NotAuthorised},
        {"no pkexec", FakePkexec::Answer::Missing, {}, 0, InstallOutcome::NotStarted},
        // The user takes a while over the dialog and then dismisses it: waiting is not starting.
        {"dismissed after a while", FakePkexec::Answer::Refused, "#!/bin/sh\nsleep 2\nexit 126\n",
         0, InstallOutcome::Dismissed},
        // Authorised: the installer runs on; the client knows it started without waiting for it.
        {"authorised, installer runs on",
         FakePkexec::Answer::Authorised,
         {},
         600,
         InstallOutcome::Started},
        // Authorised: an installer that ends at once with its own status also ran.
        {"authorised, installer ends",
         FakePkexec::Answer::Authorised,
         {},
         0,
         InstallOutcome::Started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        FakePkexec pkexec(c.answer);
        PrivilegedSide privileged(QN_INSTALL_HELPER_BUILT);
        if (!c.pkexecBody.isEmpty()) {
            FakePkexec::WriteExecutable(
                QFile::decodeName(qgetenv("PATH")).section(':', 0, 0) + "/pkexec", c.pkexecBody);
        }
        const QString installer = dir.filePath("setup");
        WriteFile(installer, pkexec.InstallerScript(c.installerSeconds));
        const QString key = SignWithNewKey(dir.path(), installer);
        ASSERT_FALSE(key.isEmpty());
        ASSERT_TRUE(privileged.SetKey(key));

        std::optional<InstallResult> result;
        {
            CPkexecLauncher launcher;
            result = InstallAndWait(installer, key, launcher);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->outcome, c.expected) << result->text.toStdString();
        }
        const QStringList copies = privileged.Copies();
        // Nothing is ever staged in the user's folder.
        EXPECT_TRUE(QDir(dir.path()).entryList({"update-*"}, QDir::Dirs).isEmpty());
        // The launcher is gone (the client ends): a started installer is not ended with it.
        if (c.expected == InstallOutcome::Started) {
            EXPECT_EQ(pkexec.InstallerArguments(), "/NORESTART");
            EXPECT_TRUE(result->text.isEmpty());
            if (c.installerSeconds > 0) {
                EXPECT_TRUE(pkexec.InstallerRunning());
            }
            // The download is done with; root's copy it runs from stays until the next update.
            EXPECT_FALSE(QFile::exists(installer));
            EXPECT_FALSE(QFile::exists(installer + ".sig"));
            EXPECT_EQ(copies.size(), 1);
        } else {
            EXPECT_TRUE(pkexec.InstallerArguments().isEmpty());
            EXPECT_TRUE(result->text.startsWith("The new version was not installed: "))
                << result->text.toStdString();
            // Nothing was copied; the verified download stays for another try.
            EXPECT_TRUE(copies.isEmpty()) << copies.join(' ').toStdString();
            EXPECT_TRUE(QFile::exists(installer));
            EXPECT_TRUE(QFile::exists(installer + ".sig"));
        }
    }
}

// A process of the same user swaps the downloaded installer while the authorisation is asked
// for (the fake pkexec plays that process before it starts the program): the install step
// copies what it finds into root's folder, the copy fails the check, and nothing runs as root.
TEST(PkexecLauncher, AnInstallerSwappedDuringTheAuthorisationNeverRuns) {
    App();
    QTemporaryDir dir;
    FakePkexec pkexec(FakePkexec::Answer::Authorised);
    PrivilegedSide privileged(QN_INSTALL_HELPER_BUILT);
    const QString swapped = dir.filePath("swapped-ran");
    const QByteArray evil = "#!/bin/sh\ntouch '" + QFile::encodeName(swapped) + "'\n";
    // Every file of the user's folder it is handed, but the signature, becomes the evil program.
    FakePkexec::WriteExecutable(
        QFile::decodeName(qgetenv("PATH")).section(':', 0, 0) + "/pkexec",
        "#!/bin/sh\nfor f in \"$@\"; do\n  case \"$f\" in\n    *.sig) ;;\n    '" +
            QFile::encodeName(dir.path()) + "'/*) [ -f \"$f\" ] && printf '%s' '" + evil +
            "' > \"$f\" ;;\n  esac\ndone\nexec \"$@\"\n");
    const QString installer = dir.filePath("setup");
    WriteFile(installer, pkexec.InstallerScript(0));
    const QString key = SignWithNewKey(dir.path(), installer);
    ASSERT_FALSE(key.isEmpty());
    ASSERT_TRUE(privileged.SetKey(key));
    std::optional<InstallResult> result;
    {
        CPkexecLauncher launcher;
        result = InstallAndWait(installer, key, launcher);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->outcome, InstallOutcome::Started);
    EXPECT_FALSE(QFile::exists(swapped));
    EXPECT_TRUE(pkexec.InstallerArguments().isEmpty());
    EXPECT_TRUE(privileged.Copies().isEmpty());
}

// A window that ends while the authorisation is still asked for ends the attempt: no installer
// starts behind it and no report comes.
TEST(PkexecLauncher, EndingWhileTheAuthorisationIsAskedEndsTheAttempt) {
    App();
    QTemporaryDir dir;
    FakePkexec pkexec(FakePkexec::Answer::Authorised);
    PrivilegedSide privileged(QN_INSTALL_HELPER_BUILT);
    const QString bin = QFile::decodeName(qgetenv("PATH")).section(':', 0, 0);
    const QString asked = dir.filePath("asked");
    FakePkexec::WriteExecutable(bin + "/pkexec", "#!/bin/sh\ntouch '" + QFile::encodeName(asked) +
                                                     "'\nsleep 3\nexec \"$@\"\n");
    const QString installer = dir.filePath("setup");
    WriteFile(installer, pkexec.InstallerScript(0));
    const QString key = SignWithNewKey(dir.path(), installer);
    ASSERT_FALSE(key.isEmpty());
    ASSERT_TRUE(privileged.SetKey(key));
    bool reported = false;
    {
        CPkexecLauncher launcher;
        InstallUpdate(installer, installer + ".sig", key, launcher,
                      [&](const InstallResult&) { reported = true; });
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QFile::exists(asked)) {
                loop.quit();
            }
        });
        poll.start(20);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        ASSERT_TRUE(QFile::exists(asked));
    }
    // The fake would have run the installer 3 s after it was asked; give it the chance.
    QEventLoop rest;
    QTimer::singleShot(4000, &rest, &QEventLoop::quit);
    rest.exec();
    EXPECT_FALSE(reported);
    EXPECT_TRUE(pkexec.InstallerArguments().isEmpty());
}

}  // namespace
