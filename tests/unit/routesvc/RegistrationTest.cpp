/*
 * Tests Registration. FindVerb picks a verb out of a command line. Apply writes or removes files
 * for each verb under a temporary root, and DecideRunMode reads those files back. OwningPackage
 * runs dpkg-query against a dpkg database built under the root. Each fixture test gets a fresh
 * directory from mkdtemp that TearDown deletes. The Registration path constants are relative and
 * are always joined as root + "/" + path.
 */
#include "Registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wayhelm {
namespace {

using Verb = Registration::Verb;
namespace fs = std::filesystem;

// A verb begins at a "-" or "/" and matches regardless of case. It must end at the end of the line
// or at whitespace, so "-Services" and "-RegServerX" match nothing. "x/RegServer" shows the marker
// may sit inside a word. "-Embedding" is not a verb.
TEST(RegistrationVerbs, MatchingRules) {
    struct Case {
        const char* line;
        Verb verb;
    };
    const Case cases[] = {
        {"/Service", Verb::Service},
        {"-service", Verb::Service},
        {"-SERVICE\tx", Verb::Service},
        {"-Services", Verb::None},
        {"Service", Verb::None},
        {"--Service", Verb::Service},              // the second "-" starts the word
        {"-Service -RegServer", Verb::RegServer},  // registration verbs are looked for first
        {"/unregserver", Verb::UnregServer},
        {"-RegServerPerUser", Verb::RegServerPerUser},
        {"-UnregServerPerUser extra words", Verb::UnregServerPerUser},
        {"-RegServerX", Verb::None},
        {"-Embedding", Verb::None},
        {"", Verb::None},
        {"x/RegServer", Verb::RegServer},
    };
    for (const auto& c : cases) {
        // The line is quoted in the failure message so that the empty case stays visible.
        EXPECT_EQ(Registration::FindVerb(c.line), c.verb) << "'" << c.line << "'";
    }
}

class RegistrationFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. A null
        // result aborts SetUp.
        char pattern[] = "/tmp/wayhelm-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string Read(const char* relative) {
        std::ifstream in(root + "/" + relative);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const char* relative) {
        std::error_code ec;
        // symlink_status counts a link whose target is missing as existing. The wants link points
        // outside the root, so exists() alone would report it as absent. The error_code keeps the
        // call from throwing.
        return fs::exists(fs::symlink_status(root + "/" + relative, ec));
    }

    std::string root;
    const std::string exe = "/usr/sbin/wayhelm";
};

TEST_F(RegistrationFiles, ServiceThenRegServerThenUnregServer) {
    Registration reg(root);
    Registration::RunMode mode;
    // Before anything is installed, DecideRunMode returns this failure value instead of kSOk.
    EXPECT_EQ(static_cast<uint32_t>(reg.DecideRunMode(mode)), 0x80070002u);

    ASSERT_EQ(reg.Apply(Verb::Service, exe), kSOk);
    EXPECT_EQ(Read(Registration::kActivationPath),
              "[D-BUS Service]\nName=com.tavix.Wayhelm\nExec=/usr/sbin/wayhelm\nUser=root\n"
              "SystemdService=wayhelm.service\n");
    EXPECT_NE(Read(Registration::kUnitPath).find("CapabilityBoundingSet=CAP_NET_ADMIN\n"),
              std::string::npos);
    EXPECT_NE(Read(Registration::kUnitPath).find("ExecStart=/usr/sbin/wayhelm\n"),
              std::string::npos);
    // The link's target is the absolute system path, not a path under root, so inside the test it
    // dangles.
    EXPECT_EQ(fs::read_symlink(root + "/" + Registration::kUnitWantsPath),
              "/etc/systemd/system/wayhelm.service");
    EXPECT_NE(Read(Registration::kPolkitPath).find("<allow_active>yes</allow_active>"),
              std::string::npos);
    EXPECT_NE(Read(Registration::kBusPolicyPath).find("<allow own=\"com.tavix.Wayhelm\"/>"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((root + "/" + Registration::kPolkitPath).c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(reg.DecideRunMode(mode), kSOk);
    EXPECT_EQ(mode, Registration::RunMode::Service);
    // Doing it twice replaces the installation.
    ASSERT_EQ(reg.Apply(Verb::Service, exe), kSOk);

    // RegServer removes the installed service and registers for activation only.
    ASSERT_EQ(reg.Apply(Verb::RegServer, exe), kSOk);
    // RegServer leaves the activation file in place but without its SystemdService line, and
    // DecideRunMode then reports LocalServer.
    EXPECT_FALSE(Exists(Registration::kUnitPath));
    EXPECT_FALSE(Exists(Registration::kUnitWantsPath));
    EXPECT_EQ(Read(Registration::kActivationPath).find("SystemdService"), std::string::npos);
    ASSERT_EQ(reg.DecideRunMode(mode), kSOk);
    EXPECT_EQ(mode, Registration::RunMode::LocalServer);

    ASSERT_EQ(reg.Apply(Verb::UnregServer, exe), kSOk);
    for (const auto* path : {Registration::kActivationPath, Registration::kBusPolicyPath,
                             Registration::kPolkitPath, Registration::kUnitPath}) {
        EXPECT_FALSE(Exists(path)) << path;
    }
    // Unregistering what is not there succeeds.
    EXPECT_EQ(reg.Apply(Verb::UnregServer, exe), kSOk);
}

TEST_F(RegistrationFiles, PerUserAndRefusedPaths) {
    Registration reg(root);
    ::setenv("XDG_DATA_HOME", "/home/u/.data", 1);
    const char* perUser = "home/u/.data/dbus-1/services/com.tavix.Wayhelm.service";
    // A session-bus registration of a system-bus service could never start it: refused, and
    // nothing written anywhere.
    EXPECT_EQ(static_cast<uint32_t>(reg.Apply(Verb::RegServerPerUser, exe)), 0x80070032u);
    // The refusal must not create even a directory under root.
    EXPECT_TRUE(fs::is_empty(root));
    // What an earlier version wrote there is removed; nothing there is fine too.
    fs::create_directories(root + "/home/u/.data/dbus-1/services");
    // The temporary stream writes and closes the file at the end of the statement, before Exists
    // checks it.
    std::ofstream(root + "/" + perUser) << "[D-BUS Service]\nName=com.tavix.Wayhelm\n";
    ASSERT_TRUE(Exists(perUser));
    EXPECT_EQ(reg.Apply(Verb::UnregServerPerUser, exe), kSOk);
    EXPECT_FALSE(Exists(perUser));
    EXPECT_EQ(reg.Apply(Verb::UnregServerPerUser, exe), kSOk);
    ::unsetenv("XDG_DATA_HOME");

    // Rejected inputs are a relative path, a path with a space, a path with a newline that would
    // add a line to the written files, and an empty path.
    for (const char* bad : {"relative/wayhelm", "/opt/my tools/wayhelm", "/x\nExec=/bin/sh", ""}) {
        EXPECT_EQ(reg.Apply(Verb::Service, bad), kEInvalidArg) << bad;
    }
    EXPECT_FALSE(Exists(Registration::kActivationPath));
    // A relative root is refused in the same way as a relative executable.
    EXPECT_EQ(Registration(std::string("relative")).Apply(Verb::RegServer, exe), kEInvalidArg);
}

// dpkg-query, asked of a dpkg database under the root, tells who owns the system registration
// files.
TEST_F(RegistrationFiles, OwningPackageFromDpkgQuery) {
    if (::access(Registration::kDpkgQuery, X_OK) != 0) {
        GTEST_SKIP() << "no dpkg-query here";
    }
    const std::string activation = std::string("/") + Registration::kActivationPath;
    // Builds one dpkg status paragraph ending in a blank line. The optional Multi-Arch line goes
    // before Version.
    const auto stanza = [](const std::string& name, const char* multiArch) {
        return "Package: " + name +
               "\nStatus: install ok installed\nPriority: optional\nSection: net\n"
               "Maintainer: Test <test@example.invalid>\nArchitecture: amd64\n" +
               multiArch + "Version: 1.0.0\nDescription: test\n\n";
    };
    struct Case {
        const char* what;
        const char* listName;  // nullptr: no dpkg database under the root
        std::string listText;
        const char* owner;
    };
    const Case cases[] = {
        {"no dpkg database", nullptr, "", ""},
        {"another package's files", "other.list", "/usr\n/usr/bin/other\n", ""},
        {"a longer path is not the file", "other.list", activation + ".dpkg-old\n", ""},
        {"the installing package", "quillnet.list", "/usr\n" + activation + "\n/usr/sbin\n",
         "quillnet"},
        {"a multi-arch package", "quillnet:amd64.list", activation + "\n", "quillnet"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote under var, so "no dpkg database" and each list see
        // only their own files.
        fs::remove_all(root + "/var");
        if (c.listName != nullptr) {
            const std::string list = c.listName;
            const bool multiArch = list.find(':') != std::string::npos;
            // The package is the list name up to the first ':' or '.': "quillnet:amd64.list" gives
            // "quillnet" and "other.list" gives "other".
            const std::string package = list.substr(0, list.find_first_of(":."));
            const std::string admin = root + "/" + Registration::kDpkgAdminPath;
            fs::create_directories(root + "/" + Registration::kDpkgInfoPath);
            fs::create_directories(admin + "/updates");
            std::ofstream(root + "/" + Registration::kDpkgInfoPath + "/format") << "1\n";
            std::ofstream(admin + "/status")
                << stanza("base-files", "") << stanza(package, multiArch ? "Multi-Arch: same\n" : "");
            std::ofstream(root + "/" + Registration::kDpkgInfoPath + "/" + list) << c.listText;
        }
        // Each case builds a fresh Registration. An empty string means no package owns the
        // activation file, including when a longer path merely begins with it.
        EXPECT_EQ(Registration(root).OwningPackage(), c.owner) << c.what;
    }
}

}  // namespace
}  // namespace wayhelm
