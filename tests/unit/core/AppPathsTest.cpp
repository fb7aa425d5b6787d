/*
 * Checks where settings, data and autostart files are placed from a given environment (config
 * home, data home, home folder, uid) under the XDG rules. It also checks that the fallback data
 * folder ends up private, owned by the user and a real directory, whatever already stands at its
 * fixed name. Finally it checks that private directories are made with their parents. Paths come
 * from pure functions of PathEnvironment, while the folder tests work inside a QTemporaryDir.
 */
#include "CoreTestSupport.h"

#include "core/AppPaths.h"

#include <QDir>

#include <unistd.h>
#include <functional>

namespace {

TEST(AppPathsTest, FollowsTheXdgRules) {
    struct Case {
        PathEnvironment env;
        const char* settings;
        const char* data;
    };
    // An XDG value that is not absolute is ignored in favour of the home folder's defaults.
    // Trailing and doubled slashes are collapsed. With no usable XDG value and no absolute home,
    // both paths are empty.
    const Case cases[] = {
        {{"/c", "/d", "/home/u", 1000}, "/c/Tavix Networks/Quillnet.conf", "/d/quillnet"},
        {{"", "", "/home/u", 1000},
         "/home/u/.config/Tavix Networks/Quillnet.conf",
         "/home/u/.local/share/quillnet"},
        {{"relative", "rel", "/home/u/", 1000},
         "/home/u/.config/Tavix Networks/Quillnet.conf",
         "/home/u/.local/share/quillnet"},
        {{"/c/", "/d//x/", "", 1000}, "/c/Tavix Networks/Quillnet.conf", "/d/x/quillnet"},
        {{"", "", "", 1000}, "", ""},
        {{"", "", "not/absolute", 1000}, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SettingsFilePath(c.env), QString::fromUtf8(c.settings)) << c.settings;
        EXPECT_EQ(PreferredDataFolder(c.env), QString::fromUtf8(c.data)) << c.data;
        // The autostart entry lies in the same configuration folder as the settings.
        const QString settings = QString::fromUtf8(c.settings);
        EXPECT_EQ(AutostartFilePath(c.env, QStringLiteral("quillnet")),
                  settings.isEmpty() ? QString()
                                     : settings.section(u'/', 0, -3) +
                                           QStringLiteral("/autostart/quillnet.desktop"))
            << c.settings;
    }
}

TEST(AppPathsTest, FallbackFolderIsNeverOneOthersCanWrite) {
    const unsigned uid = getuid();
    const QString name = QStringLiteral("quillnet-%1").arg(uid);
    struct Case {
        const char* name;
        std::function<void(const QString& path)> prepare;
        bool usesFixedName;
        bool needsRoot = false;
    };
    // Only a missing folder, or a 0700 folder already ours, is used under the fixed name. A folder
    // open to others, one owned elsewhere, a symlink (even to our own folder) or a plain file
    // makes the code choose another.
    const Case cases[] = {
        {"fresh", [](const QString&) {}, true},
        {"ours already",
         [](const QString& p) {
             QDir().mkdir(p);
             chmod(QFile::encodeName(p).constData(), 0700);
         },
         true},
        {"open to others",
         [](const QString& p) {
             QDir().mkdir(p);
             chmod(QFile::encodeName(p).constData(), 0777);
         },
         false},
        {"owned by someone else",
         [](const QString& p) {
             QDir().mkdir(p);
             chmod(QFile::encodeName(p).constData(), 0700);
             // The test runs as root here, so giving the folder to uid 65534 makes it not ours.
             ASSERT_EQ(chown(QFile::encodeName(p).constData(), 65534, 65534), 0);
         },
         false, true},
        {"a symlink to our own folder",
         [](const QString& p) {
             QDir().mkdir(p + "-target");
             chmod(QFile::encodeName(p + "-target").constData(), 0700);
             QFile::link(p + "-target", p);
         },
         false},
        {"a file", [](const QString& p) { WriteFile(p, "x"); }, false},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && getuid() != 0) {
            continue;  // only root can give a folder away; CI runs as root
        }
        QTemporaryDir root;
        const QString fixed = root.filePath(name);
        c.prepare(fixed);
        const QString folder = FallbackDataFolder(uid, root.path());
        ASSERT_FALSE(folder.isEmpty()) << c.name;
        EXPECT_EQ(folder == fixed, c.usesFixedName) << c.name << ": " << folder.toStdString();
        // Whatever name was chosen, the folder must give group and others no permission bits.
        EXPECT_EQ(ModeOf(folder) & 0077, 0u) << c.name;
        struct stat st {};
        // lstat does not follow a symlink, so a link to a directory would fail the S_ISDIR check.
        ASSERT_EQ(lstat(QFile::encodeName(folder).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, uid) << c.name;
    }
}

TEST(AppPathsTest, PrivateDirectoriesAreCreatedWithParents) {
    QTemporaryDir root;
    const QString deep = root.filePath("a/b/c");
    EXPECT_TRUE(MakePrivateDirectories(deep));
    // The intermediate folder a is made 0700 as well, not only the leaf.
    EXPECT_EQ(ModeOf(root.filePath("a")), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);
    EXPECT_TRUE(MakePrivateDirectories(deep));  // again: fine
    WriteFile(root.filePath("file"), "x");
    // A path beneath a regular file cannot be made, and an empty path is refused.
    EXPECT_FALSE(MakePrivateDirectories(root.filePath("file/sub")));
    EXPECT_FALSE(MakePrivateDirectories(QString()));
}

}  // namespace
