#include "CoreTestSupport.h"

#include "core/Log.h"

#include <QRegularExpression>
#include <QStringList>

#include <mutex>
#include <thread>
#include <vector>

namespace {

const QRegularExpression kLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)\n$"),
                               QRegularExpression::DotMatchesEverythingOption);

// The lines of the log file that carry `marker`.
QStringList LinesWith(const QString& marker) {
    QStringList found;
    for (const QString& line : QString::fromUtf8(ReadAll(LogFilePath())).split(u'\n')) {
        if (line.contains(marker)) {
            found.append(line + u'\n');
        }
    }
    return found;
}

class Recorder {
public:
    Recorder() : m_id(AddLogObserver([this](const QString& line) { Add(line); })) {}
    ~Recorder() { RemoveLogObserver(m_id); }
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
    EXPECT_EQ(ModeOf(LogFilePath()), 0600u);
    EXPECT_EQ(ModeOf(DataFolder()), 0700u);
    InitLog();  // a second call changes nothing
    EXPECT_EQ(LogFilePath(), ProcessDataHome() + "/quillnet/log");
}

TEST(LogTest, LineFormatInFileAndForObservers) {
    Recorder recorder;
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
    WriteLog(QString());
    WriteLogAndNotify(QString());
    EXPECT_EQ(ReadAll(LogFilePath()), before);
    WriteLog("file-only-marker");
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
    for (const QStringList& lines : {LinesWith("race "), recorder.Lines()}) {
        ASSERT_EQ(lines.size(), 2 * kLines);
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
    WriteLogAndNotify(QStringLiteral("{\"password\":\"canary-Pw1\",\"customerId\":1}"));
    WriteLog(QStringLiteral("X-LW-AUTH-HEADER:canary-Tok2\r\n"));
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
    const QString expected = QStringLiteral(
        "Assign server 198.51.100.7\\r\\n2024-01-01 00:00:00 forged "
        "\\x1b]0;title\\x07\\x1b[2J\\x7f\\x9b\tend");
    const QStringList lines = LinesWith("Assign server 198.51.100.7");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(LinesWith("forged").size() == 1);
    const auto match = kLine.match(lines.first());
    ASSERT_TRUE(match.hasMatch()) << lines.first().toStdString();
    EXPECT_EQ(match.captured(1), expected);
    ASSERT_EQ(recorder.Lines().size(), 1);
    EXPECT_EQ(recorder.Lines().first(), lines.first());
}

}  // namespace
