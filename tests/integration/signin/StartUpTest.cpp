#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "SignInTestSupport.h"
#include "core/AppPaths.h"
#include "core/Log.h"
#include "ui/QuillnetApp.h"

using namespace signin_test;

TEST(StartOptions, LogoutRules) {
    struct Case {
        QStringList args;  // after the program's name
        bool logoutStart;
        bool skipsUpdateCheck;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"-logout"}, true, true},
        {{"-LOGOUT"}, true, false},  // the update-check rule keeps the letter case
        {{"-LogOut"}, true, false},
        {{"x", "y", "-logout"}, true, true},
        {{"-logout", "x"}, true, true},
        {{"--logout"}, false, true},
        {{"/logout"}, false, true},
        {{"-logout=1"}, false, true},
        {{"logout"}, false, true},
        {{"-log", "out"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const QStringList argv = QStringList{"quillnet"} + c.args;
        EXPECT_EQ(StartOptions::IsLogoutStart(argv), c.logoutStart);
        EXPECT_EQ(StartOptions::MentionsLogout(argv), c.skipsUpdateCheck);
    }
    // The program's own name never counts.
    EXPECT_FALSE(StartOptions::IsLogoutStart({"-logout"}));
}

TEST(SingleInstanceFolder, OnlyAPrivateRuntimeFolderIsUsed) {
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir dir;
    const QString fallback = QStringLiteral("/tmp/quillnet-%1/Tavix_Quillnet").arg(::getuid());
    struct Case {
        const char* name;
        QString runtime;
        QFileDevice::Permissions mode;
        QString expected;
    };
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const Case cases[] = {
        {"private", dir.path(), owner, dir.path() + "/Tavix_Quillnet"},
        {"others may enter", dir.path(), owner | QFileDevice::ExeOther | QFileDevice::ReadOther,
         fallback},
        {"group may write", dir.path(), owner | QFileDevice::WriteGroup, fallback},
        {"relative", QStringLiteral("run"), owner, fallback},
        {"missing", dir.path() + "/none", owner, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::setPermissions(dir.path(), c.mode);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.runtime));
        EXPECT_EQ(CSingleInstance::SocketPath(), c.expected);
    }
    qputenv("XDG_RUNTIME_DIR", saved);
    QFileInfo fb(QFileInfo(fallback).path());
    EXPECT_TRUE(fb.isDir());
    EXPECT_EQ(fb.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther |
                                  QFileDevice::ReadGroup | QFileDevice::WriteGroup),
              QFileDevice::Permissions());
}

// Without XDG_RUNTIME_DIR, another account that made /tmp/quillnet-<uid> first does not take the
// endpoint away: every process of the user finds the same fresh private folder beside it.
TEST(SingleInstanceFolder, ANameHeldByAnotherUserGivesAPrivateFolderAllFind) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as two accounts";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QString held = QStringLiteral("/tmp/quillnet-%1").arg(nobody->pw_uid);
    const auto clear = [&] {
        for (const QString& name : QDir("/tmp").entryList({QFileInfo(held).fileName() + "*"},
                                                          QDir::Dirs | QDir::Hidden)) {
            QDir("/tmp/" + name).removeRecursively();
        }
    };
    clear();
    ASSERT_EQ(::mkdir(QFile::encodeName(held).constData(), 0755), 0);  // root's, not nobody's
    // Each process of nobody answers its endpoint path through a pipe.
    const auto pathOfANewProcess = [&]() -> QString {
        int fds[2];
        if (::pipe(fds) != 0) {
            return QStringLiteral("no pipe");
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
                ::_exit(2);
            }
            ::unsetenv("XDG_RUNTIME_DIR");
            const QByteArray path = QFile::encodeName(CSingleInstance::SocketPath());
            (void)!::write(fds[1], path.constData(), size_t(path.size()));
            ::_exit(0);
        }
        ::close(fds[1]);
        char buffer[512] = {};
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return QString::fromLocal8Bit(buffer, n > 0 ? int(n) : 0);
    };
    const QString first = pathOfANewProcess();
    const QString second = pathOfANewProcess();
    EXPECT_TRUE(first.startsWith(held + "-")) << first.toStdString();
    EXPECT_EQ(second, first);
    if (first.startsWith(held + "-")) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(first).path()).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    clear();
}

// Idle connections of the same user, more than the descriptors left: the endpoint keeps a
// bounded number of silent peers, drops them after a while, never spins, and a status request
// is still answered.
TEST(SingleInstanceInProcess, IdleConnectionsBeyondTheDescriptorsLeftDoNotBlockStatus) {
    // The idle connections come from another process, started before the limit is lowered.
    QProcess idler;
    idler.start("/usr/bin/python3",
                {"-c",
                 "import socket,sys\nsys.stdin.readline()\nheld=[]\n"
                 "for i in range(200):\n"
                 "    s=socket.socket(socket.AF_UNIX); s.setblocking(False)\n"
                 "    try: s.connect(sys.argv[1])\n"
                 "    except BlockingIOError: pass\n"
                 "    held.append(s)\n"
                 "print('ready', flush=True)\nsys.stdin.readline()\n",
                 CSingleInstance::SocketPath()});
    ASSERT_TRUE(idler.waitForStarted(10000));
    QProcess asker;
    asker.start("/usr/bin/python3",
                {"-c",
                 "import socket,sys\nsys.stdin.readline()\n"
                 "s=socket.socket(socket.AF_UNIX); s.settimeout(15)\n"
                 "s.connect(sys.argv[1]); s.sendall(b'status\\n')\nb=b''\n"
                 "while not b.endswith(b'\\n'):\n"
                 "    c=s.recv(4096)\n"
                 "    if not c: sys.exit('no answer')\n"
                 "    b+=c\n"
                 "sys.stdout.write(b.decode()); sys.stdout.flush()\n",
                 CSingleInstance::SocketPath()});
    ASSERT_TRUE(asker.waitForStarted(10000));
    CSingleInstance first;
    first.SetStatusHandler([] { return QByteArray("{\"state\":\"idle\"}"); });
    ASSERT_TRUE(first.Acquire(false));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto used = QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size();
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(used + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    idler.write("go\n");
    ASSERT_TRUE(waitUntil([&] { return idler.canReadLine() || idler.waitForReadyRead(10); }));
    // The status request comes from a process of its own, as `quillnet-cli status` does: the
    // endpoint may use every descriptor this process has left.
    asker.write("go\n");
    const bool answered = waitUntil([&] {
        return asker.state() == QProcess::NotRunning || asker.waitForFinished(10);
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    idler.write("end\n");
    idler.closeWriteChannel();
    idler.waitForFinished(10000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(asker.exitCode(), 0) << asker.readAllStandardError().toStdString();
    EXPECT_EQ(asker.readAllStandardOutput(), "{\"state\":\"idle\"}\n");
}

TEST(SingleInstanceInProcess, SecondRequestRaisesTheActivationSignal) {
    CSingleInstance first;
    CActivation::AnswerOn(first);
    ASSERT_TRUE(first.Acquire(false));
    int activations = 0;
    // A context object of this test: the signal outlives it and must not reach its locals.
    QObject context;
    QObject::connect(&CActivation::Instance(), &CActivation::ActivationRequested, &context,
                     [&] { ++activations; });
    // The asking side blocks; run it beside the event loop that answers.
    bool answered = false;
    std::thread asker([&] { answered = CSingleInstance::NotifyRunning(); });
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));
    asker.join();
    EXPECT_TRUE(answered);
}

// A second start hands over the activation token it was given; the running instance sets it
// for the window system before its window comes forward. A token that is not one is dropped.
TEST(SingleInstanceInProcess, ActivationTokenIsPassedAndSetBeforeActivating) {
    CSingleInstance first;
    CActivation::AnswerOn(first);
    ASSERT_TRUE(first.Acquire(false));
    const struct {
        const char* given;  // XDG_ACTIVATION_TOKEN of the second start; null: none
        const char* request;
        const char* seen;  // the token set when the window comes forward
    } cases[] = {
        {"kwin-1234_abc", "activate kwin-1234_abc", "kwin-1234_abc"},
        {nullptr, "activate", ""},
        {"two words", "activate", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(none)");
        if (c.given) {
            qputenv("XDG_ACTIVATION_TOKEN", c.given);
        } else {
            qunsetenv("XDG_ACTIVATION_TOKEN");
        }
        const QByteArray request = CSingleInstance::ActivateRequest();
        EXPECT_EQ(request, QByteArray(c.request));
        qunsetenv("XDG_ACTIVATION_TOKEN");
        QByteArray seen = "unset";
        QMetaObject::Connection connection =
            QObject::connect(&CActivation::Instance(), &CActivation::ActivationRequested,
                             [&] { seen = qgetenv("XDG_ACTIVATION_TOKEN"); });
        std::optional<QByteArray> answer;
        std::thread asker([&] {
            QString error;
            answer = CSingleInstance::Request(request, 5000, &error, 256);
        });
        EXPECT_TRUE(waitUntil([&] { return seen != "unset"; }));
        asker.join();
        QObject::disconnect(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, QByteArray("ok"));
        EXPECT_EQ(seen, QByteArray(c.seen));
        qunsetenv("XDG_ACTIVATION_TOKEN");
    }
}

// The desktop finds the client's windows by its desktop entry, which the package installs.
TEST(DesktopIdentity, DesktopEntryNameAndProductIcon) {
    ApplyDesktopIdentity();
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("quillnet"));
    QFile entry(QStringLiteral(QN_SOURCE_DIR "/packaging/") + QGuiApplication::desktopFileName() +
                QStringLiteral(".desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=quillnet")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=quillnet")));
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().pixmap(48, 48).isNull());
}

// Users see one product name: the tray entry's title is the application's name. What is stored
// or matched stays where it was before the name was set: the journal identifier is the program's
// file name, and a user's settings and data files are found where earlier versions left them.
TEST(DesktopIdentity, ProductNameShownStoredPathsKept) {
    const QString before = QCoreApplication::applicationName();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    const QString settings = home.filePath(QStringLiteral("config/Tavix Networks/Quillnet.conf"));
    const QString data = home.filePath(QStringLiteral("data/quillnet"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).path()) && QDir().mkpath(data));

    ApplyDesktopIdentity();
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("QuillNET"));
    EXPECT_EQ(JournalIdentifier(),
              QFileInfo(QCoreApplication::arguments().constFirst()).fileName().toUtf8());
    EXPECT_EQ(SettingsFilePath(), settings);
    EXPECT_EQ(PreferredDataFolder(CurrentPathEnvironment()), data);
    QFile entry(QStringLiteral(QN_SOURCE_DIR "/packaging/quillnet.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains(QStringLiteral("\nName=QuillNET\n")));

    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", oldConfig},
                                      std::pair{"XDG_DATA_HOME", oldData}}) {
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
    }
    QCoreApplication::setApplicationName(before);
}

namespace {

quint64 Inode(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Runs quillnet processes that share one user session (runtime folder) and settings, each with
// its own data folder so each one's log can be read apart.
class Session : public SignInWorld {
protected:
    void SetUp() override {
        SignInWorld::SetUp();
        ASSERT_TRUE(m_session.isValid());
        m_runtime = m_session.filePath("run");
        QDir().mkpath(m_runtime);
        QFile::setPermissions(
            m_runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_deployment = m_session.filePath("deployment.conf");
        QFile f(m_deployment);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            "[Deployment]\n"
            "DiscoveryUrl=http://127.0.0.1:9/api/mobile/v1/orchinfo\n"
            "DiscoveryBackupUrl=http://127.0.0.1:9/api/mobile/v1/orchinfo\n"
            "FixedHost1=203.0.113.10\nFixedHost2=203.0.113.11\nDialer=simulated\n");
    }
    void TearDown() override {
        for (auto& p : m_processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    QProcess* Start(const QString& name, const QStringList& args,
                    const QString& deployment = QString()) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", m_runtime);
        env.insert("XDG_CONFIG_HOME", m_config.path());
        env.insert("XDG_DATA_HOME", m_session.filePath("data-" + name));
        env.insert("QUILLNET_DEPLOYMENT", deployment.isEmpty() ? m_deployment : deployment);
        env.insert("QT_QPA_PLATFORM", m_platform);
        env.remove("QT_SCALE_FACTOR");
        // No keyring for these processes: secrets stay in their memory.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        p->setProcessEnvironment(env);
        p->start(QUILLNET_PATH, args);
        EXPECT_TRUE(p->waitForStarted(10000));
        m_processes.push_back(std::move(p));
        return m_processes.back().get();
    }

    QString Log(const QString& name) const {
        QFile f(m_session.filePath("data-" + name + "/quillnet/log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Waits until an instance has put its endpoint in place.
    bool EndpointUp() const {
        return waitUntil([&] { return QFileInfo::exists(m_runtime + "/Tavix_Quillnet"); });
    }

    static constexpr const char* kForward = "A second start asked this instance to come forward";

    QTemporaryDir m_session;
    QString m_platform = QStringLiteral("offscreen");
    QString m_runtime, m_deployment;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

}  // namespace

using TwoProcesses = Session;

TEST_F(TwoProcesses, SecondStartBringsTheFirstForwardAndExits) {
    QProcess* first = Start("first", {});
    ASSERT_TRUE(EndpointUp());
    const QStringList plainStarts[] = {{}, {"--logout"}, {"/logout"}, {"-logout=1"}};
    int n = 0;
    for (const QStringList& args : plainStarts) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess* second = Start(QStringLiteral("second%1").arg(n++), args);
        ASSERT_TRUE(second->waitForFinished(30000));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_EQ(Log(QStringLiteral("second%1").arg(n - 1)).count(kForward), 0);
        EXPECT_TRUE(waitUntil([&] { return Log("first").count(kForward) == n; }));
    }
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(TwoProcesses, LogoutStartProceedsAndTakesOverTheSession) {
    QProcess* first = Start("first", {});
    ASSERT_TRUE(EndpointUp());
    const QString endpoint = m_runtime + "/Tavix_Quillnet";
    const quint64 firstEndpoint = Inode(endpoint);
    ASSERT_NE(firstEndpoint, 0u);
    QProcess* logout = Start("logout", {"x", "-LoGoUt"});
    // The logout start goes on to its sign-in dialog and takes the session's endpoint over.
    ASSERT_TRUE(waitUntil([&] {
        const quint64 now = Inode(endpoint);
        return now != 0 && now != firstEndpoint;
    }));
    QProcess* third = Start("third", {});
    ASSERT_TRUE(third->waitForFinished(30000));
    EXPECT_EQ(third->exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return Log("logout").count(kForward) == 1; }));
    EXPECT_EQ(logout->state(), QProcess::Running);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(Log("first").count(kForward), 0);
    // The first instance ending leaves the logout instance's endpoint in place.
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(10000));
    QProcess* fourth = Start("fourth", {});
    ASSERT_TRUE(fourth->waitForFinished(30000));
    EXPECT_EQ(fourth->exitCode(), 0);
    EXPECT_EQ(Log("fourth").count(kForward), 0);
}

TEST_F(TwoProcesses, HungFirstInstanceIsNeverTakenOver) {
    // The first instance is stopped (as a hung one would be): neither a plain start nor a
    // logout start may run beside it; each says so and ends with status 1. Once it goes on,
    // a start brings it forward again.
    QProcess* first = Start("first", {});
    ASSERT_TRUE(EndpointUp());
    const QString endpoint = m_runtime + "/Tavix_Quillnet";
    const quint64 firstEndpoint = Inode(endpoint);
    const qint64 pid = first->processId();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    int n = 0;
    for (const QStringList& args : {QStringList{}, QStringList{"-logout"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const QString name = QStringLiteral("second%1").arg(n++);
        QProcess* second = Start(name, args);
        ASSERT_TRUE(second->waitForFinished(60000));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 1);
        const QString said = QString::fromLocal8Bit(second->readAllStandardError());
        EXPECT_TRUE(said.contains(UnresponsiveInstanceText(pid))) << said.toStdString();
        EXPECT_EQ(Inode(endpoint), firstEndpoint);
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
    QProcess* third = Start("third", {});
    ASSERT_TRUE(third->waitForFinished(30000));
    EXPECT_EQ(third->exitCode(), 0);  // the first one answered "ok"
    // (Requests left while it was stopped may bring it forward once more as it goes on.)
    EXPECT_TRUE(waitUntil([&] { return Log("first").count(kForward) >= 1; }));
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(TwoProcesses, StaleInstallerCopiesAreClearedAtStart) {
    const QString data = m_session.filePath("data-first/quillnet");
    ASSERT_TRUE(QDir().mkpath(data + "/update-Qw3rTy"));
    for (const QString& file :
         {data + "/update-Qw3rTy/setup", data + "/setup", data + "/setup.sig"}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("stale");
    }
    QProcess* first = Start("first", {});
    ASSERT_TRUE(EndpointUp());
    EXPECT_TRUE(waitUntil([&] {
        return !QFileInfo::exists(data + "/update-Qw3rTy") && !QFileInfo::exists(data + "/setup") &&
               !QFileInfo::exists(data + "/setup.sig");
    }));
    // The rest of the data folder stays: the log goes on.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(data + "/log"); }));
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(TwoProcesses, MissingOrMalformedDeploymentIsAClearError) {
    const QString broken = m_session.filePath("broken.conf");
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Deployment]\nDiscoveryUrl=not a url\n");
    f.close();
    for (const QString& file : {m_session.filePath("missing.conf"), broken}) {
        SCOPED_TRACE(file.toStdString());
        QProcess* p = Start("bad", {}, file);
        ASSERT_TRUE(p->waitForFinished(30000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 2);
        EXPECT_TRUE(QString::fromLocal8Bit(p->readAllStandardError()).contains(file));
    }
}

namespace {

// The same session on the X server of DISPLAY (the test runs under Xvfb), looked at from
// outside with xdotool and xwininfo.
class TwoProcessesOnScreen : public Session {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            GTEST_SKIP() << "needs an X server";
        }
        Session::SetUp();
        m_platform = QStringLiteral("xcb");
    }

    static QString Run(const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        p.waitForFinished(10000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }

    // The mapped top-level windows of a process.
    static QList<qulonglong> WindowsOf(qint64 pid) {
        QList<qulonglong> ids;
        const QStringList lines =
            Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)})
                .split('\n', Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            ids << line.trimmed().toULongLong();
        }
        return ids;
    }

    // The topmost child of the root window (xwininfo lists them top first).
    static qulonglong TopWindow() {
        for (const QString& line : Run("xwininfo", {"-root", "-children"}).split('\n')) {
            const QString t = line.trimmed();
            if (t.startsWith("0x")) {
                return t.section(' ', 0, 0).toULongLong(nullptr, 16);
            }
        }
        return 0;
    }

    static bool Viewable(qulonglong id) {
        return Run("xwininfo", {"-id", QString::number(id)}).contains("Map State: IsViewable");
    }
};

}  // namespace

TEST_F(TwoProcessesOnScreen, SecondStartShowsAndRaisesTheRunningWindow) {
    QProcess* first = Start("first", {});
    ASSERT_TRUE(EndpointUp());
    qulonglong window = 0;
    ASSERT_TRUE(waitUntil([&] {
        const QList<qulonglong> ids = WindowsOf(first->processId());
        window = ids.size() == 1 ? ids[0] : 0;
        return window != 0;
    }));
    // Another program's window covers it. (Without a window manager the X server drops the
    // focus request of a window that comes forward when its time stamp is older than the last
    // focus change, so only the stacking and the mapping are looked at here.)
    QProcess cover;
    cover.start("xmessage", {"-name", "quillnet-cover", "-geometry", "1900x1100+0+0", "cover"});
    ASSERT_TRUE(cover.waitForStarted(10000));
    qulonglong coverWindow = 0;
    ASSERT_TRUE(waitUntil([&] {
        coverWindow = Run("xdotool", {"search", "--onlyvisible", "--classname", "quillnet-cover"})
                          .section('\n', 0, 0)
                          .toULongLong();
        return coverWindow != 0 && TopWindow() == coverWindow;
    }));
    QProcess* second = Start("second", {});
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 0);
    // The running window comes forward: shown, on top of the other one.
    EXPECT_TRUE(waitUntil([&] { return TopWindow() == window; }))
        << std::hex << TopWindow() << " is on top, not " << window;
    EXPECT_TRUE(Viewable(window));
    EXPECT_EQ(first->state(), QProcess::Running);
    cover.kill();
    cover.waitForFinished(5000);
}
