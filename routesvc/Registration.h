#pragma once

#include <string>
#include <string_view>

#include "HResult.h"
#include "idl/WayhelmBus.h"

namespace wayhelm {

// The files that make the route service known to the system: the D-Bus activation file, the
// bus policy, the polkit action and, for the "Service" verb, the systemd unit with its enabling
// link. Their contents live only here; packaging writes them with `wayhelm -Service` under a
// staging root (WAYHELM_ROOT).
class Registration {
public:
    enum class Verb { None, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser, Service };
    enum class RunMode { LocalServer, Service };

    static constexpr const char* kBusName = wayhelm_bus::kBusName;
    static constexpr const char* kObjectPath = wayhelm_bus::kObjectPath;
    static constexpr const char* kInterface = wayhelm_bus::kInterface;
    static constexpr const char* kPolkitAction = wayhelm_bus::kPolkitAction;
    static constexpr const char* kUnitName = "wayhelm.service";

    // Paths below the root folder.
    static constexpr const char* kActivationPath =
        "usr/share/dbus-1/system-services/com.tavix.Wayhelm.service";
    static constexpr const char* kBusPolicyPath =
        "usr/share/dbus-1/system.d/com.tavix.Wayhelm.conf";
    static constexpr const char* kPolkitPath =
        "usr/share/polkit-1/actions/com.tavix.wayhelm.policy";
    static constexpr const char* kUnitPath = "etc/systemd/system/wayhelm.service";
    static constexpr const char* kUnitWantsPath =
        "etc/systemd/system/multi-user.target.wants/wayhelm.service";
    // dpkg's file lists of the installed packages.
    static constexpr const char* kDpkgInfoPath = "var/lib/dpkg/info";
    // dpkg's database, asked through dpkg-query.
    static constexpr const char* kDpkgAdminPath = "var/lib/dpkg";
    static constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
    static constexpr const char* kSystemctl = "/bin/systemctl";

    // The verb of a command line: a word after "-" or "/", any case, ending at the end, a space
    // or a tab. The registration verbs are looked for first, then "Service".
    static Verb FindVerb(std::string_view commandLine);

    // Contents of the files; `executable` is the absolute path of the service program.
    static std::string ActivationFile(const std::string& executable, bool viaSystemd);
    static std::string BusPolicy();
    static std::string PolkitPolicy();
    static std::string SystemdUnit(const std::string& executable);

    // `root` is the folder the files go under ("/" on a live system), absolute.
    explicit Registration(std::string root);

    // Why -RegServerPerUser is refused, for the command line.
    static constexpr const char* kPerUserRefusal =
        "the route service serves only the system bus and cannot be registered per user; "
        "register it with -RegServer or -Service as root";

    // Carries out a verb; answers S_OK or the failure's HRESULT. RegServerPerUser writes nothing
    // and answers kENotSupported; UnregServerPerUser removes a per-user activation file left by
    // an earlier version, if any.
    HRESULT Apply(Verb verb, const std::string& executable);

    // How a start without a verb runs: as the systemd service when the registration names the
    // unit, else as a local server. A missing registration answers 0x80070002.
    HRESULT DecideRunMode(RunMode& mode) const;

    // The installed package (dpkg-query --search on the dpkg database under the root) whose files
    // include the system activation file, or empty when no package installed it (or there is no
    // database there). The system verbs leave such files to it.
    std::string OwningPackage() const;

    // Whether a verb writes or removes the system-wide files a package installs.
    static bool ChangesSystemFiles(Verb verb) {
        return verb == Verb::RegServer || verb == Verb::UnregServer || verb == Verb::Service;
    }

    // An executable path safe to write into the files: absolute, of [A-Za-z0-9/._+-] only.
    static bool IsSafePath(const std::string& path);

private:
    std::string Path(std::string_view relative) const;
    std::string PerUserActivationPath() const;
    HRESULT WriteFile(const std::string& path, const std::string& content) const;
    HRESULT RemoveFile(const std::string& path) const;
    HRESULT RemoveService() const;
    HRESULT InstallService(const std::string& executable) const;
    bool IsLiveSystem() const;

    std::string m_root;
};

}  // namespace wayhelm
