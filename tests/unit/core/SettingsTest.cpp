/*
 * Exercises the profile API (GetProfileString, GetProfileInt, their Write counterparts and
 * GetDeviceSerial) against a real file under a temporary XDG_CONFIG_HOME, with the process-wide
 * secret vault replaced by one over a fake keyring. Strings are stored quoted and integers bare,
 * so each getter ignores a value of the other kind. Password and AuthToken go to the vault and
 * never into the file. A write rewrites the whole file, keeping lines it cannot parse, and is
 * refused for names, sizes or file types that would break the file.
 */
#include "CoreTestSupport.h"
#include "FakeSecretStore.h"

#include "core/AppPaths.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// The section name used by every call below; a later test shows that section and key names match
// in any letter case.
const QString kSection = QLatin1String(kSettingsSection);

class SettingsTest : public ::testing::Test {
protected:
    // setenv changes XDG_CONFIG_HOME for the whole test process, so every settings call reads and
    // writes under m_dir. Each test gets a fresh vault over its own fake keyring, so no secret
    // carries over, and TearDown removes the vault before the keyring it points to goes away.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()).constData(), 1);
        m_keyring = std::make_shared<FakeSecretStore::Shared>();
        SetProcessSecretVault(std::make_unique<SecretVault>(
            std::make_unique<FakeSecretStore>(m_keyring), [](const QString&) {}));
    }
    void TearDown() override { SetProcessSecretVault(nullptr); }

    QString FilePath() const {
        return m_dir.path() + QStringLiteral("/Tavix Networks/Quillnet.conf");
    }

    QTemporaryDir m_dir;
    std::shared_ptr<FakeSecretStore::Shared> m_keyring;
};

// With no file, each getter returns an empty string or the default passed in, and reading never
// creates the file.
TEST_F(SettingsTest, FirstRunGivesTheCallersDefaultsAndCreatesNoFile) {
    EXPECT_EQ(SettingsFilePath(), FilePath());
    for (const char* name : {"CustomerId", "Username", "Password", "AuthToken", "AuthUrl"}) {
        EXPECT_EQ(GetProfileString(kSection, name), QString()) << name;
        EXPECT_EQ(GetProfileString(kSection, name, "dflt"), "dflt") << name;
    }
    EXPECT_EQ(GetProfileInt(kSection, "AgreePrivacyPolicy", 0), 0);
    EXPECT_EQ(GetProfileInt(kSection, "Monitor", 1), 1);
    EXPECT_EQ(GetProfileInt(kSection, "X", INT_MIN), INT_MIN);
    EXPECT_EQ(GetProfileInt(kSection, "Y", INT_MIN), INT_MIN);
    EXPECT_FALSE(QFile::exists(FilePath()));
}

// An empty string is stored as a value, so it reads back as "" rather than "dflt". The integers
// all go to key X; AuthUrl still holds the last text, "-12", afterwards, showing that a
// number-like string stays a string.
TEST_F(SettingsTest, ValuesRoundTripExactly) {
    const QString texts[] = {
        QString(),  // stored as an empty string: the default does not come back
        QStringLiteral("plain"),
        QStringLiteral("  blanks kept  "),
        QStringLiteral("quote \" backslash \\ equals = semicolon ; hash #"),
        QStringLiteral("line\nbreak\r\ttab \x01 control"),
        QStringLiteral("[Settings]"),
        QString::fromUtf8("Grüße 你好 🙂"),
        QStringLiteral("\"quoted\""),
        QStringLiteral("-12"),
    };
    for (const QString& text : texts) {
        WriteProfileString(kSection, "AuthUrl", text);
        EXPECT_EQ(GetProfileString(kSection, "AuthUrl", "dflt"), text) << text.toStdString();
    }
    for (const int number : {0, 1, -1, INT_MIN, INT_MAX}) {
        WriteProfileInt(kSection, "X", number);
        EXPECT_EQ(GetProfileInt(kSection, "X", 42), number);
    }
    EXPECT_EQ(GetProfileString(kSection, "AuthUrl", "dflt"), QStringLiteral("-12"));
}

// "5" written as a string is not read as an integer. The integer write then replaces the same
// name, and a string read of it falls back to its default.
TEST_F(SettingsTest, StringsAndIntegersAreKeptApart) {
    WriteProfileString(kSection, "Monitor", "5");
    EXPECT_EQ(GetProfileInt(kSection, "Monitor", 1), 1);
    EXPECT_EQ(GetProfileString(kSection, "Monitor"), "5");

    WriteProfileInt(kSection, "Monitor", 3);  // the same name now holds a number
    EXPECT_EQ(GetProfileInt(kSection, "Monitor", 1), 3);
    EXPECT_EQ(GetProfileString(kSection, "Monitor", "dflt"), "dflt");
}

// The file is 0600 in a 0700 folder. After three writes it holds a single section, CustomerId is
// updated in place, and keys keep the order they were first written; a hidden-file listing shows
// no temporary file left beside it.
TEST_F(SettingsTest, FileIsPrivateAndHoldsOneSettingsSection) {
    WriteProfileString(kSection, "CustomerId", "1234");
    WriteProfileInt(kSection, "Monitor", 2);
    WriteProfileString(kSection, "CustomerId", "5678");
    EXPECT_EQ(ModeOf(FilePath()), 0600u);
    EXPECT_EQ(ModeOf(m_dir.path() + "/Tavix Networks"), 0700u);
    const QByteArray text = ReadAll(FilePath());
    EXPECT_EQ(text, QByteArray("[Settings]\nCustomerId=\"5678\"\nMonitor=2\n"));
    // Nothing but the file is left behind by the atomic replacement.
    EXPECT_EQ(QDir(m_dir.path() + "/Tavix Networks").entryList(QDir::Files | QDir::Hidden),
              QStringList{"Quillnet.conf"});
}

// Flush waits up to 10 seconds for the background store, and the lock is taken because the vault's
// thread may still touch values. The file has no Password key at all. A hand-written clear-text
// Password in the file is ignored: the getter still answers "" from the vault.
TEST_F(SettingsTest, SecretsGoToTheKeyringNeverToTheFile) {
    WriteProfileString(kSection, "CustomerId", "1234");
    WriteProfileString(kSection, "Password", "canary-pw-7Qz");
    WriteProfileString(kSection, "AuthToken", "canary-tok-9Xy");
    EXPECT_EQ(GetProfileString(kSection, "Password"), "canary-pw-7Qz");
    EXPECT_EQ(GetProfileString(kSection, "AuthToken"), "canary-tok-9Xy");
    // The keyring stores in the background; once it has, it holds the value.
    ASSERT_TRUE(ProcessSecretVault().Flush(10000));
    {
        std::lock_guard<std::mutex> lock(m_keyring->mutex);
        EXPECT_EQ(m_keyring->values["Password"], "canary-pw-7Qz");
    }
    const QByteArray file = ReadAll(FilePath());
    EXPECT_FALSE(file.contains("canary")) << file.constData();
    EXPECT_FALSE(file.contains("Password"));

    // Sign-out empties only the password; an empty text is a stored value.
    WriteProfileString(kSection, "Password", "");
    EXPECT_EQ(GetProfileString(kSection, "Password", "dflt"), "");
    EXPECT_EQ(GetProfileString(kSection, "AuthToken"), "canary-tok-9Xy");
    EXPECT_EQ(GetProfileString(kSection, "CustomerId"), "1234");

    // A clear-text value in the file (written by hand) is not taken for the secret.
    WriteFile(FilePath(), "[Settings]\nPassword=\"from-file\"\n");
    EXPECT_EQ(GetProfileString(kSection, "Password", "dflt"), "");
}

// Unparsable integers, out-of-range integers such as 99999999999 and unterminated quotes read as
// the default, while a CRLF line still parses to -5 and other sections stay readable. A later
// write keeps every odd line and the comment, and the bad line is named in the log.
TEST_F(SettingsTest, MalformedLinesAreReportedKeptAndNeverCrash) {
    QDir().mkpath(m_dir.path() + "/Tavix Networks");
    const QByteArray original =
        "; a comment\n"
        "[Other]\n"
        "Keep=\"me\"\n"
        "[Settings]\n"
        "CustomerId=\"1234\"\n"
        "Monitor=not-a-number\n"
        "garbage without equals\n"
        "X=99999999999\n"
        "Username=\"unterminated\n"
        "Y=-5\r\n";
    WriteFile(FilePath(), original);

    EXPECT_EQ(GetProfileString(kSection, "CustomerId"), "1234");
    EXPECT_EQ(GetProfileInt(kSection, "Monitor", 1), 1);
    EXPECT_EQ(GetProfileInt(kSection, "X", INT_MIN), INT_MIN);
    EXPECT_EQ(GetProfileString(kSection, "Username", "dflt"), "dflt");
    EXPECT_EQ(GetProfileInt(kSection, "Y", 0), -5);
    EXPECT_EQ(GetProfileString("Other", "Keep"), "me");

    WriteProfileInt(kSection, "AgreePrivacyPolicy", 1);
    const QByteArray after = ReadAll(FilePath());
    for (const char* kept :
         {"; a comment", "[Other]", "Keep=\"me\"", "Monitor=not-a-number", "garbage without equals",
          "X=99999999999", "Username=\"unterminated", "Y=-5"}) {
        EXPECT_TRUE(after.contains(kept)) << kept;
    }
    EXPECT_EQ(GetProfileInt(kSection, "AgreePrivacyPolicy", 0), 1);
    EXPECT_TRUE(ReadAll(LogFilePath()).contains("garbage without equals"));
}

// Each name holds a character that would change the file's structure (=, newline, [, ;, a leading
// blank) or is empty; the write is dropped and the file stays byte for byte as before.
TEST_F(SettingsTest, NamesThatWouldBreakTheFileAreRefused) {
    WriteProfileString(kSection, "CustomerId", "1234");
    for (const char* name : {"a=b", "new\nline", "[x", "", " lead", ";c"}) {
        WriteProfileString(kSection, name, "v");
        EXPECT_EQ(GetProfileString(kSection, name, "dflt"), "dflt") << name;
    }
    EXPECT_EQ(ReadAll(FilePath()), QByteArray("[Settings]\nCustomerId=\"1234\"\n"));
}

// A folder at the file's path reads as defaults and survives a write, and GetDeviceSerial still
// returns a 32-character serial. A 2 << 20 (2097152-byte) file is neither rewritten nor truncated.
TEST_F(SettingsTest, AnUnreadableFileIsLeftAloneAndReadsAsDefaults) {
    // A folder where the file should be: neither readable nor replaceable.
    ASSERT_TRUE(QDir().mkpath(FilePath()));
    EXPECT_EQ(GetProfileString(kSection, "CustomerId", "dflt"), "dflt");
    WriteProfileString(kSection, "CustomerId", "1234");
    EXPECT_TRUE(QFileInfo(FilePath()).isDir());
    EXPECT_EQ(GetDeviceSerial().size(), 32);  // still a serial, just not stored

    // An oversized file is not ours to rewrite.
    ASSERT_TRUE(QDir().rmdir(FilePath()));
    const QByteArray big(2 << 20, 'x');
    WriteFile(FilePath(), big);
    WriteProfileString(kSection, "CustomerId", "1234");
    EXPECT_EQ(ReadAll(FilePath()), big);
}

// Both writes are refused: one of 2097152 characters, and one of 1048566 characters that, together
// with the lines already there, takes the file past 1048576 bytes. The file keeps its earlier
// bytes and the refusal is logged. A value 200 characters under the bound is still written and
// read back.
TEST_F(SettingsTest, AWriteThatWouldMakeTheFileTooLargeToReadIsRefused) {
    WriteProfileString(kSection, "CustomerId", "1234");
    WriteProfileString(kSection, "AuthUrl", "http://kept/api/mobile/v2/auth");
    const QByteArray before = ReadAll(FilePath());
    WriteProfileString(kSection, "AuthUrl", QString(2 << 20, u'a'));
    WriteProfileString(kSection, "Username", QString((1 << 20) - 10, u'b'));
    EXPECT_EQ(ReadAll(FilePath()), before);
    EXPECT_EQ(GetProfileString(kSection, "AuthUrl", {}), "http://kept/api/mobile/v2/auth");
    EXPECT_EQ(GetProfileString(kSection, "CustomerId", {}), "1234");
    EXPECT_TRUE(ReadAll(LogFilePath()).contains("would grow beyond 1048576 bytes"));
    // Up to the bound the file is still written, and read back.
    const QString large((1 << 20) - 200, u'c');
    WriteProfileString(kSection, "Username", large);
    EXPECT_EQ(GetProfileString(kSection, "Username", {}), large);
}

// Six threads each write 30 distinct integers and overwrite one string 30 times. Every integer
// must survive, and each string must end at "29", so writes from a single thread keep their order.
TEST_F(SettingsTest, ThreadsWritingAtOnceLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kValues = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                WriteProfileInt(kSection, QStringLiteral("T%1_%2").arg(t).arg(i), t * 1000 + i);
                WriteProfileString(kSection, QStringLiteral("S%1").arg(t), QString::number(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            EXPECT_EQ(GetProfileInt(kSection, QStringLiteral("T%1_%2").arg(t).arg(i), -1),
                      t * 1000 + i);
        }
        EXPECT_EQ(GetProfileString(kSection, QStringLiteral("S%1").arg(t)),
                  QString::number(kValues - 1));
    }
}

// The serial is 32 uppercase hex digits, stored under the key Serial and returned unchanged on the
// next call. A stored empty serial counts as none: a new one is made and stored.
TEST_F(SettingsTest, SerialIsCreatedOnceInTheDocumentedForm) {
    const QString serial = GetDeviceSerial();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(serial).hasMatch())
        << serial.toStdString();
    EXPECT_EQ(GetProfileString(kSection, "Serial"), serial);
    EXPECT_EQ(GetDeviceSerial(), serial);

    // An empty stored serial counts as none.
    WriteProfileString(kSection, "Serial", "");
    const QString fresh = GetDeviceSerial();
    EXPECT_NE(fresh, serial);
    EXPECT_EQ(GetProfileString(kSection, "Serial"), fresh);
}

// Section and key match in any case. Writing under a differently cased name replaces the existing
// entry instead of adding a second, so "ustomer" appears in the file only once.
TEST_F(SettingsTest, KeyNamesIgnoreLetterCaseAsProfileNamesDo) {
    WriteProfileString(kSection, "CustomerId", "1234");
    EXPECT_EQ(GetProfileString("settings", "customerid"), "1234");
    WriteProfileString(kSection, "CUSTOMERID", "5678");
    EXPECT_EQ(GetProfileString(kSection, "CustomerId"), "5678");
    EXPECT_EQ(ReadAll(FilePath()).count("ustomer"), 1);
}

}  // namespace
