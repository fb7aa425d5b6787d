#pragma once
// A `pkexec` of the test's own, first on PATH while the object lives: a shell script that plays
// one answer of the real one (refused with 126, no authorisation with 127, or authorised: it
// replaces itself with the program, as pkexec does). The installers it runs write what they
// got to a marker file.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <signal.h>

class FakePkexec {
public:
    // What the fake pkexec does.
    enum class Answer {
        Refused,      // exits with 126, as when the authorisation dialog is dismissed
        NoAuthority,  // exits with 127, as when no authorisation can be obtained
        Authorised,   // execs the program with its arguments
        Missing,      // no pkexec on PATH at all
    };

    explicit FakePkexec(Answer answer) : m_oldPath(qgetenv("PATH")) {
        const QString bin = m_dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        QByteArray body = "#!/bin/sh\n";
        switch (answer) {
            case Answer::Refused:
                body += "exit 126\n";
                break;
            case Answer::NoAuthority:
                body += "exit 127\n";
                break;
            case Answer::Authorised:
            case Answer::Missing:
                body += "exec \"$@\"\n";
                break;
        }
        if (answer != Answer::Missing) {
            WriteExecutable(bin + QStringLiteral("/pkexec"), body);
        }
        // Without pkexec the PATH holds the fake's folder only, so no real one is found.
        const QByteArray path = answer == Answer::Missing
                                    ? QFile::encodeName(bin)
                                    : QFile::encodeName(bin) + ':' + m_oldPath;
        qputenv("PATH", path);
    }
    ~FakePkexec() {
        EndInstaller();
        qputenv("PATH", m_oldPath);
    }
    FakePkexec(const FakePkexec&) = delete;
    FakePkexec& operator=(const FakePkexec&) = delete;

    // Where installers made by InstallerScript write their process id and arguments.
    QString Marker() const { return m_dir.filePath(QStringLiteral("installer-ran")); }

    // An installer (a shell script) that writes its process id and arguments to Marker() and
    // then becomes `sleep seconds` (same process), so it is still running when the client decides.
    QByteArray InstallerScript(int seconds) const {
        return "#!/bin/sh\necho $$ \"$@\" > '" + QFile::encodeName(Marker()) + ".tmp'\nmv '" +
               QFile::encodeName(Marker()) + ".tmp' '" + QFile::encodeName(Marker()) +
               "'\nexec sleep " + QByteArray::number(seconds) + "\n";
    }

    // The arguments the installer got, empty while it has not run.
    QByteArray InstallerArguments() const { return MarkerText().section(' ', 1).toUtf8(); }
    // True while the installer that wrote the marker still runs.
    bool InstallerRunning() const {
        const qint64 pid = InstallerPid();
        return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
    }
    // Ends the installer that wrote the marker, if it still runs.
    void EndInstaller() const {
        if (const qint64 pid = InstallerPid(); pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

private:
    QString MarkerText() const {
        QFile f(Marker());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().trimmed()) : QString();
    }
    qint64 InstallerPid() const { return MarkerText().section(' ', 0, 0).toLongLong(); }

public:
    static void WriteExecutable(const QString& path, const QByteArray& body) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(body);
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ExeOwner);
        }
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

// The privileged side as the product has it, under a root folder of the test's own: the built
// install step, /etc/quillnet/deployment.conf naming the update key, and the folder of the
// copies it runs (/var/lib/quillnet/updates).
class PrivilegedSide {
public:
    explicit PrivilegedSide(const char* builtInstallStep) {
        qputenv("QUILLNET_INSTALL_HELPER", builtInstallStep);
        qputenv("QUILLNET_INSTALL_ROOT", QFile::encodeName(m_root.path()));
    }
    ~PrivilegedSide() {
        qunsetenv("QUILLNET_INSTALL_HELPER");
        qunsetenv("QUILLNET_INSTALL_ROOT");
    }
    // Returns false when the deployment file could not be written.
    bool SetKey(const QString& key) {
        QDir().mkpath(m_root.filePath("etc/quillnet"));
        QFile f(m_root.filePath("etc/quillnet/deployment.conf"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        f.write("[Deployment]\nUpdatePublicKey=" + key.toLatin1() + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                         QFileDevice::ReadGroup | QFileDevice::ReadOther);
        return true;
    }
    QStringList Copies() const {
        return QDir(m_root.filePath("var/lib/quillnet/updates")).entryList({"update-*"}, QDir::Dirs);
    }

private:
    QTemporaryDir m_root;
};

// Signs `file` with a fresh Ed25519 key made by the openssl command, into `file`.sig; returns
// the base64 public key for the deployment, empty on failure. The key lives in `folder`.
inline QString SignWithNewKey(const QString& folder, const QString& file) {
    const QString pem = folder + QStringLiteral("/update-key.pem");
    // The PATH may be the fake's alone (no pkexec at all).
    QString program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (program.isEmpty()) {
        program = QStringLiteral("/usr/bin/openssl");
    }
    QProcess openssl;
    openssl.start(program, {"genpkey", "-algorithm", "ed25519", "-out", pem});
    openssl.waitForFinished(30000);
    openssl.start(
        program, {"pkeyutl", "-sign", "-inkey", pem, "-rawin", "-in", file, "-out", file + ".sig"});
    openssl.waitForFinished(30000);
    openssl.start(program, {"pkey", "-in", pem, "-pubout", "-outform", "DER"});
    openssl.waitForFinished(30000);
    const QByteArray der = openssl.readAllStandardOutput();
    return der.size() == 44 ? QString::fromLatin1(der.right(32).toBase64()) : QString();
}
