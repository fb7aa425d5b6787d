/*
 * Checks the autostart entry writer, remover and reader against outside tools:
 * desktop-file-validate judges each written file, and a Python script using GLib reads back the
 * program its Exec line would start. WriteAutostartEntry is expected to create missing folders,
 * quote the program as DesktopExecValue does, and replace an existing file without leaving
 * anything beside it. RemoveAutostartEntry treats an absent file as done. AutostartEnabled reports
 * on only for a plain, non-hidden entry. Each test works in its own QTemporaryDir, beneath the
 * private XDG folders the global test environment sets up.
 */
#include "CoreTestSupport.h"

#include "core/AutostartEntry.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>
#include <functional>

namespace {

// desktop-file-validate's verdict on `path`: empty when it finds nothing to say.
QString Validate(const QString& path) {
    QProcess p;
    // Merging stderr into stdout means a message on either channel makes the result non-empty.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("desktop-file-validate"), {path});
    // A missing tool or a hang past 30 s yields a non-empty text, so the test fails instead of
    // passing unnoticed.
    if (!p.waitForFinished(30000)) {
        return QStringLiteral("desktop-file-validate did not run");
    }
    const QString out = QString::fromUtf8(p.readAll());
    // Both a zero exit and silence are needed: any hint printed alongside a zero exit still counts
    // as a finding here.
    return p.exitCode() == 0 && out.trimmed().isEmpty()
               ? QString()
               : QStringLiteral("exit %1: %2").arg(p.exitCode()).arg(out);
}

// The program an entry's Exec line starts, as GLib's desktop launcher reads it: the key file's
// unescaped value, "%%" as "%", split as its shell-style word rules say.
QString LaunchedProgram(const QString& path) {
    QProcess p;
    // The script loads the file with GLib's key-file parser, which undoes key-file escapes such as
    // a doubled backslash, then turns %% into % and splits with shell rules. It asserts exactly
    // one word, so a path split at a space makes the script fail.
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sys\n"
                            "from gi.repository import GLib\n"
                            "k = GLib.KeyFile()\n"
                            "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                            "ok, argv = GLib.shell_parse_argv("
                            "k.get_string('Desktop Entry', 'Exec').replace('%%', '%'))\n"
                            "assert len(argv) == 1\n"
                            "sys.stdout.buffer.write(argv[0].encode())\n"),
             path});
    // A failed assert or a missing gi module gives a non-zero exit; the marker text begins with
    // '<', so it never equals any of the absolute programs tested.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        return QStringLiteral("<unreadable: %1>").arg(QString::fromUtf8(p.readAllStandardError()));
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(AutostartEntryTest, ExecStartsExactlyTheProgramAndTheEntryIsValid) {
    struct Case {
        const char* program;
        const char* exec;  // the value as written in the file
    };
    const Case cases[] = {
        {"/usr/bin/quillnet", "/usr/bin/quillnet"},
        {"/opt/My Apps/quillnet", "\"/opt/My Apps/quillnet\""},
        {"/opt/a$b/quillnet", "\"/opt/a\\\\$b/quillnet\""},
        {"/opt/x\"y`z/quillnet", "\"/opt/x\\\\\"y\\\\`z/quillnet\""},
        {"/opt/back\\slash/quillnet", "\"/opt/back\\\\\\\\slash/quillnet\""},
        {"/opt/100%/quillnet", "/opt/100%%/quillnet"},
        {"/opt/it's;(here)/quillnet", "\"/opt/it's;(here)/quillnet\""},
        {"/opt/ünïcode/quillnet", "/opt/ünïcode/quillnet"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const QString program = QString::fromUtf8(c.program);
        EXPECT_EQ(DesktopExecValue(program), QString::fromUtf8(c.exec));
        // Every case writes to the same path, so each pass also replaces the file left by the one
        // before, and the autostart folder is created on the first pass.
        const QString path = dir.filePath(QStringLiteral("autostart/quillnet.desktop"));
        QString error;
        ASSERT_TRUE(WriteAutostartEntry(path, program, QStringLiteral("quillnet"), &error))
            << error.toStdString();
        const QString text = QString::fromUtf8(ReadAll(path));
        // The line feeds on both sides make this an exact match of the whole Exec line, not of a
        // prefix of a longer value.
        EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + QString::fromUtf8(c.exec) + '\n'))
            << text.toStdString();
        EXPECT_EQ(Validate(path), QString());
        EXPECT_EQ(LaunchedProgram(path), program);
        EXPECT_TRUE(AutostartEnabled(path));
    }
}

TEST(AutostartEntryTest, WritingMakesAPrivateFolderAndAReadableFileInOneStep) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Neither config nor autostart exists yet, so the writer must create parent folders as well.
    const QString folder = dir.filePath(QStringLiteral("config/autostart"));
    const QString path = folder + QStringLiteral("/quillnet.desktop");
    QString error;
    ASSERT_TRUE(WriteAutostartEntry(path, QStringLiteral("/usr/bin/quillnet"),
                                    QStringLiteral("quillnet"), &error));
    // Only the folder is private; the entry itself must stay readable by others at 0644.
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(path), 0644u);
    // A hidden entry written over becomes ours again, and nothing is left beside it.
    WriteFile(path, "[Desktop Entry]\nType=Application\nName=x\nExec=x\nHidden=true\n");
    // Asserted first so that the later EXPECT_TRUE proves the rewrite turned the entry back on.
    ASSERT_FALSE(AutostartEnabled(path));
    ASSERT_TRUE(WriteAutostartEntry(path, QStringLiteral("/usr/bin/quillnet"),
                                    QStringLiteral("quillnet"), &error));
    EXPECT_TRUE(AutostartEnabled(path));
    // Hidden is included so that a leftover dot-named temporary file from the replacement would
    // also show up.
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("quillnet.desktop")});
    // The mode is checked again because the file being replaced was made by WriteFile, not by the
    // writer.
    EXPECT_EQ(ModeOf(path), 0644u);
    ASSERT_TRUE(RemoveAutostartEntry(path, &error));
    EXPECT_FALSE(QFileInfo::exists(path));
    // Removing what is not there is already done.
    EXPECT_TRUE(RemoveAutostartEntry(path, &error));
}

TEST(AutostartEntryTest, WhatCannotBeWrittenIsRefusedWithItsReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A regular file where a folder is needed; the next line makes a folder where the entry itself
    // should be.
    WriteFile(dir.filePath(QStringLiteral("plainfile")), "x");
    QDir().mkpath(dir.filePath(QStringLiteral("a/quillnet.desktop")));
    struct Case {
        const char* name;
        QString path;
        QString program;
        const char* reason;
    };
    // Reasons are matched as substrings, so the error text may carry the path and more.
    const Case cases[] = {
        {"no folder known", QString(), QStringLiteral("/usr/bin/quillnet"),
         "no configuration folder"},
        {"relative program", dir.filePath(QStringLiteral("b/quillnet.desktop")),
         QStringLiteral("quillnet"), "not absolute"},
        {"program not in the file's encoding", dir.filePath(QStringLiteral("b/quillnet.desktop")),
         QStringLiteral("/opt/bad") + QChar(QChar::ReplacementCharacter), "cannot be written"},
        {"folder is a file", dir.filePath(QStringLiteral("plainfile/quillnet.desktop")),
         QStringLiteral("/usr/bin/quillnet"), "is not a folder"},
        {"entry is a folder", dir.filePath(QStringLiteral("a/quillnet.desktop")),
         QStringLiteral("/usr/bin/quillnet"), "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(WriteAutostartEntry(c.path, c.program, QStringLiteral("quillnet"), &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();
    }
    // Both b cases are refused before anything is created, so not even the b folder may exist
    // afterwards.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("b"))));
    QString error;
    // A folder at the entry's path cannot be removed as a file, so this fails; only an absent path
    // counts as already done.
    EXPECT_FALSE(RemoveAutostartEntry(dir.filePath(QStringLiteral("a/quillnet.desktop")), &error));
    EXPECT_TRUE(error.contains(QLatin1String("cannot remove"))) << error.toStdString();
}

TEST(AutostartEntryTest, OnOnlyForAnEntryTheSessionWouldStart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("quillnet.desktop"));
    // Exec is a bare relative name, yet the plain case is on: the reader does not require an
    // absolute program.
    const QByteArray head = "[Desktop Entry]\nType=Application\nName=QuillNET\nExec=quillnet\n";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool enabled;
    };
    // Hidden counts only in the [Desktop Entry] group, with or without blanks around '='; GNOME's
    // own switch also turns an entry off; a folder, or a symlink even to a valid entry, is off.
    const Case cases[] = {
        {"missing", [] {}, false},
        {"plain", [&] { WriteFile(path, head); }, true},
        {"hidden", [&] { WriteFile(path, head + "Hidden=true\n"); }, false},
        {"hidden with blanks", [&] { WriteFile(path, head + "Hidden = true\n"); }, false},
        {"not hidden", [&] { WriteFile(path, head + "Hidden=false\n"); }, true},
        {"turned off in GNOME",
         [&] { WriteFile(path, head + "X-GNOME-Autostart-enabled=false\n"); }, false},
        {"hidden only in an action group",
         [&] { WriteFile(path, head + "\n[Desktop Action x]\nName=x\nHidden=true\n"); }, true},
        {"a folder", [&] { QDir().mkpath(path); }, false},
        {"a link to an entry",
         [&] {
             WriteFile(dir.filePath(QStringLiteral("real.desktop")), head);
             // The link target is relative, so it resolves next to path inside the temporary dir.
             ASSERT_EQ(symlink("real.desktop", QFile::encodeName(path).constData()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both removals are needed because an earlier case may leave a file, a link or a folder at
        // the path; QFile::remove deletes a link itself, not its target.
        QFile::remove(path);
        QDir().rmdir(path);
        c.prepare();
        EXPECT_EQ(AutostartEnabled(path), c.enabled);
    }
}

}  // namespace
