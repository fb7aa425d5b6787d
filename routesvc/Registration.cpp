/*
 * Installs and removes the files that let the route service be started from the system D-Bus,
 * either by the bus directly or through a systemd unit. Everything goes under a root directory
 * that is either "/" or a staging tree. FindVerb picks the registration verb out of a command
 * line. Apply then writes or deletes the bus policy, the polkit action and the activation file,
 * and for Service also the unit and its boot link. Each file is written to a temporary file beside
 * its target and renamed over it. systemctl and dpkg-query run as child processes with fixed
 * arguments, and DecideRunMode later reads the activation file back to learn which way the service
 * was registered.
 */
#include "Registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace wayhelm {

namespace {

// Case-insensitive ASCII match of `word` at `pos`. The match must end the line or be followed by a
// space or tab, so "RegServerX" does not match "RegServer".
bool WordAt(std::string_view line, size_t pos, std::string_view word) {
    if (line.size() - pos < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        const char a = line[pos + i];
        const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        const char b = word[i];
        const char wordLower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
        if (lower != wordLower) {
            return false;
        }
    }
    const size_t end = pos + word.size();
    return end == line.size() || line[end] == ' ' || line[end] == '\t';
}

// Runs a fixed systemctl command on the live system; its outcome is only advisory.
void RunSystemctl(const char* verb, bool withUnit) {
    // argv needs non-const char pointers, hence the writable array. When `withUnit` is false, argv
    // ends after the verb.
    char program[] = "/bin/systemctl";
    char* argv[] = {program, const_cast<char*>(verb),
                    withUnit ? const_cast<char*>(Registration::kUnitName) : nullptr, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) {
        int status = 0;
        // Waits only so the child is reaped; its exit status is never looked at.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Runs a fixed program with `argv` (argv[0] its absolute path), standard input and error on
// /dev/null; answers its exit status (-1 when it could not run) and its standard output, read
// up to 64 KiB.
int RunProgram(const std::vector<std::string>& arguments, std::string* output) {
    // A missing or non-executable program gives -1 without spawning. InstallService relies on this
    // to fall back to making the boot link itself.
    if (::access(arguments[0].c_str(), X_OK) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    char buffer[4096];
    // Reading goes on past the cap so the child never blocks on a full pipe. Whole chunks are
    // appended while under 65536 bytes, so the output can go up to 4095 bytes over.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (output != nullptr && output->size() < 65536) {
            output->append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal gives -1, like one that could not run.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HRESULT MakeParents(const std::string& path) {
    // The search starts at 1 to skip the leading slash, and every prefix up to, but not including,
    // the last component is created. For "/a/b/c" it creates "/a" and then "/a/b"; directories
    // that already exist are fine.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return HResultFromWin32(Win32FromErrno(errno));
        }
    }
    return kSOk;
}

}  // namespace

Registration::Verb Registration::FindVerb(std::string_view line) {
    struct Candidate {
        const char* word;
        Verb verb;
    };
    static constexpr Candidate kRegistration[] = {
        {"UnregServerPerUser", Verb::UnregServerPerUser},
        {"RegServerPerUser", Verb::RegServerPerUser},
        {"UnregServer", Verb::UnregServer},
        {"RegServer", Verb::RegServer},
    };
    // A registration verb after '-' or '/' anywhere in the line wins over Service, so "/Service
    // /RegServer" gives RegServer. The second loop runs only when the first found nothing.
    for (size_t pos = 0; pos < line.size(); ++pos) {
        if (line[pos] != '-' && line[pos] != '/') {
            continue;
        }
        for (const auto& candidate : kRegistration) {
            if (WordAt(line, pos + 1, candidate.word)) {
                return candidate.verb;
            }
        }
    }
    for (size_t pos = 0; pos < line.size(); ++pos) {
        if ((line[pos] == '-' || line[pos] == '/') && WordAt(line, pos + 1, "Service")) {
            return Verb::Service;
        }
    }
    return Verb::None;
}

// The SystemdService line is what DecideRunMode looks for to choose RunMode::Service.
std::string Registration::ActivationFile(const std::string& executable, bool viaSystemd) {
    std::string text =
        "[D-BUS Service]\nName=com.tavix.Wayhelm\nExec=" + executable + "\nUser=root\n";
    if (viaSystemd) {
        text += "SystemdService=wayhelm.service\n";
    }
    return text;
}

std::string Registration::BusPolicy() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <!-- Only root may own the route service's name. -->
  <policy user="root">
    <allow own="com.tavix.Wayhelm"/>
  </policy>
  <!-- Anyone may call it; polkit decides whether a call may change routes. Nobody sends it
       signals: the only ones it listens to come from the bus itself. -->
  <policy context="default">
    <deny send_destination="com.tavix.Wayhelm" send_type="signal"/>
    <allow send_destination="com.tavix.Wayhelm"
           send_interface="com.tavix.Wayhelm.RouterHelper"/>
    <allow send_destination="com.tavix.Wayhelm"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="com.tavix.Wayhelm"
           send_interface="org.freedesktop.DBus.Peer"/>
  </policy>
</busconfig>
)";
}

std::string Registration::PolkitPolicy() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Tavix Networks</vendor>
  <action id="com.tavix.wayhelm.change-routes">
    <description>Change the routes of the Quillnet VPN connection</description>
    <message>Authentication is required to change the routes of the VPN connection</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>yes</allow_active>
    </defaults>
  </action>
</policyconfig>
)";
}

// `executable` goes into ExecStart unchanged; Apply has already checked it with IsSafePath.
std::string Registration::SystemdUnit(const std::string& executable) {
    return "[Unit]\n"
           "Description=Wayhelm route service of Quillnet\n"
           "Documentation=man:wayhelm(8)\n"
           "\n"
           "[Service]\n"
           "Type=dbus\n"
           "BusName=com.tavix.Wayhelm\n"
           "ExecStart=" +
           executable +
           "\n"
           "User=root\n"
           "UMask=0077\n"
           "CapabilityBoundingSet=CAP_NET_ADMIN\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallFilter=~@privileged @resources @mount @swap @reboot @raw-io @module "
           "@debug @cpu-emulation @obsolete @clock\n"
           "SystemCallErrorNumber=EPERM\n"
           "ProtectKernelTunables=yes\n"
           "ProtectProc=invisible\n"
           "ProcSubset=pid\n"
           "PrivateMounts=yes\n"
           "IPAddressDeny=any\n"
           "DevicePolicy=closed\n"
           "KeyringMode=private\n"
           "RemoveIPC=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// Accepts only absolute paths of at most 4096 letters, digits and / . _ + -. Spaces, newlines and
// '=' can never reach the Exec lines built from the path.
bool Registration::IsSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() > 4096) {
        return false;
    }
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '+' ||
                        c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Trailing slashes are dropped but "/" is kept: "/stage//" becomes "/stage" and "//" becomes "/".
Registration::Registration(std::string root) : m_root(std::move(root)) {
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
}

std::string Registration::Path(std::string_view relative) const {
    // With root "/" the result is "/" plus `relative`; with root "/stage" it is "/stage/" plus
    // `relative`.
    return (m_root == "/" ? std::string() : m_root) + "/" + std::string(relative);
}

std::string Registration::PerUserActivationPath() const {
    std::string data;
    // Only absolute values are used. If neither variable is absolute, the result is empty and
    // Apply reports kEFail.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        data = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    return (m_root == "/" ? std::string() : m_root) + data +
           "/dbus-1/services/com.tavix.Wayhelm.service";
}

std::string Registration::OwningPackage() const {
    // dpkg's own answer, from the database under the root: "package[:arch][, ...]: path".
    const std::string adminDir = Path(kDpkgAdminPath);
    struct stat st {};
    if (::stat((adminDir + "/status").c_str(), &st) != 0) {
        return {};  // no dpkg database here
    }
    std::string output;
    const std::string wanted = std::string("/") + kActivationPath;
    // A nonzero answer covers both a dpkg-query that could not run and a search that matched
    // nothing.
    if (RunProgram({kDpkgQuery, "--admindir=" + adminDir, "--search", wanted}, &output) != 0) {
        return {};  // no package has it
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string tail = ": " + wanted;
        // Skips lines that do not end in ": " plus the path, and diversion notices.
        if (line.size() <= tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0 ||
            line.rfind("diversion ", 0) == 0) {
            continue;
        }
        // "pkgA:amd64, pkgB: /path" becomes "pkgA:amd64", then "pkgA": only the first owner is
        // returned, without its architecture.
        std::string owner = line.substr(0, line.size() - tail.size());
        owner = owner.substr(0, owner.find(','));
        if (const size_t colon = owner.find(':'); colon != std::string::npos) {
            owner.resize(colon);
        }
        return owner;
    }
    return {};
}

bool Registration::IsLiveSystem() const {
    return m_root == "/" && sd_booted() > 0;
}

HRESULT Registration::WriteFile(const std::string& path, const std::string& content) const {
    if (const HRESULT hr = MakeParents(path); Failed(hr)) {
        return hr;
    }
    // Written beside and renamed over, so a reader never sees half a file.
    const std::string temp = path + ".new";
    {
        // Any stream failure below is reported as access denied, whatever the real cause.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return HResultFromWin32(win32::kAccessDenied);
        }
    }
    ::chmod(temp.c_str(), 0644);
    // The temporary file is in the same directory as the target, so the rename replaces the target
    // in one step.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        std::remove(temp.c_str());
        return HResultFromWin32(Win32FromErrno(err));
    }
    return kSOk;
}

HRESULT Registration::RemoveFile(const std::string& path) const {
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return HResultFromWin32(Win32FromErrno(errno));
    }
    return kSOk;
}

HRESULT Registration::RemoveService() const {
    struct stat st {};
    // lstat, so a unit path that is a dangling symlink still counts as installed.
    if (::lstat(Path(kUnitPath).c_str(), &st) != 0) {
        return kSOk;  // none installed
    }
    if (IsLiveSystem()) {
        // Stopping and reloading the running manager happen only on a live system, never for a
        // staging root.
        RunSystemctl("stop", true);
    }
    // The result of disable is ignored; the boot link is removed by hand just below either way.
    RunProgram({kSystemctl, "--root=" + m_root, "--quiet", "disable", kUnitName}, nullptr);
    // The boot link goes before the unit itself; either failure gives kEFail.
    if (Failed(RemoveFile(Path(kUnitWantsPath))) || Failed(RemoveFile(Path(kUnitPath)))) {
        return kEFail;
    }
    if (IsLiveSystem()) {
        RunSystemctl("daemon-reload", false);
    }
    return kSOk;
}

HRESULT Registration::InstallService(const std::string& executable) const {
    if (const HRESULT hr = WriteFile(Path(kUnitPath), SystemdUnit(executable)); Failed(hr)) {
        return hr;
    }
    // Enabled for boot by systemctl itself, which works on a staging root too; where there is
    // no systemctl (a container without systemd) the link it would make is made here.
    if (RunProgram({kSystemctl, "--root=" + m_root, "--quiet", "enable", kUnitName}, nullptr) ==
        0) {
        if (IsLiveSystem()) {
            RunSystemctl("daemon-reload", false);
        }
        return kSOk;
    }
    const std::string link = Path(kUnitWantsPath);
    if (const HRESULT hr = MakeParents(link); Failed(hr)) {
        return hr;
    }
    ::unlink(link.c_str());
    // The target is the unit's path as seen on the installed system, not under m_root.
    if (::symlink("/etc/systemd/system/wayhelm.service", link.c_str()) != 0) {
        return HResultFromWin32(Win32FromErrno(errno));
    }
    if (IsLiveSystem()) {
        RunSystemctl("daemon-reload", false);
    }
    return kSOk;
}

HRESULT Registration::Apply(Verb verb, const std::string& executable) {
    // The root must be absolute, or none of the paths built from it make sense.
    if (m_root.empty() || m_root[0] != '/') {
        return kEInvalidArg;
    }
    // Only the verbs that write Exec lines need a valid executable.
    const bool registering = verb == Verb::RegServer || verb == Verb::Service;
    if (registering && !IsSafePath(executable)) {
        return kEInvalidArg;
    }
    switch (verb) {
        case Verb::None:
            return kSOk;
        case Verb::RegServer:
        case Verb::Service: {
            // Any installed unit is removed first, so RegServer after Service leaves only bus
            // activation.
            if (Failed(RemoveService())) {
                return kEFail;
            }
            if (verb == Verb::Service) {
                // The detailed error is replaced by kEFail.
                if (const HRESULT hr = InstallService(executable); Failed(hr)) {
                    return kEFail;
                }
            }
            // Files are written in this order, and a failure stops the loop, leaving the earlier
            // files in place.
            for (const auto& [path, content] :
                 {std::pair{Path(kBusPolicyPath), BusPolicy()},
                  std::pair{Path(kPolkitPath), PolkitPolicy()},
                  std::pair{Path(kActivationPath),
                            ActivationFile(executable, verb == Verb::Service)}}) {
                if (const HRESULT hr = WriteFile(path, content); Failed(hr)) {
                    return hr;
                }
            }
            return kSOk;
        }
        case Verb::UnregServer: {
            // Stops at the first removal that fails for a reason other than the file being absent;
            // the service is then left installed.
            for (const auto* relative : {kActivationPath, kBusPolicyPath, kPolkitPath}) {
                if (const HRESULT hr = RemoveFile(Path(relative)); Failed(hr)) {
                    return hr;
                }
            }
            return RemoveService();
        }
        case Verb::RegServerPerUser:
            // A session bus could start the program only as the user, who may not change routes,
            // and it serves only the system bus: such a registration could never work.
            return kENotSupported;
        case Verb::UnregServerPerUser: {
            // Removes the session-bus activation file earlier versions wrote.
            const std::string path = PerUserActivationPath();
            return path.empty() ? kEFail : RemoveFile(path);
        }
    }
    // Reached only for a value outside the listed verbs.
    return kEFail;
}

HRESULT Registration::DecideRunMode(RunMode& mode) const {
    std::ifstream in(Path(kActivationPath));
    if (!in) {
        return HResultFromWin32(win32::kFileNotFound);
    }
    std::string line;
    mode = RunMode::LocalServer;
    while (std::getline(in, line)) {
        // Any line starting with SystemdService= selects Service; otherwise the mode stays
        // LocalServer.
        if (line.rfind("SystemdService=", 0) == 0) {
            mode = RunMode::Service;
        }
    }
    return kSOk;
}

}  // namespace wayhelm
