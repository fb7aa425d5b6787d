// wayhelm: the route service. With a registration verb it writes or removes its registration
// files and exits with the verb's result; without one it serves on the system bus.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DbusHost.h"
#include "HResult.h"
#include "JournalEventSink.h"
#include "Registration.h"

namespace {

// S_OK exits 0; any other code exits with its low byte, so 0x80070002 exits 2. A failure whose low
// byte is zero exits 1, so no failure can ever exit 0.
int ExitStatus(wayhelm::HRESULT hr) {
    if (hr == wayhelm::kSOk) {
        return 0;
    }
    const int low = static_cast<int>(static_cast<uint32_t>(hr) & 0xFFu);
    return low != 0 ? low : 1;
}

// Only an exact, whole-argument match counts, anywhere after the program name (argv[0] is
// skipped).
bool HasOption(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0) {
            return true;
        }
    }
    return false;
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length; a
    // failed read gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const char kUsage[] =
    "Usage: wayhelm [VERB]\n"
    "\n"
    "The Quillnet route service: installs and removes the client's split-tunnel routes,\n"
    "authorised by polkit. Without a verb it serves com.tavix.Wayhelm on the D-Bus system\n"
    "bus (started by bus activation once registered).\n"
    "\n"
    "Verbs (as root; WAYHELM_ROOT names another root folder):\n"
    "  -RegServer            install the D-Bus activation file, bus policy and polkit action\n"
    "  -UnregServer          remove them\n"
    "  -RegServerPerUser     the same for the per-user registration\n"
    "  -UnregServerPerUser   remove the per-user registration\n"
    "  -Service              install the registration and the systemd unit\n"
    "  -h, --help            print this help (anywhere on the line: nothing else is done)\n"
    "  --version             print the version\n"
    "\n"
    "The first verb on the line acts, the rest of the line is ignored. Any other word is\n"
    "an unknown verb: nothing is done and the exit status is 2.\n";

// Whether an argument is one the program knows without being a verb.
bool IsOption(const std::string& argument) {
    return argument == "--force";
}

}  // namespace

int main(int argc, char** argv) {
    // Help and version are looked for on the whole line before any verb, so "-RegServer --help"
    // only prints help.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("wayhelm %s\n", QN_VERSION);
            return 0;
        }
    }
    // The arguments are joined with single spaces for FindVerb, so an argument holding a space
    // reads as two words.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            commandLine += ' ';
        }
        commandLine += argv[i];
    }
    const char* rootEnv = std::getenv("WAYHELM_ROOT");
    // An unset or empty WAYHELM_ROOT both mean the real root "/".
    wayhelm::Registration registration(rootEnv != nullptr && rootEnv[0] != '\0' ? rootEnv : "/");

    const auto verb = wayhelm::Registration::FindVerb(commandLine);
    if (verb == wayhelm::Registration::Verb::None) {
        // Serving is asked for by giving nothing at all: a mistyped verb ("-RegServr",
        // "status") must not start the service, nor say it is not registered.
        for (int i = 1; i < argc; ++i) {
            // The loop returns at the first argument, so only an empty command line goes on to
            // serve.
            std::string argument = argv[i];
            for (char& c : argument) {
                // Only the printed copy is changed: control bytes and DEL become '?'.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    c = '?';  // no terminal control sequence from the command line
                }
            }
            // A lone "--force" is reported as needing a verb rather than as an unknown verb; both
            // exit 2.
            std::fprintf(stderr,
                         IsOption(argument)
                             ? "wayhelm: %s needs a registration verb (see wayhelm --help)\n"
                             : "wayhelm: unknown verb \"%s\" (see wayhelm --help)\n",
                         argument.c_str());
            return 2;
        }
    }
    // The ownership check runs only for verbs that change system files, and "--force" anywhere on
    // the line skips it.
    if (wayhelm::Registration::ChangesSystemFiles(verb) && !HasOption(argc, argv, "--force")) {
        // Files a package installed belong to it: writing over them or removing them would
        // leave files behind at its purge, or break it.
        if (const std::string owner = registration.OwningPackage(); !owner.empty()) {
            // Unregistering a package's files is refused with status 1. Registering over them
            // changes nothing and exits 0, since the service is already registered.
            if (verb == wayhelm::Registration::Verb::UnregServer) {
                std::fprintf(stderr,
                             "wayhelm: the package %s registered the route service; remove the "
                             "package to unregister it (--force removes the files anyway)\n",
                             owner.c_str());
                return 1;
            }
            std::printf(
                "wayhelm: the package %s already registered the route service; nothing was "
                "changed (--force writes the files anyway)\n",
                owner.c_str());
            return 0;
        }
    }
    // A registration verb never reaches the serving code below: its result becomes the exit
    // status.
    if (verb != wayhelm::Registration::Verb::None) {
        const wayhelm::HRESULT hr = registration.Apply(verb, ExecutablePath());
        // The per-user refusal is printed whatever Apply returned, even S_OK; other verbs print
        // only on failure.
        if (verb == wayhelm::Registration::Verb::RegServerPerUser) {
            std::fprintf(stderr, "wayhelm: -RegServerPerUser refused (0x%08X): %s\n",
                         static_cast<unsigned>(hr), wayhelm::Registration::kPerUserRefusal);
        } else if (hr != wayhelm::kSOk) {
            std::fprintf(stderr, "wayhelm: registration failed (0x%08X): %s\n",
                         static_cast<unsigned>(hr), wayhelm::HResultText(hr).c_str());
        }
        return ExitStatus(hr);
    }

    wayhelm::Registration::RunMode mode;
    // Serving needs a registration: DecideRunMode picks the mode, and its failure code becomes the
    // exit status through ExitStatus.
    if (const wayhelm::HRESULT hr = registration.DecideRunMode(mode); hr != wayhelm::kSOk) {
        std::fprintf(stderr, "wayhelm: not registered (0x%08X): %s\n", static_cast<unsigned>(hr),
                     wayhelm::HResultText(hr).c_str());
        return ExitStatus(hr);
    }
    // The event sink is declared before the host, so it outlives the host; Run's return value is
    // the process's exit status.
    wayhelm::JournalEventSink events;
    wayhelm::DbusHost host(mode, events);
    return host.Run();
}
