#pragma once
// The verbs of quillnet-cli. Each gets the arguments after its name and returns the exit status:
// 0 on success, kExitFailure with the notice text on stderr for a failure, kExitUsage for
// arguments it cannot use; connect tells its failures apart with the codes after those.

#include <QStringList>

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRoutes = 3;         // the split-tunnel routes could not be installed
inline constexpr int kExitTimeout = 4;        // connect --wait: not connected in time
inline constexpr int kExitRefused = 5;        // the orchestrator refused the sign-in or connect
inline constexpr int kExitUnreachable = 6;    // the orchestrator could not be reached
inline constexpr int kExitDialFailed = 7;     // the tunnel could not be made
inline constexpr int kExitAborted = 8;        // stopped (signal, disconnect) before connected
inline constexpr int kExitNotConnected = 9;   // status --check: not connected

int RunLogin(const QStringList& arguments);
int RunLogout(const QStringList& arguments);
int RunConnect(const QStringList& arguments);
int RunStatus(const QStringList& arguments);
int RunDisconnect(const QStringList& arguments);

// connect --wait and --background: starts connect (with `childArguments`) in a process of its
// own and returns once that one is connected (0), has failed (its exit status, its notice on
// stderr), or, with `waitSeconds` > 0, when that time has passed (kExitTimeout; the attempt is
// stopped). The connection goes on in that process.
int RunConnectInBackground(const QStringList& childArguments, int waitSeconds, bool json,
                           bool quiet);

// The environment variable through which the process started by RunConnectInBackground learns
// the descriptor it reports "connected" on.
inline constexpr const char* kReadyFdVariable = "QUILLNET_CLI_READY_FD";

// The help texts, also what `quillnet-cli --help` lists.
extern const char* const kLoginHelp;
extern const char* const kLogoutHelp;
extern const char* const kConnectHelp;
extern const char* const kStatusHelp;
extern const char* const kDisconnectHelp;

// Whether a Secret Service warning goes to the terminal in this run: set by the verbs that
// store or read the account (login, connect) before the first settings call. Otherwise the
// warning only reaches the log.
void UseSecretStore(bool warnOnTerminal);
