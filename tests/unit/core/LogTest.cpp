/*
 * Checks the process log. Each line gets a timestamp, and secrets are masked and control
 * characters escaped before it reaches the file, the journal or observers. WriteLog writes and
 * sends to the journal; WriteLogAndNotify also hands the finished line to every observer
 * registered with AddLogObserver, which Recorder collects across threads. At kLogFileCap the file
 * is rotated into numbered copies. All tests share the one log set up by the global environment,
 * so each looks for its own marker lines instead of the whole file.
 */
#include "CoreTestSupport.h"

#include "core/Log.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// One log line: date and time, a space, the text, and a single final line feed;
// DotMatchesEverythingOption lets the text hold any character.
const QRegularExpression kLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)\n$"),
                               QRegularExpression::DotMatchesEverythingOption);

// The lines of the log file that carry `marker`.
QStringList LinesWith(const QString& marker) {
    QStringList found;
    // Splitting drops the line feeds, so each found line gets one back to fit the form kLine
    // expects.
    for (const QString& line : QString::fromUtf8(ReadAll(LogFilePath())).split(u'\n')) {
        if (line.contains(marker)) {
            found.append(line + u'\n');
        }
    }
    return found;
}

class Recorder {
public:
    // m_id is declared after the mutex and the list, so both exist before the observer is
    // registered and can be called.
    Recorder() : m_id(AddLogObserver([this](const QString& line) { Add(line); })) {}
    ~Recorder() { RemoveLogObserver(m_id); }
    // Returns a copy taken under the lock, so the caller can read while other threads still log.
    QStringList Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int Id() const { return m_id; }

private:
    void Add(const QString& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.append(line);
    }
    std::mutex m_mutex;
    QStringList m_lines;
    int m_id;
};

TEST(LogTest, LivesInThePrivateDataFolder) {
    EXPECT_EQ(DataFolder(), ProcessDataHome() + "/quillnet");
    EXPECT_EQ(LogFilePath(), DataFolder() + "/log");
    WriteLog("mode check");
    // Writing once makes sure the file exists before its mode is read; ModeOf returns 07777 for a
    // missing path.
    EXPECT_EQ(ModeOf(LogFilePath()), 0600u);
    EXPECT_EQ(ModeOf(DataFolder()), 0700u);
    InitLog();  // a second call changes nothing
    EXPECT_EQ(LogFilePath(), ProcessDataHome() + "/quillnet/log");
}

TEST(LogTest, LineFormatInFileAndForObservers) {
    Recorder recorder;
    // Non-ASCII text checks that the line survives the UTF-8 round trip through the file.
    WriteLogAndNotify(QString::fromUtf8("format-marker Grüße 你好"));
    const QStringList lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 1);
    const auto match = kLine.match(lines.first());
    ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
    EXPECT_EQ(match.captured(1), QString::fromUtf8("format-marker Grüße 你好"));
    // The file holds the same line, as UTF-8, ending in a bare line feed.
    const QByteArray file = ReadAll(LogFilePath());
    EXPECT_TRUE(file.contains(lines.first().toUtf8()));
    EXPECT_FALSE(file.contains("\r\n"));
}

TEST(LogTest, EmptyTextsAndPlainWritesNotifyNobody) {
    Recorder recorder;
    const QByteArray before = ReadAll(LogFilePath());
    // Empty texts write nothing at all, not even a timestamp.
    WriteLog(QString());
    WriteLogAndNotify(QString());
    EXPECT_EQ(ReadAll(LogFilePath()), before);
    WriteLog("file-only-marker");
    // WriteLog alone never reaches observers, though its line does reach the file.
    EXPECT_TRUE(recorder.Lines().isEmpty());
    EXPECT_EQ(LinesWith("file-only-marker").size(), 1);
}

TEST(LogTest, RemovedObserversAreNotCalledAndOthersStillAre) {
    Recorder kept;
    int removedCalls = 0;
    const int id = AddLogObserver([&removedCalls](const QString&) { ++removedCalls; });
    WriteLogAndNotify("observer-one");
    RemoveLogObserver(id);
    RemoveLogObserver(12345);  // unknown: ignored
    WriteLogAndNotify("observer-two");
    EXPECT_EQ(removedCalls, 1);
    // kept saw both lines, so removing one observer leaves the others registered.
    EXPECT_EQ(kept.Lines().size(), 2);
}

TEST(LogTest, TwoThreadsLoggingAtOnceGiveWholeLines) {
    constexpr int kLines = 400;
    Recorder recorder;
    const QString padding(200, u'x');  // long lines make a torn write visible
    auto writer = [&padding](const QString& name) {
        for (int i = 0; i < kLines; ++i) {
            WriteLogAndNotify(QStringLiteral("race %1 %2 %3 end").arg(name).arg(i).arg(padding));
        }
    };
    std::thread a(writer, QStringLiteral("A"));
    std::thread b(writer, QStringLiteral("B"));
    a.join();
    b.join();

    const QRegularExpression whole(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d race "
                       "([AB]) (\\d+) x{200} end\n$"));
    // Both the file and the observer must hold exactly 800 lines, each whole and in its writer's
    // order, though the two writers may interleave.
    for (const QStringList& lines : {LinesWith("race "), recorder.Lines()}) {
        ASSERT_EQ(lines.size(), 2 * kLines);
        // next[w] is the line number writer w should show next.
        int next[2] = {0, 0};
        for (const QString& line : lines) {
            const auto match = whole.match(line);
            ASSERT_TRUE(match.hasMatch()) << line.toStdString();
            const int writer = match.captured(1) == "A" ? 0 : 1;
            EXPECT_EQ(match.captured(2).toInt(), next[writer]++);  // each thread's order kept
        }
    }
}

TEST(LogTest, SecretsAreMaskedBeforeTheyAreWrittenOrHandedOn) {
    Recorder recorder;
    // The JSON value is masked in both the file and the observer's copy; the header goes through
    // WriteLog, so only one observer line is expected.
    WriteLogAndNotify(QStringLiteral("{\"password\":\"canary-Pw1\",\"customerId\":1}"));
    WriteLog(QStringLiteral("X-LW-AUTH-HEADER:canary-Tok2\r\n"));
    // Neither call may let any canary text reach the file.
    EXPECT_FALSE(ReadAll(LogFilePath()).contains("canary-"));
    ASSERT_EQ(recorder.Lines().size(), 1);
    EXPECT_TRUE(recorder.Lines().first().contains("\"password\":\"******\""));
}

TEST(LogTest, SecretsThatHoldLineEndsAreMaskedWhole) {
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"password with CR", "Username u Password Cnry\rTAILSECRET-a PSK k1"},
        {"server password with LF", "Username u Password pw\nTAILSECRET-b PSK k2"},
        {"server key with LF", "Username u Password pw PSK k3\nTAILSECRET-c"},
        {"password starting with LF", "Username u Password \nTAILSECRET-d PSK k4"},
        {"key with CR LF", "Username u Password pw PSK \r\nTAILSECRET-e"},
        {"JSON values with raw line ends",
         "{\"ipsecPassword\":\"a\nTAILSECRET-f\",\"psk\":\"b\rTAILSECRET-g\"}"},
        {"token header with CR", "X-LW-AUTH-HEADER: tok\rTAILSECRET-h"},
        {"token header on a later line", "HTTP/1.1 200 OK\r\nX-LW-AUTH-HEADER: TAILSECRET-i"},
        {"form value after an escape", "a=1\x1boldPassword=TAILSECRET-j&b=2"},
    };
    // Each case hides a secret's tail behind a CR or LF, so masking must run to the value's real
    // end, and the file must grow by exactly one line, raw line ends included.
    for (const auto& c : cases) {
        Recorder recorder;
        const qsizetype before = ReadAll(LogFilePath()).count('\n');
        WriteLogAndNotify(c.text);
        const QByteArray file = ReadAll(LogFilePath());
        EXPECT_FALSE(file.contains("TAILSECRET")) << c.what;
        EXPECT_EQ(file.count('\n'), before + 1) << c.what;
        ASSERT_EQ(recorder.Lines().size(), 1) << c.what;
        EXPECT_FALSE(recorder.Lines().first().contains("TAILSECRET")) << c.what;
        EXPECT_TRUE(recorder.Lines().first().contains("******")) << c.what;
    }
}

TEST(LogTest, ControlCharactersInATextAreWrittenOut) {
    Recorder recorder;
    // A gateway value that tries to forge a line and to retitle and clear a terminal.
    WriteLogAndNotify(
        QStringLiteral("Assign server 198.51.100.7\r\n2024-01-01 00:00:00 forged "
                       "\x1b]0;title\x07\x1b[2J\x7f\u009b\tend\n"));
    // CR, LF, ESC, BEL, DEL and U+009B appear as \r, \n or \xNN; a tab stays as it is, and the
    // final line feed is dropped rather than escaped.
    const QString expected = QStringLiteral(
        "Assign server 198.51.100.7\\r\\n2024-01-01 00:00:00 forged "
        "\\x1b]0;title\\x07\\x1b[2J\\x7f\\x9b\tend");
    const QStringList lines = LinesWith("Assign server 198.51.100.7");
    ASSERT_EQ(lines.size(), 1);
    // The forged timestamp stays on the same line, so no second line begins with it.
    EXPECT_TRUE(LinesWith("forged").size() == 1);
    const auto match = kLine.match(lines.first());
    ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
    EXPECT_EQ(match.captured(1), expected);
    ASSERT_EQ(recorder.Lines().size(), 1);
    // The observer gets the identical escaped line, timestamp included.
    EXPECT_EQ(recorder.Lines().first(), lines.first());
}

}  // namespace

// The journal gets the same masked line: a double of journald's native socket, in a mount
// namespace of a child process of its own (root), receives the datagram.
TEST(LogTest, LinesGoToTheJournalMasked) {
    // Binding the journal's socket path needs a private /run, which only root can mount.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a mount namespace";
    }
    // The child does the namespace work, so the test process keeps its own mounts; exit 77 marks a
    // setup failure rather than a wrong result.
    const pid_t child = ::fork();
    if (child == 0) {
        // Making / private keeps the new tmpfs on /run from spreading to the mounts outside the
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            ::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
            ::_exit(77);
        }
        const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (journal < 0 ||
            ::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(77);
        }
        // A 10 s receive timeout stops the child waiting forever if no datagram arrives.
        timeval wait{10, 0};
        ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        WriteLog(QStringLiteral("journal-marker {\"password\":\"canary-J1\"}"));
        char datagram[4096] = {};
        // One byte is held back so the buffer stays NUL-terminated for the fprintf below.
        const ssize_t got = ::recv(journal, datagram, sizeof datagram - 1, 0);
        const QByteArray fields(datagram, got > 0 ? static_cast<int>(got) : 0);
        // The datagram is journald's native KEY=value form, one field per line: the masked
        // message, priority 6 and an identifier.
        const bool ok = fields.contains(
                            "MESSAGE=journal-marker {\"password\":\"******\"}\n") &&
                        !fields.contains("canary-") && fields.contains("PRIORITY=6\n") &&
                        fields.contains("SYSLOG_IDENTIFIER=");
        if (!ok) {
            std::fprintf(stderr, "journal got: %s\n", fields.constData());
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is checked before 0 so that a setup failure reads as such rather than as a masking
    // failure.
    ASSERT_NE(77, WEXITSTATUS(status)) << "could not set up the journal double";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// At its cap the log is rotated: the full file becomes log.1, and writing goes on in a new one.
TEST(LogTest, TheFileIsCappedAndRotated) {
    // With the 19-character timestamp, a space and the line feed, each line takes 8021 bytes, so
    // the size checks below allow at most one line past the cap.
    const QString line(8000, QLatin1Char('r'));
    QFile::remove(LogFilePath() + ".1");
    int written = 0;
    // Enough lines to pass the cap once from wherever the file stands.
    while (written < 2 * (kLogFileCap / 8000) && !QFile::exists(LogFilePath() + ".1")) {
        WriteLog(line);
        ++written;
    }
    ASSERT_TRUE(QFile::exists(LogFilePath() + ".1")) << "after " << written << " lines";
    // log.1 is at least the cap and under cap plus one line, so rotation happens once the file
    // reaches the cap.
    EXPECT_GE(QFileInfo(LogFilePath() + ".1").size(), kLogFileCap);
    EXPECT_LT(QFileInfo(LogFilePath() + ".1").size(), kLogFileCap + 8100);
    // The new file holds at most the one line written after rotating.
    EXPECT_LT(QFileInfo(LogFilePath()).size(), 8100);
    EXPECT_EQ(ModeOf(LogFilePath() + ".1"), 0600u);
    WriteLog(QStringLiteral("after-rotation-marker"));
    EXPECT_EQ(LinesWith(QStringLiteral("after-rotation-marker")).size(), 1);
    // Rotating again keeps log.1 .. log.3 and no more.
    for (int round = 0; round < kLogFilesKept + 1; ++round) {
        for (qint64 size = 0; size <= kLogFileCap; size += 8021) {
            WriteLog(line);
        }
    }
    for (int i = 1; i < kLogFilesKept; ++i) {
        EXPECT_TRUE(QFile::exists(LogFilePath() + "." + QString::number(i))) << i;
    }
    // Numbered copies stop below kLogFilesKept, so the current file and its copies number
    // kLogFilesKept in all.
    EXPECT_FALSE(QFile::exists(LogFilePath() + "." + QString::number(kLogFilesKept)));
}
